// SPDX-License-Identifier: Apache-2.0
#include "http/curl_session.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "http/http_reply.h"
#include "platform/log.h"

namespace orvane {
namespace {

// The longest the thread sleeps in curl_multi_poll. A new request or a shutdown wakes it at
// once through its wake-up counter, and libcurl shortens the wait for its own timers, so this
// only bounds how often an idle client wakes up.
constexpr int kIdlePollMilliseconds = 10'000;

// curl_global_init is not thread-safe on every build of libcurl; run it once, before the
// first handle, and never clean up: other code in the process may use libcurl too.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Runs a completion and keeps the session thread alive if it throws: an exception has
// nowhere to go on this thread, and every other exchange still needs its completion.
void complete(const TransportCompletion& completion, Result<HttpResponse> outcome) {
  if (!completion) return;
  try {
    completion(std::move(outcome));
  } catch (const std::exception& e) {
    platformLog(std::string("an HTTP completion ended with an exception: ") + e.what());
  } catch (...) {
    platformLog("an HTTP completion ended with an unknown exception");
  }
}

struct Exchange {
  CurlEasy easy;
  CurlSlist headers;
  CurlUrl url;
  std::string response;
  bool tooLarge = false;
  TransportCompletion completion;
  std::atomic<bool> stopRequested{false};
  std::optional<std::stop_callback<std::function<void()>>> onStop;
};

// libcurl's write callback. Refusing the chunk that would cross the cap aborts the
// transfer with CURLE_WRITE_ERROR, so a hostile server cannot make us buffer without end.
size_t onBodyBytes(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const size_t length = size * count;  // size is always 1
  if (length > kMaxReplyBodyBytes - exchange->response.size()) {
    exchange->tooLarge = true;
    return 0;
  }
  exchange->response.append(data, length);
  return length;
}

Error cancelledError() { return withKind(protocolError(kRequestCancelled), ErrorKind::cancelled); }

Error curlError(CURLcode code) { return withKind(protocolError(curl_easy_strerror(code)), kindOfCurlCode(code)); }

// Sets the options of one exchange, each checked on its own; the first refusal is the
// exchange's error.
Result<void> configure(Exchange& exchange, TransportRequest& request) {
  CURL* easy = exchange.easy.get();
  const auto set = [easy](CURLoption option, auto value) -> Result<void> {
    const CURLcode code = curl_easy_setopt(easy, option, value);
    if (code != CURLE_OK) return curlError(code);
    return {};
  };
  // The header list: the protocol's two fields, in this order; empty values remove the
  // Accept and Expect fields that libcurl would otherwise add on its own.
  for (const char* field :
       {"Content-Type: Application/json", "X-Requested-With: XMLHttpRequest", "Accept:", "Expect:"}) {
    curl_slist* grown = curl_slist_append(exchange.headers.get(), field);
    if (grown == nullptr) return curlError(CURLE_OUT_OF_MEMORY);
    static_cast<void>(exchange.headers.release());
    exchange.headers.reset(grown);
  }
  exchange.url = std::move(request.url);

  const std::pair<CURLoption, long> flags[] = {
      {CURLOPT_NOSIGNAL, 1L},        // we run on our own thread; no SIGALRM for DNS timeouts
      {CURLOPT_SSL_VERIFYPEER, 1L},  // always: nothing in the library turns these off
      {CURLOPT_SSL_VERIFYHOST, 2L},
      {CURLOPT_FOLLOWLOCATION, 0L},  // a redirect is a non-200 reply, not a second POST
      {CURLOPT_PATH_AS_IS, 1L},      // the path goes out exactly as joined
      {CURLOPT_POST, 1L},
      // A name lookup still running when the client goes away is left to finish on its own
      // instead of being waited for, so that destruction never waits on the resolver.
      {CURLOPT_QUICK_EXIT, 1L},
      {CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count())},
      {CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)},  // at least TLS 1.2
  };
  for (const auto& [option, value] : flags) {
    if (auto r = set(option, value); !r.ok()) return r;
  }
  const std::pair<CURLoption, const char*> texts[] = {
      {CURLOPT_PROTOCOLS_STR, "http,https"},
      {CURLOPT_REDIR_PROTOCOLS_STR, "http,https"},
  };
  for (const auto& [option, value] : texts) {
    if (auto r = set(option, value); !r.ok()) return r;
  }
  // Whom to trust, and the key to insist on: only what the application configured.
  const std::pair<CURLoption, const std::string*> security[] = {
      {CURLOPT_CAINFO, &request.security.caFile},
      {CURLOPT_CAPATH, &request.security.caPath},
      {CURLOPT_PINNEDPUBLICKEY, &request.security.pinnedPublicKey},
  };
  for (const auto& [option, value] : security) {
    if (value->empty()) continue;
    if (auto r = set(option, value->c_str()); !r.ok()) return r;
  }
  if (request.method != "POST") {
    if (auto r = set(CURLOPT_CUSTOMREQUEST, request.method.c_str()); !r.ok()) return r;
  }
  if (auto r = set(CURLOPT_CURLU, exchange.url.get()); !r.ok()) return r;
  if (auto r = set(CURLOPT_HTTPHEADER, exchange.headers.get()); !r.ok()) return r;
  // A declared length beyond the cap is refused before any of the body arrives.
  if (auto r = set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxReplyBodyBytes)); !r.ok()) {
    return r;
  }
  if (auto r = set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size())); !r.ok()) {
    return r;
  }
  if (auto r = set(CURLOPT_COPYPOSTFIELDS, request.body.c_str()); !r.ok()) return r;
  if (auto r = set(CURLOPT_WRITEFUNCTION, &onBodyBytes); !r.ok()) return r;
  if (auto r = set(CURLOPT_WRITEDATA, static_cast<void*>(&exchange)); !r.ok()) return r;
  return set(CURLOPT_PRIVATE, static_cast<void*>(&exchange));
}

// What exchange() borrows: a multi handle of its own, whose connection cache keeps the
// connection to the server from one call to the next, the transfer handle it reuses, and
// the counter through which a stop request wakes its wait.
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

// Idle lanes kept per session beyond this are closed with their connections: a burst of
// callers should not leave a crowd of idle connections to the server behind.
constexpr size_t kMaxIdleLanes = 4;

Result<HttpResponse> outcomeOf(Exchange& exchange, CURLcode code) {
  if (exchange.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
    return withKind(protocolError(kParseResponseError), ErrorKind::badServerReply);
  }
  if (code != CURLE_OK) return curlError(code);
  long status = 0;
  if (curl_easy_getinfo(exchange.easy.get(), CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status == 0) {
    return withKind(protocolError(kNoHTTPResponse), ErrorKind::badServerReply);
  }
  return HttpResponse{status, std::move(exchange.response)};
}

}  // namespace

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

// What the session thread and its owner share. The thread holds its own reference, so the
// state outlives the owner when the owner goes away from inside a completion.
struct CurlSession::State {
  struct Pending {
    std::optional<TransportRequest> request;  // absent: complete with `error`
    Error error;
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
  // Polled beside the transfers; a write wakes the thread. Every exchange is sent through a
  // wake-up, and an event counter costs the kernel less than libcurl's own socket pair
  // (curl_multi_wakeup, still used if the counter could not be made).
  const int wakeFd;
  std::deque<Pending> pending;                        // guarded by mutex
  bool stopping = false;                              // guarded by mutex
  std::thread thread;                                 // started with the first exchange, under mutex
  CurlMulti multi;                                    // used by the session thread only, after construction
  std::map<CURL*, std::unique_ptr<Exchange>> active;  // session thread only
  std::mutex laneMutex;
  std::vector<std::unique_ptr<Lane>> idleLanes;  // guarded by laneMutex

  std::unique_ptr<Lane> borrowLane();
  void giveBack(std::unique_ptr<Lane> lane);

  void enqueue(const std::shared_ptr<State>& self, Pending item);
  void wakeUp();
  void waitForWork();
  void run();
  void start(Pending item);
  void finishDone();
  void abortStopped();
  void cancelEverything(std::deque<Pending> unstarted);
  static void cancel(Pending& item);
  std::deque<Pending> takePending(bool* stop);
};

void CurlSession::State::enqueue(const std::shared_ptr<State>& self, Pending item) {
  {
    std::lock_guard lock(mutex);
    pending.push_back(std::move(item));
    if (!thread.joinable() && !stopping) {
      thread = std::thread([self] { self->run(); });
      return;
    }
  }
  wakeUp();
}

void CurlSession::State::wakeUp() {
  if (multi && wakeFd >= 0) {
    const uint64_t one = 1;
    (void)!write(wakeFd, &one, sizeof one);
  } else if (multi) {
    curl_multi_wakeup(multi.get());
  } else {
    wake.notify_all();
  }
}

void CurlSession::State::waitForWork() {
  if (multi && wakeFd >= 0) {
    curl_waitfd woken{wakeFd, CURL_WAIT_POLLIN, 0};
    curl_multi_poll(multi.get(), &woken, 1, kIdlePollMilliseconds, nullptr);
    if (woken.revents != 0) {
      uint64_t count = 0;
      (void)!read(wakeFd, &count, sizeof count);
    }
    return;
  }
  if (multi) {
    curl_multi_poll(multi.get(), nullptr, 0, kIdlePollMilliseconds, nullptr);
    return;
  }
  // Without a multi handle every exchange fails as it starts; just wait for the next one.
  std::unique_lock lock(mutex);
  wake.wait(lock, [this] { return stopping || !pending.empty(); });
}

std::deque<CurlSession::State::Pending> CurlSession::State::takePending(bool* stop) {
  std::lock_guard lock(mutex);
  *stop = stopping;
  return std::exchange(pending, {});
}

void CurlSession::State::start(Pending item) {
  if (!item.request) return complete(item.completion, std::move(item.error));
  if (item.request->stop.stop_requested()) return complete(item.completion, cancelledError());
  auto exchange = std::make_unique<Exchange>();
  exchange->completion = std::move(item.completion);
  exchange->easy.reset(curl_easy_init());
  if (!exchange->easy || !multi) {
    return complete(exchange->completion, curlError(CURLE_OUT_OF_MEMORY));
  }
  if (auto r = configure(*exchange, *item.request); !r.ok()) {
    return complete(exchange->completion, r.error());
  }
  const CURLMcode added = curl_multi_add_handle(multi.get(), exchange->easy.get());
  if (added != CURLM_OK) {
    return complete(exchange->completion, withKind(protocolError(curl_multi_strerror(added)), ErrorKind::network));
  }
  // A stop request only marks the exchange and wakes this thread, which aborts it: the
  // handles are never touched from another thread.
  Exchange* marked = exchange.get();
  exchange->onStop.emplace(item.request->stop, std::function<void()>([this, marked] {
                             marked->stopRequested = true;
                             wakeUp();
                           }));
  CURL* key = exchange->easy.get();
  active.emplace(key, std::move(exchange));
}

void CurlSession::State::abortStopped() {
  for (auto it = active.begin(); it != active.end();) {
    if (!it->second->stopRequested) {
      ++it;
      continue;
    }
    std::unique_ptr<Exchange> exchange = std::move(it->second);
    it = active.erase(it);
    curl_multi_remove_handle(multi.get(), exchange->easy.get());
    complete(exchange->completion, cancelledError());
  }
}

void CurlSession::State::finishDone() {
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
    if (message->msg != CURLMSG_DONE) continue;
    const auto found = active.find(message->easy_handle);
    if (found == active.end()) continue;
    const CURLcode code = message->data.result;  // read before the handle is removed
    std::unique_ptr<Exchange> exchange = std::move(found->second);
    active.erase(found);
    curl_multi_remove_handle(multi.get(), exchange->easy.get());
    complete(exchange->completion, outcomeOf(*exchange, code));
  }
}

void CurlSession::State::cancel(Pending& item) {
  complete(item.completion, item.request ? cancelledError() : item.error);
}

void CurlSession::State::cancelEverything(std::deque<Pending> unstarted) {
  for (auto& [easy, exchange] : std::exchange(active, {})) {
    curl_multi_remove_handle(multi.get(), easy);
    complete(exchange->completion, cancelledError());
  }
  // Completions may start new exchanges while we cancel; they are answered too, until
  // none are left, so that every one gets exactly one call.
  for (;;) {
    bool stop = false;
    for (Pending& item : takePending(&stop)) unstarted.push_back(std::move(item));
    if (unstarted.empty()) return;
    for (Pending& item : std::exchange(unstarted, {})) cancel(item);
  }
}

void CurlSession::State::run() {
  for (;;) {
    bool stop = false;
    std::deque<Pending> fresh = takePending(&stop);
    if (stop) return cancelEverything(std::move(fresh));
    for (Pending& item : fresh) start(std::move(item));
    if (multi) {
      int running = 0;
      curl_multi_perform(multi.get(), &running);
      finishDone();
      abortStopped();
    }
    waitForWork();
  }
}

std::unique_ptr<Lane> CurlSession::State::borrowLane() {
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

void CurlSession::State::giveBack(std::unique_ptr<Lane> lane) {
  const std::lock_guard lock(laneMutex);
  if (idleLanes.size() < kMaxIdleLanes) idleLanes.push_back(std::move(lane));
}

CurlSession::CurlSession() : state_(std::make_shared<State>()) {
  initCurlOnce();
  state_->multi.reset(curl_multi_init());
}

CurlSession::~CurlSession() {
  std::thread thread;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    thread = std::move(state_->thread);
  }
  state_->wakeUp();
  if (!thread.joinable()) {
    // Never started: nothing was ever sent, so nothing is pending.
    return;
  }
  if (thread.get_id() == std::this_thread::get_id()) {
    // Destroyed from inside one of our own completions: the thread cannot join itself.
    // It holds its own reference to the state and finishes the loop on its own.
    thread.detach();
  } else {
    thread.join();
  }
}

void CurlSession::send(TransportRequest request, TransportCompletion completion) {
  State::Pending item{std::move(request), Error{}, std::move(completion)};
  state_->enqueue(state_, std::move(item));
}

void CurlSession::fail(Error error, TransportCompletion completion) {
  State::Pending item{std::nullopt, std::move(error), std::move(completion)};
  state_->enqueue(state_, std::move(item));
}

Result<HttpResponse> CurlSession::exchange(TransportRequest request) {
  if (request.stop.stop_requested()) return cancelledError();
  std::unique_ptr<Lane> lane = state_->borrowLane();
  if (!lane) return curlError(CURLE_OUT_OF_MEMORY);
  Exchange exchange;
  exchange.easy = std::move(lane->easy);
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
  } giveBack{*state_, lane, exchange};

  if (auto r = configure(exchange, request); !r.ok()) return r.error();
  CURLM* multi = lane->multi.get();
  if (const CURLMcode added = curl_multi_add_handle(multi, exchange.easy.get()); added != CURLM_OK) {
    return withKind(protocolError(curl_multi_strerror(added)), ErrorKind::network);
  }
  const int wakeFd = lane->wakeFd;
  exchange.onStop.emplace(request.stop, std::function<void()>([&exchange, wakeFd] {
                            exchange.stopRequested = true;
                            const uint64_t one = 1;
                            (void)!write(wakeFd, &one, sizeof one);
                          }));

  std::optional<CURLcode> finished;
  CURLMcode failed = CURLM_OK;
  while (!finished && !exchange.stopRequested) {
    int running = 0;
    if (failed = curl_multi_perform(multi, &running); failed != CURLM_OK) break;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == exchange.easy.get()) {
        finished = message->data.result;
      }
    }
    if (finished || exchange.stopRequested) break;
    curl_waitfd woken{wakeFd, CURL_WAIT_POLLIN, 0};
    if (failed = curl_multi_poll(multi, &woken, 1, kIdlePollMilliseconds, nullptr); failed != CURLM_OK) break;
    if (woken.revents != 0) {
      uint64_t count = 0;
      (void)!read(wakeFd, &count, sizeof count);
    }
  }
  exchange.onStop.reset();  // no wake-up after this point
  curl_multi_remove_handle(multi, exchange.easy.get());
  if (failed != CURLM_OK) return withKind(protocolError(curl_multi_strerror(failed)), ErrorKind::network);
  if (!finished) return cancelledError();
  return outcomeOf(exchange, *finished);
}

}  // namespace orvane
