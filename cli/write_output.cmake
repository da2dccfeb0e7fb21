# SPDX-License-Identifier: Apache-2.0
# Runs the built `orvane` with ARGS and writes its standard output to OUTPUT: the manual pages
# and completions come from the program's own command tree. The builder's configuration file
# and ORVANE_* variables must not change them.
# In: PROGRAM, ARGS (separated by "|"), OUTPUT.
string(REPLACE "|" ";" ARGS "${ARGS}")
set(ENV{XDG_CONFIG_HOME} "${CMAKE_CURRENT_BINARY_DIR}/no-config")
foreach(name SERVER USER CLIENT_ID STATE_DIR ORIGIN UV JSON CA_FILE PIN_KEY INSECURE_HTTP VERBOSE KEYS PIN_FILE TIMEOUT)
  unset(ENV{ORVANE_${name}})
endforeach()
execute_process(COMMAND "${PROGRAM}" ${ARGS} OUTPUT_FILE "${OUTPUT}" RESULT_VARIABLE failed)
if(failed)
  file(REMOVE "${OUTPUT}")
  message(FATAL_ERROR "${PROGRAM} ${ARGS} failed: ${failed}")
endif()
