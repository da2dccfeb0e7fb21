// SPDX-License-Identifier: Apache-2.0
#include "keystore/device_key_store.h"

#include "platform/error_kinds.h"
#include "platform/log.h"

namespace orvane {

DeviceKeyStore::DeviceKeyStore(std::shared_ptr<KeyLayer> keys) : keys_(std::move(keys)) {}

Result<SecKeyRef> DeviceKeyStore::createSecurityKey(std::string_view handle) const {
  const auto access = keys_->createAccessControl(AccessControl::Protection::whenUnlockedThisDeviceOnly,
                                                 AccessControl::kPrivateKeyUsage | AccessControl::kBiometryAny);
  // The layer's own errors carry its status; the kind comes from it.
  if (!access.ok()) return withKind(access.error(), kindOfKeyStatus(access.error().code));

  KeyCreationAttributes attributes;
  attributes.privateKeyAttributes.isPermanent = true;
  attributes.privateKeyAttributes.applicationTag = std::string(handle);
  attributes.privateKeyAttributes.accessControl = access.value();

  auto key = keys_->createRandomKey(attributes);
  if (!key.ok()) return withKind(key.error(), kindOfKeyStatus(key.error().code));
  // A layer that answers success without a key is treated as a failed creation: the
  // registration reports a failed key setup instead of signing with nothing.
  if (!key.value())
    return Error{std::string(kStoreErrorDomain), 1, "key generation returned no key", ErrorKind::keyUnavailable};

  if (!storeKeyHandle(key.value(), handle)) {
    return Error{std::string(kStoreErrorDomain), 1, std::string(kStoreErrorMessage), ErrorKind::storage};
  }
  return std::move(key).value();
}

bool DeviceKeyStore::storeKeyHandle(const SecKeyRef& key, std::string_view handle) const {
  const OSStatus status = keys_->itemAdd(KeyItem{ItemClass::key, std::string(handle), key});
  if (status != errSecSuccess) return false;
  logInfo("store key success");
  return true;
}

Result<SecKeyRef> DeviceKeyStore::findKey(std::string_view name) const {
  Result<std::optional<SecKeyRef>> found = keys_->copyMatchingKey(KeyQuery{ItemClass::key, std::string(name), true});
  if (found.ok() && found.value() && *found.value()) return *found.value();
  logDebug("key query failed ");
  // A token's own fault (absent, PIN) is its message, not "not found".
  if (!found.ok() && isKeyTokenFault(found.error())) return found.error();
  const OSStatus why = found.ok() ? errSecItemNotFound : found.error().code;
  return Error{std::string(kStoreErrorDomain), why, "the device key cannot be found", kindOfKeyStatus(why)};
}

std::optional<SecKeyRef> DeviceKeyStore::getKeyHandle(std::string_view name) const {
  Result<SecKeyRef> key = findKey(name);
  if (!key.ok()) return std::nullopt;
  return std::move(key).value();
}

bool DeviceKeyStore::deleteKeyHandle(std::string_view name) const {
  const OSStatus status = keys_->itemDelete(KeyQuery{ItemClass::key, std::string(name), false});
  if (status == errSecSuccess || status == errSecItemNotFound) return true;
  logDebug("delete key failed ");
  return false;
}

}  // namespace orvane
