# SPDX-License-Identifier: Apache-2.0
# bench_http: reply interpretation, and exchanges over loopback against a cpp-httplib stub
# with one shared client (connections reused) or a fresh client per exchange. The request
# core's sources are compiled in, so the benchmark builds whatever the state of the rest of
# the library.
if(NOT TARGET PkgConfig::HTTPLIB)
  pkg_check_modules(HTTPLIB IMPORTED_TARGET cpp-httplib)
endif()
if(TARGET PkgConfig::HTTPLIB)
  set(http_bench_sources http/http_reply.cc http/reply_records.cc http/curl_session.cc
      http/http_client.cc encoding/base64url.cc platform/log.cc cbor/value.cc cbor/encoder.cc cbor/decoder.cc)
  list(TRANSFORM http_bench_sources PREPEND ${PROJECT_SOURCE_DIR}/src/)
  add_executable(bench_http ${CMAKE_CURRENT_LIST_DIR}/http_bench.cc ${http_bench_sources})
  target_include_directories(bench_http PRIVATE ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(bench_http PRIVATE benchmark::benchmark PkgConfig::HTTPLIB CURL::libcurl
                        nlohmann_json::nlohmann_json Threads::Threads)
else()
  message(WARNING "cpp-httplib not found: bench_http is not built")
endif()
