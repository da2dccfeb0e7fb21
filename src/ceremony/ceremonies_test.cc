// SPDX-License-Identifier: Apache-2.0
// The four ceremonies end to end: the public client against the reference server on
// loopback, with real SQLite state, software keys and a scripted user check.

#include "ceremony/ceremonies.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <mutex>
#include <thread>

#include "facade/configuration.h"
#include "http/http_client.h"
#include "orvane/orvane.h"
#include "orvane/screen.h"
#include "platform/log.h"
#include "platform/settings_keys.h"
#include "platform/testing/scripted_user_check.h"
#include "platform/url.h"
#include "server/auth_server.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::ScriptedUserCheck;

// Waits for an operation's completion and checks that it comes exactly once.
template <typename Record, typename Start>
Record run(Start start) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto promise = std::make_shared<std::promise<Record>>();
  auto future = promise->get_future();
  start([calls, promise](Record r) {
    if (calls->fetch_add(1) == 0) promise->set_value(std::move(r));
  });
  if (future.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "no completion within 30 s";
    return Record{};
  }
  Record r = future.get();
  std::this_thread::sleep_for(20ms);  // room for a second, wrong call to show up
  EXPECT_EQ(calls->load(), 1);
  return r;
}

int64_t storedCounter() {
  const auto v = Platform::current().settings->valueForKey(keys::kKeyCounter);
  return v && std::holds_alternative<int64_t>(*v) ? std::get<int64_t>(*v) : -1;
}

class CeremoniesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("orvane-e2e-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    AuthServer::Options options;
    options.database = root_ / "server.sqlite3";
    auto server = AuthServer::start(options);
    ASSERT_TRUE(server.ok()) << server.error().message;
    server_ = std::move(server).value();
    useDevice("a");
  }

  void TearDown() override {
    if (server_) server_->stop();
    fs::remove_all(root_);
  }

  void useDevice(const std::string& name) {
    Platform platform;
    platform.stateDirectory = root_ / name;
    platform.userCheck = userCheck_;
    Platform::install(platform);
    api_.configure("e2e-client", server_->baseURL());
  }

  RegisterResponse registerAs(std::optional<std::string> user, std::optional<std::string> code = std::nullopt) {
    return run<RegisterResponse>([&](auto done) { api_.registerUser(code, user, std::move(done)); });
  }
  LoginResponse login() {
    return run<LoginResponse>([&](auto done) { api_.login(std::move(done)); });
  }

  fs::path root_;
  std::unique_ptr<AuthServer> server_;
  std::shared_ptr<ScriptedUserCheck> userCheck_ = std::make_shared<ScriptedUserCheck>();
  OrvaneAPI& api_ = OrvaneAPI::client();
};

TEST_F(CeremoniesTest, RegisterThenLogInTwiceWithCountersTheServerAccepts) {
  const auto reg = registerAs("alice");
  ASSERT_TRUE(reg.success) << reg.errorMessage;
  EXPECT_EQ(api_.getCurrentUsername(), "alice");
  EXPECT_EQ(api_.getCurrentAccessToken(), reg.jwt);
  EXPECT_EQ(storedCounter(), 1);
  EXPECT_TRUE(server_->verifyToken(reg.jwt).ok());

  for (int64_t expected : {2, 3}) {
    const auto r = login();
    ASSERT_TRUE(r.success) << r.errorMessage;
    EXPECT_EQ(storedCounter(), expected);
    EXPECT_EQ(api_.getCurrentAccessToken(), r.jwt);
    const auto token = server_->verifyToken(r.jwt);
    ASSERT_TRUE(token.ok());
    EXPECT_EQ(token.value().username, "alice");
  }
}

TEST_F(CeremoniesTest, EveryRegisterFormReachesTheServer) {
  const auto anonymous = run<RegisterResponse>([&](auto done) { api_.registerUser(std::move(done)); });
  ASSERT_TRUE(anonymous.success) << anonymous.errorMessage;
  EXPECT_TRUE(api_.getCurrentUsername().has_value());  // the name the server chose

  useDevice("b");
  const auto named = run<RegisterResponse>([&](auto done) { api_.registerUser(std::string("bob"), std::move(done)); });
  ASSERT_TRUE(named.success) << named.errorMessage;
  EXPECT_EQ(api_.getCurrentUsername(), "bob");

  useDevice("c");
  const auto both = registerAs(std::nullopt, std::nullopt);
  ASSERT_TRUE(both.success) << both.errorMessage;
}

TEST_F(CeremoniesTest, RegistrationCodeAddsASecondDeviceToTheSameUser) {
  ASSERT_TRUE(registerAs("carol").success);
  const auto code = run<RegistrationCodeResponse>([&](auto done) { api_.registrationCodeRequest(std::move(done)); });
  ASSERT_TRUE(code.success) << code.errorMessage;
  EXPECT_EQ(storedCounter(), 2);

  useDevice("second");
  EXPECT_FALSE(api_.hasAccount());
  const auto second = registerAs(std::nullopt, code.registrationCode);
  ASSERT_TRUE(second.success) << second.errorMessage;
  EXPECT_EQ(api_.getCurrentUsername(), "carol");
  EXPECT_TRUE(login().success);

  // A code is good for one device only.
  useDevice("third");
  const auto third = registerAs(std::nullopt, code.registrationCode);
  EXPECT_FALSE(third.success);
  EXPECT_FALSE(third.errorMessage.empty());
}

TEST_F(CeremoniesTest, RemoteSignInApprovedOnTheDeviceFinishesOnTheServer) {
  ASSERT_TRUE(registerAs("dave").success);
  const auto token = api_.getCurrentAccessToken();
  const auto session = server_->startRemoteSession("dave");
  ASSERT_TRUE(session.ok()) << session.error().message;

  const auto approved =
      run<RemoteLoginResponse>([&](auto done) { api_.remoteLogin(session.value(), std::move(done)); });
  ASSERT_TRUE(approved.success) << approved.errorMessage;
  EXPECT_EQ(api_.getCurrentAccessToken(), token);  // the device's own sign-in is untouched

  const auto signIn = server_->finishRemoteSession(session.value(), approved.accessCode);
  ASSERT_TRUE(signIn.ok()) << signIn.error().message;
  EXPECT_EQ(signIn.value().username, "dave");
}

TEST_F(CeremoniesTest, LogoutAndDeleteAccount) {
  ASSERT_TRUE(registerAs("erin").success);
  ASSERT_TRUE(api_.logout().ok());
  EXPECT_FALSE(api_.isLoggedIn());
  EXPECT_TRUE(login().success);  // the key and the account stay
  ASSERT_TRUE(api_.deleteAccount().ok());
  EXPECT_FALSE(api_.hasAccount());
  const auto r = login();
  EXPECT_EQ(r.errorMessage, "No credential found");
}

TEST_F(CeremoniesTest, FailuresReachTheApplicationAsTheirMessages) {
  ASSERT_TRUE(registerAs("frank").success);
  const auto credential = api_.getCurrentUsername();

  {  // user check cancelled: the counter still moves on
    userCheck_->outcome = UserCheckOutcome::cancelled;
    const int64_t before = storedCounter();
    EXPECT_EQ(login().errorMessage, "Failed to sign with touchId");
    EXPECT_EQ(storedCounter(), before + 1);
    userCheck_->outcome = UserCheckOutcome::approved;
    EXPECT_TRUE(login().success);  // the skipped counter value does not trouble the server
  }
  {  // the server refuses: its message arrives unchanged
    const auto cred = Platform::current().settings->valueForKey(keys::kCredentialId);
    ASSERT_TRUE(Platform::current().settings->setValue(keys::kCredentialId, std::string("no-such-credential")).ok());
    const auto r = login();
    EXPECT_FALSE(r.success);
    EXPECT_FALSE(r.errorMessage.empty());
    EXPECT_NE(r.errorMessage, "parse server response error");
    ASSERT_TRUE(Platform::current().settings->setValue(keys::kCredentialId, *cred).ok());
  }
  {  // the key is gone from the key store
    const auto handle = std::get<std::string>(*Platform::current().settings->valueForKey(keys::kKeyHandle));
    const int64_t before = storedCounter();
    ASSERT_EQ(Platform::current().keys->itemDelete(KeyQuery{ItemClass::key, handle, false}), errSecSuccess);
    EXPECT_EQ(login().errorMessage, "Server response error missing key handle");
    EXPECT_EQ(storedCounter(), before);
  }
  {  // the server is down
    server_->stop();
    const auto r = login();
    EXPECT_FALSE(r.success);
    EXPECT_FALSE(r.errorMessage.empty());
  }
}

// Everything the account state holds, as stored, for byte-for-byte comparisons.
std::map<std::string, std::optional<SettingValue>> accountSnapshot() {
  std::map<std::string, std::optional<SettingValue>> out;
  for (const auto key : {keys::kCredentialId, keys::kUsername, keys::kAccessToken, keys::kKeyHandle, keys::kKeyCounter,
                         keys::kPendingKeys}) {
    out[std::string(key)] = Platform::current().settings->valueForKey(key);
  }
  return out;
}

// Rows of the software key file: every private key that exists on this device.
int keyRows(const fs::path& state) {
  sqlite3* db = nullptr;
  int rows = -1;
  if (sqlite3_open_v2((state / "keys.sqlite3").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_exec(
        db, "SELECT count(*) FROM keys",
        [](void* out, int, char** values, char**) { return *static_cast<int*>(out) = std::atoi(values[0]), 0; }, &rows,
        nullptr);
  }
  sqlite3_close(db);
  return rows;
}

// A settings store over the real one that can be told to refuse the account's commit: the
// write that carries the server's answer, after the server has accepted.
class CommitRefusingStore : public SettingsStore {
 public:
  explicit CommitRefusingStore(std::shared_ptr<SettingsStore> inner) : inner_(std::move(inner)) {}
  std::atomic<bool> refuseCommits{false};

  std::optional<SettingValue> valueForKey(std::string_view key) const override { return inner_->valueForKey(key); }
  Result<std::optional<SettingValue>> readValue(std::string_view key) const override { return inner_->readValue(key); }
  Result<void> setValue(std::string_view key, const SettingValue& value) override {
    return inner_->setValue(key, value);
  }
  Result<void> removeObjectForKey(std::string_view key) override { return inner_->removeObjectForKey(key); }
  Result<uint32_t> incrementCounter(std::string_view key) override { return inner_->incrementCounter(key); }
  Result<void> update(std::span<const KeyValue> values, std::span<const std::string_view> removals) override {
    for (const auto& [key, value] : values) {
      // An account's credential, in whichever slot of the folder it is kept.
      if (refuseCommits && key.ends_with(keys::kCredentialId)) {
        return Error{"SettingsStore", kStoreFailure, "The settings store failed: disk full"};
      }
    }
    return inner_->update(values, removals);
  }

 private:
  std::shared_ptr<SettingsStore> inner_;
};

// A server in front of the reference one that passes registration challenges through and
// answers the attestation with something no client can use.
class GarbledAttestServer {
 public:
  explicit GarbledAttestServer(int realPort) : real_("127.0.0.1", realPort) {
    server_.Post("/registerRequest", [this](const httplib::Request& req, httplib::Response& res) {
      const auto reply = real_.Post("/registerRequest", req.body, "application/json");
      res.status = reply ? reply->status : 502;
      if (reply) res.set_content(reply->body, "application/json");
    });
    server_.Post("/registerAttest", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"jwt\": 42, \"uid\": [], \"username\"", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~GarbledAttestServer() {
    server_.stop();
    thread_.join();
  }
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Client real_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(CeremoniesTest, AFailedReRegistrationLeavesTheAccountAsItWasAndItStillLogsIn) {
  // The store double sits over the real SQLite store, so the account is on disk as usual.
  auto store = std::make_shared<CommitRefusingStore>(Platform::current().settings);
  {
    Platform platform = Platform::current();
    platform.settings = store;
    Platform::install(platform);
  }
  ASSERT_TRUE(registerAs("gina").success);
  GarbledAttestServer garbled(server_->port());

  const auto nothing = [] {};
  const auto useServer = [&] { api_.configure("e2e-client", server_->baseURL()); };
  const struct {
    const char* name;
    const char* user;
    std::function<void()> arrange;
    std::function<void()> undo;
  } cases[] = {
      {"user check refused", "gina-2", [&] { userCheck_->outcome = UserCheckOutcome::failed; },
       [&] { userCheck_->outcome = UserCheckOutcome::approved; }},
      {"server refuses (name taken)", "gina", nothing, nothing},
      {"server down", "gina-2", [&] { api_.configure("e2e-client", "http://127.0.0.1:9"); }, useServer},
      {"unusable reply", "gina-2", [&] { api_.configure("e2e-client", garbled.baseURL()); }, useServer},
      {"store refuses the commit", "gina-2", [&] { store->refuseCommits = true; },
       [&] { store->refuseCommits = false; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = accountSnapshot();
    c.arrange();
    const auto r = registerAs(c.user);
    c.undo();
    EXPECT_FALSE(r.success);
    EXPECT_FALSE(r.errorMessage.empty());
    EXPECT_EQ(accountSnapshot(), before);
    EXPECT_EQ(keyRows(root_ / "a"), 1);
    const auto after = login();
    EXPECT_TRUE(after.success) << after.errorMessage;
  }
  EXPECT_EQ(api_.getCurrentUsername(), "gina");
}

// Another user adds an account beside the first, never in its place; replacing one is asked
// for by name, and takes the old key with it.
TEST_F(CeremoniesTest, AnotherUserAddsAnAccountAndOnlyReplaceAccountReplacesOne) {
  for (const char* user : {"rita", "rob"}) {
    const auto r = registerAs(user);
    ASSERT_TRUE(r.success) << r.errorMessage;
  }
  EXPECT_EQ(keyRows(root_ / "a"), 2);
  const auto again = registerAs("rita");
  EXPECT_EQ(again.kind, ErrorKind::invalidArgument);
  EXPECT_EQ(keyRows(root_ / "a"), 2);

  auto listed = api_.accounts();
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed.value().size(), 2u);
  EXPECT_EQ(listed.value()[0].username, "rita");
  EXPECT_EQ(listed.value()[1].username, "rob");
  EXPECT_TRUE(listed.value()[1].selected);  // the last one registered
  EXPECT_EQ(listed.value()[0].origin, urlOrigin(server_->baseURL()).value_or("?"));
  EXPECT_EQ(listed.value()[0].baseURL, server_->baseURL());

  api_.useAccount("rita");
  EXPECT_EQ(api_.getCurrentUsername(), "rita");
  ASSERT_TRUE(login().success);
  // Without a code the server refuses her name, which it holds: the replacement fails and
  // the account is as it was.
  const auto replace = [&](std::optional<std::string> code) {
    return run<ReplaceResponse>(
        [&](auto done) { api_.replaceAccount(RegisterOptions{.username = "rita", .code = code}, std::move(done)); });
  };
  EXPECT_EQ(replace(std::nullopt).kind, ErrorKind::serverRefused);
  EXPECT_EQ(keyRows(root_ / "a"), 2);
  // With a code from her account the server adds the new credential; the old key is gone
  // from the device before the answer comes, and the answer names the credential the
  // server still holds.
  const auto code = run<RegistrationCodeResponse>([&](auto done) { api_.registrationCodeRequest(std::move(done)); });
  ASSERT_TRUE(code.success) << code.errorMessage;
  const auto replaced = replace(code.registrationCode);
  ASSERT_TRUE(replaced.success) << replaced.errorMessage;
  EXPECT_FALSE(replaced.replacedCredentialId.empty());
  EXPECT_EQ(keyRows(root_ / "a"), 2);
  ASSERT_EQ(api_.accounts().value().size(), 2u);
  EXPECT_TRUE(login().success);

  api_.useAccount(std::nullopt);
  EXPECT_EQ(api_.getCurrentUsername(), "rita");  // the replacement is selected
  ASSERT_TRUE(api_.selectAccount("rob").ok());
  EXPECT_EQ(api_.getCurrentUsername(), "rob");
  ASSERT_TRUE(api_.deleteAccount().ok());
  EXPECT_EQ(keyRows(root_ / "a"), 1);
  listed = api_.accounts();
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed.value().size(), 1u);
  EXPECT_EQ(listed.value()[0].username, "rita");
  EXPECT_TRUE(login().success);  // the only account left
  ASSERT_TRUE(api_.deleteAccount().ok());
  EXPECT_EQ(keyRows(root_ / "a"), 0);
}

TEST_F(CeremoniesTest, WithoutAnAccountNothingIsSentAndTheAnswerNeverComesBeforeTheCallReturns) {
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> onCaller{false};
  const auto r1 = run<LoginResponse>([&](auto done) {
    api_.login([&, done](LoginResponse r) {
      onCaller = onCaller || std::this_thread::get_id() == caller;
      done(r);
    });
  });
  const auto r2 = run<RemoteLoginResponse>([&](auto done) { api_.remoteLogin("s", std::move(done)); });
  const auto r3 = run<RegistrationCodeResponse>([&](auto done) { api_.registrationCodeRequest(std::move(done)); });
  EXPECT_EQ((std::vector<std::string>{r1.errorMessage, r2.errorMessage, r3.errorMessage}),
            (std::vector<std::string>{"No credential found", "no credential found", "no credential found"}));
  EXPECT_FALSE(onCaller);
}

// The counter the server holds for the credential this device registered.
int64_t serverCounter(const fs::path& database) {
  sqlite3* db = nullptr;
  int64_t counter = -1;
  const auto uid = Platform::current().settings->textForKey(keys::kCredentialId);
  if (uid && sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT counter FROM credentials WHERE uid = ?1", -1, &s, nullptr);
    sqlite3_bind_text(s, 1, uid->c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(s) == SQLITE_ROW) counter = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return counter;
}

TEST_F(CeremoniesTest, LoginsStartedAtOnceFromManyThreadsAllSucceedInCounterOrder) {
  ASSERT_TRUE(registerAs("hank").success);
  const int64_t start = serverCounter(root_ / "server.sqlite3");
  constexpr int kLogins = 32;
  std::atomic<int> succeeded{0};
  std::vector<std::atomic<int>> calls(kLogins);
  std::latch done(kLogins);
  std::vector<std::string> failures(kLogins);
  std::vector<std::thread> threads;
  for (int i = 0; i < kLogins; ++i) {
    threads.emplace_back([&, i] {
      api_.login([&, i](LoginResponse r) {
        if (r.success)
          ++succeeded;
        else
          failures[i] = r.errorMessage;
        if (calls[i].fetch_add(1) == 0) done.count_down();
      });
    });
  }
  for (auto& t : threads) t.join();
  done.wait();
  std::this_thread::sleep_for(50ms);
  for (const auto& c : calls) EXPECT_EQ(c.load(), 1);
  EXPECT_EQ(succeeded.load(), kLogins) << failures[0];
  EXPECT_EQ(storedCounter(), start + kLogins);
  EXPECT_EQ(serverCounter(root_ / "server.sqlite3"), start + kLogins);
}

TEST_F(CeremoniesTest, PushTokenGoesOutOnlyWithAnAccount) {
  LogCapture log;
  api_.updateDeviceToken("before-account");  // nothing to send
  EXPECT_TRUE(log.debugLines().empty());
  EXPECT_EQ(run<std::optional<std::string>>([&](auto done) { api_.updateDeviceToken("t", std::move(done)); }),
            "no account on this device");
  const auto registration = registerAs("ivy");
  ASSERT_TRUE(registration.success);
  const std::string token = server_->issueDeviceToken(registration.jwt).value();
  const auto error =
      run<std::optional<std::string>>([&](auto done) { api_.updateDeviceToken(token, std::move(done)); });
  EXPECT_EQ(error, std::nullopt);
  EXPECT_EQ(log.debugLines().back(), "successfully register device");
}

// --- Cancellation, deadlines, headless approval ------------------------------------------

// A user check that waits until its operation is stopped (or released), like a prompt the
// owner walked away from.
class WaitingUserCheck : public UserCheck {
 public:
  std::atomic<int> asked{0};
  std::atomic<int> stoppedWhileWaiting{0};
  std::atomic<bool> release{false};

  UserCheckAnswer evaluate(std::string_view prompt) override { return evaluate(prompt, std::stop_token()); }
  UserCheckAnswer evaluate(std::string_view, std::stop_token stop) override {
    ++asked;
    while (!release) {
      if (stop.stop_requested()) {
        ++stoppedWhileWaiting;
        return {UserCheckOutcome::cancelled, "stopped"};
      }
      std::this_thread::sleep_for(5ms);
    }
    return {UserCheckOutcome::approved, ""};
  }
};

// A server in front of the reference one that holds the replies to one path until told.
class HoldingProxy {
 public:
  HoldingProxy(int realPort, std::string heldPath) : real_("127.0.0.1", realPort), heldPath_(std::move(heldPath)) {
    server_.Post(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      if (req.path == heldPath_) {
        ++held_;
        for (int i = 0; i < 400 && !released_; ++i) std::this_thread::sleep_for(5ms);
      }
      const auto reply = real_.Post(req.path, req.body, "application/json");
      res.status = reply ? reply->status : 502;
      if (reply) res.set_content(reply->body, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~HoldingProxy() {
    released_ = true;
    server_.stop();
    thread_.join();
  }
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool waitUntilHeld() const {
    for (int i = 0; i < 1000 && held_ == 0; ++i) std::this_thread::sleep_for(5ms);
    return held_ > 0;
  }

 private:
  httplib::Client real_;
  httplib::Server server_;
  std::string heldPath_;
  std::atomic<int> held_{0};
  std::atomic<bool> released_{false};
  int port_ = 0;
  std::thread thread_;
};

TEST_F(CeremoniesTest, CancelAtEachStageCompletesOnceAndSignsNothingAfter) {
  ASSERT_TRUE(registerAs("cal").success);
  const auto waiting = std::make_shared<WaitingUserCheck>();
  {
    Platform platform = Platform::current();
    platform.userCheck = waiting;
    platform.keys = nullptr;  // the software layer again, asking the waiting check
    Platform::install(platform);
  }
  const int64_t serverStart = serverCounter(root_ / "server.sqlite3");
  const auto tokenBefore = api_.getCurrentAccessToken();

  // During the user check: the check is told to stop, nothing is signed or sent.
  {
    std::promise<LoginResponse> done;
    std::atomic<int> calls{0};
    const Operation op = api_.login([&](LoginResponse r) {
      if (calls++ == 0) done.set_value(r);
    });
    for (int i = 0; i < 1000 && waiting->asked == 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(waiting->asked, 1);
    op.cancel();
    op.cancel();  // twice is harmless
    auto answer = done.get_future();
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
    const LoginResponse r = answer.get();
    EXPECT_EQ(r.kind, ErrorKind::cancelled);
    EXPECT_EQ(r.errorCode, "cancelled");
    for (int i = 0; i < 200 && waiting->stoppedWhileWaiting == 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(waiting->stoppedWhileWaiting, 1);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(serverCounter(root_ / "server.sqlite3"), serverStart);  // nothing reached the server
  }
  waiting->release = true;

  // During each request: the transfer is aborted and the completion comes at once, long
  // before the held reply would have.
  for (const char* path : {"/verifyRequest", "/verifySign"}) {
    SCOPED_TRACE(path);
    HoldingProxy proxy(server_->port(), path);
    api_.configure("e2e-client", proxy.baseURL());
    std::promise<LoginResponse> done;
    std::atomic<int> calls{0};
    const Operation op = api_.login([&](LoginResponse r) {
      if (calls++ == 0) done.set_value(r);
    });
    ASSERT_TRUE(proxy.waitUntilHeld());
    op.cancel();
    auto answer = done.get_future();
    ASSERT_EQ(answer.wait_for(1s), std::future_status::ready);
    EXPECT_EQ(answer.get().kind, ErrorKind::cancelled);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(calls, 1);
    api_.configure("e2e-client", server_->baseURL());
  }
  // The cancelled logins stored nothing, whatever the server did with a signature that had
  // left before the cancel.
  EXPECT_EQ(api_.getCurrentAccessToken(), tokenBefore);

  // After the reply: nothing left to cancel; the one completion was the success.
  std::atomic<int> calls{0};
  std::promise<LoginResponse> done;
  const Operation op = api_.login([&](LoginResponse r) {
    if (calls++ == 0) done.set_value(r);
  });
  auto answer = done.get_future();
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(answer.get().success);
  op.cancel();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls, 1);
}

// What a program's Ctrl-C handler cancels: set before the signal can come, cleared after.
std::atomic<const Operation*> gInterrupted{nullptr};
void cancelInterrupted(int) {
  if (const Operation* op = gInterrupted.load()) op->cancel();
}

// The handler runs on the very thread that waits for the operation, interrupting the wait, as
// Ctrl-C does in a command-line program.
TEST_F(CeremoniesTest, CancelFromASignalHandlerEndsTheWaitWithCancelled) {
  ASSERT_TRUE(registerAs("sig").success);
  const auto waiting = std::make_shared<WaitingUserCheck>();
  {
    Platform platform = Platform::current();
    platform.userCheck = waiting;
    platform.keys = nullptr;
    Platform::install(platform);
  }
  const int64_t serverStart = serverCounter(root_ / "server.sqlite3");
  struct sigaction action = {};
  struct sigaction previous = {};
  action.sa_handler = cancelInterrupted;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);

  std::atomic<int> calls{0};
  const auto op = api_.login([&calls](LoginResponse) { ++calls; });
  gInterrupted = &op;
  const pthread_t waiter = pthread_self();
  std::thread interrupter([&] {
    for (int i = 0; i < 1000 && waiting->asked == 0; ++i) std::this_thread::sleep_for(5ms);
    pthread_kill(waiter, SIGALRM);
  });
  const std::optional<LoginResponse> r = op.wait_for(30s);
  interrupter.join();
  gInterrupted = nullptr;
  sigaction(SIGALRM, &previous, nullptr);
  if (!r) waiting->release = true;  // lets a check that was never stopped end the test
  ASSERT_TRUE(r) << "the cancel from the signal handler was lost";
  EXPECT_EQ(r->kind, ErrorKind::cancelled);
  EXPECT_EQ(calls, 1);
  for (int i = 0; i < 200 && waiting->stoppedWhileWaiting == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(waiting->stoppedWhileWaiting, 1);
  waiting->release = true;
  EXPECT_EQ(serverCounter(root_ / "server.sqlite3"), serverStart);
}

// A user check as an interface shows it: the question goes to the main queue, and the check
// waits there for the owner's answer, heeding no stop. `giveUp` is the test's way out.
class MainQueueUserCheck : public UserCheck {
 public:
  std::atomic<int> asked{0};
  std::atomic<bool> giveUp{false};

  UserCheckAnswer evaluate(std::string_view) override {
    auto answered = std::make_shared<std::atomic<bool>>(false);
    mainQueue().async([answered] { *answered = true; });
    ++asked;
    while (!*answered && !giveUp) std::this_thread::sleep_for(5ms);
    if (!*answered) return {UserCheckOutcome::cancelled, "nobody answered"};
    return {UserCheckOutcome::approved, ""};
  }
};

// A user check that heeds no stop: it waits for the owner until told they have answered.
class StubbornUserCheck : public UserCheck {
 public:
  std::atomic<int> asked{0};
  std::atomic<bool> release{false};

  UserCheckAnswer evaluate(std::string_view) override {
    ++asked;
    while (!release) std::this_thread::sleep_for(5ms);
    return {UserCheckOutcome::approved, ""};
  }
};

void installUserCheck(std::shared_ptr<UserCheck> check) {
  Platform platform = Platform::current();
  platform.userCheck = std::move(check);
  platform.keys = nullptr;  // the software layer again, asking this check
  Platform::install(platform);
}

// The interface thread runs the application's deleteAccount() from the main queue while a
// login waits for its approval there: waiting for the login would wait for this thread.
TEST_F(CeremoniesTest, DeleteAccountOnTheMainQueueNeverWaitsForAnApprovalThatNeedsIt) {
  ASSERT_TRUE(registerAs("mia").success);
  const auto check = std::make_shared<MainQueueUserCheck>();
  installUserCheck(check);
  mainQueue().drain();

  std::optional<Result<void>> deleted;
  mainQueue().async([&] { deleted = api_.deleteAccount(); });  // first in line
  std::promise<LoginResponse> done;
  api_.login([&](LoginResponse r) { done.set_value(r); });
  for (int i = 0; i < 1000 && check->asked == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(check->asked, 1);

  auto drained = std::async(std::launch::async, [] { return mainQueue().drain(); });
  const bool finished = drained.wait_for(5s) == std::future_status::ready;
  if (!finished) check->giveUp = true;
  drained.wait();
  ASSERT_TRUE(finished) << "deleteAccount() on the main queue waited for the login, which waited for the main queue";
  ASSERT_TRUE(deleted);
  ASSERT_FALSE(deleted->ok());
  EXPECT_EQ(deleted->error().kind, ErrorKind::invalidArgument);

  // The login went on, with the account as it was; from a thread of its own the application
  // deletes the account.
  auto answer = done.get_future();
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(answer.get().success);
  EXPECT_TRUE(api_.hasAccount());
  ASSERT_TRUE(api_.deleteAccount().ok());
  EXPECT_FALSE(api_.hasAccount());
}

// The completion of a cancelled login runs while the login unwinds from a user check that
// waits for the application: deleteAccount() there must not wait for that login.
TEST_F(CeremoniesTest, DeleteAccountInsideACompletionNeverWaitsForTheOperationInFlight) {
  ASSERT_TRUE(registerAs("cid").success);
  const auto check = std::make_shared<StubbornUserCheck>();
  installUserCheck(check);

  std::promise<std::pair<LoginResponse, Result<void>>> done;
  const Operation op = api_.login([&](LoginResponse r) { done.set_value({r, api_.deleteAccount()}); });
  for (int i = 0; i < 1000 && check->asked == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(check->asked, 1);
  op.cancel();
  auto answer = done.get_future();
  const bool finished = answer.wait_for(5s) == std::future_status::ready;
  check->release = true;  // the owner answers only now, as the application lets them
  ASSERT_TRUE(finished) << "deleteAccount() inside the completion waited for the login it completed";
  const auto [cancelled, deleted] = answer.get();
  EXPECT_EQ(cancelled.kind, ErrorKind::cancelled);
  ASSERT_FALSE(deleted.ok());
  EXPECT_EQ(deleted.error().kind, ErrorKind::invalidArgument);
  EXPECT_TRUE(api_.hasAccount());

  // Outside the completion it waits for the login to unwind, then deletes.
  ASSERT_TRUE(api_.deleteAccount().ok());
  EXPECT_FALSE(api_.hasAccount());
}

// The remote-login screen's approval stops when the screen is closed: the owner is no longer
// asked, nothing is signed or sent, and the screen shows no code.
TEST_F(CeremoniesTest, ClosingTheRemoteLoginScreenCancelsItsApproval) {
  ASSERT_TRUE(registerAs("ros").success);
  const auto waiting = std::make_shared<WaitingUserCheck>();
  installUserCheck(waiting);
  const auto session = server_->startRemoteSession("ros");
  ASSERT_TRUE(session.ok());
  const int64_t serverStart = serverCounter(root_ / "server.sqlite3");
  mainQueue().drain();

  const LogCapture log;
  auto root = std::make_shared<screen::UIViewController>();
  api_.loadRemoteLoginView(*root, UserInfo{{"session", session.value()}});
  mainQueue().drain();
  const auto shown =
      std::dynamic_pointer_cast<screen::OrvaneRemoteLoginViewController>(root->presentedViewController());
  ASSERT_TRUE(shown);
  for (int i = 0; i < 1000 && waiting->asked == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(waiting->asked, 1);

  shown->closeButton()->sendActions(screen::UIControlEvents::touchUpInside);
  const auto reported = [&] {
    for (const auto& line : log.debugLines()) {
      if (line == "access code error:  The operation was cancelled") return true;
    }
    return false;
  };
  for (int i = 0; i < 1000 && !(waiting->stoppedWhileWaiting == 1 && reported()); ++i) {
    mainQueue().drainFor(5ms);
  }
  EXPECT_EQ(waiting->stoppedWhileWaiting, 1);
  EXPECT_TRUE(reported());
  mainQueue().drain();
  EXPECT_EQ(shown->accessLabel()->text(), "");
  EXPECT_FALSE(root->presentedViewController());
  EXPECT_EQ(serverCounter(root_ / "server.sqlite3"), serverStart);  // nothing was signed

  // The account and the sign-in are as they were: approved now, the same session gives its code.
  waiting->release = true;
  const auto approved =
      run<RemoteLoginResponse>([&](auto done) { api_.remoteLogin(session.value(), std::move(done)); });
  ASSERT_TRUE(approved.success) << approved.errorMessage;
  EXPECT_TRUE(server_->finishRemoteSession(session.value(), approved.accessCode).ok());
}

TEST_F(CeremoniesTest, ADeadlineThatPassesInsideTheUserCheckFailsWithTimeout) {
  ASSERT_TRUE(registerAs("tim").success);
  const auto waiting = std::make_shared<WaitingUserCheck>();
  Platform platform = Platform::current();
  platform.userCheck = waiting;
  platform.keys = nullptr;
  Platform::install(platform);
  const auto r = run<LoginResponse>(
      [&](auto done) { api_.login(std::move(done), OperationOptions{.timeout = std::chrono::milliseconds(300)}); });
  EXPECT_EQ(r.kind, ErrorKind::timeout);
  EXPECT_EQ(r.errorCode, "timeout");
  for (int i = 0; i < 200 && waiting->stoppedWhileWaiting == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(waiting->stoppedWhileWaiting, 1);
  // The account is as it was and works once the owner is back.
  waiting->release = true;
  EXPECT_TRUE(login().success);
}

TEST_F(CeremoniesTest, CompletionsNeverRunInsideTheCallEvenWithoutABaseURL) {
  configuration::reset();  // no base URL at all
  std::atomic<bool> returned{false};
  std::atomic<bool> ranInside{false};
  std::promise<RegisterResponse> done;
  api_.registerUser(OrvaneAPI::RegisterOptions{.username = "nobody"}, [&](RegisterResponse r) {
    ranInside = !returned;
    done.set_value(r);
  });
  returned = true;
  const RegisterResponse r = done.get_future().get();
  EXPECT_FALSE(ranInside);
  EXPECT_EQ(r.errorMessage, "baseURL not configured!");
  EXPECT_EQ(r.kind, ErrorKind::invalidArgument);
}

TEST_F(CeremoniesTest, FailuresCarryTheirKindAndTheServersStatus) {
  EXPECT_EQ(login().kind, ErrorKind::noAccount);
  ASSERT_TRUE(registerAs("kay").success);
  userCheck_->outcome = UserCheckOutcome::failed;
  EXPECT_EQ(login().kind, ErrorKind::userCancelled);
  userCheck_->outcome = UserCheckOutcome::approved;
  api_.configure("e2e-client", "http://127.0.0.1:9");
  const auto down = login();
  EXPECT_EQ(down.kind, ErrorKind::network);
  EXPECT_EQ(down.httpStatus, 0);
  api_.configure("e2e-client", "http://auth.example.invalid");
  const auto cleartext = login();
  EXPECT_EQ(cleartext.kind, ErrorKind::invalidArgument);
  EXPECT_EQ(cleartext.errorMessage, kInsecureHttpRefused);
  // The name is taken: the server refuses, and says so with its status.
  api_.configure("e2e-client", server_->baseURL());
  ASSERT_TRUE(api_.deleteAccount().ok());
  const auto taken = registerAs("kay");
  EXPECT_EQ(taken.kind, ErrorKind::serverRefused);
  EXPECT_GE(taken.httpStatus, 400);
}

TEST_F(CeremoniesTest, RegisterOptionsNameWhatTheTwoOptionalTextsOfTheOldFormMixUp) {
  ASSERT_TRUE(registerAs("olga").success);
  const auto code = run<RegistrationCodeResponse>([&](auto done) { api_.registrationCodeRequest(std::move(done)); });
  ASSERT_TRUE(code.success);

  // The old form takes the code first; swapping the two compiles, and sends the code as the
  // user name.
  useDevice("swapped");
  const auto swapped = run<RegisterResponse>([&](auto done) {
    api_.registerUser(std::optional<std::string>(), std::optional<std::string>(code.registrationCode), std::move(done));
  });
  if (swapped.success) {
    EXPECT_NE(api_.getCurrentUsername(), "olga");
  }

  useDevice("named");
  const auto named = run<RegisterResponse>([&](auto done) {
    api_.registerUser(OrvaneAPI::RegisterOptions{.code = code.registrationCode}, std::move(done));
  });
  ASSERT_TRUE(named.success) << named.errorMessage;
  EXPECT_EQ(api_.getCurrentUsername(), "olga");
}

TEST_F(CeremoniesTest, HeadlessApprovalGivesTheAccessCodeWithoutAScreen) {
  ASSERT_TRUE(registerAs("hal").success);
  const auto session = server_->startRemoteSession("hal");
  ASSERT_TRUE(session.ok());
  const auto approved = run<RemoteLoginResponse>([&](auto done) {
    api_.approveRemoteLogin(UserInfo{{"session", session.value()}}, std::move(done));
  });
  ASSERT_TRUE(approved.success) << approved.errorMessage;
  EXPECT_TRUE(server_->finishRemoteSession(session.value(), approved.accessCode).ok());
  EXPECT_EQ(mainQueue().drain(), 0u);  // nothing was posted for a screen

  const auto noSession = run<RemoteLoginResponse>([&](auto done) {
    api_.approveRemoteLogin(UserInfo{{"session", int64_t{3}}}, std::move(done));
  });
  EXPECT_EQ(noSession.kind, ErrorKind::invalidArgument);
}

// A throwaway certificate authority and two server certificates it signed: one for this
// machine's loopback names, one for another host. Made with the openssl program at test time.
struct TestCertificates {
  fs::path ca, goodCert, goodKey, wrongCert, wrongKey;
  std::string goodPin;  // "sha256//..." of the good certificate's key
};

std::optional<TestCertificates> makeCertificates(const fs::path& dir) {
  const std::string d = dir.string();
  const std::string script =
      "set -e; cd '" + d +
      "'; "
      "command -v openssl >/dev/null || { echo 'the openssl program (package openssl) is missing' >&2; exit 3; }; "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 2 "
      "  -subj '/CN=Throwaway test CA' 2>/dev/null; "
      "for n in good wrong; do "
      "  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout $n.key -out $n.csr -subj /CN=$n "
      "    2>/dev/null; done; "
      "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > good.ext; "
      "printf 'subjectAltName=DNS:wrong.example\\n' > wrong.ext; "
      "for n in good wrong; do "
      "  openssl x509 -req -in $n.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out $n.pem -days 2 -extfile $n.ext "
      "    2>/dev/null; done; "
      "openssl pkey -in good.key -pubout -outform DER | openssl dgst -sha256 -binary | base64 > good.pin";
  std::ofstream(dir / "make-certificates.sh") << script << "\n";
  if (std::system(("bash '" + (dir / "make-certificates.sh").string() + "'").c_str()) != 0) return std::nullopt;
  std::ifstream pin(dir / "good.pin");
  std::string base64;
  pin >> base64;
  return TestCertificates{dir / "ca.pem",    dir / "good.pem",  dir / "good.key",
                          dir / "wrong.pem", dir / "wrong.key", "sha256//" + base64};
}

TEST_F(CeremoniesTest, TlsTrustPinningAndRefusal) {
  const auto certs = makeCertificates(root_);
  ASSERT_TRUE(certs) << "could not make test certificates (the openssl program, package openssl)";
  const auto startTls = [&](const fs::path& cert, const fs::path& key, const char* db) {
    AuthServer::Options options;
    options.database = root_ / db;
    options.tlsCertificate = cert;
    options.tlsKey = key;
    auto server = AuthServer::start(options);
    EXPECT_TRUE(server.ok()) << server.error().message;
    return server.ok() ? std::move(server).value() : nullptr;
  };
  const auto good = startTls(certs->goodCert, certs->goodKey, "tls-good.sqlite3");
  const auto wrong = startTls(certs->wrongCert, certs->wrongKey, "tls-wrong.sqlite3");
  ASSERT_TRUE(good && wrong);
  ASSERT_EQ(good->baseURL().rfind("https://", 0), 0u);
  const auto trusting = [&](const std::string& pin) {
    TransportSecurity security;
    security.caFile = certs->ca.string();
    security.pinnedPublicKey = pin;
    return security;
  };

  const struct {
    const char* name;
    AuthServer* server;
    TransportSecurity security;
    bool succeeds;
    const char* messageHas;
  } cases[] = {
      {"trusted through the CA file", good.get(), trusting(""), true, ""},
      {"pinned key matches", good.get(), trusting(certs->goodPin), true, ""},
      {"untrusted certificate", good.get(), TransportSecurity{}, false, "certificate"},
      {"wrong host name", wrong.get(), trusting(""), false, "certificate"},
      {"pin mismatch", good.get(), trusting("sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="), false,
       "pinned public key"},
  };
  int device = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    useDevice("tls-" + std::to_string(device++));
    api_.configure("e2e-client", c.server->baseURL());
    api_.setTransportSecurity(c.security);
    const auto r = registerAs("tls-user-" + std::to_string(device));
    EXPECT_EQ(r.success, c.succeeds) << r.errorMessage;
    if (c.succeeds) {
      EXPECT_TRUE(login().success);
    } else {
      EXPECT_EQ(r.kind, ErrorKind::network);
      EXPECT_NE(r.errorMessage.find(c.messageHas), std::string::npos) << r.errorMessage;
    }
  }
  api_.setTransportSecurity({});
}

// Keeps posted signing work until the test runs it.
class HeldQueue : public DispatchQueue {
 public:
  void async(std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    work_.push_back(std::move(work));
    posted_.notify_all();
  }
  bool waitForWork() {
    std::unique_lock lock(mutex_);
    return posted_.wait_for(lock, 10s, [this] { return !work_.empty(); });
  }
  void runAll() {
    std::vector<std::function<void()>> work;
    {
      std::lock_guard lock(mutex_);
      work.swap(work_);
    }
    for (auto& w : work) w();
  }

 private:
  std::mutex mutex_;
  std::condition_variable posted_;
  std::vector<std::function<void()>> work_;
};

// The application shuts the library down while the owner's prompt is up: the signature
// is made, but the chain finds the client gone when it would send it.
class ClientDroppingCheck : public UserCheck {
 public:
  explicit ClientDroppingCheck(std::shared_ptr<OrvaneHttpClient>* http) : http_(http) {}
  UserCheckAnswer evaluate(std::string_view) override {
    http_->reset();
    return {UserCheckOutcome::approved};
  }

 private:
  std::shared_ptr<OrvaneHttpClient>* http_;
};

TEST_F(CeremoniesTest, ClientGoneWhileSigningEndsTheChainCleanly) {
  ASSERT_TRUE(registerAs("lou").success);
  const std::string base = server_->baseURL();
  auto http = std::make_shared<OrvaneHttpClient>(HttpConfiguration{[base] { return std::optional<std::string>(base); },
                                                                   [] { return std::optional<std::string>("e2e"); }});
  HeldQueue held;
  const Platform platform = Platform::current();
  // The same key file, behind a user check that drops the client.
  const auto keys =
      makeSoftwareKeyLayer(platform.stateDirectory / "keys.sqlite3", std::make_shared<ClientDroppingCheck>(&http));
  const CeremonyContext context{platform.settings, keyBackendOf(keys), http,
                                [] { return std::string("https://127.0.0.1"); }, &held};
  std::promise<LoginResponse> done;
  auto answer = done.get_future();
  loginCeremony(context, [&done](LoginResponse r) { done.set_value(std::move(r)); });
  ASSERT_TRUE(held.waitForWork());  // the start: reads the account, asks for the challenge
  held.runAll();
  for (int i = 0; i < 10 && answer.wait_for(0s) != std::future_status::ready; ++i) {
    if (held.waitForWork()) held.runAll();  // the challenge came back: signs, meets the prompt
  }
  ASSERT_EQ(answer.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(http);
  EXPECT_EQ(answer.get().errorMessage, "request cancelled");
}

// --- A process killed in the middle of a ceremony -------------------------------------------
//
// The child is the helper program ceremony_child. For "register" and "login" it runs one
// ceremony whose user check marks a file and then never answers, and the test kills it there:
// after the counter has advanced, before anything was signed.

class KilledCeremonyTest : public CeremoniesTest {
 protected:
  // Starts the child that runs `ceremony` on device a.
  pid_t startChild(const std::string& ceremony) {
    // Everything the child needs is made before fork(): between fork and exec a
    // multithreaded parent may only make async-signal-safe calls.
    const std::string state = (root_ / "a").string();
    const std::string base = server_->baseURL();
    const pid_t child = fork();
    if (child == 0) {
      execl(ORVANE_CEREMONY_CHILD, "ceremony_child", ceremony.c_str(), state.c_str(), base.c_str(), nullptr);
      _exit(127);
    }
    return child;
  }

  // Starts the child for `ceremony`, waits until it is inside the user check, kills it.
  void killMidway(const std::string& ceremony) {
    const fs::path mark = root_ / "a" / "asked";
    fs::remove(mark);
    const pid_t child = startChild(ceremony);
    ASSERT_GT(child, 0);
    for (int i = 0; i < 300 && !fs::exists(mark); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(fs::exists(mark)) << "the child never reached the user check";
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
  }
};

TEST_F(KilledCeremonyTest, KilledLoginNeverLetsACounterBeUsedTwice) {
  ASSERT_TRUE(registerAs("jill").success);
  ASSERT_EQ(storedCounter(), 1);
  killMidway("login");
  EXPECT_EQ(storedCounter(), 2);  // consumed by the killed process, never handed out again
  const auto r = login();
  ASSERT_TRUE(r.success) << r.errorMessage;
  EXPECT_EQ(storedCounter(), 3);
  EXPECT_EQ(api_.getCurrentUsername(), "jill");
}

TEST_F(KilledCeremonyTest, KilledReRegistrationLeavesTheEarlierAccountAndItsKeyIsSweptLater) {
  ASSERT_TRUE(registerAs("jill").success);
  const auto before = accountSnapshot();
  killMidway("register");
  // The killed process had made its key and recorded it as pending; nothing else changed.
  auto after = accountSnapshot();
  EXPECT_TRUE(after[std::string(keys::kPendingKeys)].has_value());
  after[std::string(keys::kPendingKeys)] = std::nullopt;
  EXPECT_EQ(after, before);
  EXPECT_EQ(keyRows(root_ / "a"), 2);

  const auto r = login();  // sweeps the orphan first
  ASSERT_TRUE(r.success) << r.errorMessage;
  EXPECT_EQ(keyRows(root_ / "a"), 1);
  EXPECT_FALSE(accountSnapshot()[std::string(keys::kPendingKeys)].has_value());
}

TEST_F(KilledCeremonyTest, ProcessesSharingTheStateFolderLogInOneAfterAnother) {
  ASSERT_TRUE(registerAs("nora").success);
  const int64_t start = serverCounter(root_ / "server.sqlite3");
  std::vector<pid_t> children;
  for (int i = 0; i < 4; ++i) children.push_back(startChild("logins"));
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a child's login failed";
  }
  EXPECT_EQ(storedCounter(), start + 32);
  EXPECT_EQ(serverCounter(root_ / "server.sqlite3"), start + 32);
}

}  // namespace
}  // namespace orvane
