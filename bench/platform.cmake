# SPDX-License-Identifier: Apache-2.0
add_executable(bench_platform ${CMAKE_CURRENT_LIST_DIR}/platform_bench.cc)
target_include_directories(bench_platform PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(bench_platform PRIVATE orvane OpenSSL::Crypto benchmark::benchmark)
