# SPDX-License-Identifier: Apache-2.0
if(TARGET orvane_server)
  # bench_instances: two Clients, each with its own state folder and server, logging in side
  # by side, against one alone.
  add_executable(bench_instances ${CMAKE_CURRENT_LIST_DIR}/instances_bench.cc)
  target_include_directories(bench_instances PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/bench)
  target_link_libraries(bench_instances PRIVATE orvane orvane_server Threads::Threads)
endif()
