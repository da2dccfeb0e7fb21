// The four ceremonies end to end: the public client against the reference server on
// loopback, with real SQLite state, software keys and a scripted user check.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <cstdio>
#include <future>
#include <latch>
#include <thread>

#include "ceremony/ceremonies.h"
#include "http/http_client.h"
#include "orvane/orvane.h"
#include "platform/settings_keys.h"
#include "platform/log.h"
#include "server/auth_server.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A user check whose answer the test sets; it can also hold the signer until released.
class ScriptedUserCheck : public UserCheck {
 public:
  std::atomic<UserCheckOutcome> outcome{UserCheckOutcome::approved};
  std::atomic<int> asked{0};

  UserCheckAnswer evaluate(std::string_view) override {
    ++asked;
    const UserCheckOutcome o = outcome.load();
    return {o, o == UserCheckOutcome::approved ? "" : "scripted"};
  }
};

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
  LoginResponse login() { return run<LoginResponse>([&](auto done) { api_.login(std::move(done)); }); }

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
  api_.logout();
  EXPECT_FALSE(api_.isLoggedIn());
  EXPECT_TRUE(login().success);  // the key and the account stay
  api_.deleteAccount();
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

TEST_F(CeremoniesTest, RegistrationFailuresKeepTheEarlierAccount) {
  ASSERT_TRUE(registerAs("gina").success);
  const auto token = api_.getCurrentAccessToken();
  userCheck_->outcome = UserCheckOutcome::failed;
  const auto r = registerAs("gina-2");
  EXPECT_EQ(r.errorMessage, "Failed to sign with touchId");
  EXPECT_EQ(api_.getCurrentUsername(), "gina");
  EXPECT_EQ(api_.getCurrentAccessToken(), token);
  EXPECT_EQ(storedCounter(), 1);  // the new key's counter, advanced once
}

TEST_F(CeremoniesTest, WithoutAnAccountNothingIsSentAndTheAnswerComesAtOnce) {
  std::vector<std::string> messages;  // filled before each call returns
  api_.login([&](LoginResponse r) { messages.push_back(r.errorMessage); });
  api_.remoteLogin("s", [&](RemoteLoginResponse r) { messages.push_back(r.errorMessage); });
  api_.registrationCodeRequest([&](RegistrationCodeResponse r) { messages.push_back(r.errorMessage); });
  EXPECT_EQ(messages, (std::vector<std::string>{"No credential found", "no credential found", "no credential found"}));
}

TEST_F(CeremoniesTest, ManyLoginsAtOnceEachCompleteOnce) {
  ASSERT_TRUE(registerAs("hank").success);
  constexpr int kLogins = 12;
  std::atomic<int> succeeded{0};
  std::atomic<int> failedWithoutMessage{0};
  std::vector<std::atomic<int>> calls(kLogins);
  std::latch done(kLogins);
  std::vector<std::thread> threads;
  for (int i = 0; i < kLogins; ++i) {
    threads.emplace_back([&, i] {
      api_.login([&, i](LoginResponse r) {
        if (r.success) ++succeeded;
        if (!r.success && r.errorMessage.empty()) ++failedWithoutMessage;
        if (calls[i].fetch_add(1) == 0) done.count_down();
      });
    });
  }
  for (auto& t : threads) t.join();
  done.wait();
  std::this_thread::sleep_for(50ms);
  for (const auto& c : calls) EXPECT_EQ(c.load(), 1);
  // Signatures can reach the server out of counter order, and the server refuses a counter
  // that does not increase; so not every login need succeed, but every one must end.
  EXPECT_GE(succeeded.load(), 1);
  EXPECT_EQ(failedWithoutMessage.load(), 0);
  EXPECT_EQ(storedCounter(), 1 + kLogins);
}

TEST_F(CeremoniesTest, PushTokenGoesOutOnlyWithAnAccount) {
  LogCapture log;
  api_.updateDeviceToken("before-account");  // nothing to send
  EXPECT_TRUE(log.stdoutLines().empty());
  EXPECT_EQ(run<std::optional<std::string>>([&](auto done) { api_.updateDeviceToken("t", std::move(done)); }),
            "no account on this device");
  ASSERT_TRUE(registerAs("ivy").success);
  const auto error = run<std::optional<std::string>>([&](auto done) { api_.updateDeviceToken("tok", std::move(done)); });
  EXPECT_EQ(error, std::nullopt);
  EXPECT_EQ(log.stdoutLines().back(), "successfully register deivce");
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

TEST_F(CeremoniesTest, ClientGoneWhileSigningEndsTheChainCleanly) {
  ASSERT_TRUE(registerAs("lou").success);
  const std::string base = server_->baseURL();
  auto http = std::make_shared<OrvaneHttpClient>(HttpConfiguration{
      [base] { return std::optional<std::string>(base); }, [] { return std::optional<std::string>("e2e"); }});
  HeldQueue held;
  const Platform platform = Platform::current();
  const CeremonyContext context{platform.settings, platform.keys, http, [] { return std::string("https://127.0.0.1"); },
                                &held};
  std::promise<LoginResponse> done;
  loginCeremony(context, [&done](LoginResponse r) { done.set_value(std::move(r)); });
  ASSERT_TRUE(held.waitForWork());  // the challenge came back; signing waits in the queue
  http.reset();                     // the application shuts the library down meanwhile
  held.runAll();
  EXPECT_EQ(done.get_future().get().errorMessage, "request cancelled");
}

// --- A process killed in the middle of a ceremony -------------------------------------------
//
// The child is the helper program ceremony_child: it runs one ceremony whose user check
// marks a file and then never answers, and the test kills it there: after the counter has
// advanced, before anything was signed.

class KilledCeremonyTest : public CeremoniesTest {
 protected:
  // Starts the child for `ceremony`, waits until it is inside the user check, kills it.
  void killMidway(const std::string& ceremony) {
    const fs::path mark = root_ / "a" / "asked";
    fs::remove(mark);
    // Everything the child needs is made before fork(): between fork and exec a
    // multithreaded parent may only make async-signal-safe calls.
    const std::string state = (root_ / "a").string();
    const std::string base = server_->baseURL();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      execl(ORVANE_CEREMONY_CHILD, "ceremony_child", ceremony.c_str(), state.c_str(), base.c_str(), nullptr);
      _exit(127);
    }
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

TEST_F(KilledCeremonyTest, KilledRegistrationLeavesAKeyButNoAccount) {
  killMidway("register");
  EXPECT_FALSE(api_.hasAccount());
  EXPECT_EQ(storedCounter(), 1);  // the new key's counter, advanced before signing
  EXPECT_TRUE(Platform::current().settings->valueForKey(keys::kKeyHandle).has_value());
  const auto r = registerAs("kim");
  ASSERT_TRUE(r.success) << r.errorMessage;
  EXPECT_EQ(api_.getCurrentUsername(), "kim");
}

}  // namespace
}  // namespace orvane
