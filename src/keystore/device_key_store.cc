// SPDX-License-Identifier: Apache-2.0
#include "keystore/device_key_store.h"

#include "platform/error_kinds.h"
#include "platform/key_adapters.h"
#include "platform/log.h"

namespace orvane {

// The two members are set in declaration order, layer_ before keys_, so layer_ copies the pointer
// before std::move hands it to keyBackendOf(). If keys_ were declared first, layer_ would get a
// moved-from, empty pointer.
DeviceKeyStore::DeviceKeyStore(std::shared_ptr<KeyLayer> keys) : layer_(keys), keys_(keyBackendOf(std::move(keys))) {}

// layer_ stays empty here, so storeKeyHandle() answers false for every store made from a backend.
DeviceKeyStore::DeviceKeyStore(std::shared_ptr<KeyBackend> keys) : keys_(std::move(keys)) {}

Result<SecKeyRef> DeviceKeyStore::createSecurityKey(std::string_view handle) const {
  Result<DeviceKeyRef> key = keys_->create(handle);
  // The backend's error goes back unchanged and nothing is logged.
  if (!key.ok()) return key.error();
  logInfo("store key success");
  return secKeyOf(key.value());
}

bool DeviceKeyStore::storeKeyHandle(const SecKeyRef& key, std::string_view handle) const {
  if (!layer_) return false;
  // Any status other than errSecSuccess answers false without a log line, for example
  // errSecDuplicateItem.
  const OSStatus status = layer_->itemAdd(KeyItem{ItemClass::key, std::string(handle), key});
  if (status != errSecSuccess) return false;
  logInfo("store key success");
  return true;
}

Result<SecKeyRef> DeviceKeyStore::findKey(std::string_view name) const {
  Result<std::optional<DeviceKeyRef>> found = keys_->find(name);
  // A key counts as found only when the lookup succeeded, gave an optional, and the reference in
  // it is non-null.
  if (found.ok() && found.value() && *found.value()) return secKeyOf(*found.value());
  logDebug("key query failed ");
  // A token's own fault (absent, PIN) is its message, not "not found".
  if (!found.ok() && isKeyTokenFault(found.error())) return found.error();
  // A successful lookup that found nothing becomes errSecItemNotFound, and a failed one keeps its
  // own code (errSecIO stays errSecIO); kindOfKeyStatus picks the kind from that status.
  const OSStatus why = found.ok() ? errSecItemNotFound : found.error().code;
  return Error{std::string(kStoreErrorDomain), why, "the device key cannot be found", kindOfKeyStatus(why)};
}

std::optional<SecKeyRef> DeviceKeyStore::getKeyHandle(std::string_view name) const {
  Result<SecKeyRef> key = findKey(name);
  // The reason is dropped here, and callers that need it use findKey().
  if (!key.ok()) return std::nullopt;
  return std::move(key).value();
}

bool DeviceKeyStore::deleteKeyHandle(std::string_view name) const {
  // Only the backend's result decides.
  if (keys_->remove(name).ok()) return true;
  logDebug("delete key failed ");
  return false;
}

}  // namespace orvane
