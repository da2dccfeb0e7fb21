// SPDX-License-Identifier: Apache-2.0
#include "http/http_client.h"

#include <string_view>
#include <utility>

#include "encoding/base64url.h"
#include "http/curl_session.h"
#include "orvane/cbor.h"

namespace orvane {
namespace {

// The challenge goes back as the text the server sent; bytes that spell no text go as null.
// The codec's validator is the library's one: strict RFC 3629.
std::optional<std::string> challengeText(ByteSpan challenge) {
  auto text = Util::decodeUtf8(challenge);
  if (!text.ok()) return std::nullopt;
  return std::move(text).value();
}

std::string keyHandleText(const std::string& keyHandle) { return base64urlEncodedString(bytesOf(keyHandle)); }

// The five members the three signature steps share.
void addSignatureMembers(HttpBody& body, const std::string& keyHandle, ByteSpan challenge, ByteSpan clientData,
                         ByteSpan authObject, ByteSpan signature) {
  body["challenge"] = challengeText(challenge);
  body["keyHandle"] = keyHandleText(keyHandle);
  body["clientData"] = base64urlEncodedString(clientData);
  body["authData"] = base64urlEncodedString(authObject);
  body["signData"] = base64urlEncodedString(signature);
}

// Compact JSON. A value that is not valid UTF-8 makes nlohmann refuse the whole body; then
// nothing is sent and the request fails with kBodyNotSerialisable.
std::optional<std::string> serialise(const HttpBody& json) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : json) {
    object[key] = value ? nlohmann::json(*value) : nlohmann::json(nullptr);
  }
  try {
    return object.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// Reply handling of the eight endpoints with a record: the core's error unchanged, else the
// record, else "no valid response".
template <typename Record>
HttpCompletion readWith(std::optional<Record> (*parse)(const ReplyDictionary&), ResponseCompletion<Record> completion) {
  return [parse, completion = std::move(completion)](Result<ReplyDictionary> reply) {
    if (!completion) return;
    if (!reply.ok()) return completion(reply.error());
    std::optional<Record> record = parse(reply.value());
    if (!record) return completion(withKind(protocolError(kNoValidResponse), ErrorKind::badServerReply, 200));
    completion(std::move(*record));
  };
}

bool isHTTPScheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

thread_local std::stop_token tCurrentStop;
thread_local bool tBlocking = false;

// True for a host that names this machine: cleartext to it never crosses a network.
bool isLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  if (host.substr(0, 4) != "127.") return false;
  return host.find_first_not_of("0123456789.") == std::string_view::npos;
}

// Plain http:// to anything but loopback, unless the application allowed it.
Result<void> checkCleartext(const CurlUrl& url, const TransportSecurity& security) {
  if (security.allowInsecureHttp) return {};
  char* scheme = nullptr;
  char* host = nullptr;
  const bool readable = curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                        curl_url_get(url.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK;
  const bool refused = !readable || (std::string_view(scheme) == "http" && !isLoopbackHost(host));
  curl_free(scheme);
  curl_free(host);
  if (refused) return withKind(protocolError(kInsecureHttpRefused), ErrorKind::invalidArgument);
  return {};
}

// Parses the joined URL text as an absolute URL. CURLU_PATH_AS_IS keeps the path as it is
// written (no dot-segment removal); CURLU_NON_SUPPORT_SCHEME lets an unknown scheme parse, so
// that it gets the scheme's own message rather than "invalid URL".
Result<CurlUrl> parseURL(const std::string& text) {
  CurlUrl url(curl_url());
  if (!url) return withKind(protocolError(curl_easy_strerror(CURLE_OUT_OF_MEMORY)), ErrorKind::network);
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_PATH_AS_IS | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return withKind(protocolError(kInvalidURL), ErrorKind::invalidArgument);
  }
  char* scheme = nullptr;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
    return withKind(protocolError(kInvalidURL), ErrorKind::invalidArgument);
  }
  const bool supported = isHTTPScheme(scheme);
  curl_free(scheme);
  if (!supported) return withKind(protocolError(kUnsupportedURLScheme), ErrorKind::invalidArgument);
  return url;
}

}  // namespace

OrvaneHttpClient::OrvaneHttpClient() : OrvaneHttpClient(HttpConfiguration{}) {}

OrvaneHttpClient::OrvaneHttpClient(HttpConfiguration configuration, std::chrono::milliseconds timeout)
    : configuration_(std::move(configuration)),
      // libcurl reads a zero time-out as "never"; the shortest real one is a millisecond.
      timeout_(timeout.count() > 0 ? timeout : std::chrono::milliseconds(1)),
      session_(std::make_unique<CurlSession>()) {}

OrvaneHttpClient::~OrvaneHttpClient() = default;

std::optional<std::string> OrvaneHttpClient::clientId() const {
  if (!configuration_.clientId) return std::nullopt;
  return configuration_.clientId();
}

void OrvaneHttpClient::httpRequest(const std::string& path, const std::string& method, const HttpBody& json,
                                   HttpCompletion completion) const {
  const std::optional<std::string> baseURL = configuration_.baseURL ? configuration_.baseURL() : std::nullopt;
  if (!baseURL) {
    if (completion) completion(withKind(protocolError(kBaseURLNotConfigured), ErrorKind::invalidArgument));
    return;
  }
  // Every other outcome, failures found here included, arrives on the session thread, or
  // on this one under a BlockingExchangeScope.
  auto interpret = [completion = std::move(completion)](Result<HttpResponse> response) {
    if (!completion) return;
    if (!response.ok()) return completion(response.error());
    completion(interpretReply(response.value().status, response.value().body));
  };
  const auto fail = [this, &interpret](Error error) {
    if (tBlocking) return interpret(std::move(error));
    session_->fail(std::move(error), std::move(interpret));
  };
  Result<CurlUrl> url = parseURL(*baseURL + path);
  if (!url.ok()) return fail(url.error());
  TransportSecurity security = configuration_.security ? configuration_.security() : TransportSecurity{};
  if (Result<void> allowed = checkCleartext(url.value(), security); !allowed.ok()) return fail(allowed.error());
  std::optional<std::string> body = serialise(json);
  if (!body) return fail(withKind(protocolError(kBodyNotSerialisable), ErrorKind::invalidArgument));
  TransportRequest request{std::move(url).value(), method, std::move(*body), timeout_};
  request.security = std::move(security);
  request.stop = tCurrentStop;
  if (tBlocking) return interpret(session_->exchange(std::move(request)));
  session_->send(std::move(request), std::move(interpret));
}

BlockingExchangeScope::BlockingExchangeScope(bool blocking) : previous_(std::exchange(tBlocking, blocking)) {}

BlockingExchangeScope::~BlockingExchangeScope() { tBlocking = previous_; }

RequestStopScope::RequestStopScope(std::stop_token stop) : previous_(std::exchange(tCurrentStop, std::move(stop))) {}

RequestStopScope::~RequestStopScope() { tCurrentStop = std::move(previous_); }

void OrvaneHttpClient::registerDevice(const std::optional<std::string>& credId, const std::optional<std::string>& token,
                                      RegisterDeviceCompletion responseCompletion) const {
  const HttpBody body{{"clientId", clientId()}, {"uid", credId}, {"devicetoken", token}, {"devicename", "ios"}};
  httpRequest("/registerDevice", "POST", body,
              [completion = std::move(responseCompletion)](const Result<ReplyDictionary>& reply) {
                if (!completion) return;
                if (!reply.ok()) return completion(false, reply.error());
                completion(true, std::nullopt);
              });
}

void OrvaneHttpClient::registerRequest(const std::optional<std::string>& userdata,
                                       const std::optional<std::string>& code,
                                       ResponseCompletion<RegisterRequestResponse> responseCompletion) const {
  HttpBody body{{"clientId", clientId()}};
  if (userdata) body["udata"] = userdata;
  if (code) body["registerCode"] = code;
  httpRequest("/registerRequest", "POST", body,
              readWith(&OrvaneHttpClient::parseRegisterRequest, std::move(responseCompletion)));
}

void OrvaneHttpClient::registerAttest(const std::string& credId, const std::optional<std::string>& userdata,
                                      const std::optional<std::string>& code, const std::string& keyHandle,
                                      ByteSpan challenge, ByteSpan clientData, ByteSpan attestObject,
                                      ResponseCompletion<RegisterAttestResponse> responseCompletion) const {
  HttpBody body{{"clientId", clientId()},
                {"uid", credId},
                {"keyHandle", keyHandleText(keyHandle)},
                {"challenge", challengeText(challenge)},
                {"clientData", base64urlEncodedString(clientData)},
                {"attestData", base64urlEncodedString(attestObject)}};
  if (userdata) body["udata"] = userdata;
  if (code) body["registerCode"] = code;
  httpRequest("/registerAttest", "POST", body,
              readWith(&OrvaneHttpClient::parseRegisterAttest, std::move(responseCompletion)));
}

void OrvaneHttpClient::verifyRequest(const std::string& credId,
                                     ResponseCompletion<VerifyRequestResponse> responseCompletion) const {
  const HttpBody body{{"clientId", clientId()}, {"uid", credId}};
  httpRequest("/verifyRequest", "POST", body,
              readWith(&OrvaneHttpClient::parseVerifyRequest, std::move(responseCompletion)));
}

void OrvaneHttpClient::verifySign(const std::string& credId, const std::string& keyHandle, ByteSpan challenge,
                                  ByteSpan clientData, ByteSpan authObject, ByteSpan signature,
                                  ResponseCompletion<VerifySignResponse> responseCompletion) const {
  HttpBody body{{"clientId", clientId()}, {"uid", credId}};
  addSignatureMembers(body, keyHandle, challenge, clientData, authObject, signature);
  httpRequest("/verifySign", "POST", body, readWith(&OrvaneHttpClient::parseVerifySign, std::move(responseCompletion)));
}

void OrvaneHttpClient::remoteRequest(const std::string& credId, const std::string& session,
                                     ResponseCompletion<RemoteRequestResponse> responseCompletion) const {
  const HttpBody body{{"clientId", clientId()}, {"uid", credId}, {"session", session}};
  httpRequest("/remoteVerifyRequest", "POST", body,
              readWith(&OrvaneHttpClient::parseRemoteRequest, std::move(responseCompletion)));
}

void OrvaneHttpClient::remoteSign(const std::string& credId, const std::string& session, const std::string& keyHandle,
                                  ByteSpan challenge, ByteSpan clientData, ByteSpan authObject, ByteSpan signature,
                                  ResponseCompletion<RemoteSignResponse> responseCompletion) const {
  HttpBody body{{"clientId", clientId()}, {"session", session}, {"uid", credId}};
  addSignatureMembers(body, keyHandle, challenge, clientData, authObject, signature);
  httpRequest("/remoteVerifySign", "POST", body,
              readWith(&OrvaneHttpClient::parseRemoteSign, std::move(responseCompletion)));
}

void OrvaneHttpClient::registrationCodeRequest(
    const std::string& credId, ResponseCompletion<RegistrationCodeRequestResponse> responseCompletion) const {
  const HttpBody body{{"clientId", clientId()}, {"uid", credId}};
  httpRequest("/registrationCodeRequest", "POST", body,
              readWith(&OrvaneHttpClient::parseRegistrationCodeRequest, std::move(responseCompletion)));
}

void OrvaneHttpClient::registrationCodeSign(const std::string& credId, const std::string& keyHandle, ByteSpan challenge,
                                            ByteSpan clientData, ByteSpan authObject, ByteSpan signature,
                                            ResponseCompletion<RegistrationCodeSignResponse> responseCompletion) const {
  HttpBody body{{"clientId", clientId()}, {"uid", credId}};
  addSignatureMembers(body, keyHandle, challenge, clientData, authObject, signature);
  httpRequest("/registrationCodeSign", "POST", body,
              readWith(&OrvaneHttpClient::parseRegistrationCodeSign, std::move(responseCompletion)));
}

}  // namespace orvane
