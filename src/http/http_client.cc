// SPDX-License-Identifier: Apache-2.0
#include "http/http_client.h"

#include <string_view>
#include <utility>

#include "cbor/util.h"
#include "encoding/base64url.h"
#include "encoding/json_text.h"
#include "http/curl_transport.h"
#include "orvane/cbor.h"
#include "orvane/dispatch.h"

namespace orvane {
namespace {

// The challenge goes back as the text the server sent; bytes that spell no text go as null.
// The codec's validator is the library's one: strict RFC 3629.
std::optional<std::string> challengeText(ByteSpan challenge) {
  // A challenge that is not valid UTF-8 does not fail the request: the member is sent as JSON
  // null, which compactJson writes for an empty optional.
  auto text = cbor_internal::Util::decodeUtf8(challenge);
  if (!text.ok()) return std::nullopt;
  return std::move(text).value();
}

// The key handle's bytes go out base64url-encoded, the same encoding the client data, attestation
// and signature members use.
std::string keyHandleText(const std::string& keyHandle) { return base64urlEncodedString(bytesOf(keyHandle)); }

// The five members the three signature steps share.
void addSignatureMembers(HttpBody& body, const std::string& keyHandle, ByteSpan challenge, ByteSpan clientData,
                         ByteSpan authObject, ByteSpan signature) {
  // Assignment through operator[] adds each member or overwrites one of the same name already in
  // the body; only the challenge can end up null, the other four are always text.
  body["challenge"] = challengeText(challenge);
  body["keyHandle"] = keyHandleText(keyHandle);
  body["clientData"] = base64urlEncodedString(clientData);
  body["authData"] = base64urlEncodedString(authObject);
  body["signData"] = base64urlEncodedString(signature);
}

}  // namespace

// Written straight into the text, member by member in the map's order, rather than through
// a JSON document that is built only to be printed: every request of a login pays for this.
std::optional<std::string> compactJson(const HttpBody& body) {
  // The reservation is an estimate of two braces plus, per member, the key, the value (four for
  // null) and six for quotes, colon and comma. For {"uid":"ab"} it gives 2+3+2+6=13 against 12
  // written; escapes can outgrow it, which only costs a reallocation.
  size_t size = 2;
  for (const auto& [key, value] : body) size += key.size() + (value ? value->size() : 4) + 6;
  std::string out;
  out.reserve(size);
  out += '{';
  for (const auto& [key, value] : body) {
    // A comma goes before every member but the first, since right after the opening brace the text
    // is one character long.
    if (out.size() > 1) out += ',';
    // A false from appendJsonString abandons the whole body, which httpRequest then reports as
    // kBodyNotSerialisable.
    if (!appendJsonString(out, key)) return std::nullopt;
    out += ':';
    // An absent optional is written as the literal null rather than left out; callers that want a
    // member omitted simply do not insert it.
    if (!value) {
      out += "null";
    } else if (!appendJsonString(out, *value)) {
      return std::nullopt;
    }
  }
  out += '}';
  return out;
}

namespace {

// Where a failure's detail goes as it is found: the call's log handler, else the process's.
void logFailure(const LogHandler& log, const Error& error) {
  // A failure with an empty detail is not logged at all.
  if (error.detail.empty()) return;
  logTo(CallContext{.log = log}, LogLevel::warning, error.detail);
}

// Reply handling of the eight endpoints with a record: the core's error unchanged, else the
// record, else "no valid response".
template <typename Record>
HttpCompletion readWith(const char* path, const CallOptions& call,
                        std::optional<Record> (*parse)(const ReplyDictionary&), ResponseCompletion<Record> completion) {
  // path is captured as a bare pointer, so it must outlive the completion; every caller passes a
  // string literal. A null completion discards the reply, though interpret has already logged any
  // failure.
  return [path, log = call.log, parse, completion = std::move(completion)](Result<ReplyDictionary> reply) {
    if (!completion) return;
    // The core's error goes on untouched and is not logged again here, because interpret logged
    // it.
    if (!reply.ok()) return completion(reply.error());
    std::optional<Record> record = parse(reply.value());
    if (!record) {
      // Only a reply the core accepted reaches parse, so a record that cannot be read becomes
      // badServerReply with status 200.
      Error error = withKind(protocolError(kNoValidResponse), ErrorKind::badServerReply, 200);
      error.detail = std::string("the status 200 reply to ") + path +
                     " lacks a member it must have, or has one empty or not as text";
      logFailure(log, error);
      return completion(std::move(error));
    }
    completion(std::move(*record));
  };
}

// The reply as the request core reads it; a server that asked to be left alone for a while
// says for how long in a header field, which the body's reading cannot see. Every failure's
// detail is logged here, the one place every exchange passes.
Result<ReplyDictionary> interpret(Result<HttpResponse> response, const std::string& url, const LogHandler& log) {
  // Transport failures are logged and returned as they are, with no reading of a reply.
  if (!response.ok()) {
    logFailure(log, response.error());
    return response.error();
  }
  const HttpResponse& head = response.value();
  Result<ReplyDictionary> reply = interpretReply(head.status, head.body, url, head.contentType);
  if (reply.ok()) return reply;
  Error error = reply.error();
  // Only these two kinds take the header's retry hint; for any other kind retryAfter stays as
  // interpretReply left it, and the detail gains a note only when a hint was present.
  if (error.kind == ErrorKind::rateLimited || error.kind == ErrorKind::serverUnavailable) {
    error.retryAfter = head.retryAfter;
    if (error.retryAfter) error.detail += "; it asks to retry after " + shownDuration(*error.retryAfter);
  }
  logFailure(log, error);
  return error;
}

// The two header fields of every request of the protocol, in this order.
std::vector<std::string> protocolHeaders() {
  // Callers append further fields after these two, as pushToken does with its Authorization field.
  return {"Content-Type: Application/json", "X-Requested-With: XMLHttpRequest"};
}

// Reported before anything is built or sent, and on the calling thread even for a call that is not
// blocking.
Error notConfigured() { return withKind(protocolError(kBaseURLNotConfigured), ErrorKind::invalidArgument); }

// The push endpoints are joined to the base URL as paths of their own: a trailing slash of
// the base URL is dropped rather than doubled.
std::string pushURL(std::string base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base.append(path);
}

}  // namespace

// Delegates with a default configuration and the other constructor's default time-out and
// transport.
OrvaneHttpClient::OrvaneHttpClient() : OrvaneHttpClient(HttpConfiguration{}) {}

// With no transport given, each client makes its own libcurl transport; passing one shared
// transport lets several clients use the same connections. Zero and negative time-outs are raised
// to one millisecond.
OrvaneHttpClient::OrvaneHttpClient(HttpConfiguration configuration, std::chrono::milliseconds timeout,
                                   std::shared_ptr<Transport> transport)
    : configuration_(std::move(configuration)),
      // libcurl reads a zero time-out as "never"; the shortest real one is a millisecond.
      timeout_(timeout.count() > 0 ? timeout : std::chrono::milliseconds(1)),
      transport_(transport ? std::move(transport) : makeCurlTransport()) {}

OrvaneHttpClient::~OrvaneHttpClient() = default;

// The provider is called on every use, so each request sees its current answer; an unset provider
// reads as absent and clientId then goes out as null.
std::optional<std::string> OrvaneHttpClient::clientId() const {
  if (!configuration_.clientId) return std::nullopt;
  return configuration_.clientId();
}

// Read afresh by every request; an unset provider makes every request fail with notConfigured.
std::optional<std::string> OrvaneHttpClient::baseURL() const {
  if (!configuration_.baseURL) return std::nullopt;
  return configuration_.baseURL();
}

// Without a provider the default TransportSecurity applies; run reads it for each request.
TransportSecurity OrvaneHttpClient::security() const {
  return configuration_.security ? configuration_.security() : TransportSecurity{};
}

void OrvaneHttpClient::run(std::string method, std::string url, std::vector<std::string> headers, std::string body,
                           const CallOptions& call, HttpCompletion completion) const {
  // Every request carries the client's time-out; the call's own deadline and stop travel
  // separately, in the context.
  HttpRequest request{std::move(method), std::move(url), std::move(headers), std::move(body), timeout_};
  CallContext context{call.stop, call.deadline, security(), call.log};
  // A blocking call runs the exchange on this thread and its completion has run before run
  // returns; otherwise send takes over and the completion runs wherever the transport completes
  // it.
  if (call.blocking) {
    const Result<ReplyDictionary> reply = interpret(transport_->exchange(request, context), request.url, call.log);
    if (completion) completion(reply);
    return;
  }
  // The URL is copied out before the request is moved into send, because interpret needs it to
  // read the reply.
  std::string target = request.url;
  transport_->send(
      std::move(request), std::move(context),
      [url = std::move(target), log = call.log, completion = std::move(completion)](Result<HttpResponse> response) {
        if (completion) completion(interpret(std::move(response), url, log));
      });
}

void OrvaneHttpClient::httpRequest(const std::string& path, const std::string& method, const HttpBody& json,
                                   HttpCompletion completion, const CallOptions& call) const {
  const std::optional<std::string> base = baseURL();
  if (!base) {
    if (completion) completion(notConfigured());
    return;
  }
  // The body is serialised only after the base URL is known, so a missing base URL wins over an
  // unserialisable body.
  std::optional<std::string> body = compactJson(json);
  if (!body) {
    // Nothing to send; the outcome still arrives as every other one would: on this thread
    // for a blocking call, on another one otherwise.
    Error error = withKind(protocolError(kBodyNotSerialisable), ErrorKind::invalidArgument);
    if (call.blocking) {
      if (completion) completion(std::move(error));
      return;
    }
    // The error is captured by value, so the completion can run after this call has returned.
    globalQueue().async([completion = std::move(completion), error = std::move(error)] {
      if (completion) completion(error);
    });
    return;
  }
  // The path is appended with no slash handling, so a base URL ending in '/' yields a doubled
  // slash here.
  run(method, *base + path, protocolHeaders(), std::move(*body), call, std::move(completion));
}

// Goes round httpRequest: the body is always "{}", the URL is built by pushURL, and a bearer field
// is added to the protocol headers.
void OrvaneHttpClient::pushToken(const std::string& accessToken, PushTokenCompletion completion,
                                 const CallOptions& call) const {
  const std::optional<std::string> base = baseURL();
  if (!base) {
    if (completion) completion(notConfigured());
    return;
  }
  std::vector<std::string> headers = protocolHeaders();
  // The field goes after the two protocol fields, and is sent even for an empty access token.
  headers.push_back("Authorization: Bearer " + accessToken);
  run("POST", pushURL(*base, "/push/token"), std::move(headers), "{}", call,
      readWith("/push/token", call, &OrvaneHttpClient::parsePushToken, std::move(completion)));
}

void OrvaneHttpClient::registerDevice(const std::optional<std::string>& credId, const std::optional<std::string>& token,
                                      RegisterDeviceCompletion responseCompletion, const CallOptions& call) const {
  // devicename is always "ios"; an absent credId or token goes as JSON null.
  const HttpBody body{{"clientId", clientId()}, {"uid", credId}, {"devicetoken", token}, {"devicename", "ios"}};
  httpRequest(
      "/registerDevice", "POST", body,
      [completion = std::move(responseCompletion)](const Result<ReplyDictionary>& reply) {
        if (!completion) return;
        // Any reply the core accepts counts as a registration; its dictionary is not read, so
        // there is no "no valid response" case here.
        if (!reply.ok()) return completion(false, reply.error());
        completion(true, std::nullopt);
      },
      call);
}

void OrvaneHttpClient::registerRequest(const std::optional<std::string>& userdata,
                                       const std::optional<std::string>& code,
                                       ResponseCompletion<RegisterRequestResponse> responseCompletion,
                                       const CallOptions& call) const {
  HttpBody body{{"clientId", clientId()}};
  // These two members are left out entirely when absent, unlike clientId, which goes as null.
  if (userdata) body["udata"] = userdata;
  if (code) body["registerCode"] = code;
  httpRequest(
      "/registerRequest", "POST", body,
      readWith("/registerRequest", call, &OrvaneHttpClient::parseRegisterRequest, std::move(responseCompletion)), call);
}

void OrvaneHttpClient::registerAttest(const std::string& credId, const std::optional<std::string>& userdata,
                                      const std::optional<std::string>& code, const std::string& keyHandle,
                                      ByteSpan challenge, ByteSpan clientData, ByteSpan attestObject,
                                      ResponseCompletion<RegisterAttestResponse> responseCompletion,
                                      const CallOptions& call) const {
  // The attestation members are encoded like the signature ones: base64url for the bytes and the
  // key handle, text or null for the challenge.
  HttpBody body{{"clientId", clientId()},
                {"uid", credId},
                {"keyHandle", keyHandleText(keyHandle)},
                {"challenge", challengeText(challenge)},
                {"clientData", base64urlEncodedString(clientData)},
                {"attestData", base64urlEncodedString(attestObject)}};
  if (userdata) body["udata"] = userdata;
  if (code) body["registerCode"] = code;
  httpRequest("/registerAttest", "POST", body,
              readWith("/registerAttest", call, &OrvaneHttpClient::parseRegisterAttest, std::move(responseCompletion)),
              call);
}

void OrvaneHttpClient::verifyRequest(const std::string& credId,
                                     ResponseCompletion<VerifyRequestResponse> responseCompletion,
                                     const CallOptions& call) const {
  // Only the client and the credential are sent; the challenge comes back in the reply that
  // parseVerifyRequest reads.
  const HttpBody body{{"clientId", clientId()}, {"uid", credId}};
  httpRequest("/verifyRequest", "POST", body,
              readWith("/verifyRequest", call, &OrvaneHttpClient::parseVerifyRequest, std::move(responseCompletion)),
              call);
}

void OrvaneHttpClient::verifySign(const std::string& credId, const std::string& keyHandle, ByteSpan challenge,
                                  ByteSpan clientData, ByteSpan authObject, ByteSpan signature,
                                  ResponseCompletion<VerifySignResponse> responseCompletion,
                                  const CallOptions& call) const {
  // The two identifying members come first in the initialiser, but the body is written in the
  // map's order, not the order of insertion.
  HttpBody body{{"clientId", clientId()}, {"uid", credId}};
  addSignatureMembers(body, keyHandle, challenge, clientData, authObject, signature);
  httpRequest("/verifySign", "POST", body,
              readWith("/verifySign", call, &OrvaneHttpClient::parseVerifySign, std::move(responseCompletion)), call);
}

void OrvaneHttpClient::remoteRequest(const std::string& credId, const std::string& session,
                                     ResponseCompletion<RemoteRequestResponse> responseCompletion,
                                     const CallOptions& call) const {
  // The session string is sent as text exactly as given.
  const HttpBody body{{"clientId", clientId()}, {"uid", credId}, {"session", session}};
  httpRequest(
      "/remoteVerifyRequest", "POST", body,
      readWith("/remoteVerifyRequest", call, &OrvaneHttpClient::parseRemoteRequest, std::move(responseCompletion)),
      call);
}

void OrvaneHttpClient::remoteSign(const std::string& credId, const std::string& session, const std::string& keyHandle,
                                  ByteSpan challenge, ByteSpan clientData, ByteSpan authObject, ByteSpan signature,
                                  ResponseCompletion<RemoteSignResponse> responseCompletion,
                                  const CallOptions& call) const {
  // Besides the usual members, the session ties this signature to the session its remote request
  // named.
  HttpBody body{{"clientId", clientId()}, {"session", session}, {"uid", credId}};
  addSignatureMembers(body, keyHandle, challenge, clientData, authObject, signature);
  httpRequest("/remoteVerifySign", "POST", body,
              readWith("/remoteVerifySign", call, &OrvaneHttpClient::parseRemoteSign, std::move(responseCompletion)),
              call);
}

void OrvaneHttpClient::registrationCodeRequest(const std::string& credId,
                                               ResponseCompletion<RegistrationCodeRequestResponse> responseCompletion,
                                               const CallOptions& call) const {
  // Same body as verifyRequest; only the endpoint and the record read from the reply differ.
  const HttpBody body{{"clientId", clientId()}, {"uid", credId}};
  httpRequest("/registrationCodeRequest", "POST", body,
              readWith("/registrationCodeRequest", call, &OrvaneHttpClient::parseRegistrationCodeRequest,
                       std::move(responseCompletion)),
              call);
}

void OrvaneHttpClient::registrationCodeSign(const std::string& credId, const std::string& keyHandle, ByteSpan challenge,
                                            ByteSpan clientData, ByteSpan authObject, ByteSpan signature,
                                            ResponseCompletion<RegistrationCodeSignResponse> responseCompletion,
                                            const CallOptions& call) const {
  // Same members as verifySign, sent to the registration-code endpoint.
  HttpBody body{{"clientId", clientId()}, {"uid", credId}};
  addSignatureMembers(body, keyHandle, challenge, clientData, authObject, signature);
  httpRequest("/registrationCodeSign", "POST", body,
              readWith("/registrationCodeSign", call, &OrvaneHttpClient::parseRegistrationCodeSign,
                       std::move(responseCompletion)),
              call);
}

}  // namespace orvane
