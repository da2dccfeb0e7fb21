// SPDX-License-Identifier: Apache-2.0
// Feeds (status, body) to the request core's reply interpretation and, when that yields a
// reply dictionary, to every reading function.
//
// Input: the first three bytes are the status, one decimal digit each (a byte that is not a
// digit counts as its value modulo 10); the rest is the body. The seeds are the replies of
// the stub-server tests, written so ("200{}").

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/http_client.h"
#include "http/http_reply.h"

namespace {

long statusOf(const uint8_t* digits) {
  long status = 0;
  for (int i = 0; i < 3; ++i) {
    const uint8_t c = digits[i];
    status = status * 10 + ((c >= '0' && c <= '9') ? c - '0' : c % 10);
  }
  return status;
}

void check(bool condition) {
  if (!condition) std::abort();
}

template <typename Record>
void checkChallenge(const std::optional<Record>& record, const orvane::ReplyDictionary& data) {
  if (!record) return;
  check(orvane::textOf(record->challenge) == data["challenge"].template get<std::string>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using orvane::OrvaneHttpClient;
  if (size < 3) return 0;
  const long status = statusOf(data);
  const std::string_view body(reinterpret_cast<const char*>(data) + 3, size - 3);

  const orvane::Result<orvane::ReplyDictionary> reply = orvane::interpretReply(status, body);
  if (!reply.ok()) {
    check(reply.error().domain == "NSURLErrorDomain" && reply.error().code == 1);
    if (status == 200) check(reply.error().message == "parse response error");
    return 0;
  }
  // Only a 200 with a JSON object gets through.
  check(status == 200 && reply.value().is_object());

  const orvane::ReplyDictionary& d = reply.value();
  static_cast<void>(OrvaneHttpClient::parseRegisterRequest(d));
  static_cast<void>(OrvaneHttpClient::parseRegisterAttest(d));
  static_cast<void>(OrvaneHttpClient::parseVerifySign(d));
  static_cast<void>(OrvaneHttpClient::parseRemoteSign(d));
  static_cast<void>(OrvaneHttpClient::parseRegistrationCodeSign(d));
  checkChallenge(OrvaneHttpClient::parseVerifyRequest(d), d);
  checkChallenge(OrvaneHttpClient::parseRemoteRequest(d), d);
  checkChallenge(OrvaneHttpClient::parseRegistrationCodeRequest(d), d);
  return 0;
}
