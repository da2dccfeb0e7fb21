# SPDX-License-Identifier: Apache-2.0
# The reference server's readers of what devices send (attestation objects, authenticator
# data, client data, request bodies), without its HTTP front end.
set(server_dir ${PROJECT_SOURCE_DIR}/server)
add_executable(fuzz_server_messages ${server_dir}/server_fuzzer.cc ${server_dir}/auth_service.cc
               ${server_dir}/crypto.cc ${server_dir}/database.cc ${server_dir}/handlers/handler.cc ${server_dir}/handlers/login.cc ${server_dir}/handlers/push.cc ${server_dir}/handlers/registration.cc ${server_dir}/handlers/registration_code.cc ${server_dir}/handlers/remote_sign_in.cc ${server_dir}/rate_limiter.cc ${server_dir}/remote_sign_in_guard.cc ${server_dir}/token.cc ${server_dir}/token_secret.cc
               ${server_dir}/store/sqlite_store.cc ${server_dir}/store/store.cc
               ${server_dir}/webauthn.cc)
target_include_directories(fuzz_server_messages PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
target_link_libraries(fuzz_server_messages PRIVATE orvane OpenSSL::Crypto SQLite::SQLite3 nlohmann_json::nlohmann_json)
target_link_options(fuzz_server_messages PRIVATE -fsanitize=fuzzer)
