// SPDX-License-Identifier: Apache-2.0
// The C interface over orvane::Client. Every call, blocking or not, starts one operation
// whose outcome becomes an immutable Outcome shared by every response handle made of it, so
// that a handle is a pointer copy and the strings it lends stay where they are.

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "orvane/client.h"
#include "orvane/dispatch.h"
#include "orvane/error.h"
#include "orvane/operation.h"
#include "orvane/orvane_c.h"
#include "orvane/orvane_c_bridge.h"
#include "orvane/platform.h"
#include "orvane/responses.h"
#include "orvane/transport.h"

// The C enum carries ErrorKind's numbers; a kind added to one and not the other fails here.
#define ORVANE_SAME_KIND(c, cxx) \
  static_assert(static_cast<int>(c) == static_cast<int>(orvane::ErrorKind::cxx), #c " is not ErrorKind::" #cxx)
// Each check compares one C constant with the ErrorKind of the same meaning, so a kind renumbered
// on either side stops the build instead of reporting the wrong kind through orvane_response_kind.
ORVANE_SAME_KIND(ORVANE_ERROR_NONE, none);
ORVANE_SAME_KIND(ORVANE_ERROR_USER_CANCELLED, userCancelled);
ORVANE_SAME_KIND(ORVANE_ERROR_USER_CHECK_UNAVAILABLE, userCheckUnavailable);
ORVANE_SAME_KIND(ORVANE_ERROR_NO_ACCOUNT, noAccount);
ORVANE_SAME_KIND(ORVANE_ERROR_KEY_MISSING, keyMissing);
ORVANE_SAME_KIND(ORVANE_ERROR_KEY_UNAVAILABLE, keyUnavailable);
ORVANE_SAME_KIND(ORVANE_ERROR_NETWORK, network);
ORVANE_SAME_KIND(ORVANE_ERROR_TIMEOUT, timeout);
ORVANE_SAME_KIND(ORVANE_ERROR_CANCELLED, cancelled);
ORVANE_SAME_KIND(ORVANE_ERROR_SERVER_REFUSED, serverRefused);
ORVANE_SAME_KIND(ORVANE_ERROR_BAD_SERVER_REPLY, badServerReply);
ORVANE_SAME_KIND(ORVANE_ERROR_STORAGE, storage);
ORVANE_SAME_KIND(ORVANE_ERROR_COUNTER_EXHAUSTED, counterExhausted);
ORVANE_SAME_KIND(ORVANE_ERROR_INVALID_ARGUMENT, invalidArgument);
ORVANE_SAME_KIND(ORVANE_ERROR_RATE_LIMITED, rateLimited);
ORVANE_SAME_KIND(ORVANE_ERROR_SERVER_UNAVAILABLE, serverUnavailable);
ORVANE_SAME_KIND(ORVANE_ERROR_CREDENTIAL_UNKNOWN, credentialUnknown);
#undef ORVANE_SAME_KIND
// orvane_error_kind_name uses this same constant as its upper bound. A new last kind must
// therefore move that range check as well as this assertion, or its number is answered with
// "unknown".
static_assert(ORVANE_ERROR_CREDENTIAL_UNKNOWN == 16, "a new ErrorKind needs its C value and its check above");

namespace {

using orvane::Error;
using orvane::ErrorKind;

// One operation's outcome, made once and never changed.
struct Outcome {
  // success is the flag callers branch on. A success made by successOutcome leaves every error
  // field at its empty or zero default.
  bool success = false;
  ErrorKind kind = ErrorKind::none;
  std::string errorCode;
  std::string errorMessage;
  std::string detail;
  int httpStatus = 0;
  // -1 means no retry hint. A failure whose Error carries a retryAfter stores that duration's
  // count here.
  int64_t retryAfter = -1;
  // An empty optional and an empty string differ: orvane_response_value gives NULL for the first
  // and "" for the second.
  std::optional<std::string> value;
  std::string replacedCredentialId;
  bool hasAccount = false;
  bool loggedIn = false;
  std::vector<orvane::AccountInfo> accountData;
  std::vector<orvane_account> accounts;  // views into accountData

  // Takes the list first and only then builds the views, because the c_str pointers belong to
  // accountData's strings. Copying an Outcome would leave the copy's views pointing into the
  // original, but an Outcome lives behind a shared_ptr and is shared rather than copied, so the
  // pointers hold as long as any handle does.
  void setAccounts(std::vector<orvane::AccountInfo> list) {
    accountData = std::move(list);
    // Clearing makes a later call rebuild the views instead of appending views of a replaced list.
    accounts.clear();
    for (const auto& a : accountData) {
      // The booleans become 1 or 0 for the C struct.
      accounts.push_back({a.origin.c_str(), a.username.c_str(), a.baseURL.c_str(), a.clientId.c_str(),
                          a.selected ? 1 : 0, a.loggedIn ? 1 : 0});
    }
  }
};

// Copies each error field. errorCode is derived from the kind's name, so two failures of the same
// kind always share an errorCode even when their messages differ.
std::shared_ptr<Outcome> failureOutcome(const Error& error) {
  auto o = std::make_shared<Outcome>();
  o->kind = error.kind;
  o->errorCode = std::string(orvane::errorKindName(error.kind));
  o->errorMessage = error.message;
  o->detail = error.detail;
  o->httpStatus = error.httpStatus;
  // An absent retryAfter leaves the -1 default.
  if (error.retryAfter) o->retryAfter = error.retryAfter->count();
  return o;
}

// The default nullopt gives a success with no value, which orvane_response_value returns as NULL.
std::shared_ptr<Outcome> successOutcome(std::optional<std::string> value = std::nullopt) {
  auto o = std::make_shared<Outcome>();
  o->success = true;
  o->value = std::move(value);
  return o;
}

// A failure the C layer itself reports (a NULL argument, a cancel before the work began).
Error capiError(ErrorKind kind, std::string message) { return Error{"OrvaneC", 0, std::move(message), kind}; }

// The outcome of a response record of the C++ interface.
std::shared_ptr<Outcome> fromRecord(const orvane::BaseResponse& r) {
  // Copies the fields common to every response record. The overloads below add the one string each
  // kind of success carries.
  auto o = std::make_shared<Outcome>();
  o->success = r.success;
  o->kind = r.kind;
  o->errorCode = r.errorCode;
  o->errorMessage = r.errorMessage;
  o->detail = r.detail;
  o->httpStatus = r.httpStatus;
  if (r.retryAfter) o->retryAfter = r.retryAfter->count();
  return o;
}
std::shared_ptr<Outcome> fromResponse(const orvane::RegisterResponse& r) {
  auto o = fromRecord(r);
  // The token is taken only on success, so a failed registration's value stays NULL whatever jwt
  // holds.
  if (r.success) o->value = r.jwt;
  return o;
}
std::shared_ptr<Outcome> fromResponse(const orvane::LoginResponse& r) {
  auto o = fromRecord(r);
  if (r.success) o->value = r.jwt;
  return o;
}
std::shared_ptr<Outcome> fromResponse(const orvane::ReplaceResponse& r) {
  auto o = fromRecord(r);
  if (r.success) o->value = r.jwt;
  // This is copied on success and failure alike; the accessor returns "" when it is empty.
  o->replacedCredentialId = r.replacedCredentialId;
  return o;
}
std::shared_ptr<Outcome> fromResponse(const orvane::RemoteLoginResponse& r) {
  auto o = fromRecord(r);
  if (r.success) o->value = r.accessCode;
  return o;
}
std::shared_ptr<Outcome> fromResponse(const orvane::RegistrationCodeResponse& r) {
  auto o = fromRecord(r);
  if (r.success) o->value = r.registrationCode;
  return o;
}
// Maps a value-less result to a plain success or to a failure with that result's error fields.
std::shared_ptr<Outcome> fromResult(const orvane::Result<void>& r) {
  return r.ok() ? successOutcome() : failureOutcome(r.error());
}

// What OperationFor waits for: the record type of the C layer's operations.
struct Record {
  // Const, so once wrapped here no reader can change an outcome that several handles share.
  std::shared_ptr<const Outcome> outcome;
  static Record buildFailure(const Error& error) { return Record{failureOutcome(error)}; }
};

// Delivers an operation's outcome exactly once: to the completion, then to the waiters. Were
// the work dropped without a word (the process exiting), the waiters still get an answer.
class Delivery {
 public:
  // completion may be NULL; the blocking forms pass NULL and rely only on the promise.
  Delivery(orvane_completion_fn completion, void* context) : completion_(completion), context_(context) {}
  ~Delivery() {
    // exchange both tests and marks the flag. If deliver already ran this does nothing; otherwise
    // waiters get a cancelled failure instead of the broken_promise error that a promise destroyed
    // without a value would raise.
    if (!delivered_.exchange(true)) {
      promise_.set_value(Record::buildFailure(capiError(ErrorKind::cancelled, "Operation ended without a response")));
    }
  }
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

  // A promise hands out its future only once, and a second get_future throws. newOperation calls
  // this once, right after making the Delivery, and shares the result.
  std::shared_future<Record> future() { return promise_.get_future().share(); }

  void deliver(std::shared_ptr<const Outcome> outcome);

  // This is set by orvane_operation_cancel. Only startLocal's queued job reads it, and only before
  // its work begins.
  std::atomic<bool> cancelled{false};

 private:
  orvane_completion_fn completion_;
  void* context_;
  std::promise<Record> promise_;
  std::atomic<bool> delivered_{false};
};

static_assert(std::atomic<bool>::is_always_lock_free, "cancel stores an atomic flag from a signal handler");

}  // namespace

struct orvane_response {
  std::shared_ptr<const Outcome> outcome;
};

struct orvane_operation {
  orvane::Operation control;  // the C++ operation, for a cancel; empty for local work
  std::shared_ptr<Delivery> delivery;
  orvane::OperationFor<Record> waiter;
};

namespace {
// A client handle's settings, and the instance made of them; configure() makes a new one.
// Shared with configure's async work, which may outlive the handle.
struct ClientState {
  mutable std::mutex mutex;
  orvane::ClientConfig config;
  std::shared_ptr<orvane::Client> client;

  std::shared_ptr<orvane::Client> current() const {
    std::lock_guard lock(mutex);
    return client;
  }
};
}  // namespace

struct orvane_client {
  std::shared_ptr<ClientState> state;
  std::shared_ptr<orvane::Client> current() const { return state->current(); }
};

namespace {

void Delivery::deliver(std::shared_ptr<const Outcome> outcome) {
  // Only the first call proceeds. A second outcome for the same operation is dropped, and so is
  // the destructor's fallback.
  if (delivered_.exchange(true)) return;
  if (completion_ != nullptr) {
    // The lent handle lives in this frame and only shares ownership of the outcome. It and its
    // strings are valid while the completion runs. Because newResponse did not make it, it must
    // not be passed to orvane_response_destroy.
    const orvane_response lent{outcome};
    completion_(&lent, context_);
  }
  // The value is set after the completion returns. A waiter woken here therefore sees every effect
  // the completion had.
  promise_.set_value(Record{std::move(outcome)});
}

orvane::OperationOptions toOptions(const orvane_call_options* options) {
  orvane::OperationOptions o;
  // Reads timeout_ms only when the caller's size field says the struct reaches past it, so a
  // struct from a header that ends before timeout_ms keeps the library's timeout. A zero or
  // negative value also keeps it.
  if (options != nullptr && options->size >= offsetof(orvane_call_options, timeout_ms) + sizeof(int64_t) &&
      options->timeout_ms > 0) {
    o.timeout = std::chrono::milliseconds(options->timeout_ms);
  }
  return o;
}

std::optional<std::string> text(const char* s) {
  // NULL and "" both mean absent. For example, orvane_configure(c, "", NULL) leaves both the
  // client id and the base URL empty.
  if (s == nullptr || *s == '\0') return std::nullopt;
  return std::string(s);
}

orvane_response* newResponse(std::shared_ptr<const Outcome> outcome) {
  // nothrow: on allocation failure the C caller gets NULL instead of an exception crossing the C
  // boundary.
  return new (std::nothrow) orvane_response{std::move(outcome)};
}

orvane_operation* newOperation(orvane_completion_fn completion, void* context) {
  auto* op = new (std::nothrow) orvane_operation;
  if (op == nullptr) return nullptr;
  op->delivery = std::make_shared<Delivery>(completion, context);
  // The waiter gets no control handle, only the shared future; cancelling goes through op->control
  // instead.
  op->waiter = orvane::OperationFor<Record>(nullptr, op->delivery->future());
  return op;
}

// Starts a server-backed operation of the C++ interface: `start(onComplete)` begins it and
// returns its handle.
template <class Response, class Start>
orvane_operation* startServer(Start start, orvane_completion_fn completion, void* context) {
  orvane_operation* op = newOperation(completion, context);
  if (op == nullptr) return nullptr;
  // The callback holds the Delivery by shared_ptr, so it still has somewhere to deliver after the
  // operation handle is destroyed. start's return value becomes the handle that
  // orvane_operation_cancel uses.
  op->control = start([delivery = op->delivery](Response r) { delivery->deliver(fromResponse(r)); });
  return op;
}

// Runs local work (a query, configure) on a library thread, unless cancelled first.
orvane_operation* startLocal(std::function<std::shared_ptr<Outcome>()> work, orvane_completion_fn completion,
                             void* context) {
  orvane_operation* op = newOperation(completion, context);
  if (op == nullptr) return nullptr;
  // The queued job holds its own reference to the Delivery and owns the work's captures.
  orvane::globalQueue().async([delivery = op->delivery, work = std::move(work)] {
    // The flag is read only here, before work() starts. A cancel that lands while work() runs
    // leaves its outcome untouched.
    if (delivery->cancelled.load()) {
      delivery->deliver(failureOutcome(orvane::cancelledError()));
      return;
    }
    // Whatever work() returns, success or failure, is delivered as the outcome.
    delivery->deliver(work());
  });
  return op;
}

// Blocking form of an operation: the same start, then a wait.
orvane_response* waitAndRelease(orvane_operation* op) {
  // newOperation answers NULL when allocation fails, and the blocking call then answers NULL too.
  if (op == nullptr) return nullptr;
  // The operation was started without a completion, so the outcome reaches only this wait. The
  // response made here shares the outcome and outlives the operation destroyed next.
  orvane_response* r = orvane_operation_wait(op);
  orvane_operation_destroy(op);
  return r;
}

// Used only by blocking forms, which can report a bad argument as a failed response; the async
// forms answer NULL instead.
orvane_response* invalid(const char* message) {
  return newResponse(failureOutcome(capiError(ErrorKind::invalidArgument, message)));
}

void applyConfig(orvane::ClientConfig& config, const orvane_client_config& c) {
  // Fields past what the caller's struct holds keep their defaults.
  auto has = [&](size_t offset, size_t width) { return c.size >= offset + width; };
#define ORVANE_HAS(field) has(offsetof(orvane_client_config, field), sizeof(c.field))
  // A NULL string keeps ClientConfig's default for that field instead of clearing it.
  if (ORVANE_HAS(client_id) && c.client_id) config.clientId = c.client_id;
  if (ORVANE_HAS(base_url) && c.base_url) config.baseURL = c.base_url;
  if (ORVANE_HAS(origin) && c.origin) config.origin = c.origin;
  if (ORVANE_HAS(state_directory) && c.state_directory) config.stateDirectory = c.state_directory;
  if (ORVANE_HAS(username) && c.username) config.username = c.username;
  // A callback takes precedence: the preset is consulted only when no user_check function is
  // given.
  if (ORVANE_HAS(user_check) && c.user_check != nullptr) {
    struct CallbackCheck final : orvane::UserCheck {
      orvane_user_check_fn fn;
      void* context;
      CallbackCheck(orvane_user_check_fn f, void* c) : fn(f), context(c) {}
      // The prompt is copied so the C callback receives a NUL-terminated string, which a
      // string_view need not be. The pointer is valid only during the call.
      orvane::UserCheckAnswer evaluate(std::string_view prompt) override {
        const std::string p(prompt);
        switch (fn(p.c_str(), context)) {
          case ORVANE_USER_CHECK_APPROVED:
            return {orvane::UserCheckOutcome::approved, {}};
          case ORVANE_USER_CHECK_CANCELLED:
            return {orvane::UserCheckOutcome::cancelled, "the owner cancelled the check"};
          case ORVANE_USER_CHECK_UNAVAILABLE:
            return {orvane::UserCheckOutcome::unavailable, "nobody could be asked"};
          case ORVANE_USER_CHECK_FAILED:
          // Any answer other than the three above counts as failed, including numbers the switch
          // does not know.
          default:
            return {orvane::UserCheckOutcome::failed, "the owner declined the check"};
        }
      }
    };
    // The context goes with the function only when the caller's struct reaches that field;
    // otherwise NULL is passed back to the callback.
    config.userCheck =
        std::make_shared<CallbackCheck>(c.user_check, ORVANE_HAS(user_check_context) ? c.user_check_context : nullptr);
  } else if (ORVANE_HAS(user_check_preset)) {
    // REFUSE and unknown presets set nothing, leaving whatever userCheck ClientConfig holds by
    // default.
    switch (c.user_check_preset) {
      case ORVANE_USER_CHECK_TERMINAL:
        config.userCheck = orvane::makeTerminalUserCheck();
        break;
      case ORVANE_USER_CHECK_APPROVE:
        config.userCheck = orvane::makeFixedUserCheck(orvane::UserCheckOutcome::approved);
        break;
      case ORVANE_USER_CHECK_REFUSE:
      default:
        break;
    }
  }
  if (ORVANE_HAS(log) && c.log != nullptr) {
    orvane_log_fn fn = c.log;
    void* context = ORVANE_HAS(log_context) ? c.log_context : nullptr;
    // Captures the function and context by value, so the logger stays usable after the caller's
    // config struct is gone. The line is copied to give it a terminating NUL, as the prompt is.
    config.log = [fn, context](orvane::LogLevel level, std::string_view line) {
      const std::string l(line);
      // The cast relies on the level numbers matched by the static_assert below.
      fn(static_cast<orvane_log_level>(level), l.c_str(), context);
    };
  }
  if (ORVANE_HAS(ca_file) && c.ca_file) config.security.caFile = c.ca_file;
  if (ORVANE_HAS(ca_path) && c.ca_path) config.security.caPath = c.ca_path;
  if (ORVANE_HAS(pinned_public_key) && c.pinned_public_key) config.security.pinnedPublicKey = c.pinned_public_key;
  // Unlike the string fields, this one is written whenever it is present, so 0 actively turns
  // insecure HTTP off.
  if (ORVANE_HAS(allow_insecure_http)) config.security.allowInsecureHttp = c.allow_insecure_http != 0;
#undef ORVANE_HAS
}

// A level renumbered on either side would otherwise reach the log callback as a different level.
static_assert(static_cast<int>(orvane::LogLevel::debug) == ORVANE_LOG_DEBUG &&
                  static_cast<int>(orvane::LogLevel::info) == ORVANE_LOG_INFO &&
                  static_cast<int>(orvane::LogLevel::warning) == ORVANE_LOG_WARNING &&
                  static_cast<int>(orvane::LogLevel::error) == ORVANE_LOG_ERROR,
              "orvane_log_level follows LogLevel");

// The smallest config a caller may pass: one that ends with the fields of the first release.
constexpr size_t kMinConfigSize = offsetof(orvane_client_config, allow_insecure_http) + sizeof(int);

// Each field is read only if the caller's size covers it. NULL options leave both fields unset,
// and empty strings count as unset through text().
orvane::RegisterOptions registration(const orvane_register_options* r) {
  orvane::RegisterOptions o;
  if (r == nullptr) return o;
  if (r->size >= offsetof(orvane_register_options, username) + sizeof(r->username)) o.username = text(r->username);
  if (r->size >= offsetof(orvane_register_options, code) + sizeof(r->code)) o.code = text(r->code);
  return o;
}

// The local operations, shared by their blocking and async forms.
std::shared_ptr<Outcome> doConfigure(ClientState& c, const std::optional<std::string>& clientId,
                                     const std::optional<std::string>& baseURL) {
  // The lock covers config and client together, so current() never hands out a client made from a
  // half-written config.
  std::lock_guard lock(c.mutex);
  // Both ids are always assigned. An absent argument becomes "" instead of keeping the earlier
  // value.
  c.config.clientId = clientId.value_or("");
  c.config.baseURL = baseURL.value_or("");
  // The new Client replaces the old one. Callers that already took current() keep the old one
  // through their own shared_ptr, so work in flight finishes against the settings it started with.
  c.client = std::make_shared<orvane::Client>(c.config);
  return successOutcome();
}
std::shared_ptr<Outcome> doAccounts(const std::shared_ptr<orvane::Client>& client) {
  auto r = client->accounts();
  if (!r.ok()) return failureOutcome(r.error());
  auto o = successOutcome();
  // Moving the result out takes the list without copying it.
  o->setAccounts(std::move(r).value());
  return o;
}
std::shared_ptr<Outcome> doCurrentAccount(const std::shared_ptr<orvane::Client>& client) {
  auto r = client->account();
  if (!r.ok()) return failureOutcome(r.error());
  auto o = successOutcome();
  std::vector<orvane::AccountInfo> list;
  // No current account yields a success with zero accounts, not a failure.
  if (r.value()) list.push_back(*r.value());
  o->setAccounts(std::move(list));
  return o;
}
std::shared_ptr<Outcome> doAccountStatus(const std::shared_ptr<orvane::Client>& client) {
  auto r = client->accountStatus();
  if (!r.ok()) return failureOutcome(r.error());
  // The username becomes the value, so orvane_response_value returns it alongside has_account and
  // logged_in.
  auto o = successOutcome(r.value().username);
  o->hasAccount = r.value().hasAccount;
  o->loggedIn = r.value().isLoggedIn;
  return o;
}
std::shared_ptr<Outcome> doAccessToken(const std::shared_ptr<orvane::Client>& client) {
  // Tell an unreadable state apart from "no token", which accessToken() alone cannot.
  auto status = client->accountStatus();
  // A failure to read the account state is reported as that failure, before accessToken() is
  // asked.
  if (!status.ok()) return failureOutcome(status.error());
  return successOutcome(client->accessToken());
}

orvane::UserInfo payload(const char* const* keys, const char* const* values, size_t count) {
  orvane::UserInfo info;
  // Pairs with a NULL key or a NULL value are skipped. count is taken as the length of both
  // arrays.
  for (size_t i = 0; i < count; ++i) {
    if (keys[i] != nullptr && values[i] != nullptr) info[keys[i]] = std::string(values[i]);
  }
  return info;
}

// The push-token calls of the C++ interface have no handle to cancel with: they start at
// once, and their outcome is delivered as it comes, whatever a cancel said meanwhile.
orvane_operation* startPushUpdate(orvane_client* c, const std::string& token, orvane_completion_fn completion,
                                  void* context) {
  orvane_operation* op = newOperation(completion, context);
  if (op == nullptr) return nullptr;
  // The client is taken when the call starts, so a configure made afterward does not redirect this
  // call.
  auto client = c->current();
  client->updateDeviceToken(token, [delivery = op->delivery](std::optional<Error> error) {
    delivery->deliver(error ? failureOutcome(*error) : successOutcome());
  });
  return op;
}
orvane_operation* startPushRequest(orvane_client* c, orvane_completion_fn completion, void* context) {
  orvane_operation* op = newOperation(completion, context);
  if (op == nullptr) return nullptr;
  // A successful result's string becomes the response value; a failure carries the result's error.
  auto client = c->current();
  client->requestPushDeviceToken([delivery = op->delivery](orvane::Result<std::string> r) {
    delivery->deliver(r.ok() ? successOutcome(r.value()) : failureOutcome(r.error()));
  });
  return op;
}

}  // namespace

namespace orvane {
// Plain new, unlike newResponse: allocation failure throws, and orvane_client_create catches it.
orvane_client* makeClientHandle(ClientConfig config) {
  auto state = std::make_shared<ClientState>();
  state->config = std::move(config);
  // The Client is built from the stored config, the same copy that doConfigure edits later under
  // the lock.
  state->client = std::make_shared<Client>(state->config);
  return new orvane_client{std::move(state)};
}
std::optional<ClientConfig> clientConfigOf(const orvane_client_config* config) {
  // A struct smaller than the first release's layout is refused. Larger structs from newer headers
  // are accepted, and applyConfig checks their extra fields one by one.
  if (config == nullptr || config->size < kMinConfigSize) return std::nullopt;
  ClientConfig cxx;
  applyConfig(cxx, *config);
  return cxx;
}
}  // namespace orvane

extern "C" {

const char* orvane_version(void) { return "0.1.0"; }

const char* orvane_error_kind_name(int kind) {
  // An out-of-range number gets "unknown" without reaching the cast, which would otherwise make an
  // ErrorKind with no enumerator.
  if (kind < ORVANE_ERROR_NONE || kind > ORVANE_ERROR_CREDENTIAL_UNKNOWN) return "unknown";
  // Each name is a string literal: NUL-terminated, static, and reached without a lock.
  return orvane::errorKindName(static_cast<ErrorKind>(kind)).data();
}

// Returns NULL both for a NULL or too-small config and for an allocation failure. The return value
// alone does not tell these apart.
orvane_client* orvane_client_create(const orvane_client_config* config) {
  try {
    auto cxx = orvane::clientConfigOf(config);
    if (!cxx) return nullptr;
    return orvane::makeClientHandle(*std::move(cxx));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// The client's state is shared, so async configure work that is still running keeps it alive after
// the handle is gone.
void orvane_client_destroy(orvane_client* client) { delete client; }

// Frees this handle only. The outcome survives while other handles made from the same operation
// still hold it.
void orvane_response_destroy(orvane_response* response) { delete response; }
// Each accessor accepts NULL and answers with a failure's default, such as success 0 and kind
// INVALID_ARGUMENT. A NULL left by an allocation failure therefore reads as a failed call.
int orvane_response_success(const orvane_response* r) { return r != nullptr && r->outcome->success ? 1 : 0; }
orvane_error_kind orvane_response_kind(const orvane_response* r) {
  return r == nullptr ? ORVANE_ERROR_INVALID_ARGUMENT : static_cast<orvane_error_kind>(r->outcome->kind);
}
const char* orvane_response_error_code(const orvane_response* r) {
  return r == nullptr ? "invalid_argument" : r->outcome->errorCode.c_str();
}
const char* orvane_response_error_message(const orvane_response* r) {
  return r == nullptr ? "no response" : r->outcome->errorMessage.c_str();
}
const char* orvane_response_detail(const orvane_response* r) { return r == nullptr ? "" : r->outcome->detail.c_str(); }
int orvane_response_http_status(const orvane_response* r) { return r == nullptr ? 0 : r->outcome->httpStatus; }
int64_t orvane_response_retry_after(const orvane_response* r) { return r == nullptr ? -1 : r->outcome->retryAfter; }
// NULL means the outcome has no value. This differs from an empty string, for example a value of
// "" given as a token.
const char* orvane_response_value(const orvane_response* r) {
  return r == nullptr || !r->outcome->value ? nullptr : r->outcome->value->c_str();
}
const char* orvane_response_replaced_credential_id(const orvane_response* r) {
  return r == nullptr ? "" : r->outcome->replacedCredentialId.c_str();
}
int orvane_response_has_account(const orvane_response* r) { return r != nullptr && r->outcome->hasAccount ? 1 : 0; }
int orvane_response_logged_in(const orvane_response* r) { return r != nullptr && r->outcome->loggedIn ? 1 : 0; }
size_t orvane_response_account_count(const orvane_response* r) {
  return r == nullptr ? 0 : r->outcome->accounts.size();
}
// The returned struct and the strings it points at live in the shared outcome. They stay valid
// until the last handle of that outcome is destroyed.
const orvane_account* orvane_response_account(const orvane_response* r, size_t index) {
  if (r == nullptr || index >= r->outcome->accounts.size()) return nullptr;
  return &r->outcome->accounts[index];
}

void orvane_operation_cancel(const orvane_operation* op) {
  // A NULL operation is ignored, so a cancel can follow a start that returned NULL.
  if (op == nullptr) return;
  // Both are async-signal-safe: a lock-free store, and Operation::cancel().
  op->delivery->cancelled.store(true);
  op->control.cancel();
}

// Blocks until the outcome is set, then hands out a fresh handle. Calling it again gives another
// handle to the same outcome, and each handle must be destroyed on its own.
orvane_response* orvane_operation_wait(const orvane_operation* op) {
  if (op == nullptr) return nullptr;
  return newResponse(op->waiter.wait().outcome);
}

orvane_response* orvane_operation_wait_for(const orvane_operation* op, int64_t timeout_ms) {
  if (op == nullptr) return nullptr;
  // A negative timeout is clamped to 0, which checks once without waiting. NULL then means not
  // ready yet, a NULL op, or a failed allocation.
  auto r = op->waiter.wait_for(std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms));
  return r ? newResponse(r->outcome) : nullptr;
}

// Destroying the handle does not cancel. Work already started holds its own reference to the
// Delivery.
void orvane_operation_destroy(orvane_operation* op) { delete op; }

// --- Local operations ---

orvane_response* orvane_configure(orvane_client* c, const char* client_id, const char* base_url) {
  // The blocking form runs configure on the calling thread and takes the state lock there.
  if (c == nullptr) return invalid("no client");
  return newResponse(doConfigure(*c->state, text(client_id), text(base_url)));
}
orvane_operation* orvane_configure_async(orvane_client* c, const char* client_id, const char* base_url,
                                         orvane_completion_fn completion, void* context) {
  if (c == nullptr) return nullptr;
  // Captures the shared state and copies of the strings, so the caller may free its strings on
  // return and the work may outlive the client handle.
  return startLocal(
      [state = c->state, id = text(client_id), url = text(base_url)] { return doConfigure(*state, id, url); },
      completion, context);
}

// The blocking form runs the work on the calling thread. The async form takes the current client
// when it is called, so a later configure does not change which client the queued work uses.
#define ORVANE_LOCAL_QUERY(name, work)                                                                        \
  orvane_response* orvane_##name(orvane_client* c) {                                                          \
    if (c == nullptr) return invalid("no client");                                                            \
    return newResponse(work(c->current()));                                                                   \
  }                                                                                                           \
  orvane_operation* orvane_##name##_async(orvane_client* c, orvane_completion_fn completion, void* context) { \
    if (c == nullptr) return nullptr;                                                                         \
    return startLocal([client = c->current()] { return work(client); }, completion, context);                 \
  }

// Each line below defines a blocking and an async C function, for example orvane_accounts and
// orvane_accounts_async.
ORVANE_LOCAL_QUERY(accounts, doAccounts)
ORVANE_LOCAL_QUERY(current_account, doCurrentAccount)
ORVANE_LOCAL_QUERY(account_status, doAccountStatus)
ORVANE_LOCAL_QUERY(access_token, doAccessToken)
ORVANE_LOCAL_QUERY(logout, [](const std::shared_ptr<orvane::Client>& client) { return fromResult(client->logout()); })
ORVANE_LOCAL_QUERY(delete_account,
                   [](const std::shared_ptr<orvane::Client>& client) { return fromResult(client->deleteAccount()); })
#undef ORVANE_LOCAL_QUERY

orvane_response* orvane_select_account(orvane_client* c, const char* username, const char* origin) {
  if (c == nullptr) return invalid("no client");
  if (username == nullptr) return invalid("no user name");
  // A NULL origin is passed on as "", the same as an empty origin.
  return newResponse(fromResult(c->current()->selectAccount(username, origin ? origin : "")));
}
orvane_operation* orvane_select_account_async(orvane_client* c, const char* username, const char* origin,
                                              orvane_completion_fn completion, void* context) {
  // The async forms have no response to carry an argument error, so they answer a NULL argument
  // with NULL.
  if (c == nullptr || username == nullptr) return nullptr;
  return startLocal([client = c->current(), user = std::string(username),
                     at = std::string(origin ? origin : "")] { return fromResult(client->selectAccount(user, at)); },
                    completion, context);
}

// --- Server-backed operations ---

orvane_operation* orvane_register_with_options_async(orvane_client* c, const orvane_register_options* registration,
                                                     const orvane_call_options* options,
                                                     orvane_completion_fn completion, void* context) {
  if (c == nullptr) return nullptr;
  // ::registration names this file's helper, which the parameter of the same name hides. The
  // registration and the timeout are copied into the start lambda before the call begins, so the
  // caller's structs need not outlive this call.
  return startServer<orvane::RegisterResponse>(
      [client = c->current(), r = ::registration(registration), o = toOptions(options)](auto done) {
        return client->registerUser(r, std::move(done), o);
      },
      completion, context);
}
orvane_response* orvane_register_with_options(orvane_client* c, const orvane_register_options* registration,
                                              const orvane_call_options* options) {
  if (c == nullptr) return invalid("no client");
  // Passing no completion leaves the wait in waitAndRelease as the only receiver of the outcome.
  return waitAndRelease(orvane_register_with_options_async(c, registration, options, nullptr, nullptr));
}

orvane_operation* orvane_register_async(orvane_client* c, const orvane_call_options* options,
                                        orvane_completion_fn completion, void* context) {
  // A NULL registration leaves both the username and the code unset.
  return orvane_register_with_options_async(c, nullptr, options, completion, context);
}
orvane_response* orvane_register(orvane_client* c, const orvane_call_options* options) {
  return orvane_register_with_options(c, nullptr, options);
}

orvane_operation* orvane_register_as_async(orvane_client* c, const char* username, const orvane_call_options* options,
                                           orvane_completion_fn completion, void* context) {
  // A full-size struct, so registration() reads both fields. The NULL code means no code is sent.
  const orvane_register_options r = {sizeof(orvane_register_options), username, nullptr};
  return orvane_register_with_options_async(c, &r, options, completion, context);
}
orvane_response* orvane_register_as(orvane_client* c, const char* username, const orvane_call_options* options) {
  const orvane_register_options r = {sizeof(orvane_register_options), username, nullptr};
  return orvane_register_with_options(c, &r, options);
}

orvane_operation* orvane_register_with_code_async(orvane_client* c, const char* code, const char* username,
                                                  const orvane_call_options* options, orvane_completion_fn completion,
                                                  void* context) {
  // The code and the username both go through text(), so either may be NULL or empty to leave it
  // unset.
  const orvane_register_options r = {sizeof(orvane_register_options), username, code};
  return orvane_register_with_options_async(c, &r, options, completion, context);
}
orvane_response* orvane_register_with_code(orvane_client* c, const char* code, const char* username,
                                           const orvane_call_options* options) {
  const orvane_register_options r = {sizeof(orvane_register_options), username, code};
  return orvane_register_with_options(c, &r, options);
}

orvane_operation* orvane_replace_account_async(orvane_client* c, const orvane_register_options* registration,
                                               const orvane_call_options* options, orvane_completion_fn completion,
                                               void* context) {
  if (c == nullptr) return nullptr;
  // Same flow as registration, but the outcome also records replacedCredentialId for the replaced
  // credential.
  return startServer<orvane::ReplaceResponse>(
      [client = c->current(), r = ::registration(registration), o = toOptions(options)](auto done) {
        return client->replaceAccount(r, std::move(done), o);
      },
      completion, context);
}
orvane_response* orvane_replace_account(orvane_client* c, const orvane_register_options* registration,
                                        const orvane_call_options* options) {
  if (c == nullptr) return invalid("no client");
  return waitAndRelease(orvane_replace_account_async(c, registration, options, nullptr, nullptr));
}

orvane_operation* orvane_login_async(orvane_client* c, const orvane_call_options* options,
                                     orvane_completion_fn completion, void* context) {
  if (c == nullptr) return nullptr;
  // Login takes no arguments beyond the timeout. On success the response value is the token from
  // the login record.
  return startServer<orvane::LoginResponse>(
      [client = c->current(), o = toOptions(options)](auto done) { return client->login(std::move(done), o); },
      completion, context);
}
orvane_response* orvane_login(orvane_client* c, const orvane_call_options* options) {
  if (c == nullptr) return invalid("no client");
  return waitAndRelease(orvane_login_async(c, options, nullptr, nullptr));
}

orvane_operation* orvane_remote_login_async(orvane_client* c, const char* session, const orvane_call_options* options,
                                            orvane_completion_fn completion, void* context) {
  // The session is copied into the lambda, so the caller's string may be freed once this returns.
  if (c == nullptr || session == nullptr) return nullptr;
  return startServer<orvane::RemoteLoginResponse>(
      [client = c->current(), s = std::string(session), o = toOptions(options)](auto done) {
        return client->remoteLogin(s, std::move(done), o);
      },
      completion, context);
}
orvane_response* orvane_remote_login(orvane_client* c, const char* session, const orvane_call_options* options) {
  if (c == nullptr) return invalid("no client");
  if (session == nullptr) return invalid("no session");
  // Argument checks are repeated here so the blocking form can report which one failed, where the
  // async form only returns NULL.
  return waitAndRelease(orvane_remote_login_async(c, session, options, nullptr, nullptr));
}

orvane_operation* orvane_approve_remote_login_async(orvane_client* c, const char* const* keys,
                                                    const char* const* values, size_t count,
                                                    const orvane_call_options* options, orvane_completion_fn completion,
                                                    void* context) {
  // With count 0 the arrays may be NULL; otherwise both are required, since payload indexes each
  // of them.
  if (c == nullptr || (count > 0 && (keys == nullptr || values == nullptr))) return nullptr;
  return startServer<orvane::RemoteLoginResponse>(
      [client = c->current(), p = payload(keys, values, count), o = toOptions(options)](auto done) {
        return client->approveRemoteLogin(p, std::move(done), o);
      },
      completion, context);
}
orvane_response* orvane_approve_remote_login(orvane_client* c, const char* const* keys, const char* const* values,
                                             size_t count, const orvane_call_options* options) {
  if (c == nullptr) return invalid("no client");
  // The error message singles out the arrays, matching the async form's NULL for the same case.
  if (count > 0 && (keys == nullptr || values == nullptr)) return invalid("no payload");
  return waitAndRelease(orvane_approve_remote_login_async(c, keys, values, count, options, nullptr, nullptr));
}

orvane_operation* orvane_registration_code_async(orvane_client* c, const orvane_call_options* options,
                                                 orvane_completion_fn completion, void* context) {
  if (c == nullptr) return nullptr;
  return startServer<orvane::RegistrationCodeResponse>(
      [client = c->current(), o = toOptions(options)](auto done) {
        return client->registrationCodeRequest(std::move(done), o);
      },
      completion, context);
}
orvane_response* orvane_registration_code(orvane_client* c, const orvane_call_options* options) {
  if (c == nullptr) return invalid("no client");
  return waitAndRelease(orvane_registration_code_async(c, options, nullptr, nullptr));
}

orvane_operation* orvane_update_push_token_async(orvane_client* c, const char* token,
                                                 const orvane_call_options* /*options*/,
                                                 orvane_completion_fn completion, void* context) {
  if (c == nullptr || token == nullptr) return nullptr;
  // The token is copied into a std::string on its way to startPushUpdate.
  return startPushUpdate(c, token, completion, context);
}
orvane_response* orvane_update_push_token(orvane_client* c, const char* token, const orvane_call_options* options) {
  if (c == nullptr) return invalid("no client");
  if (token == nullptr) return invalid("no push token");
  return waitAndRelease(orvane_update_push_token_async(c, token, options, nullptr, nullptr));
}

orvane_operation* orvane_request_push_device_token_async(orvane_client* c, const orvane_call_options* /*options*/,
                                                         orvane_completion_fn completion, void* context) {
  if (c == nullptr) return nullptr;
  // The device token arrives through the client's callback and becomes the response value on
  // success.
  return startPushRequest(c, completion, context);
}
orvane_response* orvane_request_push_device_token(orvane_client* c, const orvane_call_options* options) {
  if (c == nullptr) return invalid("no client");
  return waitAndRelease(orvane_request_push_device_token_async(c, options, nullptr, nullptr));
}

}  // extern "C"
