# SPDX-License-Identifier: Apache-2.0
if(TARGET orvane_server AND TARGET orvane_cli)
  # bench_server_scaling: the same login load on `orvane serve` over SQLite, over PostgreSQL
  # with one and two instances, and on the Node peer of bench/peer; CPU per login read from
  # /proc, and login latency against its floor. The servers are processes of their own.
  add_executable(bench_server_scaling ${CMAKE_CURRENT_LIST_DIR}/server_scaling_bench.cc)
  target_include_directories(bench_server_scaling PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/bench
                                                          ${PROJECT_SOURCE_DIR})
  target_link_libraries(bench_server_scaling PRIVATE orvane CURL::libcurl OpenSSL::Crypto SQLite::SQLite3
                                                     Threads::Threads)
  add_dependencies(bench_server_scaling orvane_cli)
  target_compile_definitions(
    bench_server_scaling PRIVATE ORVANE_CLI="$<TARGET_FILE:orvane_cli>" ORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                 ORVANE_NODE_MODULES="${ORVANE_NODE_MODULES}")
endif()
