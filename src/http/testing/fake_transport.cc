// SPDX-License-Identifier: Apache-2.0
#include "http/testing/fake_transport.h"

#include <curl/curl.h>

#include <cerrno>
#include <cstring>

#include "http/curl_transport.h"
#include "http/http_reply.h"

namespace orvane {
namespace {

using Clock = std::chrono::steady_clock;

std::string pathOf(const std::string& url) {
  const size_t scheme = url.find("://");
  const size_t start = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (start == std::string::npos) return "/";
  return url.substr(start, url.find_first_of("?#", start) - start);
}

// Waits in short steps, so that a stop from either side ends the wait promptly.
class Waiter {
 public:
  Waiter(const HttpRequest& request, const CallContext& context, std::stop_token closing, bool streaming)
      : context_(context), closing_(std::move(closing)), url_(request.url) {
    // A stream with no context deadline is not bound by the request timeout. Otherwise
    // remainingTime sets the limit from the request timeout and the context.
    const auto limit = streaming && !context.deadline ? std::chrono::milliseconds::max() : request.timeout;
    left_ = remainingTime(context, limit);
    // A remaining time of max means the wait has no end of its own.
    end_ = left_ == std::chrono::milliseconds::max() ? Clock::time_point::max() : Clock::now() + left_;
    // An idle timeout of zero or less leaves idle_ empty.
    if (request.idleTimeout.count() > 0) idle_ = request.idleTimeout;
  }

  // Sleeps for `delay` (forever when absent); answers the error that ended the wait early.
  std::optional<Error> sleep(std::optional<std::chrono::milliseconds> delay) {
    // Idle time and delay count from this call's own start, while end_ is fixed for the whole
    // exchange.
    const Clock::time_point start = Clock::now();
    for (;;) {
      if (context_.stop.stop_requested() || closing_.stop_requested()) return cancelledError();
      const Clock::time_point now = Clock::now();
      // The timeout reports the whole allowance, left_, not the part already used.
      if (now >= end_) return exchangeError(CURLE_OPERATION_TIMEDOUT, url_, {}, left_);
      if (idle_ && now - start >= *idle_) return exchangeError(CURLE_OPERATION_TIMEDOUT, url_, {}, *idle_);
      // With delay absent this never returns, so the loop ends only on an error.
      if (delay && now - start >= *delay) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

 private:
  const CallContext& context_;
  std::stop_token closing_;
  std::string url_;
  std::chrono::milliseconds left_{0};
  Clock::time_point end_;
  std::optional<std::chrono::milliseconds> idle_;
};

}  // namespace

FakeTransport::~FakeTransport() {
  // Stopping first makes sleeping workers return at once and makes their completions report
  // cancellation.
  closing_.request_stop();
  std::vector<std::jthread> workers;
  {
    const std::lock_guard lock(mutex_);
    // Workers are moved out under the lock and joined outside it, so a completion that takes the
    // mutex cannot deadlock here.
    workers = std::move(workers_);
  }
  // Joins, so every completion has run; a completion that dropped the last reference cannot
  // join its own thread, which ends on its own once the completion returns.
  for (std::jthread& worker : workers) {
    if (worker.get_id() == std::this_thread::get_id()) worker.detach();
  }
  // Destroying each remaining jthread joins it.
  workers.clear();
}

// A later call for the same method and path replaces the earlier handler.
void FakeTransport::route(const std::string& method, const std::string& path, FakeHandler handler) {
  const std::lock_guard lock(mutex_);
  routes_[{method, path}] = std::move(handler);
}

void FakeTransport::reply(const std::string& method, const std::string& path, FakeReply reply) {
  route(method, path, [reply = std::move(reply)](const HttpRequest&) { return FakeRoute{reply}; });
}

void FakeTransport::fault(const std::string& method, const std::string& path, FakeFault fault) {
  route(method, path, [fault](const HttpRequest&) { return FakeRoute{{}, fault}; });
}

std::vector<HttpRequest> FakeTransport::sent() const {
  const std::lock_guard lock(mutex_);
  return sent_;
}

Result<HttpResponse> FakeTransport::run(const HttpRequest& request, const CallContext& context, StreamSink* sink) {
  // The checks run in a fixed order: cancellation, transport policy, then time already spent. A
  // request that fails any of them is never recorded.
  if (context.stop.stop_requested()) return cancelledError();
  if (Result<void> admitted = transportPolicy(request.url, context.security); !admitted.ok()) return admitted.error();
  if (remainingTime(context, request.timeout).count() <= 0) {
    return exchangeError(CURLE_OPERATION_TIMEDOUT, request.url);
  }
  FakeHandler handler;
  {
    const std::lock_guard lock(mutex_);
    // The request is recorded before its handler runs, so even faulted exchanges show up in
    // sent().
    sent_.push_back(request);
    const auto found = routes_.find({request.method, pathOf(request.url)});
    if (found != routes_.end()) handler = found->second;
  }
  // The handler runs outside the lock. A path with no route answers 404 with a message object.
  FakeRoute route = handler ? handler(request) : FakeRoute{{404, R"({"message":"no such endpoint"})"}};
  Waiter wait(request, context, closing_.get_token(), sink != nullptr);

  HttpResponse head{route.reply.status, {}, route.reply.contentType, route.reply.retryAfter};
  std::string body = std::move(route.reply.body);
  switch (route.fault) {
    case FakeFault::none:
    case FakeFault::trickle:
      break;
    case FakeFault::refuseConnection:
      return exchangeError(CURLE_COULDNT_CONNECT, request.url, std::strerror(ECONNREFUSED));
    case FakeFault::stallUntilDeadline:
      // A sleep with no delay always returns an error, so the dereference holds a value.
      return *wait.sleep(std::nullopt);
    case FakeFault::dropMidBody:
      // Half the body goes out, then an error stands in for the rest: at 676 without a stream, at
      // 700 after streaming.
      body.resize(body.size() / 2);
      break;
    case FakeFault::oversizedBody:
      if (!sink) return oversizedReplyError(request.url);
      break;
    case FakeFault::malformedBody:
      // An empty body is replaced by a truncated JSON text; any other body keeps only its first
      // half.
      body = body.empty() ? std::string(R"({"message": "cut)") : body.substr(0, body.size() / 2);
      break;
  }

  if (!sink) {
    if (route.fault == FakeFault::trickle) {
      // A round-up division gives one wait per piece: 10 bytes at 4 per piece take 3 waits before
      // the whole body is returned.
      const size_t pieces = (body.size() + route.trickleBytes - 1) / std::max<size_t>(route.trickleBytes, 1);
      for (size_t i = 0; i < pieces; ++i) {
        if (auto error = wait.sleep(route.trickleDelay)) return *error;
      }
    }
    if (route.fault == FakeFault::dropMidBody) return exchangeError(CURLE_PARTIAL_FILE, request.url);
    head.body = std::move(body);
    return head;
  }

  // If the sink declines the head, the exchange ends with the head and no body.
  if (!sink->onHead(head)) return head;
  if (route.fault == FakeFault::oversizedBody) {
    // An endless line: the reader above must bound it, and the stream goes on until stopped.
    const std::string chunk(16 * 1024, 'x');
    for (;;) {
      // A zero delay still checks stop, deadline and idle before each round of 65 chunks.
      if (auto error = wait.sleep(std::chrono::milliseconds(0))) return *error;
      if (!sink->onBytes("data: ") || !sink->onBytes(chunk)) return head;
      for (int i = 0; i < 64; ++i) {
        if (!sink->onBytes(chunk)) return head;
      }
    }
  }
  // A trickle sends pieces of trickleBytes; otherwise the whole body goes in one call, and an
  // empty body sends nothing.
  const size_t step = route.fault == FakeFault::trickle ? std::max<size_t>(route.trickleBytes, 1) : body.size();
  for (size_t at = 0; at < body.size(); at += step) {
    if (route.fault == FakeFault::trickle) {
      if (auto error = wait.sleep(route.trickleDelay)) return *error;
    }
    if (!sink->onBytes(std::string_view(body).substr(at, step))) return head;
  }
  if (route.fault == FakeFault::dropMidBody) return exchangeError(CURLE_PARTIAL_FILE, request.url);
  // holdOpen keeps the stream open after the body until a stop, the deadline or the idle limit
  // ends it.
  if (route.holdOpen) return *wait.sleep(std::nullopt);
  return head;
}

Result<HttpResponse> FakeTransport::exchange(const HttpRequest& request, const CallContext& context) {
  return run(request, context, nullptr);
}

// Each send runs on its own thread, kept in workers_ so that the destructor can join it.
void FakeTransport::send(HttpRequest request, CallContext context, TransportCompletion completion) {
  const std::lock_guard lock(mutex_);
  workers_.emplace_back(
      [this, request = std::move(request), context = std::move(context), completion = std::move(completion)] {
        Result<HttpResponse> outcome = run(request, context, nullptr);
        // Once closing has begun, every completion sees cancellation, whatever run returned.
        if (closing_.stop_requested()) outcome = cancelledError();
        if (completion) completion(std::move(outcome));
      });
}

Result<HttpResponse> FakeTransport::stream(const HttpRequest& request, const CallContext& context, StreamSink& sink) {
  return run(request, context, &sink);
}

}  // namespace orvane
