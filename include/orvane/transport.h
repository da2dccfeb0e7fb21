// SPDX-License-Identifier: Apache-2.0
#pragma once
// How the library talks to the authentication server: whom it trusts and what it refuses,
// and the seam every request leaves the process through.
//
// A Transport takes a request and the call's context; nothing it needs is read from a
// thread or a global. The context carries what belongs to the call rather than to the
// transport:
//   stop      once requested, the exchange ends with "request cancelled" (kind cancelled):
//             before it starts, or aborted in flight, at once;
//   deadline  the exchange ends with the transport's time-out text (kind timeout) when it
//             passes, whatever the request's own time-out still allows;
//   security  whom to trust and what to refuse (see transportPolicy() below);
//   log       where the transport's diagnostic lines go; empty: the process's handler.
//
// Every implementation applies the same URL policy before anything is sent, so a request
// that is refused (a URL that does not parse, a scheme other than http and https, plain
// http to a host that is not this machine) fails before a byte of it, and so before any
// token it carries, leaves the process. An application gives a Client a transport of its
// own to route requests (a proxy of its own, a test double: <orvane/testing/>).

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/error.h"
#include "orvane/export.h"
#include "orvane/platform.h"

namespace orvane {

// TLS is always verified (certificate chain and host name) and at least TLS 1.2; nothing
// here turns that off.
// Whom a request trusts and what it refuses, as OrvaneAPI::setTransportSecurity() takes it.
struct TransportSecurity {
  // A PEM file of certificate authorities to trust instead of the system's, for a server
  // whose certificate a private authority issued. Empty: the system's store.
  std::string caFile = {};
  // A folder of certificate authorities in OpenSSL's hashed layout, likewise.
  std::string caPath = {};
  // The server's public key, pinned: "sha256//<base64 of the SHA-256 of its DER
  // SubjectPublicKeyInfo>", several separated by ";". A server whose key does not match is
  // refused (kind network), even with a certificate the store trusts. Empty: no pin.
  std::string pinnedPublicKey = {};
  // Plain http:// is refused unless the host is loopback (127.0.0.0/8, ::1, localhost), as
  // the platforms refuse cleartext by default; set this to allow it to any host.
  bool allowInsecureHttp = false;
};

// Refused without buffering more: a reply larger than this is not a reply of this protocol.
inline constexpr size_t kMaxReplyBodyBytes = size_t{1} << 20;

// What belongs to one call rather than to the transport; see the file's description.
struct CallContext {
  // Once requested, the exchange ends with "request cancelled" (kind cancelled).
  std::stop_token stop = {};
  // When it passes, the exchange ends with the transport's time-out text (kind timeout).
  std::optional<std::chrono::steady_clock::time_point> deadline = {};
  // Whom to trust and what to refuse.
  TransportSecurity security = {};
  // Where the transport's diagnostic lines go; empty: the process's handler.
  LogHandler log = {};
};

// One request to the server.
struct HttpRequest {
  // "GET" or "POST".
  std::string method = "POST";
  std::string url;  // absolute; http or https
  // Every header field of the request, "Name: value", in order. The transport adds none of
  // its own (no Accept, no Expect).
  std::vector<std::string> headers = {};
  std::string body = {};  // sent as is; none for GET
  // The longest the whole exchange (or, for a stream, the connection) may take; the
  // context's deadline may end it sooner. Must be positive.
  std::chrono::milliseconds timeout{60'000};
  // A stream that sends no byte at all for this long is broken (0: no such limit).
  std::chrono::seconds idleTimeout{0};
};

// The server's answer to a request, or the head of a stream.
struct HttpResponse {
  // The HTTP status.
  long status = 0;
  std::string body = {};         // empty for a stream: its bytes went to the sink
  std::string contentType = {};  // as the server sent it; empty when it sent none
  // The server's Retry-After, when it gave one in seconds (an HTTP date is not read).
  std::optional<std::chrono::seconds> retryAfter = {};
};

// Either the whole response, or a protocol error (domain "NSURLErrorDomain", code 1): the
// URL policy's refusal, the transport's own text (curl_easy_strerror), "parse response
// error" for a body over kMaxReplyBodyBytes, "no HTTP response", or "request cancelled".
using TransportCompletion = std::function<void(Result<HttpResponse>)>;

// What a streamed reply is handed to, on the thread that called stream().
class ORVANE_EXPORT StreamSink {
 public:
  virtual ~StreamSink() = default;
  // Once, when the status line and header fields have arrived. Answer false to end the
  // stream there, without reading its body (a refusal, a reply of the wrong type).
  virtual bool onHead(const HttpResponse& head) = 0;
  // The body's bytes as they arrive, in pieces of any size. Answer false to end the stream.
  virtual bool onBytes(std::string_view bytes) = 0;
};

// The seam every request of the library leaves the process through; an application may give
// a Client its own (a proxy, a test double).
class ORVANE_EXPORT Transport {
 public:
  virtual ~Transport() = default;

  // Runs the exchange on the calling thread and answers when it ends, fails, times out or
  // its stop is requested. Several threads may call at once.
  virtual Result<HttpResponse> exchange(const HttpRequest& request, const CallContext& context) = 0;

  // The same exchange, completed exactly once on the transport's own thread, never on the
  // caller's before send() returns. Destroying the transport completes every exchange
  // still in flight with "request cancelled" before it returns.
  virtual void send(HttpRequest request, CallContext context, TransportCompletion completion) = 0;

  // Opens a streamed request (the push stream) on the calling thread and hands the reply to
  // `sink` until the server ends it, the sink does, the connection breaks, the idle
  // time-out passes or the stop is requested. Answers the head (status, type, Retry-After;
  // no body) when the server answered and the stream ended in order, and an error otherwise:
  // a stop is "request cancelled", a broken connection the transport's text.
  virtual Result<HttpResponse> stream(const HttpRequest& request, const CallContext& context, StreamSink& sink) = 0;
};

// The libcurl transport: connections are kept and reused between requests; curl_global_init
// runs once per process, before the first handle.
ORVANE_EXPORT std::shared_ptr<Transport> makeCurlTransport();

// The URL policy every transport applies before it sends: `url` must parse as an absolute
// URL ("invalid URL", kind invalidArgument), its scheme must be http or https ("unsupported
// URL scheme"), and plain http goes only to a loopback host (127.0.0.0/8, ::1, localhost)
// unless security.allowInsecureHttp (kInsecureHttpRefused). The libcurl transport also sets
// TLS 1.2 at least, verification, the CA file and folder and the pinned key from `security`
// in the same function.
ORVANE_EXPORT Result<void> transportPolicy(std::string_view url, const TransportSecurity& security);

// "request cancelled", kind cancelled: what every transport answers once a call's stop was
// requested, or the transport went away with the exchange in flight.
ORVANE_EXPORT Error cancelledError();

}  // namespace orvane
