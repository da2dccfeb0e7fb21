// SPDX-License-Identifier: Apache-2.0
#pragma once
// The settings store over a SQLite file (the public factory is makeSqliteSettingsStore() in
// <orvane/platform.h>; this header adds the knobs tests need).
//
// Each value is one row holding the value and the name of its type, so a value reads back
// as the type it was written with (a boolean stays a boolean, not the integer 1).
// Every write is its own committed transaction (write-ahead log, synchronous=FULL): once
// a call returns ok the value survives a killed process or a power cut. Readers never wait
// for a writer; writers take turns.
// Several threads share one connection under a lock; several processes share the file
// through SQLite's locks and wait up to the busy timeout for each other.
//
// The file is opened on the first call and again on each later call until that succeeds,
// so a store whose file was locked or missing a folder at first recovers by itself.
// While it cannot be opened (see sqlite_file.h for what is refused), every read answers
// absent and every write fails with kStoreFailure. Each failed call writes its error's
// message as a platform log line: "The settings store failed: <file>: <reason>".

#include <chrono>
#include <filesystem>
#include <memory>

#include "orvane/platform.h"
#include "platform/sqlite_file.h"

namespace orvane {

struct SqliteSettingsOptions {
  std::chrono::milliseconds busyTimeout = sqlite::kDefaultBusyTimeout;
};

std::shared_ptr<SettingsStore> makeSqliteSettingsStore(const std::filesystem::path& file,
                                                       const SqliteSettingsOptions& options);

// Failure texts of incrementCounter(), shared with the in-memory double.
inline constexpr char kCounterMissingMessage[] = "The counter is missing or not an unsigned 32-bit number";
inline constexpr char kCounterExhaustedMessage[] = "The counter has reached its largest value";

}  // namespace orvane
