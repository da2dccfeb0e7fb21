// SPDX-License-Identifier: Apache-2.0
#pragma once
// Device keys: the one interface through which the library makes, finds, removes and uses the
// owner-guarded P-256 key of an account, whatever keeps it.
//
// A KeyBackend keeps keys under ids (an account's key handle). It has four operations:
// create, find, remove, and protection (where the private keys live). The keychain-shaped
// KeyLayer of <orvane/platform.h> is an adapter over it, kept for the names applications
// already use.
//
// Backends of this library:
//   makeSoftwareKeyBackend()  P-256 keys in a file of this user (mode 0600), as
//                             makeSoftwareKeyLayer() keeps them;
//   makePkcs11KeyBackend()    keys made and kept on a PKCS#11 token: a TPM 2.0 through its
//                             PKCS#11 module, a smart card, a security token.
//
// Errors carry a kind (<orvane/error.h>):
//   keyUnavailable  the token is absent, busy past the operation's stop, or refuses the PIN
//   storage         the key file cannot be read or written
//   userCancelled   the owner refused or cancelled the check before a signature
//   invalidArgument an id that cannot be used (empty, or taken by another key)
//
// Thread safety: every backend and key of this library may be used from any thread at once.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "orvane/bytes.h"
#include "orvane/error.h"
#include "orvane/export.h"
#include "orvane/platform.h"

namespace orvane {

// A private P-256 key held by a backend. Its private half never leaves the backend.
class ORVANE_EXPORT DeviceKey {
 public:
  virtual ~DeviceKey() = default;

  // The id the key is kept under.
  virtual std::string id() const = 0;
  // The public key as its 65-byte uncompressed point (04 || X || Y).
  virtual Bytes publicPoint() const = 0;
  // Asks the owner's check, and once it approves signs `digest`, a 32-byte SHA-256 digest,
  // answering a DER (X9.62) ECDSA signature. Signs nothing once `stop` is requested; a token
  // that is busy is tried again until it answers or `stop` is requested (then keyUnavailable).
  virtual Result<Bytes> sign(ByteSpan digest, std::stop_token stop = {}) const = 0;
};
// A shared reference to a device key; the key stays usable while a reference is held.
using DeviceKeyRef = std::shared_ptr<const DeviceKey>;

// Keeps device keys under ids and makes, finds and removes them: the one interface through
// which the library handles keys, whatever keeps them.
class ORVANE_EXPORT KeyBackend {
 public:
  virtual ~KeyBackend() = default;

  // Makes a new key pair kept under `id` in one step: once it answers, find(id) finds it.
  // An `id` already in use fails (invalidArgument) and changes nothing.
  virtual Result<DeviceKeyRef> create(std::string_view id) = 0;
  // The key kept under `id`; absent when there is none; an error when the backend cannot look.
  virtual Result<std::optional<DeviceKeyRef>> find(std::string_view id) = 0;
  // Removes every object of the key kept or being made under `id`, also one whose making was
  // never finished. Answers whether anything was removed; removing nothing succeeds.
  virtual Result<bool> remove(std::string_view id) = 0;
  // Where this backend keeps private keys.
  virtual KeyProtection protection() const = 0;

  // remove() for the keys no record names: removes every key this backend made whose id is
  // not in `keep`, including the parts of a pair whose maker died before it was recorded.
  // What this backend did not make (other keys on a smart card) is never touched. Answers how
  // many objects went. This default removes nothing: a backend that cannot tell its keys from
  // others' keeps them all.
  virtual Result<size_t> removeAllExcept(std::span<const std::string> keep) {
    (void)keep;
    return size_t{0};
  }
};

// The software backend: private keys in `file`, in the same format and with the same
// protection as makeSoftwareKeyLayer() keeps them (the two may be used on one file). Every
// key in the file counts as this library's for removeAllExcept().
ORVANE_EXPORT std::shared_ptr<KeyBackend> makeSoftwareKeyBackend(const std::filesystem::path& file,
                                                                 std::shared_ptr<UserCheck> userCheck);

// The token backend, on the token that `uri` names, as makePkcs11KeyLayer() takes it. Keys are
// generated on the token, the private half sensitive, not extractable and for signing only.
// Objects it makes carry the CKA_LABEL "orvane:<owner>:<id>", which is how removeAllExcept()
// knows them from the other keys of the token. Installations that share a token (several
// state folders, several applications) must each pass an owner of their own: each sweeps only
// its own keys. The platform's default layer passes one derived from its state folder.
ORVANE_EXPORT std::shared_ptr<KeyBackend> makePkcs11KeyBackend(std::string_view uri,
                                                               std::shared_ptr<PinProvider> pinProvider,
                                                               std::shared_ptr<UserCheck> userCheck,
                                                               std::string_view owner = {});

// The backend behind a key layer: the layer's own when it is one of this library's, otherwise
// an adapter that makes, finds and removes keys through the layer's item calls (and cannot
// list them, so removeAllExcept() removes nothing).
ORVANE_EXPORT std::shared_ptr<KeyBackend> keyBackendOf(std::shared_ptr<KeyLayer> layer);

}  // namespace orvane
