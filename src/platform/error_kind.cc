// SPDX-License-Identifier: Apache-2.0
#include <string>

#include "orvane/error.h"
#include "platform/error_kinds.h"

namespace orvane {

// Each kind has a fixed snake_case name. none has the empty name, which message() turns into
// "success".
std::string_view errorKindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::none:
      return "";
    case ErrorKind::userCancelled:
      return "user_cancelled";
    case ErrorKind::userCheckUnavailable:
      return "user_check_unavailable";
    case ErrorKind::noAccount:
      return "no_account";
    case ErrorKind::keyMissing:
      return "key_missing";
    case ErrorKind::keyUnavailable:
      return "key_unavailable";
    case ErrorKind::network:
      return "network";
    case ErrorKind::timeout:
      return "timeout";
    case ErrorKind::cancelled:
      return "cancelled";
    case ErrorKind::serverRefused:
      return "server_refused";
    case ErrorKind::badServerReply:
      return "bad_server_reply";
    case ErrorKind::storage:
      return "storage";
    case ErrorKind::counterExhausted:
      return "counter_exhausted";
    case ErrorKind::invalidArgument:
      return "invalid_argument";
    case ErrorKind::rateLimited:
      return "rate_limited";
    case ErrorKind::serverUnavailable:
      return "server_unavailable";
    case ErrorKind::credentialUnknown:
      return "credential_unknown";
  }
  // Reached only by a value that no case names, such as an unknown int cast to ErrorKind.
  return "unknown";
}

namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "orvane"; }
  std::string message(int value) const override {
    // The int is read back as an ErrorKind. The tests show none has value 0, because an error_code
    // of none tests false; that value gives "success", and any unknown value gives "unknown".
    const std::string_view name = errorKindName(static_cast<ErrorKind>(value));
    return name.empty() ? "success" : std::string(name);
  }
};

}  // namespace

const std::error_category& orvaneErrorCategory() {
  // Never destroyed: error codes made by the library's threads while the process exits
  // refer to it after static objects were destroyed.
  static const Category& category = *new Category;
  return category;
}

}  // namespace orvane

namespace orvane {

// approved and verified both mean success, and cancelled and failed both count as the owner
// declining. An outcome outside the enum also counts as declining.
ErrorKind kindOfUserCheck(UserCheckOutcome outcome) {
  switch (outcome) {
    case UserCheckOutcome::approved:
    case UserCheckOutcome::verified:
      return ErrorKind::none;
    case UserCheckOutcome::cancelled:
    case UserCheckOutcome::failed:
      return ErrorKind::userCancelled;
    case UserCheckOutcome::unavailable:
      return ErrorKind::userCheckUnavailable;
  }
  return ErrorKind::userCancelled;
}

// Each named status maps to its own kind. Any other status, for example -1, falls to
// keyUnavailable.
ErrorKind kindOfKeyStatus(OSStatus status) {
  switch (status) {
    case errSecSuccess:
      return ErrorKind::none;
    case errSecUserCanceled:
    case errSecAuthFailed:
      return ErrorKind::userCancelled;
    case errSecInteractionNotAllowed:
      return ErrorKind::userCheckUnavailable;
    case errSecItemNotFound:
      return ErrorKind::keyMissing;
    case errSecNotAvailable:
      return ErrorKind::keyUnavailable;
    case errSecParam:
      return ErrorKind::invalidArgument;
    case errSecIO:
    case errSecDecode:
    // A duplicate item counts as storage here. LayerBackend::create reports its own duplicate id
    // as invalidArgument instead, without calling this function.
    case errSecDuplicateItem:
      return ErrorKind::storage;
    default:
      return ErrorKind::keyUnavailable;
  }
}

// Only kCounterExhausted gets its own kind; kCounterMissing, kStoreFailure and any unknown code
// all count as storage.
ErrorKind kindOfStoreFailure(int code) {
  switch (code) {
    case SettingsStore::kCounterExhausted:
      return ErrorKind::counterExhausted;
    case SettingsStore::kCounterMissing:
    case SettingsStore::kStoreFailure:
    default:
      return ErrorKind::storage;
  }
}

}  // namespace orvane
