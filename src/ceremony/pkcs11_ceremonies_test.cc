// SPDX-License-Identifier: Apache-2.0
// The ceremonies end to end with the device key on a real token: a SoftHSM2 token made for
// each test, and the process's software TPM 2.0. The public client runs against the
// reference server on loopback, with real SQLite account state and a scripted user check.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <latch>
#include <thread>

#include "orvane/orvane.h"
#include "platform/log.h"
#include "platform/settings_keys.h"
#include "platform/testing/key_tokens.h"
#include "server/auth_server.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Approves every request and counts them, so a test can show that a failing ceremony never reached
// the owner's check.
class ApprovingUserCheck : public UserCheck {
 public:
  std::atomic<int> asked{0};
  UserCheckAnswer evaluate(std::string_view) override {
    ++asked;
    return {UserCheckOutcome::approved, ""};
  }
};

// Starts an operation with a completion and waits up to 60 s for its first record. On a timeout it
// records a test failure and returns a default-built Record, so the caller's asserts then fail on
// that empty record instead of hanging.
template <typename Record, typename Start>
Record run(Start start) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto promise = std::make_shared<std::promise<Record>>();
  auto future = promise->get_future();
  start([calls, promise](Record r) {
    // fetch_add returns the count before the increment, so only the first call sets the promise; a
    // second call is ignored rather than throwing from set_value.
    if (calls->fetch_add(1) == 0) promise->set_value(std::move(r));
  });
  if (future.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "no completion within 60 s";
    return Record{};
  }
  return future.get();
}

// The account state as the settings store holds it, to compare before and after a failure.
std::vector<std::optional<SettingValue>> accountState() {
  std::vector<std::optional<SettingValue>> values;
  // Six keys in a fixed order, with absent values kept as nullopt, so two snapshots compare
  // element by element.
  for (const auto key : {keys::kCredentialId, keys::kUsername, keys::kAccessToken, keys::kKeyHandle, keys::kKeyCounter,
                         keys::kKeyLayer}) {
    values.push_back(Platform::current().settings->valueForKey(key));
  }
  return values;
}

enum class TokenKind { softHsm, tpm };
void PrintTo(TokenKind kind, std::ostream* out) { *out << (kind == TokenKind::softHsm ? "SoftHSM2" : "SoftwareTPM"); }

class Pkcs11CeremoniesTest : public ::testing::TestWithParam<TokenKind> {
 protected:
  void SetUp() override {
    // A SoftHSM2 token is made per test and owned here; the software TPM is shared by the process,
    // so the fixture keeps only a raw pointer to it. A failed ASSERT here skips the test body.
    if (GetParam() == TokenKind::softHsm) {
      auto token = testing::SoftHsmToken::create();
      ASSERT_TRUE(token.ok()) << token.error().message;
      owned_ = std::move(token).value();
      token_ = owned_.get();
    } else {
      auto token = testing::SoftwareTpm::shared();
      ASSERT_TRUE(token.ok()) << token.error().message;
      token_ = token.value();
    }
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Parameterized test names look like "Name/SoftHSM2"; replacing '/' keeps the folder a single
    // path component.
    std::replace(name.begin(), name.end(), '/', '-');
    // The pid keeps concurrent test processes apart, and remove_all clears what an earlier run
    // left behind.
    root_ = fs::temp_directory_path() / ("orvane-p11-" + std::to_string(::getpid()) + "-" + name);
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
    if (HasFailure() && token_) std::cerr << "token diagnostics:\n" << token_->diagnostics() << "\n";
    // The token's module is let go before the token itself is taken down.
    Platform::install(Platform{});
    if (server_) server_->stop();
    fs::remove_all(root_);
  }

  // A device: its own state folder, its key on the token (or in software with an empty uri).
  void useDevice(const std::string& name, std::optional<std::string> uri = {}, std::string pin = {}) {
    // An empty pin means the token's real PIN; the fault cases pass a wrong one such as "000000".
    if (pin.empty()) pin = token_->secrets().pin;
    Platform platform;
    platform.stateDirectory = root_ / name;
    platform.userCheck = userCheck_;
    // No uri means the test token; an empty uri is stored as it is, which selects software keys.
    platform.keyToken = uri ? *uri : token_->uri();
    platform.pinProvider = makeCallbackPinProvider([pin](std::string_view) { return pin; });
    Platform::install(platform);
    // Every device switch configures the shared client again, against the same server.
    api_.configure("p11-client", server_->baseURL());
  }

  RegisterResponse registerAs(std::optional<std::string> user, std::optional<std::string> code = std::nullopt) {
    // Capturing by reference is fine here because run() does not return before the completion has
    // run or the wait has timed out.
    return run<RegisterResponse>([&](auto done) { api_.registerUser(code, user, std::move(done)); });
  }
  LoginResponse login() {
    return run<LoginResponse>([&](auto done) { api_.login(std::move(done)); });
  }

  // Empty when no handle is stored, for example after the account is deleted.
  std::string handle() const { return Platform::current().settings->textForKey(keys::kKeyHandle).value_or(""); }

  // True when objects filed under `tag` are on the token, as a fresh layer sees it.
  bool onToken(const std::string& tag) const {
    const std::string pin = token_->secrets().pin;
    auto keys =
        makePkcs11KeyLayer(token_->uri(), makeCallbackPinProvider([pin](std::string_view) { return pin; }), userCheck_);
    auto found = keys->copyMatchingKey(KeyQuery{ItemClass::key, tag, true});
    // A lookup error counts as "not on the token", the same as no match.
    return found.ok() && found.value().has_value();
  }

  std::unique_ptr<testing::KeyToken> owned_;
  testing::KeyToken* token_ = nullptr;
  fs::path root_;
  std::unique_ptr<AuthServer> server_;
  std::shared_ptr<ApprovingUserCheck> userCheck_ = std::make_shared<ApprovingUserCheck>();
  OrvaneAPI& api_ = OrvaneAPI::client();
};

// Walks one account through registration, logins, a second device joining by code, a remote login
// and deletion, all with the key on the token.
TEST_P(Pkcs11CeremoniesTest, EveryCeremonyRunsWithTheKeyOnTheToken) {
  const auto reg = registerAs("alice");
  ASSERT_TRUE(reg.success) << reg.errorMessage;
  EXPECT_EQ(Platform::current().settings->textForKey(keys::kKeyLayer), "pkcs11:" + token_->secrets().label);
  const std::string first = handle();
  EXPECT_TRUE(onToken(first));
  for (int i = 0; i < 2; ++i) {
    const auto r = login();
    ASSERT_TRUE(r.success) << r.errorMessage;
    // The server checks each token's signature, so a login counts only if its JWT verifies.
    EXPECT_TRUE(server_->verifyToken(r.jwt).ok());
  }

  const auto code = run<RegistrationCodeResponse>([&](auto done) { api_.registrationCodeRequest(std::move(done)); });
  ASSERT_TRUE(code.success) << code.errorMessage;
  // The second device has its own state folder and registers with a code and no username; the
  // username it ends with comes from the account, "alice".
  useDevice("second");
  const auto second = registerAs(std::nullopt, code.registrationCode);
  ASSERT_TRUE(second.success) << second.errorMessage;
  EXPECT_EQ(api_.getCurrentUsername(), "alice");

  // Back on the first device, which holds the key the remote login and the deletion use.
  useDevice("a");
  const auto session = server_->startRemoteSession("alice");
  ASSERT_TRUE(session.ok()) << session.error().message;
  const auto approved =
      run<RemoteLoginResponse>([&](auto done) { api_.remoteLogin(session.value(), std::move(done)); });
  ASSERT_TRUE(approved.success) << approved.errorMessage;
  EXPECT_TRUE(server_->finishRemoteSession(session.value(), approved.accessCode).ok());

  ASSERT_TRUE(api_.deleteAccount().ok());
  EXPECT_FALSE(api_.hasAccount());
  EXPECT_FALSE(onToken(first)) << "deleting the account destroys its key on the token";
}

// Each fault case runs three ceremonies and must fail each one with the token's own message. The
// stored account must stay unchanged and the owner's check must never be asked.
TEST_P(Pkcs11CeremoniesTest, TokenFaultsFailTheCeremonyAndKeepTheAccount) {
  ASSERT_TRUE(registerAs("bob").success);
  const auto before = accountState();
  const int checks = userCheck_->asked.load();

  struct Case {
    const char* name;
    std::string uri;
    std::string pin;
    const char* message;
  };
  // The missing-token case loads the real module but names another token; the missing-module case
  // names a path that does not exist. Both report the same message.
  const Case cases[] = {
      {"wrong PIN", token_->uri(), "000000", "incorrect PIN"},
      {"missing token", "pkcs11:token=elsewhere?module-path=" + token_->modulePath(), token_->secrets().pin,
       "key token not present"},
      {"missing module", "pkcs11:token=orvane?module-path=/nonexistent/module.so", token_->secrets().pin,
       "key token not present"},
  };
  const auto session = server_->startRemoteSession("bob");
  ASSERT_TRUE(session.ok()) << session.error().message;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LogCapture quiet;
    useDevice("a", c.uri, c.pin);
    EXPECT_EQ(login().errorMessage, c.message);
    EXPECT_EQ(
        run<RemoteLoginResponse>([&](auto done) { api_.remoteLogin(session.value(), std::move(done)); }).errorMessage,
        c.message);
    EXPECT_EQ(registerAs("bob-again").errorMessage, c.message);
    // Compared after every case, so no failing ceremony is allowed to write the account state.
    EXPECT_EQ(accountState(), before);
  }
  EXPECT_EQ(userCheck_->asked.load(), checks) << "nothing reached the owner's check";
  // Restoring the good device shows that the account still works after every fault.
  useDevice("a");
  EXPECT_TRUE(login().success);
}

TEST_P(Pkcs11CeremoniesTest, SixteenConcurrentLoginsAllSucceed) {
  ASSERT_TRUE(registerAs("carol").success);
  constexpr int kLogins = 16;
  std::atomic<int> succeeded{0};
  // One slot per login, so each completion writes only its own element and the slots need no lock.
  std::vector<std::string> failures(kLogins);
  std::latch done(kLogins);
  std::vector<std::thread> threads;
  for (int i = 0; i < kLogins; ++i) {
    threads.emplace_back([&, i] {
      api_.login([&, i](LoginResponse r) {
        if (r.success) ++succeeded;
        failures[i] = r.errorMessage;
        done.count_down();
      });
    });
  }
  for (auto& t : threads) t.join();
  // Joining the threads only ends the calls that started the logins; the latch waits for all
  // sixteen completions.
  done.wait();
  std::string seen;
  // Joins the non-empty error messages to show why logins failed.
  for (const auto& f : failures) seen += f.empty() ? "" : f + "; ";
  EXPECT_EQ(succeeded.load(), kLogins) << seen;
}

// The layer recorded at registration binds the account; the same state used through another layer
// is refused, in both directions.
TEST_P(Pkcs11CeremoniesTest, AnAccountIsUsedOnlyThroughTheLayerThatMadeItsKey) {
  ASSERT_TRUE(registerAs("dora").success);
  const auto before = accountState();
  const std::string tokenName = "pkcs11:" + token_->secrets().label;

  // The same folder "a" with an empty uri, so the account made on the token is now reached with
  // software keys.
  useDevice("a", std::string());  // the same account, software keys
  EXPECT_EQ(login().errorMessage, "The device key is in " + tokenName + ", not in software");
  EXPECT_EQ(accountState(), before);

  // An account from before the layer was recorded is a software account.
  useDevice("old", std::string());
  ASSERT_TRUE(registerAs("erin").success);
  // Removing the recorded layer makes this look like an account from before the layer was stored;
  // such an account logs in through software.
  ASSERT_TRUE(Platform::current().settings->removeObjectForKey(keys::kKeyLayer).ok());
  EXPECT_TRUE(login().success);
  useDevice("old");
  // The same "old" account opened with the token installed is refused as a software account.
  EXPECT_EQ(login().errorMessage, "The device key is in software, not in " + tokenName);
}

INSTANTIATE_TEST_SUITE_P(Tokens, Pkcs11CeremoniesTest, ::testing::Values(TokenKind::softHsm, TokenKind::tpm),
                         [](const auto& info) {
                           // The names match PrintTo, so test names and printed parameters agree.
                           return info.param == TokenKind::softHsm ? "SoftHSM2" : "SoftwareTPM";
                         });

}  // namespace
}  // namespace orvane
