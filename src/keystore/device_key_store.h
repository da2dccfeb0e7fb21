#pragma once
// The device key store: creates the owner-guarded P-256 key, files it in the keychain under
// a fresh handle, finds it by handle and deletes it. It never signs and never exports key
// material. Every operation is synchronous on the caller's thread and keeps no state of its
// own; it may block while the key layer works.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvane/error.h"
#include "orvane/platform.h"

namespace orvane {

class DeviceKeyStore {
 public:
  DeviceKeyStore(std::shared_ptr<KeyLayer> keys, std::shared_ptr<SettingsStore> settings);

  // Makes a permanent key pair whose private key carries `name` as its creation tag and
  // needs the owner's check for every use, then files it with storeKeyHandle().
  // Fails with the key layer's own error when it makes no key, and with
  // {"SecKey", 1, "failed to store sec key"} when filing is refused (the new key then stays
  // in the keychain under its creation tag).
  Result<SecKeyRef> createSecurityKey(std::string_view name) const;

  // Files `key` under a new random upper-case UUID handle. On success logs
  // "store key success" to the platform log, then stores the handle and a counter of 0 in
  // the account state (replacing earlier ones) and answers true. On refusal answers false
  // and writes nothing.
  bool storeKeyHandle(const SecKeyRef& key) const;

  // The key filed under `name`; absent (after printing "key query failed ") when nothing
  // matches, the lookup fails, or the layer answers success without a key.
  std::optional<SecKeyRef> getKeyHandle(std::string_view name) const;

  // True when no key is left under `name` (a handle that matches nothing counts); false,
  // after printing "delete key failed ", when the layer fails.
  bool deleteKeyHandle(std::string_view name) const;

  static constexpr std::string_view kStoreErrorDomain = "SecKey";
  static constexpr std::string_view kStoreErrorMessage = "failed to store sec key";

 private:
  std::shared_ptr<KeyLayer> keys_;
  std::shared_ptr<SettingsStore> settings_;
};

}  // namespace orvane
