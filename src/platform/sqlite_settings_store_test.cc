// SPDX-License-Identifier: Apache-2.0
#include "platform/sqlite_settings_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#include "platform/log.h"
#include "platform/raii.h"
#include "platform/testing/memory_settings_store.h"
#include "platform/testing/temp_dir.h"

namespace orvane {
namespace {

using testing::TempDir;
// Kept as int64_t so that kMax32 + 1 and kMax32 - 1 are computed without wrapping and can be
// stored as 64-bit integer settings.
constexpr int64_t kMax32 = std::numeric_limits<uint32_t>::max();

// ---------------------------------------------------------------------------------------
// What every SettingsStore answers, run against the SQLite store and the in-memory double
// so that tests written against the double hold for the real store.
// ---------------------------------------------------------------------------------------

struct StoreKind {
  // Also the suffix of each instantiated test's name, through the name generator passed to
  // INSTANTIATE_TEST_SUITE_P, and what operator<< prints when a case fails.
  const char* name;
  std::function<std::shared_ptr<SettingsStore>(const TempDir&)> make;
  friend std::ostream& operator<<(std::ostream& out, const StoreKind& kind) { return out << kind.name; }
};

// Each test gets a fresh temporary folder and a fresh store. dir_ is declared before store_, so it
// is built first, and the SQLite factory can place its file inside it.
class SettingsStoreContractTest : public ::testing::TestWithParam<StoreKind> {
 protected:
  TempDir dir_;
  std::shared_ptr<SettingsStore> store_ = GetParam().make(dir_);
};

TEST_P(SettingsStoreContractTest, ValuesReadBackWithTheirType) {
  struct Case {
    const char* name;
    SettingValue value;
  };
  // Each case's name is also its key, so the cases never overwrite one another. The explicit
  // length 6 keeps the embedded NUL and the bytes after it, which a plain C-string constructor
  // would drop. The cases cover type boundaries: integer 0 against false, and empty text against
  // empty bytes.
  const Case kCases[] = {
      {"text", std::string("alice")},
      {"empty text", std::string()},
      {"text with NUL and UTF-8", std::string("a\0b \xc3\xa9", 6)},
      {"integer zero", int64_t{0}},
      {"integer -1", int64_t{-1}},
      {"integer min", std::numeric_limits<int64_t>::min()},
      {"integer max", std::numeric_limits<int64_t>::max()},
      {"real", 0.1},
      {"real huge", 1e308},
      {"boolean true", true},
      {"boolean false", false},
      {"bytes", Bytes{0x00, 0xff, 0x00}},
      {"empty bytes", Bytes{}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store_->setValue(c.name, c.value).ok());
    // The value must come back as the same type it was written as, not merely as an equal-looking
    // value of another type.
    EXPECT_EQ(store_->valueForKey(c.name), c.value);
  }
}

TEST_P(SettingsStoreContractTest, SetValuesWritesEveryPairInOrder) {
  // "user" is written twice. Only the later "bob" must survive, which shows that the pairs are
  // applied in the order given.
  const SettingsStore::KeyValue values[] = {
      {"user", std::string("alice")}, {"count", int64_t{0}}, {"user", std::string("bob")}};
  ASSERT_TRUE(store_->setValues(values).ok());
  EXPECT_EQ(store_->valueForKey("user"), SettingValue(std::string("bob")));
  EXPECT_EQ(store_->valueForKey("count"), SettingValue(int64_t{0}));
}

TEST_P(SettingsStoreContractTest, OverwriteTakesTheNewTypeAndRemoveForgets) {
  ASSERT_TRUE(store_->setValue("k", int64_t{1}).ok());
  // The same key switches from integer to text, and the read must report text.
  ASSERT_TRUE(store_->setValue("k", std::string("1")).ok());
  EXPECT_EQ(store_->valueForKey("k"), SettingValue(std::string("1")));
  EXPECT_TRUE(store_->removeObjectForKey("k").ok());
  EXPECT_EQ(store_->valueForKey("k"), std::nullopt);
  // Removal is idempotent: a second remove of the same key still reports success.
  EXPECT_TRUE(store_->removeObjectForKey("k").ok()) << "removing an absent key succeeds";
  EXPECT_EQ(store_->valueForKey("never set"), std::nullopt);
}

TEST_P(SettingsStoreContractTest, ReadValuesAnswersEachKeyInTheOrderAsked) {
  ASSERT_TRUE(store_->setValue("a", std::string("alice")).ok());
  ASSERT_TRUE(store_->setValue("n", int64_t{7}).ok());
  ASSERT_TRUE(store_->setValue("b", Bytes{1, 2}).ok());
  struct Case {
    const char* name;
    std::vector<std::string_view> keys;
    std::vector<std::optional<SettingValue>> expected;
  };
  const Case kCases[] = {
      {"none", {}, {}},
      {"one", {"n"}, {int64_t{7}}},
      {"absent between present", {"a", "missing", "b"}, {std::string("alice"), std::nullopt, Bytes{1, 2}}},
      {"reversed", {"b", "n", "a"}, {Bytes{1, 2}, int64_t{7}, std::string("alice")}},
      {"asked twice", {"n", "n"}, {int64_t{7}, int64_t{7}}},
      {"all absent", {"x", "y", "z", "w"}, {std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
  };
  // A long list (more keys than a statement of point lookups takes), the present ones last.
  std::vector<std::string> names;
  // The 600 absent keys come first and the two present ones last. A store that splits the list
  // into several statements must therefore keep each answer at its position: the expected result
  // is 600 nullopts, then the bytes, then the text.
  for (int i = 0; i < 600; ++i) names.push_back("absent-" + std::to_string(i));
  // The keys are string_views into names, which must outlive every use of cases. The expected
  // vector is built from a count only, so all 600 entries start as nullopt.
  Case longList{"long list", {names.begin(), names.end()}, std::vector<std::optional<SettingValue>>(names.size())};
  longList.keys.insert(longList.keys.end(), {"b", "a"});
  longList.expected.insert(longList.expected.end(), {Bytes{1, 2}, std::string("alice")});
  std::vector<Case> cases(std::begin(kCases), std::end(kCases));
  cases.push_back(std::move(longList));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto values = store_->readValues(c.keys);
    ASSERT_TRUE(values.ok());
    EXPECT_EQ(values.value(), c.expected);
  }
  // Answers follow writes: nothing read earlier is served again.
  ASSERT_TRUE(store_->setValue("n", int64_t{8}).ok());
  ASSERT_TRUE(store_->removeObjectForKey("a").ok());
  const std::string_view keys[] = {"a", "n"};
  EXPECT_EQ(store_->readValues(keys).value(), (std::vector<std::optional<SettingValue>>{std::nullopt, int64_t{8}}));
}

TEST_P(SettingsStoreContractTest, CounterAdvancesWithinUnsigned32Bits) {
  struct Case {
    const char* name;
    std::optional<SettingValue> stored;
    std::optional<uint32_t> next;  // absent: refused
    // Checked only when next is absent; the 0 given for successful cases is never read.
    int code;
  };
  // Only an int64 in [0, kMax32 - 1] advances. For example, a stored 4294967294 yields 4294967295.
  // At kMax32 the store refuses with kCounterExhausted instead of wrapping to 0. Any other value
  // or type, including kMax32 + 1, -1, text "5", true and 5.0, counts as kCounterMissing.
  const Case kCases[] = {
      {"zero", int64_t{0}, 1u, 0},
      {"one below the top", kMax32 - 1, static_cast<uint32_t>(kMax32), 0},
      {"at the top: refuses rather than wrap", kMax32, std::nullopt, SettingsStore::kCounterExhausted},
      {"absent", std::nullopt, std::nullopt, SettingsStore::kCounterMissing},
      {"above 32 bits", kMax32 + 1, std::nullopt, SettingsStore::kCounterMissing},
      {"negative", int64_t{-1}, std::nullopt, SettingsStore::kCounterMissing},
      {"text", std::string("5"), std::nullopt, SettingsStore::kCounterMissing},
      {"boolean", true, std::nullopt, SettingsStore::kCounterMissing},
      {"real", 5.0, std::nullopt, SettingsStore::kCounterMissing},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Clears the key so that each case starts from only what it stores itself; removing an absent
    // key succeeds.
    ASSERT_TRUE(store_->removeObjectForKey("counter").ok());
    if (c.stored) {
      ASSERT_TRUE(store_->setValue("counter", *c.stored).ok());
    }
    const Result<uint32_t> next = store_->incrementCounter("counter");
    if (c.next) {
      ASSERT_TRUE(next.ok()) << next.error().message;
      EXPECT_EQ(next.value(), *c.next);
      // The advanced value is written back as a 64-bit integer, not as some unsigned type.
      EXPECT_EQ(store_->valueForKey("counter"), SettingValue(int64_t{*c.next}));
    } else {
      ASSERT_FALSE(next.ok());
      EXPECT_EQ(next.error().code, c.code);
      // On refusal the stored value is untouched; for the "absent" case this compares against
      // nullopt.
      EXPECT_EQ(store_->valueForKey("counter"), c.stored) << "nothing is written on failure";
    }
  }
}

// Every TEST_P above runs once against each store kind. The lambda turns each StoreKind name into
// the test-name suffix, so the names must stay valid identifier characters.
INSTANTIATE_TEST_SUITE_P(
    Stores, SettingsStoreContractTest,
    ::testing::Values(
        StoreKind{"Memory", [](const TempDir&) { return std::make_shared<testing::MemorySettingsStore>(); }},
        StoreKind{"SQLite", [](const TempDir& dir) { return makeSqliteSettingsStore(dir / "settings.sqlite3"); }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// The SQLite file: durability, sharing, modes.
// ---------------------------------------------------------------------------------------

class SqliteSettingsFileTest : public ::testing::Test {
 protected:
  // Each call builds a separate store object on the same file, so a test can stand in for a
  // restart or for a second user of the file.
  std::shared_ptr<SettingsStore> open(SqliteSettingsOptions options = {}) const {
    return makeSqliteSettingsStore(file_, options);
  }
  TempDir dir_;
  // Two folder levels that do not exist yet. The store must create them, as the mode test checks.
  const std::filesystem::path file_ = dir_ / "state/orvane/settings.sqlite3";
};

TEST_F(SqliteSettingsFileTest, ValuesOutliveTheStoreObject) {
  // Each open() result is a temporary destroyed at the end of its statement, so the reads below
  // see only what reached the file. The counter goes from 7 to 8.
  ASSERT_TRUE(open()->setValue("user.credential.id", std::string("c1")).ok());
  ASSERT_TRUE(open()->setValue("user.credential.private.key.counter", int64_t{7}).ok());
  const auto reopened = open();
  EXPECT_EQ(reopened->valueForKey("user.credential.id"), SettingValue(std::string("c1")));
  EXPECT_EQ(reopened->incrementCounter("user.credential.private.key.counter").value(), 8u);
}

// The store keeps its statements between calls; each must let go of what it read, or a
// second store on the file would write values the first never sees.
TEST_F(SqliteSettingsFileTest, EachStoreSeesTheOthersWritesWhateverItReadBefore) {
  const auto first = open();
  const auto second = open();
  const std::string_view keys[] = {"k", "other"};
  for (int64_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Trace for i = 0: second writes 0, first reads 0 alone and in a batch, first writes 100,
    // second reads 100, then increments it to 101. The next round overwrites that with 1.
    ASSERT_TRUE(second->setValue("k", i).ok());
    EXPECT_EQ(first->valueForKey("k"), SettingValue(i));
    EXPECT_EQ(first->readValues(keys).value()[0], SettingValue(i));
    ASSERT_TRUE(first->setValue("k", i + 100).ok()) << "a statement left open would hold the file";
    EXPECT_EQ(second->readValue("k").value(), SettingValue(i + 100));
    EXPECT_EQ(second->incrementCounter("k").value(), static_cast<uint32_t>(i + 101));
  }
}

// A value that does not match its stored type fails the whole read instead of passing as
// absent, whether read alone or with others.
TEST_F(SqliteSettingsFileTest, DamagedValueFailsReadValues) {
  ASSERT_TRUE(open()->setValue("k", int64_t{1}).ok());
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(file_.c_str(), &raw), SQLITE_OK);
    const SqliteDb db(raw);
    // Changes the stored value behind the store's back, so that the integer row now holds text.
    // The direct connection's scope ends before the store reopens the file.
    ASSERT_EQ(sqlite3_exec(db.get(), "UPDATE settings SET value = 'x' WHERE key = 'k'", nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  const auto store = open();
  const std::string_view keys[] = {"absent", "k"};
  const auto values = store->readValues(keys);
  // The whole batch fails with kStoreFailure rather than answering "absent" for the present but
  // unreadable key.
  ASSERT_FALSE(values.ok());
  EXPECT_EQ(values.error().code, SettingsStore::kStoreFailure);
}

TEST_F(SqliteSettingsFileTest, MakesPrivateFolderAndFileWhateverTheUmask) {
  // With a umask of 0, nothing is masked away, so the modes checked below must come from the store
  // itself. The previous umask is restored before any ASSERT can return early and leave it at 0.
  const mode_t previous = ::umask(0);
  const bool written = open()->setValue("k", true).ok();
  ::umask(previous);
  ASSERT_TRUE(written);
  EXPECT_EQ(testing::fileMode(file_), 0600u);
  EXPECT_EQ(testing::fileMode(file_.parent_path()), 0700u);
  EXPECT_EQ(testing::fileMode(file_.parent_path().parent_path()), 0700u);
}

TEST_F(SqliteSettingsFileTest, WriteSurvivesAKilledProcess) {
  // The write happens in a child that kills itself at once: SIGKILL if setValue succeeded, SIGABRT
  // if not. The parent can then tell a failed write from a lost one. _exit(1) runs only if kill
  // returns.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool ok = makeSqliteSettingsStore(file_)->setValue("user.credential.access.token", std::string("jwt")).ok();
    // No destructor, no close, no exit handler: the process dies right after the call.
    ::kill(::getpid(), ok ? SIGKILL : SIGABRT);
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_EQ(WTERMSIG(status), SIGKILL) << "the child's write failed";
  // A new store in the parent must find the value, so setValue must have made it durable before
  // returning.
  EXPECT_EQ(open()->valueForKey("user.credential.access.token"), SettingValue(std::string("jwt")));
}

// Threads in two processes increment the one counter; each value is handed out once.
TEST_F(SqliteSettingsFileTest, CounterIsAtomicAcrossThreadsAndProcesses) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 40;
  constexpr int64_t kStart = 1000;
  // Two processes, each running four threads of 40 increments, start from 1000. That makes 320
  // increments, which must hand out exactly 1001 to 1320.
  ASSERT_TRUE(open()->setValue("counter", kStart).ok());

  const auto incrementMany = [this] {
    // All threads of a process call the same store object, so concurrent calls on one store are
    // part of what is tested.
    const auto store = open();  // one store shared by this process's threads
    std::vector<uint32_t> values;
    std::mutex mutex;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kPerThread; ++i) {
          const Result<uint32_t> next = store->incrementCounter("counter");
          // The mutex guards only the shared values vector, not the store calls.
          const std::lock_guard lock(mutex);
          // A failed increment is recorded as 0. That value falls outside 1001 to 1320, so it
          // breaks the distinct-count and minimum checks below.
          values.push_back(next.ok() ? next.value() : 0);
        }
      });
    }
    for (auto& t : threads) t.join();
    return values;
  };

  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  // The fork happens before either side opens its store or starts threads, so the child begins
  // single-threaded with no connection inherited from the parent.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipeFds[0]);
    const std::vector<uint32_t> values = incrementMany();
    const auto size = static_cast<ssize_t>(values.size() * sizeof(uint32_t));
    ::_exit(::write(pipeFds[1], values.data(), static_cast<size_t>(size)) == size ? 0 : 1);
  }
  ::close(pipeFds[1]);
  // The parent increments at the same time as the child and reads the pipe only afterwards.
  std::vector<uint32_t> all = incrementMany();
  std::vector<uint32_t> fromChild(kThreads * kPerThread);
  const auto expected = static_cast<ssize_t>(fromChild.size() * sizeof(uint32_t));
  ssize_t got = 0;
  // read may return fewer bytes than asked for, so the loop keeps reading. A return of 0 (end of
  // file, once the child has exited) or an error ends the loop, and the size check below catches a
  // short transfer.
  while (got < expected) {
    const ssize_t n =
        ::read(pipeFds[0], reinterpret_cast<char*>(fromChild.data()) + got, static_cast<size_t>(expected - got));
    if (n <= 0) break;
    got += n;
  }
  ::close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, expected);

  all.insert(all.end(), fromChild.begin(), fromChild.end());
  const std::set<uint32_t> distinct(all.begin(), all.end());
  constexpr int64_t kTotal = 2 * kThreads * kPerThread;
  // 320 distinct values with a minimum of 1001 and a maximum of 1320 means no value was handed out
  // twice and no increment was lost or failed.
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kTotal)) << "a value was handed out twice, or an increment failed";
  EXPECT_EQ(*distinct.begin(), kStart + 1);
  EXPECT_EQ(*distinct.rbegin(), kStart + kTotal);
  EXPECT_EQ(open()->valueForKey("counter"), SettingValue(kStart + kTotal));
}

// ---------------------------------------------------------------------------------------
// Files that are not ours or cannot be used: clear errors, and the bytes stay.
// ---------------------------------------------------------------------------------------

// Runs every operation against `store` and checks that each fails the way an unusable
// store must, with a log line that names the file.
void expectEveryOperationFails(SettingsStore& store, const std::filesystem::path& file) {
  const LogCapture capture;
  // valueForKey has no error channel, so an unusable store can only answer absent.
  EXPECT_EQ(store.valueForKey("k"), std::nullopt);
  const Result<void> set = store.setValue("k", std::string("v"));
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error().code, SettingsStore::kStoreFailure);
  EXPECT_NE(set.error().message.find(file.string()), std::string::npos) << set.error().message;
  EXPECT_FALSE(store.removeObjectForKey("k").ok());
  const Result<uint32_t> next = store.incrementCounter("k");
  ASSERT_FALSE(next.ok());
  EXPECT_EQ(next.error().code, SettingsStore::kStoreFailure);
  const auto lines = capture.platformLines();
  // Four log lines are expected, one per call above, and each must name the path so that a user
  // can find the file.
  EXPECT_EQ(lines.size(), 4u);
  for (const auto& line : lines) EXPECT_NE(line.find(file.string()), std::string::npos) << line;
}

Bytes garbage(size_t size) {
  Bytes bytes(size);
  // A repeatable, non-uniform byte pattern, so every run writes the same file.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 131 + 7);
  return bytes;
}

void makeDatabase(const std::filesystem::path& file, const char* sql) {
  sqlite3* raw = nullptr;
  // Opening with SQLite creates the file if needed, and then the given SQL runs on it. An ASSERT
  // failure here returns only from this helper.
  ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
  const SqliteDb db(raw);
  ASSERT_EQ(sqlite3_exec(db.get(), sql, nullptr, nullptr, nullptr), SQLITE_OK);
}

TEST_F(SqliteSettingsFileTest, FileThatIsNotOursIsRefusedAndKept) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
  };
  // Each case plants a different file that the store must not take as its own: non-SQLite bytes, a
  // foreign schema, a foreign table named settings, or the store's own file with corrupted pages.
  const Case kCases[] = {
      {"garbage bytes", [](const auto& f) { testing::writeFileBytes(f, garbage(4096)); }},
      {"short text", [](const auto& f) { testing::writeFileBytes(f, bytesOf("hello")); }},
      {"another program's database",
       [](const auto& f) { makeDatabase(f, "CREATE TABLE accounts (name TEXT); INSERT INTO accounts VALUES ('x')"); }},
      {"another program's table named like ours",
       [](const auto& f) { makeDatabase(f, "CREATE TABLE settings (a, b, c)"); }},
      {"ours with a damaged table page",
       [](const auto& f) {
         ASSERT_TRUE(makeSqliteSettingsStore(f)->setValue("k", std::string("v")).ok());
         Bytes bytes = testing::readFileBytes(f);
         // With at least two 4096-byte pages, the copy into the second page stays inside the file.
         ASSERT_GE(bytes.size(), 8192u);
         const Bytes noise = garbage(4096);  // page 2: the settings table's root
         std::copy(noise.begin(), noise.end(), bytes.begin() + 4096);
         testing::writeFileBytes(f, bytes);
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The first case needs the folders to exist; later cases need the previous case's file gone.
    std::filesystem::create_directories(file_.parent_path());
    std::filesystem::remove(file_);
    c.make(file_);
    const Bytes before = testing::readFileBytes(file_);
    expectEveryOperationFails(*open(), file_);
    // A refused file must keep every byte: the store must not rewrite, repair or replace it.
    EXPECT_EQ(testing::readFileBytes(file_), before) << "the file was changed";
  }
}

TEST_F(SqliteSettingsFileTest, EmptyFileIsClaimed) {
  std::filesystem::create_directories(file_.parent_path());
  // A zero-length file is something SQLite opens as an empty database, so the store must take it
  // over and write to it normally.
  testing::writeFileBytes(file_, {});
  ASSERT_TRUE(open()->setValue("k", int64_t{1}).ok());
  EXPECT_EQ(open()->valueForKey("k"), SettingValue(int64_t{1}));
}

// A file this user may not change or read. Writes fail with the store's failure and leave
// the bytes alone. Reads still answer while SQLite can keep its shared-memory index beside
// the file, that is when the folder is writable; otherwise they answer absent, and each
// call logs why.
TEST_F(SqliteSettingsFileTest, FileThisUserMayNotChangeFailsWritesAndKeepsItsBytes) {
  struct Case {
    const char* name;
    mode_t folderMode;
    mode_t fileMode;
    bool readsWork;
  };
  const Case kCases[] = {
      {"read-only file in a writable folder", 0777, 0444, true},
      {"read-only file in a read-only folder", 0755, 0444, false},
      {"unreadable file", 0777, 0000, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case rebuilds the folder and file from scratch as the normal user, and then narrows the
    // modes.
    std::filesystem::remove_all(dir_ / "state");
    ASSERT_TRUE(open()->setValue("k", std::string("v")).ok());
    ASSERT_TRUE(open()->setValue("counter", int64_t{1}).ok());
    // The top folder is opened to 0755 so that the unprivileged user can still reach the inner
    // folder and the file.
    ASSERT_EQ(::chmod(file_.parent_path().parent_path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(file_.parent_path().c_str(), c.folderMode), 0);
    ASSERT_EQ(::chmod(file_.c_str(), c.fileMode), 0);
    const Bytes before = testing::readFileBytes(file_);
    {
      const testing::ActAsUnprivilegedUser unprivileged;
      // Permission bits do not bind root, so when no other user can be adopted the modes would not
      // apply and the test is skipped.
      if (!unprivileged.modesApply()) GTEST_SKIP() << "running as root without the right to act as another user";
      const LogCapture capture;
      const auto store = open();
      const std::optional<SettingValue> read = store->valueForKey("k");
      EXPECT_EQ(read, c.readsWork ? std::optional<SettingValue>(std::string("v")) : std::nullopt);
      const Result<void> set = store->setValue("k", std::string("w"));
      ASSERT_FALSE(set.ok());
      EXPECT_EQ(set.error().code, SettingsStore::kStoreFailure);
      EXPECT_NE(set.error().message.find(file_.string()), std::string::npos) << set.error().message;
      const Result<uint32_t> next = store->incrementCounter("counter");
      ASSERT_FALSE(next.ok());
      EXPECT_EQ(next.error().code, SettingsStore::kStoreFailure);
      // Each failing call logs one line: the write and the increment always fail, and the read
      // fails too when reads do not work.
      EXPECT_EQ(capture.platformLines().size(), c.readsWork ? 2u : 3u);
    }
    // Checked after the unprivileged scope ends, so the test can read the file whatever its mode.
    EXPECT_EQ(testing::readFileBytes(file_), before);
  }
}

// Another process in the middle of a long write: reads still answer (the write-ahead log
// keeps them apart), writes give up after the wait, and all works again once it is done.
TEST_F(SqliteSettingsFileTest, LockedFileFailsWritesAfterTheWaitAndRecovers) {
  // A 50 ms busy timeout keeps the failing writes below from stalling the test.
  const auto store = open({.busyTimeout = std::chrono::milliseconds(50)});
  ASSERT_TRUE(store->setValue("k", int64_t{1}).ok());
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(file_.c_str(), &raw), SQLITE_OK);
  const SqliteDb holder(raw);
  // The holder's transaction is left open, so its update of every row to 5 stays uncommitted and
  // its lock stays held.
  ASSERT_EQ(sqlite3_exec(holder.get(), "BEGIN EXCLUSIVE; UPDATE settings SET value = 5", nullptr, nullptr, nullptr),
            SQLITE_OK);
  {
    const LogCapture capture;
    // The read still sees the last committed 1, not the holder's uncommitted 5.
    EXPECT_EQ(store->valueForKey("k"), SettingValue(int64_t{1}));
    const Result<void> set = store->setValue("k", int64_t{2});
    ASSERT_FALSE(set.ok());
    EXPECT_NE(set.error().message.find("locked"), std::string::npos) << set.error().message;
    EXPECT_FALSE(store->incrementCounter("k").ok());
    const SettingsStore::KeyValue pair[] = {{"a", int64_t{1}}, {"b", int64_t{2}}};
    EXPECT_FALSE(store->setValues(pair).ok());
  }
  // Neither "a" nor "b" was written, so a failed setValues leaves no partial result.
  EXPECT_EQ(store->valueForKey("a"), std::nullopt);
  ASSERT_EQ(sqlite3_exec(holder.get(), "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  // ROLLBACK discards the holder's 5 and frees the file, so the counter advances from the
  // committed 1 to 2.
  EXPECT_EQ(store->incrementCounter("k").value(), 2u);
}

TEST_F(SqliteSettingsFileTest, FolderThatCannotBeMadeGivesErrors) {
  // A plain file where the "state" folder belongs means the store's folders cannot be created.
  // Messages and log lines must then name the folder it tried to make.
  testing::writeFileBytes(dir_ / "state", bytesOf("a file where a folder should be"));
  expectEveryOperationFails(*open(), file_.parent_path());
}

}  // namespace
}  // namespace orvane
