// SPDX-License-Identifier: Apache-2.0
// The PAM check against service files of the test's own (pam_start_confdir), never the
// system's.

#include "pam_user_check.h"

#include <gtest/gtest.h>

#include <fstream>

#include "orvane/keys.h"
#include "platform/testing/temp_dir.h"
#include "platform/verified_signing.h"

namespace orvane::cli {
namespace {

TEST(PamUserCheckTest, VerifiesOnlyWhenTheStackAuthenticatesAndTheAccountIsUsable) {
  struct Case {
    const char* name;
    const char* service;  // nullptr: no service file at all
    UserCheckOutcome outcome;
  };
  const Case cases[] = {
      {"permitted", "auth required pam_permit.so\naccount required pam_permit.so\n", UserCheckOutcome::verified},
      {"authentication refused", "auth required pam_deny.so\naccount required pam_permit.so\n",
       UserCheckOutcome::failed},
      {"account refused", "auth required pam_permit.so\naccount required pam_deny.so\n", UserCheckOutcome::failed},
      {"no service file", nullptr, UserCheckOutcome::failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orvane::testing::TempDir folder;
    // The file is named after the default service, orvane, in the folder given as configFolder, so
    // pam_start_confdir reads it instead of the system's.
    if (c.service) std::ofstream(folder / "orvane") << c.service;
    PamCheckSettings settings;
    settings.configFolder = folder.path();
    // root exists on every system, and pam_permit and pam_deny never ask for a password, so no
    // account of the tester's own is needed.
    settings.user = "root";
    // A provider that never answers keeps the test off the terminal: any prompt from the stack
    // ends the conversation instead of waiting.
    settings.secret = [](const std::string&) { return std::nullopt; };
    const UserCheckAnswer answer = makePamUserCheck(settings)->evaluate("");
    // Failure rows accept any outcome that does not approve, since a missing service file may end
    // as unavailable rather than failed.
    if (c.outcome == UserCheckOutcome::failed) {
      EXPECT_FALSE(approves(answer.outcome)) << answer.reason;
    } else {
      EXPECT_EQ(answer.outcome, c.outcome) << answer.reason;
    }
  }
}

// A key guarded by the PAM check signs as verified: the standard mode sets UV from it.
TEST(PamUserCheckTest, AKeyItGuardsReportsTheOwnerVerified) {
  orvane::testing::TempDir folder;
  std::ofstream(folder / "orvane") << "auth required pam_permit.so\naccount required pam_permit.so\n";
  PamCheckSettings settings;
  settings.configFolder = folder.path();
  settings.user = "root";
  // The software backend gets the PAM check as the check that guards its keys.
  const auto backend = makeSoftwareKeyBackend(folder / "keys.sqlite3", makePamUserCheck(settings));
  Result<DeviceKeyRef> key = backend->create("k");
  ASSERT_TRUE(key.ok()) << key.error().message;
  Result<ReportedSignature> signature = signReportingVerification(
      *key.value(), [](bool) -> Result<Bytes> { return Bytes(32, 7); }, true);
  ASSERT_TRUE(signature.ok()) << signature.error().message;
  // The permit-only stack verifies without asking anything, so the signature reports the user
  // verified.
  EXPECT_TRUE(signature.value().userVerified);
}

}  // namespace
}  // namespace orvane::cli
