// SPDX-License-Identifier: Apache-2.0
#pragma once
// The account state in memory, with the same answers as the library's SQLite store (typed
// values, update() all or none, the counter's limits and failure codes) and faults a test
// injects: a write that fails, a store that cannot be read.
//
// Thread safety: every member may be called from any thread.

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "orvane/export.h"
#include "orvane/platform.h"

namespace orvane::testing {

// A SettingsStore in memory for tests: the account state lives as long as the store.
class ORVANE_EXPORT MemorySettingsStore final : public SettingsStore {
 public:
  std::optional<SettingValue> valueForKey(std::string_view key) const override;
  Result<std::optional<SettingValue>> readValue(std::string_view key) const override;
  Result<std::vector<std::optional<SettingValue>>> readValues(std::span<const std::string_view> keys) const override;
  Result<void> setValue(std::string_view key, const SettingValue& value) override;
  Result<void> removeObjectForKey(std::string_view key) override;
  Result<void> setValues(std::span<const KeyValue> values) override;
  // All or none; counts as one write.
  Result<void> update(std::span<const KeyValue> values, std::span<const std::string_view> removals) override;
  Result<uint32_t> incrementCounter(std::string_view key) override;

  // The next write (set, remove, update or increment) fails with kStoreFailure and changes
  // nothing; the fault clears itself after one failure.
  void failNextWrite();
  // While set, every write fails with kStoreFailure.
  void setFailWrites(bool fail);
  // While set, every read answers absent (readValue: kStoreFailure, as an unreadable store
  // does) and every increment fails with kStoreFailure.
  void setFailReads(bool fail);

  // Everything stored now, by key.
  std::map<std::string, SettingValue> snapshot() const;
  // How many writes succeeded so far.
  std::size_t writeCount() const;

 private:
  Result<void> writeAllowed();  // REQUIRES: mutex_ held

  mutable std::mutex mutex_;
  std::map<std::string, SettingValue, std::less<>> values_;
  bool failNextWrite_ = false;
  bool failWrites_ = false;
  bool failReads_ = false;
  std::size_t writeCount_ = 0;
};

}  // namespace orvane::testing
