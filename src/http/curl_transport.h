// SPDX-License-Identifier: Apache-2.0
#pragma once
// The libcurl transport (see transport.h for the contract).
//
// send() hands the exchange to one background thread that drives one curl multi handle,
// shared by every exchange sent that way, so connections to the server are kept and reused.
// exchange() and stream() run on the caller's thread instead, each over a lane of its own
// (a multi handle whose connection cache outlives the call, a reused transfer handle, and an
// event counter through which a stop wakes its wait), kept for the next call.
//
// Shutdown: destroying the transport stops its thread. Exchanges still in flight or queued
// are completed there and then, on that thread, with "request cancelled"; completions that
// send while this happens get the same answer. The destructor waits for that, so no
// completion runs after it returns, and it does not wait for the network. When the last
// reference goes from inside a completion, the thread finishes on its own and is not
// joined. exchange() and stream() are their caller's to wait for: the transport must
// outlive them.

#include <curl/curl.h>

#include <memory>

#include "http/transport.h"

namespace orvane {

// The kind of a transport failure, by libcurl's code.
ErrorKind kindOfCurlCode(CURLcode code);
// The protocol error for a transport failure: libcurl's own text, and its kind.
Error curlError(CURLcode code);
// The same for an exchange with `url`, with a detail that names it (shownURL): for a refused
// connection, the system's `reason` ("Connection refused"); for a time-out, the `limit` that
// passed (zero: the deadline had passed before anything was sent). The fake transport
// answers its faults through this too, so tests see the real transport's details.
Error exchangeError(CURLcode code, std::string_view url, std::string_view reason = {},
                    std::chrono::milliseconds limit = {});
// A reply body beyond kMaxReplyBodyBytes from `url`.
Error oversizedReplyError(std::string_view url);

// Sends exactly the header fields the request lists, verifies TLS certificates and host
// names (TLS 1.2 at least), and does not follow redirects.
class CurlTransport final : public Transport {
 public:
  CurlTransport();
  ~CurlTransport() override;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  Result<HttpResponse> exchange(const HttpRequest& request, const CallContext& context) override;
  void send(HttpRequest request, CallContext context, TransportCompletion completion) override;
  Result<HttpResponse> stream(const HttpRequest& request, const CallContext& context, StreamSink& sink) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace orvane
