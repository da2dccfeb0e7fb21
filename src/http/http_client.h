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
//   "request cancelled"             the client was destroyed while the exchange was in flight
// Only status 200 is success; 201 and the other 2xx codes are failure replies.
//
// Threads. Every operation may be called from any thread and returns at once. Completions
// run on the client's own background thread (one per client, which drives every exchange so
// that connections are reused), never on the caller's thread, with two exceptions:
// "baseURL not configured!" is reported synchronously, before the operation returns, and a
// thread that holds a BlockingExchangeScope gets every outcome that way.
// Several exchanges may be in flight at once; their completions come in any order, one at a
// time. A completion may start further exchanges on the same client.
//
// Lifetime. Destroying the client completes every exchange still in flight with
// "request cancelled" before the destructor returns, and does not wait for the network. It
// may be destroyed from inside one of its own completions. An exchange that runs on its
// caller's thread (BlockingExchangeScope) is the caller's to wait for: the client must
// outlive it.
//
// Safety. TLS certificates and host names are always verified; nothing turns that off.
// Redirects are not followed (a 3xx reply is a failure reply). Each exchange times out
// after 60 seconds unless the constructor was given another time-out.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "http/http_reply.h"
#include "http/reply_records.h"
#include "orvane/bytes.h"
#include "orvane/error.h"
#include "orvane/transport.h"

namespace orvane {

class CurlSession;

// Where the client reads the process configuration, at the moment each request is made.
// An empty function reads as "not configured".
struct HttpConfiguration {
  std::function<std::optional<std::string>()> baseURL;
  std::function<std::optional<std::string>()> clientId;
  std::function<TransportSecurity()> security = {};  // empty: the defaults
};

// A request body: text keys to a text value or JSON null (absent value).
using HttpBody = std::map<std::string, std::optional<std::string>>;

// The request core's completion: the reply dictionary (a JSON object), or the protocol error.
using HttpCompletion = std::function<void(Result<ReplyDictionary>)>;

// An endpoint's completion: the reply record, or the protocol error.
template <typename Record>
using ResponseCompletion = std::function<void(Result<Record>)>;

// registerDevice's completion: `success` is true exactly when `error` is absent.
using RegisterDeviceCompletion = std::function<void(bool success, std::optional<Error> error)>;

// While one of these lives on a thread, the requests that thread sends are aborted (with
// "request cancelled", kind cancelled) once `stop` is requested, also those in flight. It
// lets an operation cancel its exchanges without every endpoint taking one more argument.
class RequestStopScope {
 public:
  explicit RequestStopScope(std::stop_token stop);
  ~RequestStopScope();
  RequestStopScope(const RequestStopScope&) = delete;
  RequestStopScope& operator=(const RequestStopScope&) = delete;

 private:
  std::stop_token previous_;
};

// While one of these (made with true) lives on a thread, the requests that thread sends run
// to their end on it, through CurlSession::exchange(): the operation returns after its
// completion has run, on the caller's thread. For threads that may block, such as the
// worker queue's: an exchange then costs no hand-off to the client's thread and back. Made
// with false, it restores the usual behaviour for the code it encloses.
class BlockingExchangeScope {
 public:
  explicit BlockingExchangeScope(bool blocking = true);
  ~BlockingExchangeScope();
  BlockingExchangeScope(const BlockingExchangeScope&) = delete;
  BlockingExchangeScope& operator=(const BlockingExchangeScope&) = delete;

 private:
  bool previous_;
};

// The message for plain http:// to a host that is not loopback, when not allowed.
inline constexpr const char* kInsecureHttpRefused =
    "plain http:// is refused for a server that is not on this machine; use https:// or allow insecure HTTP";

class OrvaneHttpClient {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{60'000};

  // No base URL and no client identifier: every request fails with "baseURL not configured!".
  OrvaneHttpClient();
  // REQUIRES: timeout > 0.
  explicit OrvaneHttpClient(HttpConfiguration configuration, std::chrono::milliseconds timeout = kDefaultTimeout);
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
                      RegisterDeviceCompletion responseCompletion) const;

  // "/registerRequest": "udata" and "registerCode" only when given.
  void registerRequest(const std::optional<std::string>& userdata, const std::optional<std::string>& code,
                       ResponseCompletion<RegisterRequestResponse> responseCompletion) const;
  // Reads "uid", "challenge" and "rp" then "id" (a top-level "rpId" is not read).
  static std::optional<RegisterRequestResponse> parseRegisterRequest(const ReplyDictionary& data);

  // "/registerAttest": "uid", "keyHandle", "challenge", "clientData", "attestData"; "udata"
  // and "registerCode" only when given.
  void registerAttest(const std::string& credId, const std::optional<std::string>& userdata,
                      const std::optional<std::string>& code, const std::string& keyHandle, ByteSpan challenge,
                      ByteSpan clientData, ByteSpan attestObject,
                      ResponseCompletion<RegisterAttestResponse> responseCompletion) const;
  // Reads "jwt" into token, "username", and "uid" into credId.
  static std::optional<RegisterAttestResponse> parseRegisterAttest(const ReplyDictionary& data);

  // "/verifyRequest": "uid".
  void verifyRequest(const std::string& credId, ResponseCompletion<VerifyRequestResponse> responseCompletion) const;
  // Reads "challenge" and "rpId".
  static std::optional<VerifyRequestResponse> parseVerifyRequest(const ReplyDictionary& data);

  // "/verifySign": `credId` under "uid", "challenge", "keyHandle", "clientData",
  // "authData" (authObject), "signData" (signature).
  void verifySign(const std::string& credId, const std::string& keyHandle, ByteSpan challenge, ByteSpan clientData,
                  ByteSpan authObject, ByteSpan signature,
                  ResponseCompletion<VerifySignResponse> responseCompletion) const;
  // Reads "jwt" into token, "username", and "uid" into credId.
  static std::optional<VerifySignResponse> parseVerifySign(const ReplyDictionary& data);

  // "/remoteVerifyRequest": "uid", "session".
  void remoteRequest(const std::string& credId, const std::string& session,
                     ResponseCompletion<RemoteRequestResponse> responseCompletion) const;
  // Reads "challenge" and "rpId".
  static std::optional<RemoteRequestResponse> parseRemoteRequest(const ReplyDictionary& data);

  // "/remoteVerifySign": "session", "uid", and the five signature members of verifySign.
  void remoteSign(const std::string& credId, const std::string& session, const std::string& keyHandle,
                  ByteSpan challenge, ByteSpan clientData, ByteSpan authObject, ByteSpan signature,
                  ResponseCompletion<RemoteSignResponse> responseCompletion) const;
  // Reads "accesscode" into code.
  static std::optional<RemoteSignResponse> parseRemoteSign(const ReplyDictionary& data);

  // "/registrationCodeRequest": "uid".
  void registrationCodeRequest(const std::string& credId,
                               ResponseCompletion<RegistrationCodeRequestResponse> responseCompletion) const;
  // Reads "challenge" and "rpId".
  static std::optional<RegistrationCodeRequestResponse> parseRegistrationCodeRequest(const ReplyDictionary& data);

  // "/registrationCodeSign": "uid" and the five signature members of verifySign.
  void registrationCodeSign(const std::string& credId, const std::string& keyHandle, ByteSpan challenge,
                            ByteSpan clientData, ByteSpan authObject, ByteSpan signature,
                            ResponseCompletion<RegistrationCodeSignResponse> responseCompletion) const;
  // Reads "code".
  static std::optional<RegistrationCodeSignResponse> parseRegistrationCodeSign(const ReplyDictionary& data);

  // The request core: sends `json` as a compact JSON object with `method` to the base URL
  // followed by `path` (joined as plain text: nothing inserted or removed, so a base URL
  // ending in "/" gives a double slash). A body that cannot be serialised (a value that is
  // not valid UTF-8) is not sent: the completion gets kBodyNotSerialisable.
  void httpRequest(const std::string& path, const std::string& method, const HttpBody& json,
                   HttpCompletion completion) const;

 private:
  std::optional<std::string> clientId() const;

  HttpConfiguration configuration_;
  std::chrono::milliseconds timeout_;
  std::unique_ptr<CurlSession> session_;
};

}  // namespace orvane
