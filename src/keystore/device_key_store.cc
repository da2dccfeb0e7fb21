#include "keystore/device_key_store.h"

#include "orvane/settings_keys.h"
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

  if (!storeKeyHandle(key.value(), name)) {
    return Error{std::string(kStoreErrorDomain), 1, std::string(kStoreErrorMessage)};
  }
  return std::move(key).value();
}

bool DeviceKeyStore::storeKeyHandle(const SecKeyRef& key, std::string_view /*name*/) const {
  const std::string handle = randomUUIDString();
  const OSStatus status = keys_->itemAdd(KeyItem{ItemClass::key, handle, key});
  if (status != errSecSuccess) return false;

  platformLog("store key success");
  // The handle and the counter belong together, so they are written as one: a handle
  // without its counter would make every later signature fail with "Missing key counter!",
  // and a new handle beside the old key's counter would sign with a stale count.
  const SettingsStore::KeyValue values[] = {{keys::kKeyHandle, handle},
                                            {keys::kKeyCounter, int64_t{0}},
                                            {keys::kKeyLayer, keys_->protection().layerName()}};
  if (!settings_->setValues(values).ok()) {
    // The key is filed but the account state could not record it: report the filing as
    // failed rather than leave a handle the state does not know about.
    keys_->itemDelete(KeyQuery{ItemClass::key, handle, false});
    return false;
  }
  return true;
}

std::optional<SecKeyRef> DeviceKeyStore::getKeyHandle(std::string_view name) const {
  Result<std::optional<SecKeyRef>> found = findKey(name);
  if (!found.ok()) return std::nullopt;
  return std::move(found).value();
}

Result<std::optional<SecKeyRef>> DeviceKeyStore::findKey(std::string_view name) const {
  if (Result<void> r = checkKeyLayer(); !r.ok()) {
    printLine("key query failed ");
    return r.error();
  }
  Result<std::optional<SecKeyRef>> found = keys_->copyMatchingKey(KeyQuery{ItemClass::key, std::string(name), true});
  if (!found.ok() || !found.value() || !*found.value()) {
    printLine("key query failed ");
    if (!found.ok()) return found.error();
    return std::optional<SecKeyRef>();
  }
  return found;
}

Result<void> DeviceKeyStore::checkKeyLayer() const {
  const std::string recorded = settings_->textForKey(keys::kKeyLayer).value_or("software");
  const KeyProtection mine = keys_->protection();
  const std::string name = mine.layerName();
  if (recorded == name) return {};
  // A token that cannot be reached cannot say which token it is; the lookup that follows
  // reports the fault itself, which says more than a mismatch would.
  if (mine.kind == KeyProtection::Kind::pkcs11 && !mine.tokenPresent && recorded.starts_with("pkcs11:")) return {};
  return Error{std::string(kStoreErrorDomain), kOtherLayerCode,
               "The device key is in " + recorded + ", not in " + name};
}

bool DeviceKeyStore::deleteKeyHandle(std::string_view name) const {
  const OSStatus status = keys_->itemDelete(KeyQuery{ItemClass::key, std::string(name), false});
  if (status == errSecSuccess || status == errSecItemNotFound) return true;
  printLine("delete key failed ");
  return false;
}

}  // namespace orvane
