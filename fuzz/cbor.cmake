# SPDX-License-Identifier: Apache-2.0
# libFuzzer targets of the CBOR codec:
#   fuzz_cbor_decode     any bytes: decode through memory and through a caller's stream,
#                        which must agree; then copy, compare, hash and encode the value;
#   fuzz_cbor_roundtrip  decode -> encode -> decode gives the same value, for values the
#                        encoder writes faithfully.
# Seeds: every vector of the CBOR test data in tests/data/cbor, written as binary files at
# build time.
# The codec's own sources are compiled in, so the targets build whatever the state of the
# rest of the library.
set(cbor_sources value.cc encoder.cc decoder.cc)
list(TRANSFORM cbor_sources PREPEND ${PROJECT_SOURCE_DIR}/src/cbor/)
foreach(target fuzz_cbor_decode fuzz_cbor_roundtrip)
  string(REPLACE "fuzz_" "" source ${target})
  add_executable(${target} ${CMAKE_CURRENT_SOURCE_DIR}/${source}.cc ${cbor_sources})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
endforeach()

set(cbor_vectors ${PROJECT_SOURCE_DIR}/tests/data/cbor)
add_executable(cbor_seed_writer ${CMAKE_CURRENT_SOURCE_DIR}/cbor_seed_writer.cc)
set(cbor_seed_stamp ${CMAKE_CURRENT_BINARY_DIR}/seeds/cbor.stamp)
add_custom_command(
  OUTPUT ${cbor_seed_stamp}
  COMMAND cbor_seed_writer ${CMAKE_CURRENT_BINARY_DIR}/seeds/fuzz_cbor_decode
          ${cbor_vectors}/appendix_a.json ${cbor_vectors}/fail.json
  COMMAND cbor_seed_writer ${CMAKE_CURRENT_BINARY_DIR}/seeds/fuzz_cbor_roundtrip
          ${cbor_vectors}/appendix_a.json ${cbor_vectors}/fail.json
  COMMAND ${CMAKE_COMMAND} -E touch ${cbor_seed_stamp}
  DEPENDS cbor_seed_writer ${cbor_vectors}/appendix_a.json ${cbor_vectors}/fail.json
  COMMENT "Writing CBOR fuzz seeds")
add_custom_target(cbor_fuzz_seeds ALL DEPENDS ${cbor_seed_stamp})
add_dependencies(fuzz_cbor_decode cbor_fuzz_seeds)
add_dependencies(fuzz_cbor_roundtrip cbor_fuzz_seeds)
