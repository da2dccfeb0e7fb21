// SPDX-License-Identifier: Apache-2.0
#pragma once
// OrvaneHttpClient: the one object through which the library talks to the authentication
// server. Every exchange is one HTTP POST of a compact JSON object to the base URL followed
// by a path, answered by a JSON object.
//
// Outcomes. Every operation calls its completion exactly once. A failure is always the
// protocol error, Error{"NSURLErrorDomain", 1, message}, and callers tell failures apart by
// the message alone:
//   "baseURL not configured!"       no base URL; reported before the call returns
//   "invalid URL"                   base URL + path is not an absolute URL
//   "unsupported URL scheme"        the URL's scheme is neither http nor https
//   the transport's own text        no connection, time-out, TLS refusal, ... (the text of
//                                   curl_easy_strerror, e.g. "Couldn't connect to server",
//                                   "Timeout was reached")
//   "parse response error"          the body is not a JSON object (any status; empty, HTML,
//                                   a bare value, a top-level array), or is larger than 1 MiB
//   the server's "message"          status other than 200 and a JSON object whose "message"
//                                   is a string: that string, verbatim
//   "parse server response error"   status other than 200 and no string "message"
//   "no valid response"             status 200, but a member the reading function needs is
//                                   missing or of the wrong JSON type (endpoints only)
//   "request cancelled"             the call's stop was requested, or the client was
//                                   destroyed while the exchange was in flight
// Only status 200 is success; 201 and the other 2xx codes are failure replies.
//
// Details. Beside its fixed message, a failure of the network or of the server's reply has a
// detail that names the URL (scheme, host, port, path; never userinfo or query), the status,
// and what was expected against what came ("expected a JSON object from <url>, got text/html
// (412 bytes, status 502)"); it is written to the call's log handler as the failure is read.
//
// Kinds. A refusal is serverRefused, except: 429 is rateLimited and 502, 503 and 504 are
// serverUnavailable, whatever the body (a proxy's HTML page included), with the server's
// Retry-After in the error when it gave one; a 404 "unknown credential" is
// credentialUnknown. A 200 reply whose token or code is missing, not a string, or empty is
// "no valid response" (badServerReply).
//
// Threads. Every operation may be called from any thread. How it completes is the call's
// own choice (CallOptions::blocking): on the transport's background thread, never on the
// caller's, or, for a thread that may block, on the caller's thread before the operation
// returns. "baseURL not configured!" is always reported synchronously. Several exchanges may
// be in flight at once; their completions come in any order. A completion may start further
// exchanges on the same client.
//
// Lifetime. Destroying the client (with the last reference to its transport) completes every
// exchange still in flight with "request cancelled" before the destructor returns, and does
// not wait for the network. A blocking exchange is the caller's to wait for: the client must
// outlive it.
//
// Safety. Every request goes through the transport's URL and TLS policy (transport.h).
// Redirects are not followed (a 3xx reply is a failure reply). Each exchange times out after
// 60 seconds unless the constructor was given another time-out, or sooner at the call's
// deadline.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "http/http_reply.h"
#include "http/reply_records.h"
#include "http/transport.h"
#include "orvane/bytes.h"
#include "orvane/error.h"
#include "orvane/transport.h"

namespace orvane {

// Where the client reads the process configuration, at the moment each request is made.
// An empty function reads as "not configured".
struct HttpConfiguration {
  std::function<std::optional<std::string>()> baseURL;
  std::function<std::optional<std::string>()> clientId;
  std::function<TransportSecurity()> security = {};  // empty: the defaults
};

// A request body: text keys to a text value or JSON null (absent value).
using HttpBody = std::map<std::string, std::optional<std::string>>;

// `body` as a compact JSON object, its members in the map's order, byte for byte what
// nlohmann::json's dump() makes of it; absent when a key or a value is not valid UTF-8.
std::optional<std::string> compactJson(const HttpBody& body);

// The request core's completion: the reply dictionary (a JSON object), or the protocol error.
using HttpCompletion = std::function<void(Result<ReplyDictionary>)>;

// An endpoint's completion: the reply record, or the protocol error.
template <typename Record>
using ResponseCompletion = std::function<void(Result<Record>)>;

// registerDevice's completion: `success` is true exactly when `error` is absent.
using RegisterDeviceCompletion = std::function<void(bool success, std::optional<Error> error)>;

// How one call is made. What it needs travels with it.
struct CallOptions {
  // Once requested, the exchange ends with "request cancelled" (kind cancelled), also in flight.
  std::stop_token stop = {};
  // The exchange ends with kind timeout when this passes, whatever the client's time-out.
  std::optional<std::chrono::steady_clock::time_point> deadline = {};
  // True: the exchange runs on the calling thread and its completion runs there before the
  // operation returns (for threads that may block, such as the worker queue's; it costs no
  // hand-off to another thread and back). False: it completes on the transport's thread.
  bool blocking = false;
  LogHandler log = {};  // where the transport's diagnostic lines go; empty: the process's
};

// The push-token call's completion: the device token the server issued, or the error.
using PushTokenCompletion = ResponseCompletion<std::string>;

class OrvaneHttpClient {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{60'000};

  // No base URL and no client identifier: every request fails with "baseURL not configured!".
  OrvaneHttpClient();
  // REQUIRES: timeout > 0.
  // `transport` empty: a libcurl transport of the client's own.
  explicit OrvaneHttpClient(HttpConfiguration configuration, std::chrono::milliseconds timeout = kDefaultTimeout,
                            std::shared_ptr<Transport> transport = nullptr);
  ~OrvaneHttpClient();
  OrvaneHttpClient(const OrvaneHttpClient&) = delete;
  OrvaneHttpClient& operator=(const OrvaneHttpClient&) = delete;

  // The nine server operations. Each sends "clientId" (the configured client identifier, or
  // JSON null) and its own members; byte values go as unpadded base64url text, a key handle
  // as the base64url text of its UTF-8 bytes, and a challenge as the text its bytes spell in
  // UTF-8 (JSON null when they are not valid UTF-8). Nothing is validated before sending.

  // "/registerDevice": "uid" and "devicetoken" (JSON null when absent), "devicename": "ios".
  // The reply's members are not read.
  void registerDevice(const std::optional<std::string>& credId, const std::optional<std::string>& token,
                      RegisterDeviceCompletion responseCompletion, const CallOptions& call = {}) const;

  // "/registerRequest": "udata" and "registerCode" only when given.
  void registerRequest(const std::optional<std::string>& userdata, const std::optional<std::string>& code,
                       ResponseCompletion<RegisterRequestResponse> responseCompletion,
                       const CallOptions& call = {}) const;
  // Reads "uid", "challenge" and "rp" then "id" (a top-level "rpId" is not read).
  static std::optional<RegisterRequestResponse> parseRegisterRequest(const ReplyDictionary& data);

  // "/registerAttest": "uid", "keyHandle", "challenge", "clientData", "attestData"; "udata"
  // and "registerCode" only when given.
  void registerAttest(const std::string& credId, const std::optional<std::string>& userdata,
                      const std::optional<std::string>& code, const std::string& keyHandle, ByteSpan challenge,
                      ByteSpan clientData, ByteSpan attestObject,
                      ResponseCompletion<RegisterAttestResponse> responseCompletion,
                      const CallOptions& call = {}) const;
  // Reads "jwt" into token, "username", and "uid" into credId.
  static std::optional<RegisterAttestResponse> parseRegisterAttest(const ReplyDictionary& data);

  // "/verifyRequest": "uid".
  void verifyRequest(const std::string& credId, ResponseCompletion<VerifyRequestResponse> responseCompletion,
                     const CallOptions& call = {}) const;
  // Reads "challenge" and "rpId".
  static std::optional<VerifyRequestResponse> parseVerifyRequest(const ReplyDictionary& data);

  // "/verifySign": `credId` under "uid", "challenge", "keyHandle", "clientData",
  // "authData" (authObject), "signData" (signature).
  void verifySign(const std::string& credId, const std::string& keyHandle, ByteSpan challenge, ByteSpan clientData,
                  ByteSpan authObject, ByteSpan signature, ResponseCompletion<VerifySignResponse> responseCompletion,
                  const CallOptions& call = {}) const;
  // Reads "jwt" into token, "username", and "uid" into credId.
  static std::optional<VerifySignResponse> parseVerifySign(const ReplyDictionary& data);

  // "/remoteVerifyRequest": "uid", "session".
  void remoteRequest(const std::string& credId, const std::string& session,
                     ResponseCompletion<RemoteRequestResponse> responseCompletion, const CallOptions& call = {}) const;
  // Reads "challenge" and "rpId".
  static std::optional<RemoteRequestResponse> parseRemoteRequest(const ReplyDictionary& data);

  // "/remoteVerifySign": "session", "uid", and the five signature members of verifySign.
  void remoteSign(const std::string& credId, const std::string& session, const std::string& keyHandle,
                  ByteSpan challenge, ByteSpan clientData, ByteSpan authObject, ByteSpan signature,
                  ResponseCompletion<RemoteSignResponse> responseCompletion, const CallOptions& call = {}) const;
  // Reads "accesscode" into code.
  static std::optional<RemoteSignResponse> parseRemoteSign(const ReplyDictionary& data);

  // "/registrationCodeRequest": "uid".
  void registrationCodeRequest(const std::string& credId,
                               ResponseCompletion<RegistrationCodeRequestResponse> responseCompletion,
                               const CallOptions& call = {}) const;
  // Reads "challenge" and "rpId".
  static std::optional<RegistrationCodeRequestResponse> parseRegistrationCodeRequest(const ReplyDictionary& data);

  // "/registrationCodeSign": "uid" and the five signature members of verifySign.
  void registrationCodeSign(const std::string& credId, const std::string& keyHandle, ByteSpan challenge,
                            ByteSpan clientData, ByteSpan authObject, ByteSpan signature,
                            ResponseCompletion<RegistrationCodeSignResponse> responseCompletion,
                            const CallOptions& call = {}) const;
  // Reads "code".
  static std::optional<RegistrationCodeSignResponse> parseRegistrationCodeSign(const ReplyDictionary& data);

  // Reads "deviceToken", the push-token call's reply.
  static std::optional<std::string> parsePushToken(const ReplyDictionary& data);

  // The request core: sends `json` as a compact JSON object with `method` to the base URL
  // followed by `path` (joined as plain text: nothing inserted or removed, so a base URL
  // ending in "/" gives a double slash). A body that cannot be serialised (a value that is
  // not valid UTF-8) is not sent: the completion gets kBodyNotSerialisable.
  void httpRequest(const std::string& path, const std::string& method, const HttpBody& json, HttpCompletion completion,
                   const CallOptions& call = {}) const;

  // POST "/push/token" (the base URL's trailing slashes dropped) with "Authorization: Bearer
  // <accessToken>" and an empty JSON object; answers the reply's "deviceToken". A missing,
  // empty or non-text token is "no valid response".
  void pushToken(const std::string& accessToken, PushTokenCompletion completion, const CallOptions& call = {}) const;

  // The transport every request of this client goes through, for the push stream.
  const std::shared_ptr<Transport>& transport() const { return transport_; }
  // The transport security in force now.
  TransportSecurity security() const;

 private:
  std::optional<std::string> clientId() const;
  std::optional<std::string> baseURL() const;

  HttpConfiguration configuration_;
  std::chrono::milliseconds timeout_;
  void run(std::string method, std::string url, std::vector<std::string> headers, std::string body,
           const CallOptions& call, HttpCompletion completion) const;

  std::shared_ptr<Transport> transport_;
};

}  // namespace orvane
