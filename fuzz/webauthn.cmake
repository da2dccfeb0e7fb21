# SPDX-License-Identifier: Apache-2.0
# fuzz_webauthn_options: the standard mode's reading of a relying party's options JSON.
add_executable(fuzz_webauthn_options ${CMAKE_CURRENT_SOURCE_DIR}/webauthn_options_fuzzer.cc)
target_include_directories(fuzz_webauthn_options PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(fuzz_webauthn_options PRIVATE orvane)
target_link_options(fuzz_webauthn_options PRIVATE -fsanitize=fuzzer)

# Seeds: a creation and a request option set as relying parties send them.
set(webauthn_seeds ${CMAKE_CURRENT_BINARY_DIR}/seeds/fuzz_webauthn_options)
file(MAKE_DIRECTORY ${webauthn_seeds})
file(WRITE ${webauthn_seeds}/create.json
  [=[{"publicKey":{"rp":{"id":"example.com","name":"Example"},"user":{"id":"dXNlci0x","name":"alice","displayName":"Alice"},"challenge":"Y2hhbGxlbmdlLTEyMzQ1Njc4OTAxMjM0NTY","pubKeyCredParams":[{"type":"public-key","alg":-7}],"timeout":60000,"excludeCredentials":[{"type":"public-key","id":"AAEC"}],"authenticatorSelection":{"residentKey":"required","userVerification":"required"},"attestation":"direct"}}]=])
file(WRITE ${webauthn_seeds}/get.json
  [=[{"challenge":"Y2hhbGxlbmdlLTEyMzQ1Njc4OTAxMjM0NTY","rpId":"example.com","allowCredentials":[{"type":"public-key","id":"AAEC","transports":["internal"]}],"userVerification":"preferred","timeout":30000}]=])
