# SPDX-License-Identifier: Apache-2.0
# Writes orvane_version.h: the version and the commit the tree was built from ("unknown" outside
# a git checkout, as from a release tarball). No date or time: two builds of one commit give
# the same program. Rewritten only when it changes, so an unchanged commit rebuilds nothing.
# In: SOURCE_DIR, OUTPUT, VERSION.
set(commit unknown)
if(EXISTS "${SOURCE_DIR}/.git")
  find_program(GIT git)
  if(GIT)
    execute_process(COMMAND "${GIT}" rev-parse --short=12 HEAD WORKING_DIRECTORY "${SOURCE_DIR}"
                    OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
    if(NOT failed AND found)
      set(commit "${found}")
      execute_process(COMMAND "${GIT}" diff --quiet HEAD WORKING_DIRECTORY "${SOURCE_DIR}" RESULT_VARIABLE dirty
                      ERROR_QUIET)
      if(dirty)
        string(APPEND commit "-modified")
      endif()
    endif()
  endif()
endif()
set(text "// Written by cli/version_header.cmake.\n#pragma once\ninline constexpr const char* kOrvaneVersion = \"${VERSION}\";\ninline constexpr const char* kOrvaneCommit = \"${commit}\";\n")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
