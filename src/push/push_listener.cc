// SPDX-License-Identifier: Apache-2.0
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "http/curl_transport.h"
#include "http/line_reader.h"
#include "http/transport.h"
#include "orvane/printable_text.h"
#include "orvane/push.h"
#include "platform/log.h"

namespace orvane {

namespace {

constexpr const char* kDomain = "orvanePush";
// How long connecting may take before the attempt counts as broken.
constexpr std::chrono::milliseconds kConnectTimeout{10'000};

Error pushError(int code, std::string message) { return Error{kDomain, code, std::move(message)}; }

UserInfo userInfoOf(const nlohmann::json& object) {
  UserInfo info;
  for (const auto& [key, value] : object.items()) {
    if (value.is_string()) {
      info[key] = value.get<std::string>();
    } else if (value.is_boolean()) {
      info[key] = value.get<bool>();
    } else if (value.is_number_integer()) {
      info[key] = value.get<int64_t>();
    } else if (value.is_number()) {
      info[key] = value.get<double>();
    } else if (!value.is_null()) {
      info[key] = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
  }
  return info;
}

bool isEventStream(const HttpResponse& head) {
  return head.status == 200 && std::string_view(head.contentType).starts_with("text/event-stream");
}

// A refusal of the token itself: retrying with the same token cannot help.
bool refusesToken(long status) { return status == 401 || status == 403; }

}  // namespace

struct PushListener::Impl {
  Options options;
  NotificationHandler onNotification;
  ErrorHandler onError;
  std::shared_ptr<Transport> transport;
  std::stop_source stopSource;
  std::atomic<bool> stopped{false};
  std::mutex mutex;  // guards lastId and the backoff wait
  std::condition_variable_any wake;
  std::string lastId;
  std::thread thread;
  std::mt19937 random{std::random_device{}()};

  // The event being read on the stream in progress.
  struct Event {
    std::string data;
    std::string id;
    bool hasId = false;
    bool skipping = false;  // the rest of an over-long event
  };
  Event event;

  void run();
  // Whether the stream opened, and how long the server asked to be left alone.
  struct Attempt {
    bool opened = false;
    std::optional<std::chrono::seconds> retryAfter;
  };
  Attempt streamOnce();
  void waitBeforeRetry(int attempt, std::optional<std::chrono::seconds> retryAfter);
  bool onLine(std::string_view line);
  void dispatch();
  void tooLarge();
  void report(const Error& error);
};

void PushListener::Impl::report(const Error& error) {
  // The application's handler says it its own way; the log has it only when there is none.
  if (!onError) return platformLog("push: " + printableText(error.message));
  try {
    onError(error);
  } catch (...) {
    platformLog("push: the error handler threw");
  }
}

void PushListener::Impl::run() {
  int attempt = 0;
  const std::stop_token stop = stopSource.get_token();
  while (!stop.stop_requested()) {
    const Attempt tried = streamOnce();
    if (stop.stop_requested() || stopped) break;
    if (tried.opened) attempt = 0;
    waitBeforeRetry(attempt++, tried.retryAfter);
  }
  stopped = true;
}

void PushListener::Impl::waitBeforeRetry(int attempt, std::optional<std::chrono::seconds> retryAfter) {
  const auto ceiling =
      std::min<int64_t>(options.maxBackoff.count(), options.initialBackoff.count() << std::min(attempt, 30));
  std::uniform_int_distribution<int64_t> jitter(ceiling / 2, std::max<int64_t>(ceiling, 1));
  std::chrono::milliseconds delay(jitter(random));
  // A server that said when to come back is not asked sooner.
  if (retryAfter) delay = std::max<std::chrono::milliseconds>(delay, *retryAfter);
  std::unique_lock lock(mutex);
  wake.wait_for(lock, stopSource.get_token(), delay, [] { return false; });
}

void PushListener::Impl::tooLarge() {
  if (event.skipping) return;  // said once per event
  event.skipping = true;
  event.data.clear();
  report(pushError(0, "push event over " + std::to_string(options.maxEventSize) + " bytes dropped"));
}

// One line of the stream, as the event-stream format reads it: a blank line ends an event,
// a colon first is a comment (the heartbeat), otherwise "field: value".
bool PushListener::Impl::onLine(std::string_view line) {
  if (line.empty()) {
    dispatch();
  } else if (line.front() != ':') {
    const size_t colon = line.find(':');
    const std::string_view field = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (field == "data") {
      if (!event.skipping) {
        if (event.data.size() + value.size() + 1 > options.maxEventSize) {
          tooLarge();
        } else {
          event.data.append(value).push_back('\n');
        }
      }
    } else if (field == "id" && value.find('\0') == std::string_view::npos) {
      event.id = value;
      event.hasId = true;
    }
  }
  return !stopSource.stop_requested();
}

void PushListener::Impl::dispatch() {
  if (event.hasId) {
    const std::lock_guard lock(mutex);
    lastId = event.id;
  }
  const bool skipped = event.skipping;
  std::string data = std::move(event.data);
  event = Event{};
  if (skipped || data.empty()) return;
  data.pop_back();  // the line break after the last data line
  const auto payload = nlohmann::json::parse(data, nullptr, /*allow_exceptions=*/false);
  if (!payload.is_object()) return report(pushError(0, "push event is not a JSON object"));
  if (!onNotification) return;
  try {
    onNotification(userInfoOf(payload));
  } catch (...) {
    platformLog("push: the notification handler threw");
  }
}

PushListener::Impl::Attempt PushListener::Impl::streamOnce() {
  event = Event{};
  Attempt attempt;
  // Lines are never held beyond the event cap, however long the server makes them.
  LineReader lines(
      options.maxEventSize, [this](std::string_view line) { return onLine(line); }, [this] { tooLarge(); });
  struct Sink final : StreamSink {
    LineReader& lines;
    Attempt& attempt;
    Sink(LineReader& l, Attempt& a) : lines(l), attempt(a) {}
    bool onHead(const HttpResponse& head) override {
      // The body of any other reply is never read as events: the status says why it ended.
      if (!isEventStream(head)) return false;
      attempt.opened = true;
      logInfo("push: stream open");
      return true;
    }
    bool onBytes(std::string_view bytes) override { return lines.feed(bytes); }
  } sink(lines, attempt);

  HttpRequest request;
  request.method = "GET";
  request.url = options.baseURL;
  while (!request.url.empty() && request.url.back() == '/') request.url.pop_back();
  request.url += "/push/stream";
  request.headers = {"Authorization: Bearer " + options.deviceToken, "Accept: text/event-stream",
                     "Cache-Control: no-cache"};
  {
    const std::lock_guard lock(mutex);
    if (!lastId.empty()) request.headers.push_back("Last-Event-ID: " + lastId);
  }
  request.timeout = kConnectTimeout;
  request.idleTimeout = options.idleTimeout;
  CallContext context{stopSource.get_token(), std::nullopt, options.security, {}};

  const Result<HttpResponse> ended = transport->stream(request, context, sink);
  if (stopSource.stop_requested()) return attempt;
  if (!ended.ok()) {
    const Error& error = ended.error();
    // The URL policy refuses for good: the same request would be refused again.
    if (error.kind == ErrorKind::invalidArgument) {
      report(pushError(0, "push stream refused: " + error.message));
      stopped = true;
    } else {
      report(pushError(0, "push stream broken: " + error.message));
    }
    return attempt;
  }
  const long status = ended.value().status;
  attempt.retryAfter = ended.value().retryAfter;
  if (refusesToken(status)) {
    report(pushError(static_cast<int>(status), "push stream refused the device token"));
    stopped = true;
  } else if (status != 200) {
    report(pushError(static_cast<int>(status), "push stream answered HTTP " + std::to_string(status)));
  } else if (!attempt.opened) {
    report(pushError(0, "push stream is not an event stream"));
  } else {
    logInfo("push: the server closed the stream");
  }
  return attempt;
}

PushListener::PushListener(Options options, NotificationHandler onNotification, ErrorHandler onError)
    : PushListener(std::move(options), std::move(onNotification), std::move(onError), nullptr) {}

PushListener::PushListener(Options options, NotificationHandler onNotification, ErrorHandler onError,
                           std::shared_ptr<Transport> transport)
    : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->onNotification = std::move(onNotification);
  impl_->onError = std::move(onError);
  impl_->transport = transport ? std::move(transport) : makeCurlTransport();
  impl_->lastId = impl_->options.lastEventId;
  Impl* const impl = impl_.get();
  impl_->thread = std::thread([impl] { impl->run(); });
}

PushListener::~PushListener() { stop(); }

void PushListener::stop() {
  if (!impl_) return;
  impl_->stopSource.request_stop();  // aborts the stream in flight and ends any wait
  if (impl_->thread.joinable() && impl_->thread.get_id() != std::this_thread::get_id()) impl_->thread.join();
  impl_->stopped = true;
}

bool PushListener::stopped() const { return impl_->stopped; }

std::string PushListener::lastEventId() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->lastId;
}

}  // namespace orvane
