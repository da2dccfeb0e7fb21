// SPDX-License-Identifier: Apache-2.0
#include "orvane/testing/memory_settings_store.h"

#include <limits>

namespace orvane::testing {
namespace {

// All store faults share the kStoreFailure code and differ only in their message.
Error storeFailure(std::string message) {
  return Error{"SettingsStore", SettingsStore::kStoreFailure, std::move(message)};
}

}  // namespace

// Folds a read failure and a missing key into the same nullopt; readValue keeps the two apart.
std::optional<SettingValue> MemorySettingsStore::valueForKey(std::string_view key) const {
  const std::lock_guard lock(mutex_);
  if (failReads_) return std::nullopt;
  const auto found = values_.find(key);
  if (found == values_.end()) return std::nullopt;
  return found->second;
}

Result<std::optional<SettingValue>> MemorySettingsStore::readValue(std::string_view key) const {
  const std::lock_guard lock(mutex_);
  if (failReads_) return storeFailure("The settings store cannot be read");
  const auto found = values_.find(key);
  if (found == values_.end()) return std::optional<SettingValue>();
  return std::optional<SettingValue>(found->second);
}

Result<std::vector<std::optional<SettingValue>>> MemorySettingsStore::readValues(
    std::span<const std::string_view> keys) const {
  // Under one lock, so the values belong together while another thread writes.
  const std::lock_guard lock(mutex_);
  if (failReads_) return storeFailure("The settings store cannot be read");
  std::vector<std::optional<SettingValue>> values;
  values.reserve(keys.size());
  for (const std::string_view key : keys) {
    const auto found = values_.find(key);
    values.push_back(found == values_.end() ? std::nullopt : std::optional<SettingValue>(found->second));
  }
  return values;
}

Result<void> MemorySettingsStore::setValues(std::span<const KeyValue> values) { return update(values, {}); }

// writeAllowed runs before any change, so an injected failure leaves the map untouched; values go
// in before removals, so a key in both ends up removed, and each successful call counts as one
// write however many keys it touches.
Result<void> MemorySettingsStore::update(std::span<const KeyValue> values, std::span<const std::string_view> removals) {
  const std::lock_guard lock(mutex_);
  if (Result<void> allowed = writeAllowed(); !allowed.ok()) return allowed;
  for (const auto& [key, value] : values) values_.insert_or_assign(std::string(key), value);
  for (const std::string_view key : removals) {
    // Removing a key that is not there is not an error.
    if (const auto found = values_.find(key); found != values_.end()) values_.erase(found);
  }
  ++writeCount_;
  return {};
}

// Routed through update, so a single set counts as one write and takes write faults the same way.
Result<void> MemorySettingsStore::setValue(std::string_view key, const SettingValue& value) {
  const KeyValue pair{key, value};
  return update(std::span(&pair, 1), {});
}

Result<void> MemorySettingsStore::removeObjectForKey(std::string_view key) { return update({}, std::span(&key, 1)); }

// Checks run in order: read failure, then the stored value, then write permission; e.g. 41 becomes
// 42, while 4294967295 is refused as exhausted and a string or a negative number is reported as
// missing.
Result<uint32_t> MemorySettingsStore::incrementCounter(std::string_view key) {
  const std::lock_guard lock(mutex_);
  if (failReads_) return storeFailure("The settings store cannot be read");
  const auto found = values_.find(key);
  const int64_t* current = found == values_.end() ? nullptr : std::get_if<int64_t>(&found->second);
  constexpr int64_t kMax = std::numeric_limits<uint32_t>::max();
  if (current == nullptr || *current < 0 || *current > kMax) {
    return Error{"SettingsStore", kCounterMissing, "The counter is missing or not an unsigned 32-bit number"};
  }
  if (*current == kMax) {
    return Error{"SettingsStore", kCounterExhausted, "The counter has reached its largest value"};
  }
  // Tested after the value checks, so a pending failNextWrite is not used up by a counter that is
  // missing or exhausted.
  if (Result<void> allowed = writeAllowed(); !allowed.ok()) return allowed.error();
  const int64_t next = *current + 1;
  // Stored back as int64_t, the same type the check above requires, so the next increment accepts
  // it.
  found->second = next;
  ++writeCount_;
  return static_cast<uint32_t>(next);
}

// Arms one failing write; writeAllowed clears it when it fires.
void MemorySettingsStore::failNextWrite() {
  const std::lock_guard lock(mutex_);
  failNextWrite_ = true;
}

void MemorySettingsStore::setFailWrites(bool fail) {
  const std::lock_guard lock(mutex_);
  failWrites_ = fail;
}

void MemorySettingsStore::setFailReads(bool fail) {
  const std::lock_guard lock(mutex_);
  failReads_ = fail;
}

std::map<std::string, SettingValue> MemorySettingsStore::snapshot() const {
  const std::lock_guard lock(mutex_);
  // Copied into a std::map ordered by key, so snapshots compare equal whatever the internal map
  // type.
  return {values_.begin(), values_.end()};
}

std::size_t MemorySettingsStore::writeCount() const {
  const std::lock_guard lock(mutex_);
  return writeCount_;
}

// Called with mutex_ already held; the one-shot failure goes first and is cleared as it fires, so
// exactly one write fails for each failNextWrite call.
Result<void> MemorySettingsStore::writeAllowed() {
  if (failNextWrite_) {
    failNextWrite_ = false;
    return storeFailure("The settings store cannot be written");
  }
  if (failWrites_) return storeFailure("The settings store cannot be written");
  return {};
}

}  // namespace orvane::testing
