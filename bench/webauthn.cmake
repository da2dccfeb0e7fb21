# SPDX-License-Identifier: Apache-2.0
# bench_webauthn: `webauthn get` in the library against its floor.
add_executable(bench_webauthn ${CMAKE_CURRENT_LIST_DIR}/webauthn_bench.cc)
target_include_directories(bench_webauthn PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/bench)
target_link_libraries(bench_webauthn PRIVATE orvane nlohmann_json::nlohmann_json OpenSSL::Crypto SQLite::SQLite3
  Threads::Threads)
