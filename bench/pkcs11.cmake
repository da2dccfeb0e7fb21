# SPDX-License-Identifier: Apache-2.0
add_executable(bench_pkcs11 ${CMAKE_CURRENT_LIST_DIR}/pkcs11_bench.cc)
target_include_directories(bench_pkcs11 PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/bench)
target_link_libraries(bench_pkcs11 PRIVATE orvane orvane_test_support PkgConfig::P11KIT benchmark::benchmark)
