# SPDX-License-Identifier: Apache-2.0
add_executable(bench_encoding ${CMAKE_CURRENT_LIST_DIR}/encoding_bench.cc)
target_include_directories(bench_encoding PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/bench)
target_link_libraries(bench_encoding PRIVATE orvane OpenSSL::Crypto benchmark::benchmark)
