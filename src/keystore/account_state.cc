// SPDX-License-Identifier: Apache-2.0
#include "keystore/account_state.h"

#include <algorithm>
#include <mutex>

#include "keystore/device_key_store.h"
#include "platform/key_adapters.h"
#include "platform/log.h"
#include "platform/settings_keys.h"
#include "platform/uuid.h"

namespace orvane {
namespace {

Error storeFailed(const Error& cause) {
  logError(std::string(AccountState::kStoreFailedMessage) + ": " + cause.message);
  return Error{AccountState::kDomain, AccountState::kStoreFailed, AccountState::kStoreFailedMessage,
               ErrorKind::storage};
}

Error unreadable(const Error& cause) {
  return Error{AccountState::kDomain, AccountState::kUnreadable, AccountState::kUnreadablePrefix + cause.message,
               ErrorKind::storage};
}

std::optional<std::string> textOf(const std::optional<SettingValue>& value) {
  if (const auto* text = value ? std::get_if<std::string>(&*value) : nullptr) return *text;
  return std::nullopt;
}

std::vector<std::string> splitHandles(const std::optional<std::string>& text) {
  std::vector<std::string> handles;
  if (!text) return handles;
  size_t start = 0;
  while (start <= text->size()) {
    const size_t end = std::min(text->find('\n', start), text->size());
    if (end > start) handles.push_back(text->substr(start, end - start));
    start = end + 1;
  }
  return handles;
}

std::string joined(const std::vector<std::string>& handles) {
  std::string out;
  for (const auto& handle : handles) {
    if (!out.empty()) out += '\n';
    out += handle;
  }
  return out;
}

// The backends swept in this process: the stray keys of a backend are looked for once, at its
// first sweep, not at every ceremony (on a token that means reading every object). A backend
// over a key layer counts as the layer, since each AccountState makes its own adapter. Never
// destroyed, like every process-wide object of the library: a ceremony may still sweep while
// the process exits.
struct Swept {
  std::mutex mutex;
  std::vector<std::weak_ptr<const void>> identities;  // guarded by mutex
};
Swept& swept() {
  static Swept& registry = *new Swept;
  return registry;
}

std::weak_ptr<const void> identityOf(const std::shared_ptr<KeyBackend>& backend) {
  if (const auto* adapter = dynamic_cast<const LayerBackend*>(backend.get())) return adapter->layer();
  return backend;
}

bool sameOwner(const std::weak_ptr<const void>& a, const std::weak_ptr<const void>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

bool AccountState::firstSweepOf(const std::shared_ptr<KeyBackend>& backend) {
  const std::weak_ptr<const void> identity = identityOf(backend);
  Swept& registry = swept();
  const std::lock_guard lock(registry.mutex);
  std::erase_if(registry.identities, [](const std::weak_ptr<const void>& seen) { return seen.expired(); });
  for (const auto& seen : registry.identities) {
    if (sameOwner(seen, identity)) return false;
  }
  registry.identities.push_back(identity);
  return true;
}

void AccountState::forgetSweepOf(const std::shared_ptr<KeyBackend>& backend) {
  const std::weak_ptr<const void> identity = identityOf(backend);
  Swept& registry = swept();
  const std::lock_guard lock(registry.mutex);
  std::erase_if(registry.identities, [&](const std::weak_ptr<const void>& seen) { return sameOwner(seen, identity); });
}

AccountState::AccountState(std::shared_ptr<SettingsStore> settings, std::shared_ptr<KeyLayer> keys)
    : settings_(std::move(settings)), keys_(keyBackendOf(std::move(keys))) {}

AccountState::AccountState(std::shared_ptr<SettingsStore> settings, std::shared_ptr<KeyBackend> keys, KeptKeys keptKeys)
    : settings_(std::move(settings)), keys_(std::move(keys)), keptKeys_(std::move(keptKeys)) {}

Result<Account> AccountState::read() const {
  static constexpr std::string_view kFields[] = {keys::kCredentialId, keys::kUsername, keys::kAccessToken,
                                                 keys::kKeyHandle,    keys::kKeyLayer, keys::kPendingKeys};
  Result<std::vector<std::optional<SettingValue>>> values = settings_->readValues(kFields);
  if (!values.ok()) return unreadable(values.error());
  if (values.value().size() != std::size(kFields)) {
    return unreadable(
        Error{"SettingsStore", SettingsStore::kStoreFailure, "the store answered the wrong number of values"});
  }
  const auto& v = values.value();
  Account account;
  account.hasCredential = v[0].has_value();
  account.hasToken = v[2].has_value();
  account.credentialId = textOf(v[0]);
  account.username = textOf(v[1]);
  account.accessToken = textOf(v[2]);
  account.keyHandle = textOf(v[3]);
  account.keyLayer = textOf(v[4]);
  account.pendingKeys = splitHandles(textOf(v[5]));
  return account;
}

bool AccountState::hasStoredKeyHandle() const {
  const Result<std::optional<SettingValue>> value = settings_->readValue(keys::kKeyHandle);
  // Unreadable counts as stored: nothing is removed on a guess.
  return !value.ok() || value.value().has_value();
}

Result<std::vector<std::string>> AccountState::pendingHandles() const {
  Result<std::optional<SettingValue>> value = settings_->readValue(keys::kPendingKeys);
  if (!value.ok()) return unreadable(value.error());
  return splitHandles(textOf(value.value()));
}

bool AccountState::deleteKey(const std::string& handle) const { return DeviceKeyStore(keys_).deleteKeyHandle(handle); }

Result<PendingKey> AccountState::makeKey() const {
  Result<std::vector<std::string>> pending = pendingHandles();
  if (!pending.ok()) return pending.error();
  std::string handle = randomUUIDString();
  pending.value().push_back(handle);
  // Recorded before the key exists, so a process killed while making or using it leaves a
  // handle that the next sweep() finds, never a key that nothing refers to.
  if (Result<void> r = settings_->setValue(keys::kPendingKeys, joined(pending.value())); !r.ok()) {
    return storeFailed(r.error());
  }
  Result<SecKeyRef> key = DeviceKeyStore(keys_).createSecurityKey(handle);
  if (!key.ok()) {
    discardKey(handle);
    return key.error();
  }
  return PendingKey{std::move(handle), std::move(key).value()};
}

void AccountState::discardKey(const std::string& handle) const {
  if (!deleteKey(handle)) return;  // stays pending; the next sweep tries again
  Result<std::vector<std::string>> pending = pendingHandles();
  if (!pending.ok()) return;
  std::erase(pending.value(), handle);
  const Result<void> r = pending.value().empty() ? settings_->removeObjectForKey(keys::kPendingKeys)
                                                 : settings_->setValue(keys::kPendingKeys, joined(pending.value()));
  if (!r.ok()) logDebug("a discarded key stays recorded as pending: " + r.error().message);
}

Result<void> AccountState::commitRegistration(const std::string& handle, uint32_t counter, const std::string& username,
                                              const std::string& credentialId, const std::string& accessToken) const {
  Result<std::optional<SettingValue>> previousValue = settings_->readValue(keys::kKeyHandle);
  if (!previousValue.ok()) return storeFailed(previousValue.error());
  const std::optional<std::string> previous = textOf(previousValue.value());
  Result<std::vector<std::string>> pending = pendingHandles();
  if (!pending.ok()) return storeFailed(pending.error());
  std::erase(pending.value(), handle);
  // The replaced key becomes pending in the same transaction, so it is deleted even if this
  // process dies before it gets to it.
  if (previous && *previous != handle) pending.value().push_back(*previous);

  std::vector<SettingsStore::KeyValue> values = {
      {keys::kKeyHandle, handle},          {keys::kKeyCounter, int64_t{counter}},
      {keys::kCredentialId, credentialId}, {keys::kUsername, username},
      {keys::kAccessToken, accessToken},   {keys::kKeyLayer, keys_->protection().layerName()},
  };
  std::vector<std::string_view> removals;
  if (pending.value().empty()) {
    removals.push_back(keys::kPendingKeys);
  } else {
    values.emplace_back(keys::kPendingKeys, joined(pending.value()));
  }
  if (Result<void> r = settings_->update(values, removals); !r.ok()) return storeFailed(r.error());
  if (previous && *previous != handle) discardKey(*previous);
  return {};
}

Result<void> AccountState::commitLogin(const std::string& username, const std::string& credentialId,
                                       const std::string& accessToken) const {
  // One write for the three: a reader never sees a token without its account, nor the user
  // name of one account beside the credential of another.
  const SettingsStore::KeyValue values[] = {
      {keys::kUsername, username}, {keys::kCredentialId, credentialId}, {keys::kAccessToken, accessToken}};
  if (Result<void> r = settings_->update(values, {}); !r.ok()) return storeFailed(r.error());
  return {};
}

Result<void> AccountState::clearToken() const {
  if (Result<void> r = settings_->removeObjectForKey(keys::kAccessToken); !r.ok()) return storeFailed(r.error());
  return {};
}

Result<void> AccountState::clear() const {
  Result<std::vector<std::string>> pending = pendingHandles();
  if (!pending.ok()) return pending.error();
  Result<std::optional<SettingValue>> current = settings_->readValue(keys::kKeyHandle);
  if (!current.ok()) return unreadable(current.error());
  std::vector<std::string> handles = std::move(pending).value();
  if (const auto handle = textOf(current.value())) handles.push_back(*handle);

  // The account goes first, its key turning pending in the same transaction: a store that
  // refuses the write leaves the account and its key untouched, and a process killed after
  // it leaves a key the next sweep deletes.
  std::vector<SettingsStore::KeyValue> values;
  std::vector<std::string_view> removals = {keys::kKeyHandle, keys::kKeyCounter,  keys::kCredentialId,
                                            keys::kUsername,  keys::kAccessToken, keys::kKeyLayer};
  if (handles.empty()) {
    removals.push_back(keys::kPendingKeys);
  } else {
    values.emplace_back(keys::kPendingKeys, joined(handles));
  }
  if (Result<void> r = settings_->update(values, removals); !r.ok()) return storeFailed(r.error());
  if (handles.empty()) return {};

  std::vector<std::string> kept;
  for (const auto& handle : handles) {
    if (!deleteKey(handle)) kept.push_back(handle);
  }
  const Result<void> r = kept.empty() ? settings_->removeObjectForKey(keys::kPendingKeys)
                                      : settings_->setValue(keys::kPendingKeys, joined(kept));
  if (!r.ok()) logDebug("deleted keys stay recorded as pending: " + r.error().message);
  if (!kept.empty()) return Error{kDomain, kKeyDeleteFailed, "Failed to delete the device key", ErrorKind::storage};
  return {};
}

void AccountState::sweep() const {
  const Result<Account> account = read();
  if (account.ok()) sweep(account.value());
}

void AccountState::sweep(const Account& account) const {
  sweep(account.pendingKeys);
  sweepUnrecorded(account);
}

void AccountState::sweepUnrecorded(const Account& account) const {
  // A key handle that is stored but not text: which key is the account's cannot be told, so
  // none is touched.
  if (!account.keyHandle && hasStoredKeyHandle()) return;
  if (!firstSweepOf(keys_)) return;
  std::vector<std::string> keep;
  if (keptKeys_) {
    // Every other account's key is kept too; when they cannot be listed, nothing is removed.
    Result<std::vector<std::string>> others = keptKeys_();
    if (!others.ok()) {
      forgetSweepOf(keys_);  // tried again by the next sweep
      return;
    }
    keep = std::move(others).value();
  }
  if (account.keyHandle) keep.push_back(*account.keyHandle);
  const Result<size_t> removed = keys_->removeAllExcept(keep);
  if (!removed.ok()) {
    forgetSweepOf(keys_);  // tried again by the next sweep
    logDebug("keys no account records stay: " + removed.error().message);
  } else if (removed.value() > 0) {
    logDebug("removed " + std::to_string(removed.value()) + " key objects no account records");
  }
}

void AccountState::sweep(const std::vector<std::string>& pending) const {
  if (pending.empty()) return;
  std::vector<std::string> kept;
  for (const auto& handle : pending) {
    if (!deleteKey(handle)) kept.push_back(handle);
  }
  if (kept.size() == pending.size()) return;
  const Result<void> r = kept.empty() ? settings_->removeObjectForKey(keys::kPendingKeys)
                                      : settings_->setValue(keys::kPendingKeys, joined(kept));
  if (!r.ok()) logDebug("swept keys stay recorded as pending: " + r.error().message);
}

Result<void> AccountState::checkKeyLayer() const {
  Result<std::optional<SettingValue>> value = settings_->readValue(keys::kKeyLayer);
  if (!value.ok()) return unreadable(value.error());
  return checkKeyLayer(textOf(value.value()));
}

Result<void> AccountState::checkKeyLayer(const std::optional<std::string>& recordedLayer) const {
  const std::string recorded = recordedLayer.value_or("software");
  const KeyProtection mine = keys_->protection();
  const std::string name = mine.layerName();
  if (recorded == name) return {};
  // A token that cannot be reached cannot say which token it is; the lookup that follows
  // reports the fault itself, which says more than a mismatch would.
  if (mine.kind == KeyProtection::Kind::pkcs11 && !mine.tokenPresent && recorded.starts_with("pkcs11:")) return {};
  // The key exists, only not where this process looks: it cannot be used now, and nothing
  // is wrong with the account.
  Error error{kDomain, kOtherKeyLayer, "The device key is in " + recorded + ", not in " + name,
              ErrorKind::keyUnavailable};
  error.detail =
      "this account's key was made by another key layer than the one installed: install that one again, or "
      "register this device anew";
  return error;
}

}  // namespace orvane
