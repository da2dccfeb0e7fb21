// SPDX-License-Identifier: Apache-2.0
// Client instances against the reference server: each keeps its own folder, server, keys and
// log; a folder of the previous release is brought to the current schema without losing its
// account; a folder remembers the server of each account.
#include "orvane/client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/log.h"
#include "platform/testing/temp_dir.h"
#include "platform/url.h"
#include "server/auth_server.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

std::unique_ptr<AuthServer> startServer(const fs::path& database, const fs::path& secretFile = {}) {
  AuthServer::Options options;
  options.database = database;
  options.secretFile = secretFile;
  auto server = AuthServer::start(options);
  EXPECT_TRUE(server.ok()) << server.error().message;
  return server.ok() ? std::move(server).value() : nullptr;
}

std::optional<SettingValue> stored(const fs::path& folder, std::string_view key) {
  return makeSqliteSettingsStore(folder / "settings.sqlite3")->valueForKey(key);
}

// Forwards to a store, failing every write while `failWrites` is set: an upgrade that never
// got its transaction through, as after a kill or a full disk.
class FailingWritesStore : public SettingsStore {
 public:
  explicit FailingWritesStore(std::shared_ptr<SettingsStore> inner) : inner_(std::move(inner)) {}
  bool failWrites = true;
  std::optional<SettingValue> valueForKey(std::string_view key) const override { return inner_->valueForKey(key); }
  Result<std::optional<SettingValue>> readValue(std::string_view key) const override { return inner_->readValue(key); }
  Result<void> setValue(std::string_view key, const SettingValue& value) override {
    return failWrites ? refused() : inner_->setValue(key, value);
  }
  Result<void> removeObjectForKey(std::string_view key) override {
    return failWrites ? refused() : inner_->removeObjectForKey(key);
  }
  Result<void> update(std::span<const KeyValue> values, std::span<const std::string_view> removals) override {
    return failWrites ? refused() : inner_->update(values, removals);
  }
  Result<uint32_t> incrementCounter(std::string_view key) override {
    if (failWrites) return refused().error();
    return inner_->incrementCounter(key);
  }

 private:
  static Result<void> refused() {
    return Error{"SettingsStore", kStoreFailure, "The settings store failed: disk full"};
  }
  std::shared_ptr<SettingsStore> inner_;
};

class ClientTest : public ::testing::Test {
 protected:
  ClientConfig configFor(const AuthServer& server, const fs::path& folder) const {
    return ClientConfig{.clientId = "orvane-cli",
                        .baseURL = server.baseURL(),
                        .stateDirectory = folder,
                        .userCheck = makeFixedUserCheck(UserCheckOutcome::approved)};
  }
  // A copy of a folder written by the previous release: one account, "vera", registered
  // with its server, whose database is copied beside it.
  fs::path previousReleaseFolder() const {
    const fs::path source = ORVANE_FACADE_TESTDATA "/state-v1";
    const fs::path folder = root_.path() / "state";
    fs::create_directories(folder);
    for (const char* file : {"settings.sqlite3", "keys.sqlite3"}) fs::copy_file(source / file, folder / file);
    fs::copy_file(source / "server.sqlite3", root_.path() / "server.sqlite3");
    fs::copy_file(source / "server-secret", root_.path() / "server-secret");
    // A checkout keeps the files readable by all; each owner insists on its own mode.
    for (const fs::path& file : {folder / "settings.sqlite3", folder / "keys.sqlite3", root_.path() / "server.sqlite3",
                                 root_.path() / "server-secret"}) {
      fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    }
    return folder;
  }

  testing::TempDir root_;
};

TEST_F(ClientTest, AFolderOfThePreviousReleaseIsUpgradedInPlaceAndItsAccountLogsIn) {
  const fs::path folder = previousReleaseFolder();
  const auto server = startServer(root_.path() / "server.sqlite3", root_.path() / "server-secret");
  ASSERT_TRUE(server);
  EXPECT_FALSE(stored(folder, "state.schema"));

  Client client(configFor(*server, folder));
  const auto accounts = client.accounts();
  ASSERT_TRUE(accounts.ok()) << accounts.error().message;
  ASSERT_EQ(accounts.value().size(), 1u);
  EXPECT_EQ(accounts.value()[0].username, "vera");
  EXPECT_TRUE(accounts.value()[0].selected);
  EXPECT_EQ(stored(folder, "state.schema"), SettingValue(int64_t{2}));

  const LoginResponse login = client.login().wait();
  ASSERT_TRUE(login.success) << login.errorMessage;
  // Its first use records the server it belongs to.
  const auto after = client.accounts();
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after.value()[0].origin, urlOrigin(server->baseURL()).value_or("?"));
  EXPECT_EQ(after.value()[0].baseURL, server->baseURL());
}

TEST_F(ClientTest, AnUpgradeThatCannotBeWrittenLosesNothingAndIsTakenAtTheNextOpen) {
  const fs::path folder = previousReleaseFolder();
  const auto server = startServer(root_.path() / "server.sqlite3", root_.path() / "server-secret");
  ASSERT_TRUE(server);
  const auto before = makeSqliteSettingsStore(folder / "settings.sqlite3");
  auto failing = std::make_shared<FailingWritesStore>(before);
  {
    ClientConfig config = configFor(*server, folder);
    config.settings = failing;
    Client client(std::move(config));
    const auto status = client.accountStatus();
    ASSERT_TRUE(status.ok()) << status.error().message;
    EXPECT_TRUE(status.value().hasAccount);
    EXPECT_EQ(status.value().username, "vera");
  }
  EXPECT_FALSE(stored(folder, "state.schema"));
  Client next(configFor(*server, folder));
  EXPECT_TRUE(next.login().wait().success);
  EXPECT_EQ(stored(folder, "state.schema"), SettingValue(int64_t{2}));
}

TEST_F(ClientTest, TwoInstancesKeepTheirOwnFolderServerAndLog) {
  const auto serverA = startServer(root_.path() / "a.sqlite3");
  const auto serverB = startServer(root_.path() / "b.sqlite3");
  ASSERT_TRUE(serverA && serverB);
  Client a(configFor(*serverA, root_.path() / "a"));
  Client b(configFor(*serverB, root_.path() / "b"));
  // The same name at both, at once: two servers, two accounts, no waiting on each other.
  auto registeredA = a.registerUser(RegisterOptions{.username = "ann"});
  auto registeredB = b.registerUser(RegisterOptions{.username = "ann"});
  ASSERT_TRUE(registeredA.wait().success) << registeredA.wait().errorMessage;
  ASSERT_TRUE(registeredB.wait().success) << registeredB.wait().errorMessage;
  EXPECT_TRUE(a.login().wait().success);
  EXPECT_TRUE(b.login().wait().success);
  EXPECT_NE(a.accessToken(), b.accessToken());
  EXPECT_EQ(a.accounts().value().size(), 1u);
  EXPECT_EQ(b.accounts().value().size(), 1u);

  // An instance's diagnostic lines go to its own handler, not the process's.
  std::mutex mutex;
  std::vector<std::string> lines;
  ClientConfig dead = configFor(*serverA, root_.path() / "a");
  dead.baseURL = "http://127.0.0.1:9/api";
  dead.log = [&](LogLevel, std::string_view line) {
    const std::lock_guard lock(mutex);
    lines.emplace_back(line);
  };
  LogCapture process;
  Client unreachable(std::move(dead));
  EXPECT_EQ(unreachable.login().wait().kind, ErrorKind::network);
  const std::lock_guard lock(mutex);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.front().find("127.0.0.1:9"), std::string::npos) << lines.front();
  for (const auto& line : process.allLines()) EXPECT_EQ(line.find("127.0.0.1:9"), std::string::npos) << line;
}

// The first sweep of a key store in a process removes the keys no account records: with
// several accounts it must keep every account's key, not only the one it acts on.
TEST_F(ClientTest, AFreshProcessSweepKeepsEveryAccountsKey) {
  const auto server = startServer(root_.path() / "server.sqlite3");
  ASSERT_TRUE(server);
  const fs::path folder = root_.path() / "state";
  {
    Client first(configFor(*server, folder));
    ASSERT_TRUE(first.registerUser(RegisterOptions{.username = "kim"}).wait().success);
    ASSERT_TRUE(first.registerUser(RegisterOptions{.username = "lee"}).wait().success);
  }
  for (const char* user : {"lee", "kim", "lee"}) {
    // A new key store object, as a new process would open: its first use sweeps.
    ClientConfig config = configFor(*server, folder);
    config.username = user;
    Client next(std::move(config));
    const LoginResponse login = next.login().wait();
    EXPECT_TRUE(login.success) << user << ": " << login.errorMessage;
  }
}

TEST_F(ClientTest, AnAccountRemembersItsServerSoTheFolderAloneLogsIn) {
  const auto server = startServer(root_.path() / "server.sqlite3");
  ASSERT_TRUE(server);
  {
    Client registering(configFor(*server, root_.path() / "state"));
    ASSERT_TRUE(registering.registerUser(RegisterOptions{.username = "rem"}).wait().success);
  }
  Client fromFolder(ClientConfig{.stateDirectory = root_.path() / "state",
                                 .userCheck = makeFixedUserCheck(UserCheckOutcome::approved)});
  const auto account = fromFolder.account();
  ASSERT_TRUE(account.ok() && account.value());
  EXPECT_EQ(account.value()->baseURL, server->baseURL());
  EXPECT_EQ(account.value()->clientId, "orvane-cli");
  const LoginResponse login = fromFolder.login().wait();
  EXPECT_TRUE(login.success) << login.errorMessage;
}

}  // namespace
}  // namespace orvane
