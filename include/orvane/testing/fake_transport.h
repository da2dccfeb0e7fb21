// SPDX-License-Identifier: Apache-2.0
#pragma once
// A transport that answers from an in-process table instead of the network, for an
// application's tests of its sign-in code. It applies the library's URL policy before
// anything counts as sent, honours the call's stop and deadline, and misbehaves on request:
//
//   orvane::testing::FakeTransport fake;
//   fake.reply("POST", "/api/verifyRequest", {200, R"({"challenge":"c","rpId":"r"})"});
//   fake.fault("POST", "/api/verifySign", orvane::testing::FakeFault::dropMidBody);
//
// A request whose method and path match no route gets 404 {"message":"no such endpoint"}.
// sent() lists every request that passed the policy, so a test can tell that a refused one
// never left. FakeServer (<orvane/testing/fake_server.h>) serves the protocol's endpoints
// through one of these.
//
// Thread safety: every member may be called from any thread; handlers run on the thread of
// the exchange (send(): a thread of the transport's own).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "orvane/export.h"
#include "orvane/transport.h"

namespace orvane::testing {

// A reply the fake transport answers with.
struct FakeReply {
  // The HTTP status.
  long status = 200;
  // The body, as sent.
  std::string body = {};
  // The Content-Type header field.
  std::string contentType = "application/json";
  // The Retry-After header field, when set.
  std::optional<std::chrono::seconds> retryAfter = {};
};

// What the fake transport does instead of answering plainly, as the network would.
enum class FakeFault {
  none,
  refuseConnection,    // nobody listens: "Couldn't connect to server" (kind network)
                       // Each fault's error reads as the libcurl transport's, with a detail
                       // naming the URL (never its query).
  stallUntilDeadline,  // accepts, then says nothing until the deadline, the time-out or a stop
  trickle,             // the body comes a few bytes at a time, `trickleDelay` apart
  dropMidBody,         // half the body, then the connection drops (kind network)
  oversizedBody,       // a body beyond kMaxReplyBodyBytes (a stream's never ends)
  malformedBody,       // a body cut off in the middle of its JSON
};

// How the fake transport answers a request: a reply, and a fault to show on the way.
struct FakeRoute {
  // What is answered.
  FakeReply reply = {};
  // What goes wrong on the way; none: nothing.
  FakeFault fault = FakeFault::none;
  // trickle: the wait between pieces of the body.
  std::chrono::milliseconds trickleDelay{1};
  // trickle: the size of each piece of the body.
  size_t trickleBytes = 1;
  // Streams: after the body, keep the stream open (silent) until a stop, the deadline or the
  // idle time-out, instead of ending it.
  bool holdOpen = false;
  // Before anything is answered the exchange waits this long (or until its stop, deadline
  // or time-out, which end it as they would on the network).
  std::chrono::milliseconds delay{0};
};

// Answers a request with a route, for replies that depend on the request.
using FakeHandler = std::function<FakeRoute(const HttpRequest& request)>;

// A Transport that answers from a table rather than the network, applying the same URL policy
// as every transport (see the file's description).
class ORVANE_EXPORT FakeTransport final : public Transport {
 public:
  FakeTransport() = default;
  // Ends every exchange still in flight with "request cancelled" and waits for their
  // completions.
  ~FakeTransport() override;
  FakeTransport(const FakeTransport&) = delete;
  FakeTransport& operator=(const FakeTransport&) = delete;

  // The answer to `method` on `path` (the URL's path, without the query), replacing any.
  void route(const std::string& method, const std::string& path, FakeHandler handler);
  // The reply to `method` on `path`, replacing any.
  void reply(const std::string& method, const std::string& path, FakeReply reply);
  // The fault shown for `method` on `path`, replacing any.
  void fault(const std::string& method, const std::string& path, FakeFault fault);

  // Every request that passed the URL policy, in order.
  std::vector<HttpRequest> sent() const;

  Result<HttpResponse> exchange(const HttpRequest& request, const CallContext& context) override;
  void send(HttpRequest request, CallContext context, TransportCompletion completion) override;
  Result<HttpResponse> stream(const HttpRequest& request, const CallContext& context, StreamSink& sink) override;

 private:
  Result<HttpResponse> run(const HttpRequest& request, const CallContext& context, StreamSink* sink);

  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, FakeHandler> routes_;
  std::vector<HttpRequest> sent_;
  std::stop_source closing_;
  struct Worker {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers_;  // guarded by mutex_
};

}  // namespace orvane::testing
