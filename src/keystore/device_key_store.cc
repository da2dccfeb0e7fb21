#include "keystore/device_key_store.h"

#include "platform/settings_keys.h"
#include "platform/log.h"
#include "platform/uuid.h"

namespace orvane {

DeviceKeyStore::DeviceKeyStore(std::shared_ptr<KeyLayer> keys, std::shared_ptr<SettingsStore> settings)
    : keys_(std::move(keys)), settings_(std::move(settings)) {}

Result<SecKeyRef> DeviceKeyStore::createSecurityKey(std::string_view name) const {
  const auto access = keys_->createAccessControl(AccessControl::Protection::whenUnlockedThisDeviceOnly,
                                                 AccessControl::kPrivateKeyUsage | AccessControl::kBiometryAny);
  if (!access.ok()) return access.error();

  KeyCreationAttributes attributes;
  attributes.privateKeyAttributes.isPermanent = true;
  attributes.privateKeyAttributes.applicationTag = std::string(name);
  attributes.privateKeyAttributes.accessControl = access.value();

  auto key = keys_->createRandomKey(attributes);
  if (!key.ok()) return key.error();
  // A layer that answers success without a key is treated as a failed creation: the
  // registration reports a failed key setup instead of signing with nothing.
  if (!key.value()) return Error{std::string(kStoreErrorDomain), 1, "key generation returned no key"};

  if (!storeKeyHandle(key.value())) {
    return Error{std::string(kStoreErrorDomain), 1, std::string(kStoreErrorMessage)};
  }
  return std::move(key).value();
}

bool DeviceKeyStore::storeKeyHandle(const SecKeyRef& key) const {
  const std::string handle = randomUUIDString();
  const OSStatus status = keys_->itemAdd(KeyItem{ItemClass::key, handle, key});
  if (status != errSecSuccess) return false;

  platformLog("store key success");
  // The handle and the counter belong together, so they are written as one: a handle
  // without its counter would make every later signature fail with "Missing key counter!",
  // and a new handle beside the old key's counter would sign with a stale count.
  const SettingsStore::KeyValue values[] = {{keys::kKeyHandle, handle}, {keys::kKeyCounter, int64_t{0}}};
  if (!settings_->setValues(values).ok()) {
    // The key is filed but the account state could not record it: report the filing as
    // failed rather than leave a handle the state does not know about.
    keys_->itemDelete(KeyQuery{ItemClass::key, handle, false});
    return false;
  }
  return true;
}

std::optional<SecKeyRef> DeviceKeyStore::getKeyHandle(std::string_view name) const {
  SecKeyRef key;
  const OSStatus status = keys_->itemCopyMatching(KeyQuery{ItemClass::key, std::string(name), true}, &key);
  if (status != errSecSuccess || !key) {
    printLine("key query failed ");
    return std::nullopt;
  }
  return key;
}

bool DeviceKeyStore::deleteKeyHandle(std::string_view name) const {
  const OSStatus status = keys_->itemDelete(KeyQuery{ItemClass::key, std::string(name), false});
  if (status == errSecSuccess || status == errSecItemNotFound) return true;
  printLine("delete key failed ");
  return false;
}

}  // namespace orvane
