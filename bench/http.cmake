# SPDX-License-Identifier: Apache-2.0
# bench_http: reply interpretation, and exchanges over loopback against a cpp-httplib stub
# with one shared client (connections reused) or a fresh client per exchange.
if(NOT TARGET PkgConfig::HTTPLIB)
  pkg_check_modules(HTTPLIB IMPORTED_TARGET cpp-httplib)
endif()
if(TARGET PkgConfig::HTTPLIB)
  add_executable(bench_http ${CMAKE_CURRENT_LIST_DIR}/http_bench.cc)
  target_link_libraries(bench_http PRIVATE orvane benchmark::benchmark PkgConfig::HTTPLIB CURL::libcurl
                        nlohmann_json::nlohmann_json Threads::Threads)
else()
  message(WARNING "cpp-httplib not found: bench_http is not built")
endif()
