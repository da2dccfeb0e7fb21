// SPDX-License-Identifier: Apache-2.0
#pragma once
// The two shapes of key access side by side: DeviceKey and KeyBackend (<orvane/keys.h>),
// which the library uses, and SecKey and KeyLayer (<orvane/platform.h>), which applications
// may still install or call. Each shape is served over the other here, so a layer of the
// application's and a backend of the library's both reach the key store.

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "orvane/keys.h"
#include "orvane/platform.h"
#include "platform/verified_signing.h"

namespace orvane {

// A layer of this library that lives over a backend of its own answers that backend.
class BackendSource {
 public:
  virtual ~BackendSource() = default;
  virtual std::shared_ptr<KeyBackend> backend() const = 0;
};

// A layer of this library that can tell its own keys from others' implements the sweep.
class KeySweeper {
 public:
  virtual ~KeySweeper() = default;
  virtual Result<size_t> removeAllExcept(std::span<const std::string> keep) = 0;
};

// A DeviceKey that signs through a SecKey (a key of a KeyLayer).
class SecKeyDeviceKey final : public DeviceKey, public VerificationReporting {
 public:
  SecKeyDeviceKey(std::string id, SecKeyRef key);
  Result<ReportedSignature> signReporting(const DigestFor& digestFor, bool requireVerified,
                                          std::stop_token stop) const override;
  std::string id() const override { return id_; }
  // Exported when asked, not when adapted: signing, which adapts a key each time, never needs
  // it. Empty when the key has no exportable public key.
  Bytes publicPoint() const override;
  Result<Bytes> sign(ByteSpan digest, std::stop_token stop) const override;
  const SecKeyRef& secKey() const { return key_; }

 private:
  const std::string id_;
  const SecKeyRef key_;
};

// A SecKey that signs through a DeviceKey: its private half, or with `isPrivate` false the
// public key alone.
class DeviceSecKey final : public SecKey,
                           public VerificationReporting,
                           public std::enable_shared_from_this<DeviceSecKey> {
 public:
  DeviceSecKey(DeviceKeyRef key, bool isPrivate);
  Result<ReportedSignature> signReporting(const DigestFor& digestFor, bool requireVerified,
                                          std::stop_token stop) const override;
  std::shared_ptr<const SecKey> copyPublicKey() const override;
  std::optional<Bytes> copyExternalRepresentation() const override;
  bool isAlgorithmSupported(KeyOperationType operation, KeyAlgorithm algorithm) const override;
  Result<Bytes> createSignature(KeyAlgorithm algorithm, ByteSpan digest) const override;
  Result<Bytes> createSignature(KeyAlgorithm algorithm, ByteSpan digest, std::stop_token stop) const override;
  const DeviceKeyRef& deviceKey() const { return key_; }

 private:
  const DeviceKeyRef key_;
  const bool isPrivate_;
};

// The SecKey for a DeviceKey and back; a key that was already adapted is unwrapped, so a key
// keeps its identity however often it crosses.
SecKeyRef secKeyOf(const DeviceKeyRef& key);
DeviceKeyRef deviceKeyOf(std::string id, const SecKeyRef& key);

// A backend over any key layer: create() asks for an owner-guarded permanent key tagged with
// the id and files it under the id, as the key store always did; find() and remove() go
// through the item calls. removeAllExcept() is the layer's own when it is a KeySweeper.
class LayerBackend final : public KeyBackend {
 public:
  explicit LayerBackend(std::shared_ptr<KeyLayer> layer) : layer_(std::move(layer)) {}
  Result<DeviceKeyRef> create(std::string_view id) override;
  Result<std::optional<DeviceKeyRef>> find(std::string_view id) override;
  Result<bool> remove(std::string_view id) override;
  KeyProtection protection() const override { return layer_->protection(); }
  Result<size_t> removeAllExcept(std::span<const std::string> keep) override;
  const std::shared_ptr<KeyLayer>& layer() const { return layer_; }

  static constexpr std::string_view kStoreErrorDomain = "SecKey";
  static constexpr std::string_view kStoreErrorMessage = "failed to store sec key";

 private:
  const std::shared_ptr<KeyLayer> layer_;
};

}  // namespace orvane
