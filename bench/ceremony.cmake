# SPDX-License-Identifier: Apache-2.0
add_executable(bench_ceremony ${CMAKE_CURRENT_LIST_DIR}/ceremony_bench.cc)
target_include_directories(bench_ceremony PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/bench)
target_link_libraries(bench_ceremony PRIVATE orvane benchmark::benchmark)
