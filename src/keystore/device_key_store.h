// SPDX-License-Identifier: Apache-2.0
#pragma once
// The device key store: creates the owner-guarded P-256 key under its handle through the key
// backend (<orvane/keys.h>), finds it by handle and deletes it. It never signs, never exports key material
// and never touches the account state (AccountState decides which handle is the account's).
// Every operation is synchronous on the caller's thread and keeps no state of its own; it
// may block while the key layer works.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvane/error.h"
#include "orvane/keys.h"
#include "orvane/platform.h"

namespace orvane {

class DeviceKeyStore {
 public:
  // Through the layer's backend (keyBackendOf()).
  explicit DeviceKeyStore(std::shared_ptr<KeyLayer> keys);
  explicit DeviceKeyStore(std::shared_ptr<KeyBackend> keys);

  // Makes a key pair under `handle` that needs the owner's check for every use (on a key
  // layer: a permanent key tagged and filed under `handle`), and logs "store key success".
  // Fails with the backend's own error when it makes no key, and, on a key layer, with
  // {"SecKey", 1, "failed to store sec key"} when filing is refused (the unfiled key is
  // deleted, and deleting `handle` again retries that).
  Result<SecKeyRef> createSecurityKey(std::string_view handle) const;

  // Files `key` under `handle` in the key layer. On success logs "store key success" and
  // answers true; on refusal, or with no key layer (a store made from a backend), false.
  bool storeKeyHandle(const SecKeyRef& key, std::string_view handle) const;

  // The key filed under `name`; absent (after logging "key query failed ") when nothing
  // matches, the lookup fails, or the layer answers success without a key.
  std::optional<SecKeyRef> getKeyHandle(std::string_view name) const;
  // The same, telling why: errSecItemNotFound when no key is filed under `name`, another
  // status when the key layer itself failed (a key file that cannot be read). A key token's
  // fault (missing token, refused PIN) comes back as the layer's own error.
  Result<SecKeyRef> findKey(std::string_view name) const;

  // True when no key is left under `name` (a handle that matches nothing counts), also one
  // made under it and never filed; false, after logging "delete key failed ", when the
  // backend fails.
  bool deleteKeyHandle(std::string_view name) const;

  static constexpr std::string_view kStoreErrorDomain = "SecKey";
  static constexpr std::string_view kStoreErrorMessage = "failed to store sec key";

 private:
  std::shared_ptr<KeyLayer> layer_;  // absent for a store made from a backend
  std::shared_ptr<KeyBackend> keys_;
};

}  // namespace orvane
