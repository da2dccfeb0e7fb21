// SPDX-License-Identifier: Apache-2.0
// The reading functions of OrvaneHttpClient: each turns a reply dictionary into its record,
// or nothing when a member it needs is missing or is not a JSON string. They read nothing
// else, take strings verbatim and have no side effects.

#include <string>

#include "http/http_client.h"

namespace orvane {
namespace {

// The member `key` when it holds a JSON string; nullptr when it is missing, null, or of any
// other type. Safe on a value that is not an object: find() then finds nothing.
const std::string* stringMember(const ReplyDictionary& data, const char* key) {
  const auto found = data.find(key);
  if (found == data.end()) return nullptr;
  return found->get_ptr<const std::string*>();
}

// The challenge field keeps the bytes of the server's text, so that it goes back unchanged.
Bytes challengeBytes(const std::string& text) { return bytesOf(text); }

// The three request steps whose replies carry "challenge" and a top-level "rpId".
template <typename Record>
std::optional<Record> parseChallengeReply(const ReplyDictionary& data) {
  const std::string* challenge = stringMember(data, "challenge");
  const std::string* rpId = stringMember(data, "rpId");
  if (challenge == nullptr || rpId == nullptr) return std::nullopt;
  Record record;
  record.rpId = *rpId;
  record.challenge = challengeBytes(*challenge);
  return record;
}

// The two signature steps whose replies carry the access token.
template <typename Record>
std::optional<Record> parseTokenReply(const ReplyDictionary& data) {
  const std::string* jwt = stringMember(data, "jwt");
  const std::string* username = stringMember(data, "username");
  const std::string* uid = stringMember(data, "uid");
  // An empty token is no token: storing it would report a login that gives no access.
  if (jwt == nullptr || jwt->empty() || username == nullptr || uid == nullptr) return std::nullopt;
  Record record;
  record.token = *jwt;
  record.username = *username;
  record.credId = *uid;
  return record;
}

template <typename Record>
std::optional<Record> parseCodeReply(const ReplyDictionary& data, const char* key) {
  const std::string* code = stringMember(data, key);
  if (code == nullptr || code->empty()) return std::nullopt;
  Record record;
  record.code = *code;
  return record;
}

}  // namespace

std::optional<RegisterRequestResponse> OrvaneHttpClient::parseRegisterRequest(const ReplyDictionary& data) {
  const std::string* uid = stringMember(data, "uid");
  const std::string* challenge = stringMember(data, "challenge");
  const auto rp = data.find("rp");
  if (uid == nullptr || challenge == nullptr || rp == data.end()) return std::nullopt;
  const std::string* rpId = stringMember(*rp, "id");
  if (rpId == nullptr) return std::nullopt;
  return RegisterRequestResponse{*uid, *rpId, challengeBytes(*challenge)};
}

std::optional<RegisterAttestResponse> OrvaneHttpClient::parseRegisterAttest(const ReplyDictionary& data) {
  return parseTokenReply<RegisterAttestResponse>(data);
}

std::optional<VerifyRequestResponse> OrvaneHttpClient::parseVerifyRequest(const ReplyDictionary& data) {
  return parseChallengeReply<VerifyRequestResponse>(data);
}

std::optional<VerifySignResponse> OrvaneHttpClient::parseVerifySign(const ReplyDictionary& data) {
  return parseTokenReply<VerifySignResponse>(data);
}

std::optional<RemoteRequestResponse> OrvaneHttpClient::parseRemoteRequest(const ReplyDictionary& data) {
  return parseChallengeReply<RemoteRequestResponse>(data);
}

std::optional<RemoteSignResponse> OrvaneHttpClient::parseRemoteSign(const ReplyDictionary& data) {
  return parseCodeReply<RemoteSignResponse>(data, "accesscode");
}

std::optional<RegistrationCodeRequestResponse> OrvaneHttpClient::parseRegistrationCodeRequest(
    const ReplyDictionary& data) {
  return parseChallengeReply<RegistrationCodeRequestResponse>(data);
}

std::optional<RegistrationCodeSignResponse> OrvaneHttpClient::parseRegistrationCodeSign(const ReplyDictionary& data) {
  return parseCodeReply<RegistrationCodeSignResponse>(data, "code");
}

std::optional<std::string> OrvaneHttpClient::parsePushToken(const ReplyDictionary& data) {
  const std::string* token = stringMember(data, "deviceToken");
  if (token == nullptr || token->empty()) return std::nullopt;
  return *token;
}

}  // namespace orvane
