# SPDX-License-Identifier: Apache-2.0
# The reference server's readers of what devices send (attestation objects, authenticator
# data, client data, request bodies), without its HTTP front end. It links the server's
# library, built with the fuzzing flags like everything else here, so it follows the
# server's files as they move.
set(server_dir ${PROJECT_SOURCE_DIR}/server)
add_executable(fuzz_server_messages ${server_dir}/server_fuzzer.cc)
target_include_directories(fuzz_server_messages PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
target_link_libraries(fuzz_server_messages PRIVATE orvane_server orvane OpenSSL::Crypto nlohmann_json::nlohmann_json)
target_link_options(fuzz_server_messages PRIVATE -fsanitize=fuzzer)
