// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <system_error>

#include "orvane/error.h"
#include "orvane/responses.h"
#include "platform/error_kinds.h"

namespace orvane {
namespace {

// For every kind, the test checks its name and its implicit conversion to std::error_code. The
// code's category is "orvane", it tests true for every kind except none, and it equals a second
// conversion of the same kind.
TEST(ErrorKindTest, NamesAreStableSnakeCaseAndWorkAsErrorCodes) {
  const std::pair<ErrorKind, const char*> names[] = {
      {ErrorKind::none, ""},
      {ErrorKind::userCancelled, "user_cancelled"},
      {ErrorKind::userCheckUnavailable, "user_check_unavailable"},
      {ErrorKind::noAccount, "no_account"},
      {ErrorKind::keyMissing, "key_missing"},
      {ErrorKind::keyUnavailable, "key_unavailable"},
      {ErrorKind::network, "network"},
      {ErrorKind::timeout, "timeout"},
      {ErrorKind::cancelled, "cancelled"},
      {ErrorKind::serverRefused, "server_refused"},
      {ErrorKind::badServerReply, "bad_server_reply"},
      {ErrorKind::storage, "storage"},
      {ErrorKind::counterExhausted, "counter_exhausted"},
      {ErrorKind::invalidArgument, "invalid_argument"},
      {ErrorKind::rateLimited, "rate_limited"},
      {ErrorKind::serverUnavailable, "server_unavailable"},
      {ErrorKind::credentialUnknown, "credential_unknown"},
  };
  for (const auto& [kind, name] : names) {
    EXPECT_EQ(errorKindName(kind), name);
    const std::error_code code = kind;
    EXPECT_EQ(code.category().name(), std::string("orvane"));
    EXPECT_EQ(static_cast<bool>(code), kind != ErrorKind::none);
    EXPECT_EQ(code, std::error_code(kind));
  }
  // A failure response carries the kind's name as its errorCode string, along with the message and
  // HTTP status, and errorCodeValue() turns that string back into the kind.
  const auto failed = LoginResponse::buildFailure(Error{"d", 1, "refused", ErrorKind::serverRefused, 403});
  EXPECT_EQ(failed.errorCode, "server_refused");
  EXPECT_EQ(failed.errorMessage, "refused");
  EXPECT_EQ(failed.httpStatus, 403);
  EXPECT_EQ(failed.errorCodeValue(), ErrorKind::serverRefused);
  // A success response has an empty errorCode, which is the name of none.
  EXPECT_EQ(LoginResponse::buildSuccess("t").errorCode, "");
}

TEST(ErrorKindTest, UserCheckOutcomes) {
  // Both cancelled and failed fold into userCancelled; this table has no row for verified.
  const std::pair<UserCheckOutcome, ErrorKind> table[] = {
      {UserCheckOutcome::approved, ErrorKind::none},
      {UserCheckOutcome::cancelled, ErrorKind::userCancelled},
      {UserCheckOutcome::failed, ErrorKind::userCancelled},
      {UserCheckOutcome::unavailable, ErrorKind::userCheckUnavailable},
  };
  for (const auto& [outcome, kind] : table) EXPECT_EQ(kindOfUserCheck(outcome), kind);
}

TEST(ErrorKindTest, KeyLayerStatuses) {
  // The last row, -1, matches no case and so checks the default branch.
  const std::pair<OSStatus, ErrorKind> table[] = {
      {errSecSuccess, ErrorKind::none},
      {errSecUserCanceled, ErrorKind::userCancelled},
      {errSecAuthFailed, ErrorKind::userCancelled},
      {errSecInteractionNotAllowed, ErrorKind::userCheckUnavailable},
      {errSecItemNotFound, ErrorKind::keyMissing},
      {errSecNotAvailable, ErrorKind::keyUnavailable},
      {errSecParam, ErrorKind::invalidArgument},
      {errSecIO, ErrorKind::storage},
      {errSecDecode, ErrorKind::storage},
      {errSecDuplicateItem, ErrorKind::storage},
      {-1, ErrorKind::keyUnavailable},
  };
  for (const auto& [status, kind] : table) EXPECT_EQ(kindOfKeyStatus(status), kind) << status;
}

TEST(ErrorKindTest, StoreFailures) {
  // Only the exhausted counter gets a kind of its own; both other codes become storage.
  EXPECT_EQ(kindOfStoreFailure(SettingsStore::kCounterExhausted), ErrorKind::counterExhausted);
  EXPECT_EQ(kindOfStoreFailure(SettingsStore::kCounterMissing), ErrorKind::storage);
  EXPECT_EQ(kindOfStoreFailure(SettingsStore::kStoreFailure), ErrorKind::storage);
}

}  // namespace
}  // namespace orvane
