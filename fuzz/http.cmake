# SPDX-License-Identifier: Apache-2.0
# fuzz_http_reply: the request core's reply interpretation and the reading functions.
add_executable(fuzz_http_reply ${CMAKE_CURRENT_SOURCE_DIR}/http_reply_fuzzer.cc)
target_include_directories(fuzz_http_reply PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(fuzz_http_reply PRIVATE orvane nlohmann_json::nlohmann_json)
target_link_options(fuzz_http_reply PRIVATE -fsanitize=fuzzer)

# Seeds: the replies the tests use (src/http/testdata.h), written at build time.
add_executable(http_seed_writer ${CMAKE_CURRENT_SOURCE_DIR}/http_seed_writer.cc)
target_include_directories(http_seed_writer PRIVATE ${PROJECT_SOURCE_DIR}/src)
set(http_seed_stamp ${CMAKE_CURRENT_BINARY_DIR}/seeds/http.stamp)
add_custom_command(
  OUTPUT ${http_seed_stamp}
  COMMAND http_seed_writer ${CMAKE_CURRENT_BINARY_DIR}/seeds/fuzz_http_reply
  COMMAND ${CMAKE_COMMAND} -E touch ${http_seed_stamp}
  DEPENDS http_seed_writer ${PROJECT_SOURCE_DIR}/src/http/testdata.h
  COMMENT "Writing HTTP reply fuzz seeds")
add_custom_target(http_fuzz_seeds ALL DEPENDS ${http_seed_stamp})
add_dependencies(fuzz_http_reply http_fuzz_seeds)
