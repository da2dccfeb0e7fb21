// SPDX-License-Identifier: Apache-2.0
#pragma once
// The transport under the request core: one background thread drives one curl multi handle
// that every exchange of a client shares, so connections to the server are kept and reused.
//
// Threads: send() and fail() may be called from any thread, including from inside a
// completion. Every completion runs on the session's own thread, never on the caller's,
// and is called exactly once. exchange() runs on the caller's thread instead, for callers
// that may block: it costs no hand-off to the session thread and back.
//
// Shutdown: destroying the session stops its thread. Exchanges still in flight or queued
// are completed there and then, on the session thread, with the protocol error
// "request cancelled" (a fail() that was queued keeps its own error); completions that
// start new exchanges while this happens get the same answer. The destructor waits for
// that to finish, so no completion runs after it returns, and it does not wait for the
// network. When the last reference goes from inside a completion (on the session thread),
// the thread finishes the same way on its own and is not joined.

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "orvane/error.h"
#include "orvane/transport.h"
#include "platform/raii.h"

namespace orvane {

// Refused without buffering more: a reply larger than this is not a reply of this protocol.
inline constexpr size_t kMaxReplyBodyBytes = size_t{1} << 20;

struct HttpResponse {
  long status = 0;
  std::string body;
};

struct TransportRequest {
  CurlUrl url;  // parsed, absolute, http or https
  std::string method;
  std::string body;
  std::chrono::milliseconds timeout{0};
  TransportSecurity security = {};
  // Once requested, the exchange ends with "request cancelled" (kind cancelled): before it
  // starts, or aborted in flight.
  std::stop_token stop = {};
};

// Either the whole response, or a protocol error: the transport's own text
// (curl_easy_strerror), "parse response error" for an oversized body, "no HTTP response",
// or "request cancelled".
using TransportCompletion = std::function<void(Result<HttpResponse>)>;

// The kind of a transport failure, by libcurl's code.
ErrorKind kindOfCurlCode(CURLcode code);

class CurlSession {
 public:
  CurlSession();
  ~CurlSession();
  CurlSession(const CurlSession&) = delete;
  CurlSession& operator=(const CurlSession&) = delete;

  // Starts the exchange on the session thread. Sends exactly two header fields of its own,
  // "Content-Type: Application/json" and "X-Requested-With: XMLHttpRequest", verifies TLS
  // certificates and host names, and does not follow redirects.
  void send(TransportRequest request, TransportCompletion completion);

  // Completes `completion` with `error` on the session thread, for failures found before
  // anything could be sent, so that they arrive on the same thread as every other outcome.
  void fail(Error error, TransportCompletion completion);

  // The same exchange as send(), run on the calling thread: returns its outcome when it
  // ends, times out, or its stop is requested (which aborts it in flight at once). Each
  // thread in here borrows a lane of its own (a transfer handle and its connections), which
  // is kept for the next call, so connections are reused as they are by send(); they are
  // not shared with send()'s. Several threads may call it at once; the session must outlive
  // every call, which the destructor does not cancel.
  Result<HttpResponse> exchange(TransportRequest request);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace orvane
