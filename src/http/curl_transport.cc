// SPDX-License-Identifier: Apache-2.0
#include "http/curl_transport.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "http/http_reply.h"
#include "platform/log.h"
#include "platform/raii.h"

namespace orvane {
namespace {

// The longest a thread sleeps in curl_multi_poll. A new request, a stop or a shutdown wakes
// it at once through its event counter, and libcurl shortens the wait for its own timers, so
// this only bounds how often an idle thread wakes up.
constexpr int kIdlePollMilliseconds = 10'000;

// curl_global_init is not thread-safe on every build of libcurl: it runs once, before the
// first handle, and is never undone, since other code in the process may use libcurl too.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      // Every handle made after this fails to be made, and says so through its request.
      logLine(LogLevel::error, "libcurl could not be initialised");
    }
  });
}

void wakeCounter(int fd) {
  const uint64_t one = 1;
  // Can only fail when the counter is at its maximum, and then a wake-up is already due.
  (void)!write(fd, &one, sizeof one);
}

void drain(int fd) {
  uint64_t count = 0;
  // Non-blocking: EAGAIN when another wake-up already drained it, which is just as good.
  (void)!read(fd, &count, sizeof count);
}

// Runs a completion and keeps the transport's thread alive if it throws: an exception has
// nowhere to go on this thread, and every other exchange still needs its completion.
void complete(const TransportCompletion& completion, const CallContext& context, Result<HttpResponse> outcome) {
  if (!completion) return;
  try {
    completion(std::move(outcome));
  } catch (const std::exception& e) {
    logTo(context, LogLevel::warning, std::string("an HTTP completion ended with an exception: ") + e.what());
  } catch (...) {
    logTo(context, LogLevel::warning, "an HTTP completion ended with an unknown exception");
  }
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(text[i]) != lower(prefix[i])) return false;
  }
  return true;
}

std::string_view trimmed(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
    value.remove_suffix(1);
  }
  return value;
}

// One request in flight: its handles, what has arrived, and where it goes.
struct Exchange {
  CurlEasy easy;
  CurlSlist headers;
  std::string body;  // the request body: libcurl reads it from here while it sends
  HttpResponse response;
  bool tooLarge = false;
  bool headComplete = false;
  StreamSink* sink = nullptr;  // a stream's bytes go here instead of into response.body
  bool sinkEnded = false;      // the sink asked to stop
  TransportCompletion completion;
  CallContext context;
  std::string url;                         // for the detail of a failure
  std::chrono::milliseconds limit{0};      // the time-out the transfer was given
  std::chrono::milliseconds idleLimit{0};  // a stream's idle time-out; 0: none
  std::atomic<bool> stopRequested{false};
  std::optional<std::stop_callback<std::function<void()>>> onStop;
};

// The header fields the transport reads: the type, and when to come back. A new status line
// starts the head over, so an interim 100 Continue leaves nothing behind.
size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const size_t length = size * count;
  const std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    exchange->response.contentType.clear();
    exchange->response.retryAfter.reset();
  } else if (startsWithNoCase(line, "content-type:")) {
    exchange->response.contentType = std::string(trimmed(line.substr(13)));
  } else if (startsWithNoCase(line, "retry-after:")) {
    exchange->response.retryAfter = parseRetryAfter(trimmed(line.substr(12)));
  } else if (trimmed(line).empty()) {
    long status = 0;
    // A final status ends the head; an interim one (1xx) is followed by another head.
    if (curl_easy_getinfo(exchange->easy.get(), CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status >= 200) {
      exchange->response.status = status;
      exchange->headComplete = true;
      if (exchange->sink && !exchange->sink->onHead(exchange->response)) {
        exchange->sinkEnded = true;
        return 0;  // aborts the transfer
      }
    }
  }
  return length;
}

// libcurl's write callback. Refusing the chunk that would cross the cap aborts the transfer
// with CURLE_WRITE_ERROR, so a hostile server cannot make us buffer without end.
size_t onBodyBytes(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const size_t length = size * count;  // size is always 1
  if (exchange->stopRequested) return 0;
  if (exchange->sink) {
    if (!exchange->sink->onBytes(std::string_view(data, length))) {
      exchange->sinkEnded = true;
      return 0;
    }
    return length;
  }
  if (length > kMaxReplyBodyBytes - exchange->response.body.size()) {
    exchange->tooLarge = true;
    return 0;
  }
  exchange->response.body.append(data, length);
  return length;
}

// The transport's half of the policy, in the one place every request goes through: the URL
// is admitted (transportPolicy), then TLS is pinned down: verified always, 1.2 at least,
// only the authorities and the key the application configured.
Result<void> applyTransportSecurity(CURL* easy, const std::string& url, const TransportSecurity& security) {
  if (Result<void> admitted = transportPolicy(url, security); !admitted.ok()) return admitted;
  const auto set = [easy](CURLoption option, auto value) -> Result<void> {
    if (const CURLcode code = curl_easy_setopt(easy, option, value); code != CURLE_OK) return curlError(code);
    return {};
  };
  const std::pair<CURLoption, long> flags[] = {
      {CURLOPT_SSL_VERIFYPEER, 1L},  // always: nothing in the library turns these off
      {CURLOPT_SSL_VERIFYHOST, 2L},
      {CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)},
      {CURLOPT_PATH_AS_IS, 1L},  // the path goes out exactly as it was admitted
  };
  for (const auto& [option, value] : flags) {
    if (auto r = set(option, value); !r.ok()) return r;
  }
  if (auto r = set(CURLOPT_PROTOCOLS_STR, "http,https"); !r.ok()) return r;
  const std::pair<CURLoption, const std::string*> trust[] = {
      {CURLOPT_CAINFO, &security.caFile},
      {CURLOPT_CAPATH, &security.caPath},
      {CURLOPT_PINNEDPUBLICKEY, &security.pinnedPublicKey},
  };
  for (const auto& [option, value] : trust) {
    if (value->empty()) continue;
    if (auto r = set(option, value->c_str()); !r.ok()) return r;
  }
  return set(CURLOPT_URL, url.c_str());
}

// Sets the options of one exchange, each checked on its own; the first refusal is the
// exchange's error.
Result<void> configure(Exchange& exchange, const HttpRequest& request) {
  CURL* easy = exchange.easy.get();
  const auto set = [easy](CURLoption option, auto value) -> Result<void> {
    if (const CURLcode code = curl_easy_setopt(easy, option, value); code != CURLE_OK) return curlError(code);
    return {};
  };
  if (auto r = applyTransportSecurity(easy, request.url, exchange.context.security); !r.ok()) return r;

  exchange.url = request.url;
  const std::chrono::milliseconds left = remainingTime(exchange.context, request.timeout);
  if (left.count() <= 0) return exchangeError(CURLE_OPERATION_TIMEDOUT, request.url);
  exchange.limit = left;
  if (exchange.sink != nullptr) exchange.idleLimit = request.idleTimeout;

  // The request's own fields, in order; empty values remove the Accept and Expect fields
  // that libcurl would otherwise add on its own.
  std::vector<std::string_view> fields(request.headers.begin(), request.headers.end());
  fields.emplace_back("Accept:");
  fields.emplace_back("Expect:");
  for (const std::string_view field : fields) {
    const std::string text(field);
    curl_slist* grown = curl_slist_append(exchange.headers.get(), text.c_str());
    if (grown == nullptr) return curlError(CURLE_OUT_OF_MEMORY);
    static_cast<void>(exchange.headers.release());  // now owned through `grown`
    exchange.headers.reset(grown);
  }

  const bool streaming = exchange.sink != nullptr;
  std::vector<std::pair<CURLoption, long>> flags = {
      {CURLOPT_NOSIGNAL, 1L},        // we run on our own threads; no SIGALRM for DNS time-outs
      {CURLOPT_FOLLOWLOCATION, 0L},  // a redirect is a non-200 reply, not a second request
      // A name lookup still running when the transport goes away is left to finish on its
      // own instead of being waited for, so that destruction never waits on the resolver.
      {CURLOPT_QUICK_EXIT, 1L},
  };
  if (streaming) {
    // A stream lasts as long as it is useful: only connecting is bounded by the time-out,
    // the whole of it only by the deadline, and a silent peer by the idle time-out.
    flags.emplace_back(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(left.count()));
    if (exchange.context.deadline) flags.emplace_back(CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    if (request.idleTimeout.count() > 0) {
      flags.emplace_back(CURLOPT_LOW_SPEED_LIMIT, 1L);
      flags.emplace_back(CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.idleTimeout.count()));
    }
  } else {
    flags.emplace_back(CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    // A declared length beyond the cap is refused before any of the body arrives.
    if (auto r = set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxReplyBodyBytes)); !r.ok()) return r;
  }
  for (const auto& [option, value] : flags) {
    if (auto r = set(option, value); !r.ok()) return r;
  }
  if (request.method == "GET") {
    if (auto r = set(CURLOPT_HTTPGET, 1L); !r.ok()) return r;
  } else {
    exchange.body = request.body;
    if (auto r = set(CURLOPT_POST, 1L); !r.ok()) return r;
    if (auto r = set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(exchange.body.size())); !r.ok()) return r;
    if (auto r = set(CURLOPT_POSTFIELDS, exchange.body.c_str()); !r.ok()) return r;
    if (request.method != "POST") {
      if (auto r = set(CURLOPT_CUSTOMREQUEST, request.method.c_str()); !r.ok()) return r;
    }
  }
  if (auto r = set(CURLOPT_HTTPHEADER, exchange.headers.get()); !r.ok()) return r;
  if (auto r = set(CURLOPT_HEADERFUNCTION, &onHeaderLine); !r.ok()) return r;
  if (auto r = set(CURLOPT_HEADERDATA, static_cast<void*>(&exchange)); !r.ok()) return r;
  if (auto r = set(CURLOPT_WRITEFUNCTION, &onBodyBytes); !r.ok()) return r;
  if (auto r = set(CURLOPT_WRITEDATA, static_cast<void*>(&exchange)); !r.ok()) return r;
  return set(CURLOPT_PRIVATE, static_cast<void*>(&exchange));
}

Result<HttpResponse> outcomeOf(Exchange& exchange, CURLcode code) {
  if (exchange.stopRequested) return cancelledError();
  if (exchange.tooLarge || code == CURLE_FILESIZE_EXCEEDED) return oversizedReplyError(exchange.url);
  // The sink ended the stream itself: an orderly end, whatever libcurl calls the abort.
  if (exchange.sinkEnded && exchange.headComplete) return std::move(exchange.response);
  if (code == CURLE_OPERATION_TIMEDOUT) {
    // A stream under way is ended by its idle time-out; before its head, or for a plain
    // exchange, by the time it was given.
    const bool idle = exchange.idleLimit.count() > 0 && (exchange.headComplete || !exchange.context.deadline);
    return exchangeError(code, exchange.url, {}, idle ? exchange.idleLimit : exchange.limit);
  }
  if (code != CURLE_OK) {
    long osError = 0;
    std::string reason;
    if (curl_easy_getinfo(exchange.easy.get(), CURLINFO_OS_ERRNO, &osError) == CURLE_OK && osError != 0) {
      reason = std::strerror(static_cast<int>(osError));
    }
    return exchangeError(code, exchange.url, reason);
  }
  long status = 0;
  if (curl_easy_getinfo(exchange.easy.get(), CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status == 0) {
    Error error = withKind(protocolError(kNoHTTPResponse), ErrorKind::badServerReply);
    error.detail = "no HTTP status line came from " + shownURL(exchange.url);
    return error;
  }
  exchange.response.status = status;
  return std::move(exchange.response);
}

// What exchange() and stream() borrow: a multi handle of their own, whose connection cache
// keeps the connection to the server from one call to the next, the transfer handle they
// reuse, and the counter through which a stop request wakes their wait.
struct Lane {
  Lane() : wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Lane() {
    if (wakeFd >= 0) close(wakeFd);
  }
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  CurlMulti multi{curl_multi_init()};
  CurlEasy easy{curl_easy_init()};
  const int wakeFd;

  bool usable() const { return multi && easy && wakeFd >= 0; }
};

// Idle lanes kept beyond this are closed with their connections: a burst of callers should
// not leave a crowd of idle connections to the server behind.
constexpr size_t kMaxIdleLanes = 4;

}  // namespace

Error curlError(CURLcode code) { return withKind(protocolError(curl_easy_strerror(code)), kindOfCurlCode(code)); }

Error exchangeError(CURLcode code, std::string_view url, std::string_view reason, std::chrono::milliseconds limit) {
  Error error = curlError(code);
  const std::string why = reason.empty() ? std::string(curl_easy_strerror(code)) : std::string(reason);
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      error.detail = "could not connect to " + shownURL(url, true) + ": " + why;
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
      error.detail = "could not resolve the host of " + shownURL(url) + ": " + why;
      break;
    case CURLE_OPERATION_TIMEDOUT:
      error.detail = limit.count() <= 0 ? "the deadline had passed before the request to " + shownURL(url) + " was sent"
                                        : "no complete reply from " + shownURL(url) + " within " + shownDuration(limit);
      break;
    default:
      error.detail = "the exchange with " + shownURL(url, true) + " failed: " + why;
      break;
  }
  return error;
}

Error oversizedReplyError(std::string_view url) {
  Error error = withKind(protocolError(kParseResponseError), ErrorKind::badServerReply);
  error.detail = "the reply from " + shownURL(url) + " is larger than " + std::to_string(kMaxReplyBodyBytes / 1024) +
                 " KiB, more than any reply of this protocol";
  return error;
}

ErrorKind kindOfCurlCode(CURLcode code) {
  switch (code) {
    case CURLE_OK:
      return ErrorKind::none;
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::timeout;
    case CURLE_ABORTED_BY_CALLBACK:
      return ErrorKind::cancelled;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
      return ErrorKind::invalidArgument;
    case CURLE_WRITE_ERROR:
    case CURLE_FILESIZE_EXCEEDED:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
      return ErrorKind::badServerReply;
    default:
      // Resolving, connecting, TLS (an untrusted certificate, a wrong name, a pin that does
      // not match), sending and receiving: the server could not be talked to.
      return ErrorKind::network;
  }
}

// What the transport's thread and its owner share. The thread holds its own reference, so
// the state outlives the owner when the owner goes away from inside a completion.
struct CurlTransport::State {
  struct Pending {
    HttpRequest request;
    CallContext context;
    TransportCompletion completion;
  };

  State() : wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~State() {
    if (wakeFd >= 0) close(wakeFd);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  std::mutex mutex;
  std::condition_variable wake;  // only used when there is no multi handle to poll
  // Polled beside the transfers; a write wakes the thread. An event counter costs the kernel
  // less than libcurl's own socket pair (curl_multi_wakeup, used if it could not be made).
  const int wakeFd;
  std::deque<Pending> pending;                        // guarded by mutex
  bool stopping = false;                              // guarded by mutex
  std::thread thread;                                 // started with the first exchange, under mutex
  CurlMulti multi;                                    // the thread's only, after construction
  std::map<CURL*, std::unique_ptr<Exchange>> active;  // the thread's only
  std::mutex laneMutex;
  std::vector<std::unique_ptr<Lane>> idleLanes;  // guarded by laneMutex

  std::unique_ptr<Lane> borrowLane();
  void giveBack(std::unique_ptr<Lane> lane);
  Result<HttpResponse> runOnLane(const HttpRequest& request, const CallContext& context, StreamSink* sink);

  void enqueue(const std::shared_ptr<State>& self, Pending item);
  void wakeUp();
  void waitForWork();
  void run();
  void start(Pending item);
  void finishDone();
  void abortStopped();
  void cancelEverything(std::deque<Pending> unstarted);
  std::deque<Pending> takePending(bool* stop);
};

void CurlTransport::State::enqueue(const std::shared_ptr<State>& self, Pending item) {
  {
    const std::lock_guard lock(mutex);
    pending.push_back(std::move(item));
    if (!thread.joinable() && !stopping) {
      thread = std::thread([self] { self->run(); });
      return;
    }
  }
  wakeUp();
}

void CurlTransport::State::wakeUp() {
  if (multi && wakeFd >= 0) {
    wakeCounter(wakeFd);
  } else if (multi) {
    // Only fails for a handle that is not a multi handle.
    (void)curl_multi_wakeup(multi.get());
  } else {
    wake.notify_all();
  }
}

void CurlTransport::State::waitForWork() {
  if (multi && wakeFd >= 0) {
    curl_waitfd woken{wakeFd, CURL_WAIT_POLLIN, 0};
    // A failed poll returns at once; the loop then performs and polls again, as it would
    // after a wake-up.
    (void)curl_multi_poll(multi.get(), &woken, 1, kIdlePollMilliseconds, nullptr);
    if (woken.revents != 0) drain(wakeFd);
    return;
  }
  if (multi) {
    (void)curl_multi_poll(multi.get(), nullptr, 0, kIdlePollMilliseconds, nullptr);
    return;
  }
  // Without a multi handle every exchange fails as it starts; just wait for the next one.
  std::unique_lock lock(mutex);
  wake.wait(lock, [this] { return stopping || !pending.empty(); });
}

std::deque<CurlTransport::State::Pending> CurlTransport::State::takePending(bool* stop) {
  const std::lock_guard lock(mutex);
  *stop = stopping;
  return std::exchange(pending, {});
}

void CurlTransport::State::start(Pending item) {
  if (item.context.stop.stop_requested()) return complete(item.completion, item.context, cancelledError());
  auto exchange = std::make_unique<Exchange>();
  exchange->completion = std::move(item.completion);
  exchange->context = std::move(item.context);
  exchange->easy.reset(curl_easy_init());
  if (!exchange->easy || !multi) {
    return complete(exchange->completion, exchange->context, curlError(CURLE_OUT_OF_MEMORY));
  }
  if (auto r = configure(*exchange, item.request); !r.ok()) {
    return complete(exchange->completion, exchange->context, r.error());
  }
  const CURLMcode added = curl_multi_add_handle(multi.get(), exchange->easy.get());
  if (added != CURLM_OK) {
    return complete(exchange->completion, exchange->context,
                    withKind(protocolError(curl_multi_strerror(added)), ErrorKind::network));
  }
  // A stop request only marks the exchange and wakes this thread, which aborts it: the
  // handles are never touched from another thread.
  Exchange* marked = exchange.get();
  exchange->onStop.emplace(exchange->context.stop, std::function<void()>([this, marked] {
                             marked->stopRequested = true;
                             wakeUp();
                           }));
  CURL* key = exchange->easy.get();
  active.emplace(key, std::move(exchange));
}

void CurlTransport::State::abortStopped() {
  for (auto it = active.begin(); it != active.end();) {
    if (!it->second->stopRequested) {
      ++it;
      continue;
    }
    std::unique_ptr<Exchange> exchange = std::move(it->second);
    it = active.erase(it);
    // Removing a handle this multi handle holds cannot fail.
    (void)curl_multi_remove_handle(multi.get(), exchange->easy.get());
    complete(exchange->completion, exchange->context, cancelledError());
  }
}

void CurlTransport::State::finishDone() {
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
    if (message->msg != CURLMSG_DONE) continue;
    const auto found = active.find(message->easy_handle);
    if (found == active.end()) continue;
    const CURLcode code = message->data.result;  // read before the handle is removed
    std::unique_ptr<Exchange> exchange = std::move(found->second);
    active.erase(found);
    (void)curl_multi_remove_handle(multi.get(), exchange->easy.get());
    exchange->onStop.reset();  // no stop can mark it any more
    complete(exchange->completion, exchange->context, outcomeOf(*exchange, code));
  }
}

void CurlTransport::State::cancelEverything(std::deque<Pending> unstarted) {
  for (auto& [easy, exchange] : std::exchange(active, {})) {
    (void)curl_multi_remove_handle(multi.get(), easy);
    complete(exchange->completion, exchange->context, cancelledError());
  }
  // Completions may send new exchanges while we cancel; they are answered too, until none
  // are left, so that every one gets exactly one call.
  for (;;) {
    bool stop = false;
    for (Pending& item : takePending(&stop)) unstarted.push_back(std::move(item));
    if (unstarted.empty()) return;
    for (Pending& item : std::exchange(unstarted, {})) {
      // A request the policy refuses keeps that answer: it could never have been sent.
      const Result<void> admitted = transportPolicy(item.request.url, item.context.security);
      complete(item.completion, item.context, admitted.ok() ? cancelledError() : admitted.error());
    }
  }
}

void CurlTransport::State::run() {
  for (;;) {
    bool stop = false;
    std::deque<Pending> fresh = takePending(&stop);
    if (stop) return cancelEverything(std::move(fresh));
    for (Pending& item : fresh) start(std::move(item));
    if (multi) {
      int running = 0;
      // A failure here is a broken multi handle: each transfer then reports its own error
      // through finishDone(), or is ended by its time-out.
      (void)curl_multi_perform(multi.get(), &running);
      finishDone();
      abortStopped();
    }
    waitForWork();
  }
}

std::unique_ptr<Lane> CurlTransport::State::borrowLane() {
  {
    const std::lock_guard lock(laneMutex);
    if (!idleLanes.empty()) {
      std::unique_ptr<Lane> lane = std::move(idleLanes.back());
      idleLanes.pop_back();
      return lane;
    }
  }
  auto lane = std::make_unique<Lane>();
  if (!lane->usable()) return nullptr;
  return lane;
}

void CurlTransport::State::giveBack(std::unique_ptr<Lane> lane) {
  const std::lock_guard lock(laneMutex);
  if (idleLanes.size() < kMaxIdleLanes) idleLanes.push_back(std::move(lane));
}

Result<HttpResponse> CurlTransport::State::runOnLane(const HttpRequest& request, const CallContext& context,
                                                     StreamSink* sink) {
  if (context.stop.stop_requested()) return cancelledError();
  std::unique_ptr<Lane> lane = borrowLane();
  if (!lane) return curlError(CURLE_OUT_OF_MEMORY);
  Exchange exchange;
  exchange.easy = std::move(lane->easy);
  exchange.context = context;
  exchange.sink = sink;
  // Whatever happens below, the lane goes back with its options cleared (they point into
  // this exchange); its connections and caches stay.
  struct Return {
    State& state;
    std::unique_ptr<Lane>& lane;
    Exchange& exchange;
    ~Return() {
      curl_easy_reset(exchange.easy.get());
      lane->easy = std::move(exchange.easy);
      state.giveBack(std::move(lane));
    }
  } giveBack{*this, lane, exchange};

  if (auto r = configure(exchange, request); !r.ok()) return r.error();
  CURLM* lanes = lane->multi.get();
  if (const CURLMcode added = curl_multi_add_handle(lanes, exchange.easy.get()); added != CURLM_OK) {
    return withKind(protocolError(curl_multi_strerror(added)), ErrorKind::network);
  }
  const int wakeFd = lane->wakeFd;
  exchange.onStop.emplace(context.stop, std::function<void()>([&exchange, wakeFd] {
                            exchange.stopRequested = true;
                            wakeCounter(wakeFd);
                          }));

  std::optional<CURLcode> finished;
  CURLMcode failed = CURLM_OK;
  while (!finished && !exchange.stopRequested) {
    int running = 0;
    if (failed = curl_multi_perform(lanes, &running); failed != CURLM_OK) break;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(lanes, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == exchange.easy.get()) {
        finished = message->data.result;
      }
    }
    if (finished || exchange.stopRequested) break;
    curl_waitfd woken{wakeFd, CURL_WAIT_POLLIN, 0};
    if (failed = curl_multi_poll(lanes, &woken, 1, kIdlePollMilliseconds, nullptr); failed != CURLM_OK) break;
    if (woken.revents != 0) drain(wakeFd);
  }
  exchange.onStop.reset();  // no wake-up after this point
  (void)curl_multi_remove_handle(lanes, exchange.easy.get());
  if (exchange.stopRequested) return cancelledError();
  if (failed != CURLM_OK) return withKind(protocolError(curl_multi_strerror(failed)), ErrorKind::network);
  if (!finished) return cancelledError();
  return outcomeOf(exchange, *finished);
}

CurlTransport::CurlTransport() : state_(std::make_shared<State>()) {
  initCurlOnce();
  state_->multi.reset(curl_multi_init());
}

CurlTransport::~CurlTransport() {
  std::thread thread;
  {
    const std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    thread = std::move(state_->thread);
  }
  state_->wakeUp();
  if (!thread.joinable()) return;  // never started: nothing was ever sent
  if (thread.get_id() == std::this_thread::get_id()) {
    // Destroyed from inside one of our own completions: the thread cannot join itself. It
    // holds its own reference to the state and finishes the loop on its own.
    thread.detach();
  } else {
    thread.join();
  }
}

Result<HttpResponse> CurlTransport::exchange(const HttpRequest& request, const CallContext& context) {
  return state_->runOnLane(request, context, nullptr);
}

void CurlTransport::send(HttpRequest request, CallContext context, TransportCompletion completion) {
  state_->enqueue(state_, State::Pending{std::move(request), std::move(context), std::move(completion)});
}

Result<HttpResponse> CurlTransport::stream(const HttpRequest& request, const CallContext& context, StreamSink& sink) {
  return state_->runOnLane(request, context, &sink);
}

std::shared_ptr<Transport> makeCurlTransport() { return std::make_shared<CurlTransport>(); }

}  // namespace orvane
