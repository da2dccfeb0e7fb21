// SPDX-License-Identifier: Apache-2.0
#include "keystore/account_directory.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "platform/log.h"
#include "platform/settings_keys.h"

namespace orvane {
namespace {

constexpr std::string_view kSchemaKey = "state.schema";
constexpr std::string_view kIndexKey = "accounts";
constexpr std::string_view kSelectedKey = "accounts.selected";
constexpr std::string_view kNextKey = "accounts.next";

// The keys an account keeps in its slot; the pending keys are the folder's.
constexpr std::array<std::string_view, 6> kAccountKeys = {keys::kCredentialId, keys::kUsername,   keys::kAccessToken,
                                                          keys::kKeyHandle,    keys::kKeyCounter, keys::kKeyLayer};

// Slot 0 is the account a folder of one account kept under the bare keys: it stays there, so
// a folder with one account reads the same to every release.
constexpr const char* kBareSlot = "0";

std::string prefixOf(const std::string& slot) { return slot == kBareSlot ? std::string() : "account." + slot + "."; }
std::string recordPrefix(const std::string& slot) { return "account." + slot + "."; }
std::string originKey(const std::string& slot) { return recordPrefix(slot) + "origin"; }
std::string baseURLKey(const std::string& slot) { return recordPrefix(slot) + "baseurl"; }
std::string clientIdKey(const std::string& slot) { return recordPrefix(slot) + "clientid"; }

std::optional<std::string> textOf(const std::optional<SettingValue>& value) {
  if (const auto* text = value ? std::get_if<std::string>(&*value) : nullptr) return *text;
  return std::nullopt;
}

std::vector<std::string> lines(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  if (!text) return out;
  size_t start = 0;
  while (start <= text->size()) {
    const size_t end = std::min(text->find('\n', start), text->size());
    if (end > start) out.push_back(text->substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += '\n';
    out += item;
  }
  return out;
}

Error unreadable(const Error& cause) {
  return Error{AccountDirectory::kDomain, 1, "Account state unreadable: " + cause.message, ErrorKind::storage};
}

Error storeError(const Error& cause) {
  logError("Failed to store account state: " + cause.message);
  return Error{AccountDirectory::kDomain, 2, "Failed to store account state", ErrorKind::storage};
}

Result<std::optional<std::string>> readText(const SettingsStore& store, std::string_view key) {
  Result<std::optional<SettingValue>> value = store.readValue(key);
  if (!value.ok()) return value.error();
  return textOf(value.value());
}

bool holds(std::span<const SettingsStore::KeyValue> values, std::string_view key) {
  return std::any_of(values.begin(), values.end(), [&](const auto& kv) { return kv.first == key; });
}

// One account's view of the folder's store: its keys under its slot's prefix, the pending
// keys shared. Listing and unlisting ride along in the transaction that stores or removes
// the credential (see the header).
class ScopedStore final : public SettingsStore {
 public:
  // An empty `slot` is chosen at the first use, under the folder's lock (see newAccountScope()).
  ScopedStore(std::shared_ptr<SettingsStore> base, std::string slot, std::optional<AccountListing> listing)
      : base_(std::move(base)), listing_(std::move(listing)) {
    if (!slot.empty()) choose(std::move(slot));
  }

  std::optional<SettingValue> valueForKey(std::string_view key) const override {
    return base_->valueForKey(mapped(key));
  }
  Result<std::optional<SettingValue>> readValue(std::string_view key) const override {
    return base_->readValue(mapped(key));
  }
  Result<std::vector<std::optional<SettingValue>>> readValues(std::span<const std::string_view> keys) const override {
    std::vector<std::string> names;
    names.reserve(keys.size());
    for (const auto key : keys) names.push_back(mapped(key));
    const std::vector<std::string_view> views(names.begin(), names.end());
    return base_->readValues(views);
  }
  Result<void> setValue(std::string_view key, const SettingValue& value) override {
    const KeyValue one[] = {{key, value}};
    return update(one, {});
  }
  Result<void> removeObjectForKey(std::string_view key) override {
    const std::string_view one[] = {key};
    return update({}, one);
  }
  Result<void> setValues(std::span<const KeyValue> values) override { return update(values, {}); }
  Result<uint32_t> incrementCounter(std::string_view key) override { return base_->incrementCounter(mapped(key)); }

  Result<void> update(std::span<const KeyValue> values, std::span<const std::string_view> removals) override {
    (void)slot();
    if (unusable_) return *unusable_;
    // Owned names: the views handed to the base point into these.
    std::vector<std::pair<std::string, SettingValue>> writes;
    std::vector<std::string> removes;
    for (const auto& [key, value] : values) writes.emplace_back(mapped(key), value);
    for (const auto key : removals) removes.push_back(mapped(key));

    const bool storesCredential = holds(values, keys::kCredentialId);
    const bool removesCredential = std::find(removals.begin(), removals.end(), keys::kCredentialId) != removals.end();
    if (storesCredential && listing_) {
      if (Result<void> r = addListing(values, writes, removes); !r.ok()) return r;
    } else if (storesCredential) {
      // A login of a known account: nothing to list.
    } else if (removesCredential) {
      if (Result<void> r = addUnlisting(writes, removes); !r.ok()) return r;
    }

    std::vector<KeyValue> baseWrites;
    baseWrites.reserve(writes.size());
    for (const auto& [key, value] : writes) baseWrites.emplace_back(key, value);
    const std::vector<std::string_view> baseRemoves(removes.begin(), removes.end());
    return base_->update(baseWrites, baseRemoves);
  }

 private:
  std::string mapped(std::string_view key) const {
    if (key == keys::kPendingKeys) return std::string(key);
    return prefix() + std::string(key);
  }

  void choose(std::string slot) const {
    prefix_ = prefixOf(slot);
    slot_ = std::move(slot);
  }

  // The slot, chosen now if it was left to the first use: the bare keys when no account is
  // there, else a new number. When none can be chosen (the store fails), reads find nothing
  // and every write fails with the store's error.
  const std::string& slot() const {
    const std::lock_guard lock(choosing_);
    if (!slot_.empty()) return slot_;
    const Result<std::optional<SettingValue>> bareCredential = base_->readValue(keys::kCredentialId);
    const Result<std::optional<SettingValue>> bareKey = base_->readValue(keys::kKeyHandle);
    if (bareCredential.ok() && !bareCredential.value() && bareKey.ok() && !bareKey.value()) {
      choose(kBareSlot);
    } else {
      Result<uint32_t> next = base_->incrementCounter(kNextKey);
      if (!next.ok() && next.error().code == kCounterMissing) {
        // A folder not yet brought to the current schema has no counter: this is its first.
        next = base_->setValue(kNextKey, int64_t{1}).ok() ? Result<uint32_t>(1u) : next;
      }
      if (!next.ok()) unusable_ = next.error();
      choose(next.ok() ? std::to_string(next.value()) : "unusable");
    }
    return slot_;
  }
  const std::string& prefix() const {
    (void)slot();
    return prefix_;
  }

  using Writes = std::vector<std::pair<std::string, SettingValue>>;

  Result<void> addListing(std::span<const KeyValue> values, Writes& writes, std::vector<std::string>& removes) const {
    Result<std::optional<std::string>> index = readText(*base_, kIndexKey);
    if (!index.ok()) return index.error();
    std::vector<std::string> slots = lines(index.value());
    std::string username;
    for (const auto& [key, value] : values) {
      if (key == keys::kUsername) username = textOf(value).value_or("");
    }
    // One account per user and server: a second one would make the first unreachable.
    for (const auto& other : slots) {
      if (other == slot() || other == listing_->replaces) continue;
      Result<std::optional<std::string>> origin = readText(*base_, originKey(other));
      Result<std::optional<std::string>> name = readText(*base_, prefixOf(other) + std::string(keys::kUsername));
      if (!origin.ok()) return origin.error();
      if (!name.ok()) return name.error();
      if (origin.value().value_or("") == listing_->origin && name.value().value_or("") == username) {
        return Error{AccountDirectory::kDomain, 3,
                     "an account for " + username + " at " + listing_->origin + " exists already",
                     ErrorKind::invalidArgument};
      }
    }
    // The bare slot is listed by its credential alone.
    if (slot() != kBareSlot && std::find(slots.begin(), slots.end(), slot()) == slots.end()) slots.push_back(slot());
    if (listing_->replaces) {
      const std::string& old = *listing_->replaces;
      std::erase(slots, old);
      Result<std::optional<std::string>> oldHandle = readText(*base_, prefixOf(old) + std::string(keys::kKeyHandle));
      if (!oldHandle.ok()) return oldHandle.error();
      for (const auto key : kAccountKeys) removes.push_back(prefixOf(old) + std::string(key));
      removes.push_back(originKey(old));
      removes.push_back(baseURLKey(old));
      removes.push_back(clientIdKey(old));
      if (oldHandle.value()) addPending(writes, removes, *oldHandle.value());
    }
    if (slots.empty()) {
      removes.emplace_back(kIndexKey);
    } else {
      writes.emplace_back(std::string(kIndexKey), joined(slots));
    }
    writes.emplace_back(std::string(kSelectedKey), slot());
    writes.emplace_back(originKey(slot()), listing_->origin);
    writes.emplace_back(baseURLKey(slot()), listing_->baseURL);
    writes.emplace_back(clientIdKey(slot()), listing_->clientId);
    return {};
  }

  // The replaced account's key joins the pending keys this transaction writes (or removes,
  // when the account state found none left).
  static void addPending(Writes& writes, std::vector<std::string>& removes, const std::string& handle) {
    for (auto& [key, value] : writes) {
      if (key == keys::kPendingKeys) {
        std::vector<std::string> pending = lines(textOf(value));
        pending.push_back(handle);
        value = joined(pending);
        return;
      }
    }
    std::erase(removes, std::string(keys::kPendingKeys));
    writes.emplace_back(std::string(keys::kPendingKeys), handle);
  }

  Result<void> addUnlisting(Writes& writes, std::vector<std::string>& removes) const {
    Result<std::optional<std::string>> index = readText(*base_, kIndexKey);
    if (!index.ok()) return index.error();
    Result<std::optional<std::string>> selected = readText(*base_, kSelectedKey);
    if (!selected.ok()) return selected.error();
    std::vector<std::string> slots = lines(index.value());
    std::erase(slots, slot());
    if (slots.empty()) {
      removes.emplace_back(kIndexKey);
    } else {
      writes.emplace_back(std::string(kIndexKey), joined(slots));
    }
    if (selected.value() == slot()) removes.emplace_back(kSelectedKey);
    removes.push_back(originKey(slot()));
    removes.push_back(baseURLKey(slot()));
    removes.push_back(clientIdKey(slot()));
    return {};
  }

  std::shared_ptr<SettingsStore> base_;
  mutable std::mutex choosing_;
  mutable std::string slot_;               // guarded by choosing_ until chosen, then fixed
  mutable std::string prefix_;             // likewise
  mutable std::optional<Error> unusable_;  // why no slot could be chosen; nothing is written then
  std::optional<AccountListing> listing_;
};

}  // namespace

AccountDirectory::AccountDirectory(std::shared_ptr<SettingsStore> store) : store_(std::move(store)) {}

Result<void> AccountDirectory::upgrade() const {
  Result<std::optional<SettingValue>> schema = store_->readValue(kSchemaKey);
  if (!schema.ok()) return unreadable(schema.error());
  if (schema.value()) {
    const auto* number = std::get_if<int64_t>(&*schema.value());
    if (number != nullptr && *number == kSchema) return {};
    return Error{kDomain, kLaterSchema,
                 "Account state unreadable: the state folder was written by a later release (schema " +
                     (number != nullptr ? std::to_string(*number) : std::string("?")) + ")",
                 ErrorKind::storage};
  }
  // Schema 1 kept one account under the bare keys. It stays there as slot 0, now selected,
  // with its server unknown until its next use records it. One transaction: interrupted, the
  // folder is as it was, and the step runs again at the next open.
  Result<std::optional<SettingValue>> credential = store_->readValue(keys::kCredentialId);
  if (!credential.ok()) return unreadable(credential.error());
  Result<std::optional<SettingValue>> next = store_->readValue(kNextKey);
  if (!next.ok()) return unreadable(next.error());
  std::vector<SettingsStore::KeyValue> values = {{kSchemaKey, int64_t{kSchema}}};
  if (!next.value()) values.emplace_back(kNextKey, int64_t{0});
  const std::string names[] = {originKey(kBareSlot), baseURLKey(kBareSlot), clientIdKey(kBareSlot)};
  if (credential.value()) {
    values.emplace_back(kSelectedKey, std::string(kBareSlot));
    for (const auto& name : names) values.emplace_back(name, std::string());
  }
  if (Result<void> r = store_->update(values, {}); !r.ok()) return storeError(r.error());
  return {};
}

Result<std::vector<AccountRecord>> AccountDirectory::list() const {
  Result<std::optional<std::string>> index = readText(*store_, kIndexKey);
  if (!index.ok()) return unreadable(index.error());
  Result<std::optional<std::string>> selected = readText(*store_, kSelectedKey);
  if (!selected.ok()) return unreadable(selected.error());
  Result<std::optional<SettingValue>> bare = store_->readValue(keys::kCredentialId);
  if (!bare.ok()) return unreadable(bare.error());
  std::vector<std::string> slots = lines(index.value());
  if (bare.value()) slots.insert(slots.begin(), kBareSlot);
  std::vector<AccountRecord> records;
  for (const auto& slot : slots) {
    const std::string names[] = {originKey(slot),
                                 baseURLKey(slot),
                                 clientIdKey(slot),
                                 prefixOf(slot) + std::string(keys::kUsername),
                                 prefixOf(slot) + std::string(keys::kAccessToken),
                                 prefixOf(slot) + std::string(keys::kKeyHandle)};
    const std::vector<std::string_view> views(std::begin(names), std::end(names));
    Result<std::vector<std::optional<SettingValue>>> values = store_->readValues(views);
    if (!values.ok()) return unreadable(values.error());
    const auto& v = values.value();
    if (v.size() != views.size()) continue;
    AccountRecord record;
    record.slot = slot;
    record.origin = textOf(v[0]).value_or("");
    record.baseURL = textOf(v[1]).value_or("");
    record.clientId = textOf(v[2]).value_or("");
    record.username = textOf(v[3]).value_or("");
    record.loggedIn = v[4].has_value();
    record.keyHandle = textOf(v[5]);
    record.selected = selected.value() == slot;
    records.push_back(std::move(record));
  }
  return records;
}

Result<std::optional<AccountRecord>> AccountDirectory::resolve(const std::string& origin,
                                                               const std::string& username) const {
  Result<std::vector<AccountRecord>> all = list();
  if (!all.ok()) return all.error();
  // A folder of one account acts on it, whatever server is configured, as it always did: an
  // application that moves its server keeps its account.
  if (username.empty() && all.value().size() == 1) return std::optional<AccountRecord>(std::move(all.value().front()));
  const auto atServer = [&](const AccountRecord& r) {
    return origin.empty() || r.origin.empty() || r.origin == origin;
  };
  std::vector<AccountRecord> found;
  for (auto& record : all.value()) {
    if (!atServer(record)) continue;
    if (!username.empty() && record.username != username) continue;
    if (username.empty() && record.selected) return std::optional<AccountRecord>(std::move(record));
    found.push_back(std::move(record));
  }
  if (found.empty()) return std::optional<AccountRecord>();
  if (found.size() == 1) return std::optional<AccountRecord>(std::move(found.front()));
  const std::string where = origin.empty() ? std::string("on this device") : "at " + origin;
  return Error{kDomain, 5,
               username.empty() ? "several accounts " + where + "; select one by its user name"
                                : "several accounts named " + username + " " + where + "; give the server",
               ErrorKind::invalidArgument};
}

Result<void> AccountDirectory::select(const std::string& slot) const {
  if (Result<void> r = store_->setValue(kSelectedKey, slot); !r.ok()) return storeError(r.error());
  return {};
}

Result<void> AccountDirectory::remember(const std::string& slot, const AccountListing& listing) const {
  const std::string names[] = {originKey(slot), baseURLKey(slot), clientIdKey(slot)};
  const SettingsStore::KeyValue values[] = {
      {names[0], listing.origin}, {names[1], listing.baseURL}, {names[2], listing.clientId}};
  if (Result<void> r = store_->update(values, {}); !r.ok()) return storeError(r.error());
  return {};
}

std::shared_ptr<SettingsStore> AccountDirectory::newAccountScope(AccountListing listing) const {
  return std::make_shared<ScopedStore>(store_, std::string(), std::move(listing));
}

std::shared_ptr<SettingsStore> AccountDirectory::scope(const std::string& slot,
                                                       std::optional<AccountListing> listing) const {
  return std::make_shared<ScopedStore>(store_, slot, std::move(listing));
}

Result<std::vector<std::string>> AccountDirectory::keyHandles() const {
  Result<std::vector<AccountRecord>> all = list();
  if (!all.ok()) return all.error();
  std::vector<std::string> handles;
  for (const auto& record : all.value()) {
    if (record.keyHandle) handles.push_back(*record.keyHandle);
  }
  return handles;
}

}  // namespace orvane
