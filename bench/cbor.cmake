# SPDX-License-Identifier: Apache-2.0
# bench_cbor: the CBOR codec beside libcbor and nlohmann-json on the same bytes. The codec's
# sources are compiled in, so the benchmark builds whatever the state of the rest of the
# library. libcbor is a benchmark-only peer.
pkg_check_modules(LIBCBOR IMPORTED_TARGET libcbor)
if(LIBCBOR_FOUND)
  set(cbor_peer PkgConfig::LIBCBOR)
else()
  find_library(CBOR_PEER_LIBRARY cbor)
  set(cbor_peer ${CBOR_PEER_LIBRARY})
endif()
if(cbor_peer)
  set(cbor_sources value.cc encoder.cc decoder.cc)
  list(TRANSFORM cbor_sources PREPEND ${PROJECT_SOURCE_DIR}/src/cbor/)
  add_executable(bench_cbor ${CMAKE_CURRENT_SOURCE_DIR}/cbor_bench.cc ${cbor_sources})
  target_include_directories(bench_cbor PRIVATE ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(bench_cbor PRIVATE benchmark::benchmark ${cbor_peer} nlohmann_json::nlohmann_json)
else()
  message(WARNING "libcbor not found: bench_cbor is not built")
endif()
