// SPDX-License-Identifier: Apache-2.0
#include "orvane/orvane_api.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <latch>
#include <thread>

#include "facade/configuration.h"
#include "http/testing/fake_transport.h"
#include "orvane/dispatch.h"
#include "orvane/platform.h"
#include "orvane/screen.h"
#include "platform/account_lock.h"
#include "platform/log.h"
#include "platform/settings_keys.h"
#include "platform/testing/fake_key_layer.h"
#include "platform/testing/memory_settings_store.h"
#include "platform/testing/temp_dir.h"

namespace orvane {
namespace {

using testing::FakeKeyLayer;
using testing::FakeSecKey;
using testing::MemorySettingsStore;

class FacadeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    configuration::reset();
    Platform::install(Platform{state_.path(), settings_, keys_, nullptr});
  }
  void TearDown() override { configuration::reset(); }

  void storeAccount() {
    for (const auto& [key, value] :
         std::initializer_list<std::pair<std::string_view, SettingValue>>{{keys::kCredentialId, std::string("cred")},
                                                                          {keys::kUsername, std::string("alice")},
                                                                          {keys::kAccessToken, std::string("jwt")},
                                                                          {keys::kKeyHandle, std::string("HANDLE")},
                                                                          {keys::kKeyCounter, int64_t{4}}}) {
      ASSERT_TRUE(settings_->setValue(key, value).ok());
    }
    keys_->putItem("HANDLE", FakeSecKey::generate());
  }

  // What the store holds besides the folder's own record of its accounts (its schema, the
  // slot counter, the selection and where each account belongs).
  std::map<std::string, SettingValue> accountKeys() const {
    std::map<std::string, SettingValue> kept = settings_->snapshot();
    std::erase_if(kept, [](const auto& entry) {
      return entry.first == "state.schema" || entry.first.starts_with("accounts") ||
             entry.first.starts_with("account.");
    });
    return kept;
  }

  testing::TempDir state_;  // the account lock's file lives here
  std::shared_ptr<MemorySettingsStore> settings_ = std::make_shared<MemorySettingsStore>();
  std::shared_ptr<FakeKeyLayer> keys_ = std::make_shared<FakeKeyLayer>();
  OrvaneAPI& api_ = OrvaneAPI::client();
};

// Every other test has made the instance already, so the first use is staged in a fresh
// process: the "threadsafe" death-test style starts this test program anew for the child.
TEST(FacadeFirstUseTest, SharedInstanceIsMadeOnceUnderConcurrentFirstUse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        constexpr int kThreads = 8;
        std::vector<OrvaneAPI*> seen(kThreads);
        std::latch start(kThreads);
        std::vector<std::thread> threads;
        for (auto& slot : seen) {
          threads.emplace_back([&slot, &start] {
            start.arrive_and_wait();
            slot = &OrvaneAPI::client();
          });
        }
        for (auto& t : threads) t.join();
        bool same = true;
        for (auto* p : seen) same = same && p == seen.front() && p != nullptr;
        std::_Exit(same ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(FacadeTest, ConfigureDerivesTheOriginFromTheBaseUrlHost) {
  EXPECT_EQ(api_.getBaseURL(), std::nullopt);
  EXPECT_EQ(OrvaneAPI::origin(), OrvaneAPI::kDefaultOriginHost);

  const struct {
    const char* baseURL;
    const char* origin;  // after configure, starting from "previous"
  } cases[] = {
      {"http://auth.example.com:8443/api/v1?x=1", "https://auth.example.com"},
      {"https://127.0.0.1:5000", "https://127.0.0.1"},
      {"not a url", "previous"},
      {"", "previous"},
      {"file:///tmp/x", "previous"},  // parses, but has no host
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.baseURL);
    api_.setDevOrigin("previous");
    api_.configure("client", c.baseURL);
    EXPECT_EQ(api_.getBaseURL(), c.baseURL);
    EXPECT_EQ(OrvaneAPI::clientId(), "client");
    EXPECT_EQ(OrvaneAPI::origin(), c.origin);
  }
}

TEST_F(FacadeTest, DevOriginIsKeptAsGivenUntilTheNextConfigure) {
  api_.setDevOrigin("localhost:3000");
  EXPECT_EQ(OrvaneAPI::origin(), "localhost:3000");
  api_.configure("c", "https://srv.example/base");
  EXPECT_EQ(OrvaneAPI::origin(), "https://srv.example");
}

// An application's transport carries the shared instance's requests until it is taken back.
TEST_F(FacadeTest, SetTransportRoutesTheSharedInstancesRequests) {
  const LogCapture quiet;  // the two refusals' details
  storeAccount();
  api_.configure("client", "https://auth.example.com/api");
  auto routed = std::make_shared<FakeTransport>();
  routed->reply("POST", "/api/verifyRequest", {403, R"({"message":"refused by the routed transport"})"});
  api_.setTransport(routed);
  const LoginResponse r = api_.login().wait();
  api_.setTransport(nullptr);
  EXPECT_EQ(r.kind, ErrorKind::serverRefused) << r.errorMessage;
  ASSERT_EQ(routed->sent().size(), 1u);
  EXPECT_EQ(routed->sent()[0].url, "https://auth.example.com/api/verifyRequest");
  // Taken back: the library's own transport, which finds no server there.
  api_.configure("client", "http://127.0.0.1:1/api");
  EXPECT_EQ(api_.login().wait().kind, ErrorKind::network);
  EXPECT_EQ(routed->sent().size(), 1u);
}

TEST_F(FacadeTest, AccountStateAnswersFromTheStore) {
  EXPECT_FALSE(api_.hasAccount());
  EXPECT_FALSE(api_.isLoggedIn());
  EXPECT_EQ(api_.getCurrentUsername(), std::nullopt);

  storeAccount();
  EXPECT_TRUE(api_.hasAccount());
  EXPECT_TRUE(api_.isLoggedIn());
  EXPECT_EQ(api_.getCurrentUsername(), "alice");
  EXPECT_EQ(api_.getCurrentAccessToken(), "jwt");

  // Presence is what counts, not the content; a user name must be text.
  ASSERT_TRUE(settings_->setValue(keys::kAccessToken, std::string()).ok());
  ASSERT_TRUE(settings_->setValue(keys::kUsername, int64_t{42}).ok());
  EXPECT_TRUE(api_.isLoggedIn());
  EXPECT_EQ(api_.getCurrentUsername(), std::nullopt);
}

TEST_F(FacadeTest, LogoutForgetsOnlyTheToken) {
  storeAccount();
  ASSERT_TRUE(api_.logout().ok());
  EXPECT_FALSE(api_.isLoggedIn());
  EXPECT_TRUE(api_.hasAccount());
  EXPECT_EQ(api_.getCurrentUsername(), "alice");
  EXPECT_EQ(accountKeys().size(), 4u);
  EXPECT_EQ(keys_->items().size(), 1u);
}

TEST_F(FacadeTest, DeleteAccountRemovesTheKeyAndEveryAccountKey) {
  storeAccount();
  ASSERT_TRUE(settings_->setValue("app.other", std::string("kept")).ok());
  ASSERT_TRUE(api_.deleteAccount().ok());
  EXPECT_FALSE(api_.hasAccount());
  EXPECT_TRUE(keys_->items().empty());
  // Only the folder's schema and slot counter stay beside the application's own key.
  EXPECT_EQ(settings_->snapshot(),
            (std::map<std::string, SettingValue>{
                {"accounts.next", int64_t{0}}, {"app.other", std::string("kept")}, {"state.schema", int64_t{2}}}));
}

TEST_F(FacadeTest, DeleteAccountWithoutAnAccountTouchesNoKey) {
  ASSERT_TRUE(api_.deleteAccount().ok());
  EXPECT_TRUE(keys_->deleteQueries().empty());
}

TEST_F(FacadeTest, DeleteAccountGoesOnWhenTheKeyCannotBeDeletedAndSaysSo) {
  storeAccount();
  keys_->setFaults({.deleteStatus = errSecIO});
  LogCapture log;
  const auto deleted = api_.deleteAccount();
  ASSERT_FALSE(deleted.ok());
  EXPECT_EQ(deleted.error().message, "Failed to delete the device key");
  EXPECT_EQ(log.debugLines(), (std::vector<std::string>{"delete key failed "}));
  EXPECT_FALSE(api_.hasAccount());
  // The key that stayed is remembered, so a later ceremony deletes it.
  EXPECT_EQ(accountKeys(),
            (std::map<std::string, SettingValue>{{std::string(keys::kPendingKeys), std::string("HANDLE")}}));
}

// deleteAccount() while an operation of the account is in flight (here: its turn held, as a
// ceremony holds it), called where that operation may need the thread: it must answer at
// once instead of waiting for the operation, which may be waiting for this very thread.
TEST_F(FacadeTest, DeleteAccountNeverWaitsOnALibraryThreadOrTheMainQueue) {
  using namespace std::chrono_literals;
  storeAccount();
  auto inFlight = std::make_shared<AccountLock::HoldRef>(AccountLock::forDirectory(state_.path())->acquireNow());

  const auto expectRefusedAtOnce = [&](std::future<Result<void>> answer, const char* where) {
    SCOPED_TRACE(where);
    const bool answered = answer.wait_for(5s) == std::future_status::ready;
    if (!answered) inFlight->reset();  // let a waiting call go on, so the test ends
    ASSERT_TRUE(answered) << "deleteAccount() waited for the operation in flight";
    const Result<void> deleted = answer.get();
    ASSERT_FALSE(deleted.ok());
    EXPECT_EQ(deleted.error().kind, ErrorKind::invalidArgument);
    EXPECT_TRUE(api_.hasAccount());
    EXPECT_EQ(keys_->items().size(), 1u);
  };

  {
    auto promise = std::make_shared<std::promise<Result<void>>>();
    auto answer = promise->get_future();
    globalQueue().async([this, promise] { promise->set_value(api_.deleteAccount()); });
    expectRefusedAtOnce(std::move(answer), "on the global queue");
  }
  if (*inFlight) {
    auto promise = std::make_shared<std::promise<Result<void>>>();
    auto answer = promise->get_future();
    mainQueue().async([this, promise] { promise->set_value(api_.deleteAccount()); });
    auto drained = std::async(std::launch::async, [] { return mainQueue().drain(); });
    expectRefusedAtOnce(std::move(answer), "on the main queue");
    drained.wait();
  }

  // On the application's own thread it waits for its turn, then deletes.
  auto own = std::async(std::launch::async, [this] { return api_.deleteAccount(); });
  inFlight->reset();
  ASSERT_TRUE(own.get().ok());
  EXPECT_FALSE(api_.hasAccount());

  // With nothing in flight, a library thread deletes at once, as any thread does.
  storeAccount();
  auto promise = std::make_shared<std::promise<Result<void>>>();
  auto answer = promise->get_future();
  globalQueue().async([this, promise] { promise->set_value(api_.deleteAccount()); });
  ASSERT_TRUE(answer.get().ok());
  EXPECT_FALSE(api_.hasAccount());
  EXPECT_TRUE(keys_->items().empty());
}

TEST_F(FacadeTest, StoreFailuresAreReportedNeverSilent) {
  storeAccount();
  settings_->setFailWrites(true);
  EXPECT_EQ(api_.logout().error().message, "Failed to store account state");
  EXPECT_EQ(api_.deleteAccount().error().message, "Failed to store account state");
  EXPECT_TRUE(api_.isLoggedIn());

  settings_->setFailReads(true);
  const auto status = api_.accountStatus();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message, "Account state unreadable: The settings store cannot be read");
}

TEST_F(FacadeTest, NotificationPresentsTheScreenThatRunsTheApproval) {
  auto root = std::make_shared<screen::UIViewController>();
  LogCapture log;
  api_.loadNotification(*root, UserInfo{{"session", std::string("S-1")}});
  EXPECT_EQ(root->presentedViewController(), nullptr);  // only once the main queue runs
  mainQueue().drain();
  const auto shown =
      std::dynamic_pointer_cast<screen::OrvaneRemoteLoginViewController>(root->presentedViewController());
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->session(), "S-1");
  // No account here: the approval fails without a request, which the screen reports in its
  // log line once the answer arrives.
  bool reported = false;
  for (int i = 0; i < 250 && !reported; ++i) {
    mainQueue().drainFor(std::chrono::milliseconds(20));
    for (const auto& line : log.debugLines()) reported |= line.find("no credential found") != std::string::npos;
  }
  EXPECT_TRUE(reported);
}

TEST_F(FacadeTest, NotificationWithoutASessionShowsNothing) {
  auto root = std::make_shared<screen::UIViewController>();
  api_.loadRemoteLoginView(*root, UserInfo{{"session", int64_t{5}}});
  mainQueue().drain();
  EXPECT_EQ(root->presentedViewController(), nullptr);
}

}  // namespace
}  // namespace orvane
