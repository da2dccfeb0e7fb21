# SPDX-License-Identifier: Apache-2.0
if(TARGET orvane_server)
  # bench_login: login against its floor over HTTP and HTTPS, its stages, and the command
  # line as a whole process. bench_login_capacity: 32 devices against one server.
  foreach(name login login_capacity)
    add_executable(bench_${name} ${CMAKE_CURRENT_LIST_DIR}/${name}_bench.cc)
    target_include_directories(bench_${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/bench)
    target_link_libraries(bench_${name} PRIVATE orvane orvane_server CURL::libcurl OpenSSL::Crypto SQLite::SQLite3 Threads::Threads)
  endforeach()
  if(TARGET orvane_cli)
    add_dependencies(bench_login orvane_cli)
    target_compile_definitions(bench_login PRIVATE ORVANE_CLI="$<TARGET_FILE:orvane_cli>")
  endif()
endif()
