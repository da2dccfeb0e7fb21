// SPDX-License-Identifier: Apache-2.0
#pragma once
// A transport that answers from an in-process table instead of the network, for tests of
// everything above the transport. It applies the same URL policy as the real one, before
// anything counts as sent, and it can misbehave on request:
//
//   FakeTransport fake;
//   fake.reply("POST", "/verifyRequest", {200, R"({"challenge":"c","rpId":"r"})"});
//   fake.route("POST", "/verifySign", [](const HttpRequest&) { return FakeRoute{.fault = FakeFault::dropMidBody}; });
//
// A request whose method and path match no route gets 404 {"message":"no such endpoint"}.
// sent() lists every request that passed the policy, so a test can tell that a refused one
// never left.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/transport.h"

namespace orvane {

struct FakeReply {
  long status = 200;
  std::string body = {};
  std::string contentType = "application/json";
  std::optional<std::chrono::seconds> retryAfter = {};
};

enum class FakeFault {
  none,
  refuseConnection,    // nobody listens: the transport's "Couldn't connect to server"
  stallUntilDeadline,  // accepts, then says nothing until the deadline, the time-out or a stop
  trickle,             // the body comes a few bytes at a time, `trickleDelay` apart
  dropMidBody,         // half the body, then the connection drops
  oversizedBody,       // a body beyond kMaxReplyBodyBytes (a stream's never ends)
  malformedBody,       // a body cut off in the middle of its JSON
};

struct FakeRoute {
  FakeReply reply = {};
  FakeFault fault = FakeFault::none;
  std::chrono::milliseconds trickleDelay{1};
  size_t trickleBytes = 1;
  // Streams: after the body, keep the stream open (silent) until a stop, the deadline or the
  // idle time-out, instead of ending it.
  bool holdOpen = false;
};

using FakeHandler = std::function<FakeRoute(const HttpRequest& request)>;

class FakeTransport final : public Transport {
 public:
  FakeTransport() = default;
  ~FakeTransport() override;
  FakeTransport(const FakeTransport&) = delete;
  FakeTransport& operator=(const FakeTransport&) = delete;

  // The answer to `method` on `path` (the URL's path, without the query), replacing any.
  void route(const std::string& method, const std::string& path, FakeHandler handler);
  void reply(const std::string& method, const std::string& path, FakeReply reply);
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
  std::vector<std::jthread> workers_;  // guarded by mutex_
};

}  // namespace orvane
