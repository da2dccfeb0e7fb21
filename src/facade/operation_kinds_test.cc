// SPDX-License-Identifier: Apache-2.0
// Every kind each operation of OrvaneAPI lists in its header comment, reached through the
// fakes: the operation's own code path from its first link to its record, with a fake server,
// an in-memory settings store, software keys and a user check whose answer each case sets.
//
// The server-backed operations run their ceremonies against the fake transport; the account
// operations run through OrvaneAPI itself. approveRemoteLogin hands its payload's session to
// the remote-login ceremony, so past its own refusal it is driven as remoteLogin is.
// requestPushDeviceToken reads the stored token, then makes the client's push-token call:
// its server kinds are driven through that call.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <limits>
#include <mutex>

#include "ceremony/ceremonies.h"
#include "ceremony/operation_control.h"
#include "http/http_client.h"
#include "http/testing/fake_transport.h"
#include "orvane/orvane_api.h"
#include "orvane/platform.h"
#include "platform/account_lock.h"
#include "platform/log.h"
#include "platform/settings_keys.h"
#include "platform/testing/memory_settings_store.h"
#include "platform/testing/temp_dir.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using testing::MemorySettingsStore;

// The operations a case can drive; run() turns each into either a ceremony called with a fresh
// context() or a call on OrvaneAPI itself.
enum class Op {
  registerUser,
  login,
  remoteLogin,
  approveRemoteLogin,
  registrationCodeRequest,
  requestPushDeviceToken,
  logout,
  deleteAccount,
  accountStatus,
};

// Gives the operation's name for SCOPED_TRACE, so a failing expectation says which operation it
// came from; "?" is reached only by a value outside the enumerators.
const char* nameOf(Op op) {
  switch (op) {
    case Op::registerUser:
      return "registerUser";
    case Op::login:
      return "login";
    case Op::remoteLogin:
      return "remoteLogin";
    case Op::approveRemoteLogin:
      return "approveRemoteLogin";
    case Op::registrationCodeRequest:
      return "registrationCodeRequest";
    case Op::requestPushDeviceToken:
      return "requestPushDeviceToken";
    case Op::logout:
      return "logout";
    case Op::deleteAccount:
      return "deleteAccount";
    case Op::accountStatus:
      return "accountStatus";
  }
  return "?";
}

// What goes wrong.
enum class Fault {
  notConfigured,        // no base URL
  noSession,            // a push payload without a session
  refusedConnection,    // nobody listens
  stalled,              // the server says nothing until the request's time-out
  cancelledInFlight,    // the application cancels while the request is out
  refused,              // 400 with a message
  htmlPage,             // 200 with an HTML page
  tooManyRequests,      // 429
  unavailable,          // 503
  unknownCredential,    // 404 "unknown credential"
  declined,             // the person says no
  noUserCheck,          // no user check installed
  unreadableStore,      // the settings store cannot be read
  unwritableStore,      // the settings store cannot be written
  noAccount,            // nothing registered (no access token, for the push token)
  keyGone,              // the account's key is not in the key store
  otherKeyLayer,        // the account's key was made by another key layer
  counterAtEnd,         // the signature counter cannot advance
  busyOnLibraryThread,  // deleteAccount on a library thread while an operation holds the account
};

// A user check whose answer each case sets; approves by default.
class AnsweringCheck final : public UserCheck {
 public:
  // Guarded because the key layer may ask evaluate() from a library thread while the test thread
  // sets the next case's answer.
  void set(UserCheckAnswer answer) {
    const std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  // The prompt text is ignored: every question gets the same answer until set() changes it.
  UserCheckAnswer evaluate(std::string_view) override {
    const std::lock_guard lock(mutex_);
    return answer_;
  }

 private:
  std::mutex mutex_;
  // Approved by default, so the registration at the start of every case passes before arrange()
  // sets a refusal.
  UserCheckAnswer answer_{UserCheckOutcome::approved, ""};
};

// One shape for response records, bare errors and Results, so the case loop checks all of them the
// same way; a default Outcome has success false and kind none, which is also what await() returns
// on a time-out.
struct Outcome {
  ErrorKind kind = ErrorKind::none;
  std::string errorCode;
  std::string detail;
  bool success = false;
};

// For the response records, which carry kind, errorCode, detail and success themselves.
template <typename Record>
Outcome outcomeOf(const Record& r) {
  return {r.kind, r.errorCode, r.detail, r.success};
}
// A bare Error has no code of its own, so its code is made from errorKindName; this lets the
// loop's errorCode check hold for account operations as well as for ceremonies.
Outcome outcomeOf(const Error& e) { return {e.kind, std::string(errorKindName(e.kind)), e.detail, false}; }
// A successful Result becomes success with kind none; a failed one is judged by its Error.
template <typename T>
Outcome outcomeOf(const Result<T>& r) {
  if (r.ok()) return Outcome{ErrorKind::none, "", "", true};
  return outcomeOf(r.error());
}

// Drives one operation into one fault per run, always from a freshly registered account, so that
// no case leaves anything behind for the next.
class OperationKindsTest : public ::testing::Test {
 protected:
  // A fresh state folder, store, keys and server, and an account registered through them:
  // every case starts from there.
  void startOver() {
    // The lock hold, HTTP client, transport and key layer are dropped before dir_ is replaced,
    // because replacing it destroys the previous case's folder, which the key file and the account
    // lock belong to.
    held_.reset();
    http_.reset();
    fake_.reset();
    keys_.reset();
    dir_ = std::make_unique<testing::TempDir>();
    settings_ = std::make_shared<MemorySettingsStore>();
    check_ = std::make_shared<AnsweringCheck>();
    // The key layer is given check_, so an answer set on the check reaches every signature the
    // ceremonies make.
    keys_ = makeSoftwareKeyLayer(dir_->path() / "keys.sqlite3", check_);
    fake_ = std::make_shared<FakeTransport>();
    // Set again because the notConfigured case clears it; the base-URL lambda below reads it each
    // time it is called.
    configured_ = true;
    http_ = std::make_shared<OrvaneHttpClient>(
        HttpConfiguration{
            [this] { return configured_ ? std::optional<std::string>("https://auth.example.com/api") : std::nullopt; },
            [] { return std::optional<std::string>("client"); }},
        300ms, fake_);
    // The OrvaneAPI operations read the installed Platform, so installing the same store, key
    // layer and check keeps them in step with the ceremonies' context().
    Platform::install(Platform{dir_->path(), settings_, keys_, check_});
    // The registration needs the happy server, so it runs before arrange() changes anything;
    // run()'s default fault leaves registerUser on its normal path.
    routeHappyServer();
    const Outcome registered = run(Op::registerUser);
    ASSERT_TRUE(registered.success) << registered.detail;
  }

  // Answers every endpoint the operations use with a 200 JSON reply; arrange() then routes only
  // the first path of the operation under test.
  void routeHappyServer() {
    const std::pair<const char*, const char*> replies[] = {
        {"/api/registerRequest", R"({"uid":"cred","challenge":"c1","rp":{"id":"example.com"}})"},
        {"/api/registerAttest", R"({"jwt":"token","username":"alice","uid":"cred"})"},
        {"/api/verifyRequest", R"({"challenge":"c2","rpId":"example.com"})"},
        {"/api/verifySign", R"({"jwt":"token2","username":"alice","uid":"cred"})"},
        {"/api/remoteVerifyRequest", R"({"challenge":"c3","rpId":"example.com"})"},
        {"/api/remoteVerifySign", R"({"accesscode":"123456"})"},
        {"/api/registrationCodeRequest", R"({"challenge":"c4","rpId":"example.com"})"},
        {"/api/registrationCodeSign", R"({"code":"REG-CODE"})"},
        {"/api/push/token", R"({"deviceToken":"device"})"},
    };
    for (const auto& [path, body] : replies) fake_->reply("POST", path, {200, body});
  }

  // The first request each server-backed operation makes.
  static const char* firstPath(Op op) {
    // remoteLogin and approveRemoteLogin share a first request, since past its own checks
    // approveRemoteLogin runs the remote-login ceremony; the default covers the push token, and
    // the account operations are never paired with a server fault.
    switch (op) {
      case Op::registerUser:
        return "/api/registerRequest";
      case Op::login:
        return "/api/verifyRequest";
      case Op::remoteLogin:
      case Op::approveRemoteLogin:
        return "/api/remoteVerifyRequest";
      case Op::registrationCodeRequest:
        return "/api/registrationCodeRequest";
      default:
        return "/api/push/token";
    }
  }

  // Changes exactly one thing from the state startOver() left.
  void arrange(Op op, Fault fault) {
    // The route is copied into the handler, so every request to that path gets the same reply.
    const auto answer = [&](FakeRoute route) {
      fake_->route("POST", firstPath(op), [route](const HttpRequest&) { return route; });
    };
    switch (fault) {
      case Fault::notConfigured:
        // The base-URL lambda now returns nullopt, so the operation finds no server to call.
        configured_ = false;
        break;
      // Nothing to arrange: run() itself sends approveRemoteLogin a payload without a session.
      // This is also run()'s default, under which every operation takes its normal path.
      case Fault::noSession:
        break;
      case Fault::refusedConnection:
        answer({.fault = FakeFault::refuseConnection});
        break;
      case Fault::stalled:
        answer({.fault = FakeFault::stallUntilDeadline});
        break;
      case Fault::cancelledInFlight:
        // Stops the run's control from inside the handler, while the request is out, and then
        // stalls, so that only the cancellation can end the operation before the deadline;
        // control_ is the one context() made for this run.
        fake_->route("POST", firstPath(op), [this](const HttpRequest&) {
          control_->stop(ErrorKind::cancelled);
          return FakeRoute{.fault = FakeFault::stallUntilDeadline};
        });
        break;
      case Fault::refused:
        answer({{400, R"({"message":"bad request"})"}});
        break;
      case Fault::htmlPage:
        answer({{200, "<html>maintenance</html>", "text/html"}});
        break;
      case Fault::tooManyRequests:
        answer({{429, R"({"message":"slow down"})", "application/json", 5s}});
        break;
      case Fault::unavailable:
        answer({{503, "<html>busy</html>", "text/html"}});
        break;
      case Fault::unknownCredential:
        answer({{404, R"({"message":"unknown credential"})"}});
        break;
      case Fault::declined:
        check_->set({UserCheckOutcome::failed, "The owner declined"});
        break;
      case Fault::noUserCheck:
        // context() passes keys_ on, so the ceremonies get a key layer over the same key file but
        // with no user check to ask.
        keys_ = makeSoftwareKeyLayer(dir_->path() / "keys.sqlite3", nullptr);
        break;
      case Fault::unreadableStore:
        // The memory store is shared by the Platform and context(), so both kinds of operation see
        // the failing reads.
        settings_->setFailReads(true);
        break;
      case Fault::unwritableStore:
        settings_->setFailWrites(true);
        break;
      case Fault::noAccount:
        // Without a credential id there is no account to log in with; the access token goes too
        // because requestPushDeviceToken checks for it.
        ASSERT_TRUE(settings_->removeObjectForKey(keys::kCredentialId).ok());
        ASSERT_TRUE(settings_->removeObjectForKey(keys::kAccessToken).ok());
        break;
      case Fault::keyGone: {
        // Deletes the key under the handle the settings still record, so the account is on file
        // but its key is not.
        const std::optional<std::string> handle = settings_->textForKey(keys::kKeyHandle);
        ASSERT_TRUE(handle);
        ASSERT_EQ(keys_->itemDelete(KeyQuery{ItemClass::key, *handle, false}), errSecSuccess);
        break;
      }
      case Fault::otherKeyLayer:
        // Records a key layer other than the software one that made the key.
        ASSERT_TRUE(settings_->setValue(keys::kKeyLayer, std::string("pkcs11:token=elsewhere")).ok());
        break;
      case Fault::counterAtEnd:
        // Stores 4294967295, the largest uint32_t, so the next signature's counter cannot advance
        // to a higher 32-bit value.
        ASSERT_TRUE(settings_->setValue(keys::kKeyCounter, int64_t{std::numeric_limits<uint32_t>::max()}).ok());
        break;
      case Fault::busyOnLibraryThread:
        // Holds the folder's account lock from the test thread; run() then calls deleteAccount
        // from a library thread, where it is expected to refuse with invalidArgument instead of
        // waiting. The hold lasts until the next startOver().
        held_ = AccountLock::forDirectory(dir_->path())->tryAcquire();
        ASSERT_TRUE(held_);
        break;
    }
  }

  // A new, started control per run, kept in control_ so that the cancelling route can stop this
  // very run; the origin it passes matches the rp id "example.com" in the replies.
  CeremonyContext context() {
    control_ = std::make_shared<OperationControl>();
    control_->start({});
    return CeremonyContext{settings_, keyBackendOf(keys_),
                           http_,     [] { return std::string("https://example.com"); },
                           nullptr,   AccountLock::forDirectory(dir_->path()),
                           control_};
  }

  // The promise and once_flag live in shared_ptrs because the completion may still run after a
  // time-out has made await() return; call_once stops a second completion from setting the promise
  // twice.
  template <typename Record, typename Start>
  static Outcome await(Start start) {
    auto promise = std::make_shared<std::promise<Record>>();
    auto once = std::make_shared<std::once_flag>();
    std::future<Record> future = promise->get_future();
    start([promise, once](Record r) { std::call_once(*once, [&] { promise->set_value(std::move(r)); }); });
    // A completion missing after 20 s fails the case with a default Outcome instead of hanging the
    // whole test.
    if (future.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "no completion within 20 s";
      return {};
    }
    return outcomeOf(future.get());
  }

  // The fault only chooses between paths where an operation has more than one; most cases ignore
  // it here.
  Outcome run(Op op, Fault fault = Fault::noSession) {
    auto& api = OrvaneAPI::client();
    switch (op) {
      case Op::registerUser:
        return await<RegisterResponse>(
            [&](auto done) { registerCeremony(context(), std::nullopt, std::string("alice"), std::move(done)); });
      case Op::login:
        return await<LoginResponse>([&](auto done) { loginCeremony(context(), std::move(done)); });
      case Op::approveRemoteLogin:
        // Without a session, approveRemoteLogin is refused by OrvaneAPI before any ceremony runs;
        // with any other fault it is driven as remoteLogin, with the session "session-1".
        if (fault == Fault::noSession) {
          return await<RemoteLoginResponse>([&](auto done) {
            api.approveRemoteLogin(UserInfo{{"other", std::string("x")}}, std::move(done));
          });
        }
        [[fallthrough]];
      case Op::remoteLogin:
        return await<RemoteLoginResponse>(
            [&](auto done) { remoteLoginCeremony(context(), "session-1", std::move(done)); });
      case Op::registrationCodeRequest:
        return await<RegistrationCodeResponse>(
            [&](auto done) { registrationCodeCeremony(context(), std::move(done)); });
      case Op::requestPushDeviceToken:
        // A missing account is found by OrvaneAPI before it makes the call; every server fault is
        // reached by making the HTTP client's push-token call directly.
        if (fault == Fault::noAccount) {
          return await<Result<std::string>>([&](auto done) { api.requestPushDeviceToken(std::move(done)); });
        }
        return await<Result<std::string>>([&](auto done) { http_->pushToken("token", std::move(done)); });
      case Op::logout:
        return outcomeOf(api.logout());
      case Op::deleteAccount: {
        // The busy case blocks the test thread until deleteAccount has returned on the global
        // queue, a library thread.
        if (fault != Fault::busyOnLibraryThread) return outcomeOf(api.deleteAccount());
        std::promise<Result<void>> deleted;
        globalQueue().async([&] { deleted.set_value(api.deleteAccount()); });
        return outcomeOf(deleted.get_future().get());
      }
      case Op::accountStatus:
        return outcomeOf(api.accountStatus());
    }
    // Reached only by a value outside the enumerators: a default Outcome, which fails the case.
    return {};
  }

  std::unique_ptr<testing::TempDir> dir_;
  std::shared_ptr<MemorySettingsStore> settings_;
  std::shared_ptr<AnsweringCheck> check_;
  std::shared_ptr<KeyLayer> keys_;
  std::shared_ptr<FakeTransport> fake_;
  // Read through the base-URL lambda given to http_.
  std::atomic<bool> configured_{true};
  std::shared_ptr<OrvaneHttpClient> http_;
  std::shared_ptr<OperationControl> control_;
  // Keeps the account lock held across run() in the busy case.
  AccountLock::HoldRef held_;
};

// The operations that take a user check and sign: registration and the four that sign with an
// existing key.
constexpr Op kCeremonies[] = {Op::registerUser, Op::login, Op::remoteLogin, Op::approveRemoteLogin,
                              Op::registrationCodeRequest};
// The operations that sign with the key an account already has, so a missing, foreign or exhausted
// key stops them.
constexpr Op kAssertions[] = {Op::login, Op::remoteLogin, Op::approveRemoteLogin, Op::registrationCodeRequest};
// Every operation that makes a server request, the push token included.
constexpr Op kServerCalls[] = {
    Op::registerUser,          Op::login, Op::remoteLogin, Op::approveRemoteLogin, Op::registrationCodeRequest,
    Op::requestPushDeviceToken};

TEST_F(OperationKindsTest, EveryListedKindOfEveryOperationIsReachable) {
  struct Case {
    std::vector<Op> ops;
    Fault fault;
    ErrorKind kind;
    bool detailed;  // the failure's detail must say more than its message
  };
  const LogCapture quiet;  // every failure writes its detail
  const auto all = [](const auto& ops) { return std::vector<Op>(std::begin(ops), std::end(ops)); };
  // registerUser is absent from the noAccount case because it creates the account, and only logout
  // and deleteAccount are tried on an unwritable store; in all, 19 faults give 90 runs.
  const Case kCases[] = {
      {all(kServerCalls), Fault::notConfigured, ErrorKind::invalidArgument, false},
      {{Op::approveRemoteLogin}, Fault::noSession, ErrorKind::invalidArgument, false},
      {{Op::deleteAccount}, Fault::busyOnLibraryThread, ErrorKind::invalidArgument, false},
      {all(kServerCalls), Fault::refusedConnection, ErrorKind::network, true},
      {all(kServerCalls), Fault::stalled, ErrorKind::timeout, true},
      {all(kCeremonies), Fault::cancelledInFlight, ErrorKind::cancelled, false},
      {all(kServerCalls), Fault::refused, ErrorKind::serverRefused, true},
      {all(kServerCalls), Fault::htmlPage, ErrorKind::badServerReply, true},
      {all(kServerCalls), Fault::tooManyRequests, ErrorKind::rateLimited, true},
      {all(kServerCalls), Fault::unavailable, ErrorKind::serverUnavailable, true},
      {all(kServerCalls), Fault::unknownCredential, ErrorKind::credentialUnknown, true},
      {all(kCeremonies), Fault::declined, ErrorKind::userCancelled, true},
      {all(kCeremonies), Fault::noUserCheck, ErrorKind::userCheckUnavailable, true},
      {{Op::registerUser, Op::login, Op::remoteLogin, Op::approveRemoteLogin, Op::registrationCodeRequest,
        Op::accountStatus},
       Fault::unreadableStore,
       ErrorKind::storage,
       false},
      {{Op::logout, Op::deleteAccount}, Fault::unwritableStore, ErrorKind::storage, false},
      {{Op::login, Op::remoteLogin, Op::approveRemoteLogin, Op::registrationCodeRequest, Op::requestPushDeviceToken},
       Fault::noAccount,
       ErrorKind::noAccount,
       false},
      {all(kAssertions), Fault::keyGone, ErrorKind::keyMissing, false},
      {all(kAssertions), Fault::otherKeyLayer, ErrorKind::keyUnavailable, true},
      {all(kAssertions), Fault::counterAtEnd, ErrorKind::counterExhausted, false},
  };
  // Each pair starts over, so one case's broken store, key or route never reaches the next.
  for (const Case& c : kCases) {
    for (const Op op : c.ops) {
      SCOPED_TRACE(std::string(nameOf(op)) + ": " + std::string(errorKindName(c.kind)));
      startOver();
      arrange(op, c.fault);
      const Outcome out = run(op, c.fault);
      EXPECT_FALSE(out.success);
      EXPECT_EQ(out.kind, c.kind);
      // The code must name the kind, for records and for errors alike.
      EXPECT_EQ(out.errorCode, errorKindName(c.kind));
      if (c.detailed) {
        EXPECT_FALSE(out.detail.empty());
      }
    }
  }
}

}  // namespace
}  // namespace orvane
