// SPDX-License-Identifier: Apache-2.0
#include "orvane/platform.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/testing/temp_dir.h"

namespace orvane {
namespace {

// Sets an environment variable for one test and restores it after.
class ScopedEnv {
 public:
  // A null value unsets the variable; `name_` keeps the pointer itself, so the name must outlive
  // this object, as the string literals used here do.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  // A variable that was unset before the test is unset again rather than left set to an empty
  // string.
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(PlatformTest, StateDirectoryFollowsXDGStateHomeWhenAbsolute) {
  // HOME is fixed to an absolute path because the fallback uses HOME only when it starts with '/'.
  const ScopedEnv home("HOME", "/home/someone");
  struct Case {
    const char* xdg;
    const char* expected;
  };
  // Only an absolute XDG_STATE_HOME is used; relative, empty and unset values all fall back to
  // HOME/.local/state/orvane.
  const Case kCases[] = {
      {"/var/state", "/var/state/orvane"},
      {"relative/state", "/home/someone/.local/state/orvane"},
      {"", "/home/someone/.local/state/orvane"},
      {nullptr, "/home/someone/.local/state/orvane"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.xdg ? c.xdg : "(unset)");
    const ScopedEnv xdg("XDG_STATE_HOME", c.xdg);
    EXPECT_EQ(Platform::defaultStateDirectory(), std::filesystem::path(c.expected));
  }
}

TEST(PlatformTest, DefaultsArePrivateFilesAndARefusingUserCheck) {
  const testing::TempDir dir;
  const ScopedEnv xdg("XDG_STATE_HOME", dir.path().c_str());
  // An empty platform leaves every service unset, so current() fills in all the defaults: the
  // state folder, a refusing user check, SQLite settings and the software key layer.
  Platform::install({});
  const Platform platform = Platform::current();
  EXPECT_EQ(platform.stateDirectory, dir / "orvane");
  ASSERT_TRUE(platform.settings && platform.keys && platform.userCheck);
  EXPECT_EQ(platform.userCheck->evaluate("p").outcome, UserCheckOutcome::unavailable);
  // The second current() gets the same shared services because `complete` was set on the first
  // fill.
  EXPECT_EQ(Platform::current().settings, platform.settings) << "defaults are made once";

  ASSERT_TRUE(platform.settings->setValue("k", true).ok());
  EXPECT_EQ(testing::fileMode(dir / "orvane"), 0700u);
  EXPECT_EQ(testing::fileMode(dir / "orvane/settings.sqlite3"), 0600u);

  KeyCreationAttributes attributes;
  const Result<SecKeyRef> key = platform.keys->createRandomKey(attributes);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(testing::fileMode(dir / "orvane/keys.sqlite3"), 0600u);
  const Result<Bytes> signature =
      key.value()->createSignature(KeyAlgorithm::ecdsaSignatureDigestX962SHA256, Bytes(32, 1));
  ASSERT_FALSE(signature.ok()) << "no user check installed: nothing is signed";
  EXPECT_EQ(signature.error().code, errSecInteractionNotAllowed);
  // Resetting keeps later tests off this temporary folder, which is removed when `dir` goes out of
  // scope.
  Platform::install({});
}

TEST(PlatformTest, InstalledServicesAreKeptAndTheRestFilledIn) {
  const testing::TempDir dir;
  const auto check = makeFixedUserCheck(UserCheckOutcome::approved);
  // The given folder and check are kept; only the settings and keys are made, inside that folder.
  Platform::install({.stateDirectory = dir.path(), .userCheck = check});
  const Platform platform = Platform::current();
  EXPECT_EQ(platform.stateDirectory, dir.path());
  EXPECT_EQ(platform.userCheck, check);
  const Result<SecKeyRef> key = platform.keys->createRandomKey({});
  ASSERT_TRUE(key.ok());
  EXPECT_TRUE(key.value()->createSignature(KeyAlgorithm::ecdsaSignatureDigestX962SHA256, Bytes(32, 1)).ok())
      << "the default key layer asks the installed user check";
  Platform::install({});
}

}  // namespace
}  // namespace orvane
