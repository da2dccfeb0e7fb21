// SPDX-License-Identifier: Apache-2.0
#include "orvane/testing/fake_transport.h"

#include <algorithm>

namespace orvane::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The URL as a detail may show it: no user information, query or fragment, which may carry
// a secret.
std::string shownURL(const std::string& url) {
  const size_t scheme = url.find("://");
  const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t end = url.find_first_of("?#", start);
  std::string rest = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  const size_t slash = rest.find('/');
  // Only an '@' before the first slash counts as user information; with no slash the whole rest is
  // searched.
  const size_t at = rest.rfind('@', slash);
  if (at != std::string::npos) rest.erase(0, at + 1);
  return (scheme == std::string::npos ? std::string() : url.substr(0, start)) + rest;
}

// The texts and kinds the libcurl transport gives for the same events, so that code under
// test sees what it would see on the network.
Error transportError(const char* message, ErrorKind kind, std::string detail) {
  // Every error made here shares this domain and code, so only kind, message and detail tell them
  // apart.
  Error error{"NSURLErrorDomain", 1, message, kind};
  error.detail = std::move(detail);
  return error;
}
Error connectionRefused(const std::string& url) {
  return transportError("Couldn't connect to server", ErrorKind::network,
                        "could not connect to " + shownURL(url) + ": Connection refused");
}
Error connectionDropped(const std::string& url) {
  return transportError("Transferred a partial file", ErrorKind::network,
                        "the exchange with " + shownURL(url) + " failed: the connection dropped mid-reply");
}
Error timedOut(const std::string& url) {
  return transportError("Timeout was reached", ErrorKind::timeout,
                        "no complete reply from " + shownURL(url) + " before the call's time-out or deadline");
}

std::string pathOf(const std::string& url) {
  const size_t scheme = url.find("://");
  const size_t start = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (start == std::string::npos) return "/";
  return url.substr(start, url.find_first_of("?#", start) - start);
}

// The shorter of the request's time-out and what is left of the call's deadline.
std::chrono::milliseconds remaining(const CallContext& context, std::chrono::milliseconds timeout) {
  // Without a deadline the time-out stands. Example: a deadline 20 ms away and a 30 s time-out
  // give 20 ms; a deadline already past gives zero or less, which run treats as timed out before
  // anything is sent.
  if (!context.deadline) return timeout;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*context.deadline - Clock::now());
  return std::min(left, timeout);
}

// Waits in short steps, so that a stop from either side ends the wait promptly.
class Waiter {
 public:
  Waiter(const HttpRequest& request, const CallContext& context, std::stop_token closing, bool streaming)
      : context_(context), closing_(std::move(closing)), url_(request.url) {
    // A stream with no deadline has no end of its own and waits until stopped; otherwise the end
    // is the request's time-out cut by the deadline.
    const auto limit = streaming && !context.deadline ? std::chrono::milliseconds::max() : request.timeout;
    const std::chrono::milliseconds left = remaining(context, limit);
    // max is kept as the farthest time point rather than added to now.
    end_ = left == std::chrono::milliseconds::max() ? Clock::time_point::max() : Clock::now() + left;
    // An idle time-out of zero or less is ignored.
    if (request.idleTimeout.count() > 0) idle_ = request.idleTimeout;
  }

  // Sleeps for `delay` (forever when absent); answers the error that ended the wait early.
  std::optional<Error> sleep(std::optional<std::chrono::milliseconds> delay) {
    const Clock::time_point start = Clock::now();
    for (;;) {
      // Checked first on every 1 ms step, so a stop wins over a time-out or a delay ending in the
      // same step.
      if (context_.stop.stop_requested() || closing_.stop_requested()) return cancelledError();
      const Clock::time_point now = Clock::now();
      if (now >= end_) return timedOut(url_);
      // The idle limit counts from the start of this sleep, not of the request.
      if (idle_ && now - start >= *idle_) return timedOut(url_);
      // With no delay the loop ends only in an error: stop, end or idle limit. A zero delay
      // returns at once unless stopped or past the end.
      if (delay && now - start >= *delay) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

 private:
  const CallContext& context_;
  std::stop_token closing_;
  std::string url_;
  Clock::time_point end_;
  std::optional<std::chrono::milliseconds> idle_;
};

}  // namespace

FakeTransport::~FakeTransport() {
  // Stops every wait first, so the workers' exchanges end early and their completions get a
  // cancellation.
  closing_.request_stop();
  std::vector<Worker> workers;
  {
    const std::lock_guard lock(mutex_);
    // Moved out under the lock and joined outside it, since a worker's run takes the same lock.
    workers = std::move(workers_);
  }
  // Joins, so every completion has run; a completion that dropped the last reference cannot
  // join its own thread, which ends on its own once the completion returns.
  for (Worker& worker : workers) {
    // A thread cannot join itself; detached, it ends once its completion returns.
    if (worker.thread.get_id() == std::this_thread::get_id()) worker.thread.detach();
  }
  // Destroying each remaining jthread requests its stop and joins it.
  workers.clear();
}

void FakeTransport::route(const std::string& method, const std::string& path, FakeHandler handler) {
  const std::lock_guard lock(mutex_);
  // A later route for the same method and path replaces the earlier one.
  routes_[{method, path}] = std::move(handler);
}

void FakeTransport::reply(const std::string& method, const std::string& path, FakeReply reply) {
  // Every request to the route gets the same reply.
  route(method, path, [reply = std::move(reply)](const HttpRequest&) { return FakeRoute{reply}; });
}

void FakeTransport::fault(const std::string& method, const std::string& path, FakeFault fault) {
  route(method, path, [fault](const HttpRequest&) { return FakeRoute{{}, fault}; });
}

std::vector<HttpRequest> FakeTransport::sent() const {
  const std::lock_guard lock(mutex_);
  return sent_;
}

// Every request ends here: it is refused if already stopped, barred by the call's security policy
// or out of time, then recorded, matched to a route by method and path, delayed, altered by the
// route's fault and delivered whole or, with a sink, as a stream.
Result<HttpResponse> FakeTransport::run(const HttpRequest& request, const CallContext& context, StreamSink* sink) {
  if (context.stop.stop_requested()) return cancelledError();
  if (Result<void> admitted = transportPolicy(request.url, context.security); !admitted.ok()) return admitted.error();
  if (remaining(context, request.timeout).count() <= 0) return timedOut(request.url);
  FakeHandler handler;
  {
    const std::lock_guard lock(mutex_);
    // Recorded before routing, so sent() also lists requests that hit no route or a fault.
    sent_.push_back(request);
    const auto found = routes_.find({request.method, pathOf(request.url)});
    // Copied, so the handler runs outside the lock.
    if (found != routes_.end()) handler = found->second;
  }
  // A request with no route gets a 404 with a JSON message.
  FakeRoute route = handler ? handler(request) : FakeRoute{{404, R"({"message":"no such endpoint"})"}};
  Waiter wait(request, context, closing_.get_token(), sink != nullptr);
  if (route.delay.count() > 0) {
    if (auto error = wait.sleep(route.delay)) return *error;
  }

  HttpResponse head{route.reply.status, {}, route.reply.contentType, route.reply.retryAfter};
  std::string body = std::move(route.reply.body);
  switch (route.fault) {
    case FakeFault::none:
    case FakeFault::trickle:
      break;
    case FakeFault::refuseConnection:
      return connectionRefused(request.url);
    case FakeFault::stallUntilDeadline:
      // Waits until stop or the end of the call's time; a sleep with no delay always ends in an
      // error.
      return *wait.sleep(std::nullopt);
    case FakeFault::dropMidBody:
      // The body is halved and the exchange fails after it: at once without a sink, after the half
      // is streamed with one.
      body.resize(body.size() / 2);
      break;
    case FakeFault::oversizedBody:
      if (!sink) {
        return transportError("parse response error", ErrorKind::badServerReply,
                              "the reply from " + shownURL(request.url) + " is larger than any reply of this protocol");
      }
      break;
    case FakeFault::malformedBody:
      // An empty body is replaced by a cut JSON text; any other keeps its first half, so 10 bytes
      // become 5.
      body = body.empty() ? std::string(R"({"message": "cut)") : body.substr(0, body.size() / 2);
      break;
  }

  if (!sink) {
    // Without a sink the body is not split; the trickle only costs time, one sleep per piece: 10
    // bytes at 4 per piece gives 3 sleeps. A piece size of 0 counts as 1.
    if (route.fault == FakeFault::trickle) {
      const size_t step = std::max<size_t>(route.trickleBytes, 1);
      const size_t pieces = (body.size() + step - 1) / step;
      for (size_t i = 0; i < pieces; ++i) {
        if (auto error = wait.sleep(route.trickleDelay)) return *error;
      }
    }
    // The halved body is never shown; the caller gets only the drop.
    if (route.fault == FakeFault::dropMidBody) return connectionDropped(request.url);
    head.body = std::move(body);
    return head;
  }

  // A sink that refuses the head ends the exchange with the head alone.
  if (!sink->onHead(head)) return head;
  if (route.fault == FakeFault::oversizedBody) {
    // An endless line: the reader above must bound it, and the stream goes on until stopped.
    const std::string chunk(16 * 1024, 'x');
    for (;;) {
      // A zero sleep only checks for stop or the end of the call's time, once per round of 65
      // chunks.
      if (auto error = wait.sleep(std::chrono::milliseconds(0))) return *error;
      if (!sink->onBytes("data: ") || !sink->onBytes(chunk)) return head;
      for (int i = 0; i < 64; ++i) {
        if (!sink->onBytes(chunk)) return head;
      }
    }
  }
  // Without a trickle the whole body goes in one piece.
  const size_t step = route.fault == FakeFault::trickle ? std::max<size_t>(route.trickleBytes, 1) : body.size();
  for (size_t at = 0; at < body.size(); at += step) {
    if (route.fault == FakeFault::trickle) {
      if (auto error = wait.sleep(route.trickleDelay)) return *error;
    }
    if (!sink->onBytes(std::string_view(body).substr(at, step))) return head;
  }
  if (route.fault == FakeFault::dropMidBody) return connectionDropped(request.url);
  // The reply stays open after the body until the call is stopped or runs out of time.
  if (route.holdOpen) return *wait.sleep(std::nullopt);
  return head;
}

Result<HttpResponse> FakeTransport::exchange(const HttpRequest& request, const CallContext& context) {
  return run(request, context, nullptr);
}

void FakeTransport::send(HttpRequest request, CallContext context, TransportCompletion completion) {
  const std::lock_guard lock(mutex_);
  // Threads whose exchange ended are joined here, so a long test does not gather them.
  std::erase_if(workers_, [](const Worker& worker) { return worker.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread(
      [this, done, request = std::move(request), context = std::move(context), completion = std::move(completion)] {
        Result<HttpResponse> outcome = run(request, context, nullptr);
        // An exchange that outlives the transport's closing is reported as cancelled, whatever it
        // got.
        if (closing_.stop_requested()) outcome = cancelledError();
        if (completion) completion(std::move(outcome));
        // Set last, after the completion, so a worker is pruned only once its completion has
        // returned.
        done->store(true);
      });
  workers_.push_back(Worker{std::move(thread), std::move(done)});
}

Result<HttpResponse> FakeTransport::stream(const HttpRequest& request, const CallContext& context, StreamSink& sink) {
  return run(request, context, &sink);
}

}  // namespace orvane::testing
