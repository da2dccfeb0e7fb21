// SPDX-License-Identifier: Apache-2.0
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "orvane/push.h"
#include "platform/log.h"
#include "platform/raii.h"

namespace orvane {

namespace {

constexpr const char* kDomain = "orvanePush";
// How long one wait in curl_multi_poll may last; stop() cuts it short with a wakeup.
constexpr int kPollMilliseconds = 1000;

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Error pushError(int code, std::string message) { return Error{kDomain, code, std::move(message)}; }

bool isEventStream(CURL* easy) {
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  const char* type = nullptr;
  curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &type);
  return status == 200 && type && std::string_view(type).starts_with("text/event-stream");
}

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

}  // namespace

struct PushListener::Impl {
  Options options;
  NotificationHandler onNotification;
  ErrorHandler onError;
  CurlMulti multi{curl_multi_init()};
  std::atomic<bool> stopping{false};
  std::atomic<bool> stopped{false};
  std::mutex mutex;  // guards lastId and the backoff wait
  std::condition_variable wake;
  std::string lastId;
  std::thread thread;
  std::mt19937 random{std::random_device{}()};
  CURL* current = nullptr;  // the transfer in progress

  // The state of the connection in progress.
  struct Connection {
    bool checked = false;  // status and content type looked at
    bool eventStream = false;
    std::string line;
    std::string data;
    std::string id;
    bool hasId = false;
    bool skippingLine = false;   // the rest of an over-long line
    bool skippingEvent = false;  // the rest of an over-long event
  };
  Connection connection;

  void run();
  bool streamOnce();  // true when a stream opened
  void waitBeforeRetry(int attempt);
  static size_t onBytes(char* bytes, size_t size, size_t count, void* self);
  bool accept(const char* bytes, size_t size, CURL* easy);
  void onLine(std::string_view line);
  void dispatch();
  void tooLarge();
  void report(const Error& error);
};

void PushListener::Impl::report(const Error& error) {
  // The application's handler says it its own way; the log has it only when there is none.
  if (!onError) return platformLog("push: " + error.message);
  try {
    onError(error);
  } catch (...) {
    platformLog("push: the error handler threw");
  }
}

void PushListener::Impl::run() {
  int attempt = 0;
  while (!stopping) {
    const bool opened = streamOnce();
    if (stopping || stopped) break;
    if (opened) attempt = 0;
    waitBeforeRetry(attempt++);
  }
  stopped = true;
}

void PushListener::Impl::waitBeforeRetry(int attempt) {
  const auto ceiling =
      std::min<int64_t>(options.maxBackoff.count(), options.initialBackoff.count() << std::min(attempt, 30));
  std::uniform_int_distribution<int64_t> jitter(ceiling / 2, std::max<int64_t>(ceiling, 1));
  const std::chrono::milliseconds delay(jitter(random));
  std::unique_lock lock(mutex);
  wake.wait_for(lock, delay, [&] { return stopping.load(); });
}

size_t PushListener::Impl::onBytes(char* bytes, size_t size, size_t count, void* self) {
  auto* impl = static_cast<Impl*>(self);
  return impl->accept(bytes, size * count, impl->current) ? size * count : 0;
}

bool PushListener::Impl::accept(const char* bytes, size_t size, CURL* easy) {
  if (stopping) return false;
  Connection& c = connection;
  // The body of any other reply is never read as events: it ends the transfer, and the
  // status says why.
  if (!c.checked) {
    c.checked = true;
    c.eventStream = isEventStream(easy);
  }
  if (!c.eventStream) return false;
  const char* const end = bytes + size;
  while (bytes < end) {
    const char* newline = static_cast<const char*>(std::memchr(bytes, '\n', end - bytes));
    const char* const stop = newline ? newline : end;
    if (!c.skippingLine) {
      if (c.line.size() + (stop - bytes) > options.maxEventSize) {
        c.line.clear();
        c.skippingLine = true;
        tooLarge();
      } else {
        c.line.append(bytes, stop);
      }
    }
    if (!newline) break;
    bytes = newline + 1;
    if (c.skippingLine) {
      c.skippingLine = false;
      continue;
    }
    std::string line = std::move(c.line);
    c.line.clear();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    onLine(line);
    if (stopping) return false;
  }
  return true;
}

void PushListener::Impl::tooLarge() {
  Connection& c = connection;
  if (c.skippingEvent) return;  // said once per event
  c.skippingEvent = true;
  c.data.clear();
  report(pushError(0, "push event over " + std::to_string(options.maxEventSize) + " bytes dropped"));
}

// One line of the stream, as the event-stream format reads it: a blank line ends an event,
// a colon first is a comment (the heartbeat), otherwise "field: value".
void PushListener::Impl::onLine(std::string_view line) {
  Connection& c = connection;
  if (line.empty()) return dispatch();
  if (line.front() == ':') return;
  const size_t colon = line.find(':');
  const std::string_view field = line.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (field == "data") {
    if (c.skippingEvent) return;
    if (c.data.size() + value.size() + 1 > options.maxEventSize) return tooLarge();
    c.data.append(value).push_back('\n');
  } else if (field == "id" && value.find('\0') == std::string_view::npos) {
    c.id = value;
    c.hasId = true;
  }
}

void PushListener::Impl::dispatch() {
  Connection& c = connection;
  if (c.hasId) {
    const std::lock_guard lock(mutex);
    lastId = c.id;
  }
  c.hasId = false;
  const bool skipped = c.skippingEvent;
  c.skippingEvent = false;
  std::string data = std::move(c.data);
  c.data.clear();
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

bool PushListener::Impl::streamOnce() {
  connection = Connection{};
  CurlEasy easy(curl_easy_init());
  if (!easy || !multi) {
    report(pushError(0, "push stream broken: cannot make a libcurl handle"));
    return false;
  }
  std::string url = options.baseURL;
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/push/stream";
  CurlSlist headers;
  const auto addHeader = [&](const std::string& header) {
    curl_slist* next = curl_slist_append(headers.get(), header.c_str());
    if (next) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  addHeader("Authorization: Bearer " + options.deviceToken);
  addHeader("Accept: text/event-stream");
  addHeader("Cache-Control: no-cache");
  {
    const std::lock_guard lock(mutex);
    if (!lastId.empty()) addHeader("Last-Event-ID: " + lastId);
  }
  CURL* const e = easy.get();
  current = e;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, 10L);
  // No byte at all, not even a heartbeat, for idleTimeout: the peer is gone.
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.idleTimeout.count()));
  curl_easy_setopt(
      e, CURLOPT_HEADERFUNCTION, +[](char*, size_t size, size_t count, void*) -> size_t { return size * count; });
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::onBytes);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) {
    report(pushError(0, "push stream broken: cannot start the transfer"));
    return false;
  }

  CURLcode result = CURLE_OK;
  bool done = false;
  bool opened = false;
  while (!done && !stopping) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
    if (!opened && isEventStream(e)) {
      opened = true;
      logInfo("push: stream open");
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == e) {
        result = message->data.result;
        done = true;
      }
    }
    if (!done && !stopping) curl_multi_poll(multi.get(), nullptr, 0, kPollMilliseconds, nullptr);
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  const bool wrongType = status == 200 && !isEventStream(e);
  curl_multi_remove_handle(multi.get(), e);
  if (stopping) return opened;

  if (status == 401) {
    report(pushError(401, "push stream refused the device token"));
    stopped = true;
  } else if (status != 0 && status != 200) {
    report(pushError(static_cast<int>(status), "push stream answered HTTP " + std::to_string(status)));
  } else if (wrongType) {
    report(pushError(0, "push stream is not an event stream"));
  } else if (!done || result != CURLE_OK) {
    report(pushError(0, std::string("push stream broken: ") + curl_easy_strerror(result)));
  } else {
    logInfo("push: the server closed the stream");
  }
  return opened;
}

PushListener::PushListener(Options options, NotificationHandler onNotification, ErrorHandler onError)
    : impl_(std::make_unique<Impl>()) {
  initCurlOnce();
  impl_->options = std::move(options);
  impl_->onNotification = std::move(onNotification);
  impl_->onError = std::move(onError);
  impl_->lastId = impl_->options.lastEventId;
  Impl* const impl = impl_.get();
  impl_->thread = std::thread([impl] { impl->run(); });
}

PushListener::~PushListener() { stop(); }

void PushListener::stop() {
  if (!impl_) return;
  {
    const std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  if (impl_->multi) curl_multi_wakeup(impl_->multi.get());
  if (impl_->thread.joinable() && impl_->thread.get_id() != std::this_thread::get_id()) impl_->thread.join();
  impl_->stopped = true;
}

bool PushListener::stopped() const { return impl_->stopped; }

std::string PushListener::lastEventId() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->lastId;
}

}  // namespace orvane
