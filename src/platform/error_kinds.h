// SPDX-License-Identifier: Apache-2.0
#pragma once
// Where the kinds of local failures come from: one table per source.

#include "orvane/error.h"
#include "orvane/platform.h"

namespace orvane {

// The owner's answer to a user check.
ErrorKind kindOfUserCheck(UserCheckOutcome outcome);
// A key layer's status.
ErrorKind kindOfKeyStatus(OSStatus status);
// A settings store's failure code (SettingsStore::kCounterMissing and its siblings).
ErrorKind kindOfStoreFailure(int code);

}  // namespace orvane
