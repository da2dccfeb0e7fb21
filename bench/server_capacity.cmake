# SPDX-License-Identifier: Apache-2.0
if(TARGET orvane_server)
  add_executable(bench_server_capacity ${CMAKE_CURRENT_LIST_DIR}/server_capacity_bench.cc)
  target_include_directories(bench_server_capacity PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/bench)
  target_link_libraries(bench_server_capacity PRIVATE orvane orvane_server Threads::Threads)
endif()
