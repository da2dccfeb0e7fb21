// SPDX-License-Identifier: Apache-2.0
#pragma once
// The key layer in software (the public factory is makeSoftwareKeyLayer() in
// <orvane/platform.h>; this header adds the knobs tests need and states the model).
//
// Keys are P-256 pairs made by OpenSSL. A private key lives in process memory inside its
// SecKey and, once it is permanent or filed, as DER in the layer's SQLite file (mode 0600,
// claimed and checked as sqlite_file.h says). Within this library nothing hands it out: a
// private SecKey exports nothing, and no error text or log line carries key material.
//
// What that protects against, and what it does not:
//   - it keeps the key from other users of the machine (the file's mode) and from the
//     application's own code paths (no export, no logging);
//   - it does NOT keep the key from any program running as the same user, nor from root, a
//     backup or a copied disk: the file holds the plain private key, and whoever copies it
//     can sign as this device without the user check, which only this library enforces.
// For a key that cannot be copied, keep it on a token: makePkcs11KeyLayer() (a TPM 2.0, a
// smart card or a security token), where the private key never leaves the hardware.
//
// The file has two tables:
//   keys:  each private key once (found again by its public point), with its creation tag;
//   items: the keychain items, one per application tag, each naming a key.
// createRandomKey() with isPermanent keeps the key under its creation tag in `keys`; that tag
// is not an item tag, so it never collides with a handle and is never looked up.
// itemAdd() files a key under a tag (errSecDuplicateItem when the tag is taken);
// itemCopyMatching() and itemDelete() look at item tags only, with one exception: deleting a
// tag that no item carries deletes the keys made under that creation tag and never filed (a
// maker that died between the two steps). When the last item naming a key is deleted, the
// key's material is deleted too, so deleting an account leaves no usable private key behind.
//
// makeSoftwareKeyBackend() (<orvane/keys.h>) serves the backend over this layer: create(id)
// makes the key under `id` as its creation tag and files it under `id`. Its
// removeAllExcept() deletes every item not kept and every key no item names, in one
// transaction: every key in the file is this library's.
//
// Statuses: errSecParam for a request the layer cannot serve (another key type, a key of
// another layer, an empty tag); errSecIO when the file cannot be opened, read or written,
// with a platform log line "The key store failed: <file>: <reason>".
//
// createSignature() checks the algorithm and the digest length, then asks the user check
// (prompt kSignPrompt) and signs only when it approves:
//   cancelled -> Error{"KeyLayer", errSecUserCanceled, "The user check was cancelled: <reason>"}
//   failed    -> Error{"KeyLayer", errSecAuthFailed, "The user check failed: <reason>"}
// No user check (null) counts as failed. A user check that throws counts as failed.

#include <chrono>
#include <filesystem>
#include <memory>

#include "orvane/platform.h"
#include "platform/sqlite_file.h"

namespace orvane {

inline constexpr char kSignPrompt[] = "Use the device key to sign in?";

struct SoftwareKeyLayerOptions {
  std::chrono::milliseconds busyTimeout = sqlite::kDefaultBusyTimeout;
};

std::shared_ptr<KeyLayer> makeSoftwareKeyLayer(const std::filesystem::path& file, std::shared_ptr<UserCheck> userCheck,
                                               const SoftwareKeyLayerOptions& options);

}  // namespace orvane
