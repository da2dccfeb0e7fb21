// SPDX-License-Identifier: Apache-2.0
#include "platform/key_adapters.h"

#include "platform/error_kinds.h"
#include "platform/p256.h"

namespace orvane {
namespace {

// The only algorithm DeviceSecKey accepts; createSignature refuses any other algorithm with
// errSecParam.
constexpr KeyAlgorithm kAlgorithm = KeyAlgorithm::ecdsaSignatureDigestX962SHA256;

// A null key, a key with no public half, or a public key that cannot be exported all give empty
// Bytes, never an error.
Bytes exportedPoint(const SecKeyRef& key) {
  const SecKeyRef publicKey = key ? key->copyPublicKey() : nullptr;
  std::optional<Bytes> point = publicKey ? publicKey->copyExternalRepresentation() : std::nullopt;
  return point ? std::move(*point) : Bytes{};
}

// The kind is taken from the status, and the status number also appears in the message.
Error layerFailure(OSStatus status) {
  return Error{"KeyLayer", status, "the key layer failed (status " + std::to_string(status) + ")",
               kindOfKeyStatus(status)};
}

// A key that cannot report what the check found: presence only, its own check inside sign.
template <typename Sign>
Result<ReportedSignature> presenceOnly(const DigestFor& digestFor, bool requireVerified, const Sign& sign) {
  // The refusal comes before the digest is built and before sign runs, so the owner is never
  // prompted for a signature this key could not report as verified.
  if (requireVerified) return verificationRequired();
  Result<Bytes> digest = digestFor(false);
  if (!digest.ok()) return digest.error();
  Result<Bytes> signature = sign(digest.value());
  if (!signature.ok()) return signature.error();
  // The false flag reports that the check saw presence only, never verification.
  return ReportedSignature{std::move(signature).value(), false};
}

}  // namespace

// errSecAuthFailed is paired with userCancelled, the same kind kindOfKeyStatus gives that status.
Error verificationRequired() {
  return Error{"KeyLayer", errSecAuthFailed,
               "The user check saw the owner present but cannot verify who they are, and verification is required",
               ErrorKind::userCancelled};
}

Result<ReportedSignature> signReportingVerification(const DeviceKey& key, const DigestFor& digestFor,
                                                    bool requireVerified, std::stop_token stop) {
  // A key that can report verification signs its own way; every other key goes through
  // presenceOnly using its plain sign().
  if (const auto* reporting = dynamic_cast<const VerificationReporting*>(&key)) {
    return reporting->signReporting(digestFor, requireVerified, std::move(stop));
  }
  return presenceOnly(digestFor, requireVerified, [&](const Bytes& digest) { return key.sign(digest, stop); });
}

Result<ReportedSignature> SecKeyDeviceKey::signReporting(const DigestFor& digestFor, bool requireVerified,
                                                         std::stop_token stop) const {
  // When the wrapped SecKey is a DeviceSecKey, its errors come back with kind none except for
  // token faults. This gives them a kind again from their status code.
  if (const auto* reporting = dynamic_cast<const VerificationReporting*>(key_.get())) {
    Result<ReportedSignature> signature = reporting->signReporting(digestFor, requireVerified, std::move(stop));
    if (!signature.ok() && signature.error().kind == ErrorKind::none) {
      return withKind(signature.error(), kindOfKeyStatus(signature.error().code));
    }
    return signature;
  }
  // This sign() is SecKeyDeviceKey::sign, which also fills in the kind from the status.
  return presenceOnly(digestFor, requireVerified, [&](const Bytes& digest) { return sign(digest, stop); });
}

Result<ReportedSignature> DeviceSecKey::signReporting(const DigestFor& digestFor, bool requireVerified,
                                                      std::stop_token stop) const {
  // The public-only form refuses with the same errSecParam error that createSignature gives.
  if (!isPrivate_) return Error{"KeyLayer", errSecParam, "This key cannot make that signature"};
  return signReportingVerification(*key_, digestFor, requireVerified, std::move(stop));
}

SecKeyDeviceKey::SecKeyDeviceKey(std::string id, SecKeyRef key) : id_(std::move(id)), key_(std::move(key)) {}

Bytes SecKeyDeviceKey::publicPoint() const { return exportedPoint(key_); }

Result<Bytes> SecKeyDeviceKey::sign(ByteSpan digest, std::stop_token stop) const {
  Result<Bytes> signature = key_->createSignature(kAlgorithm, digest, std::move(stop));
  if (!signature.ok() && signature.error().kind == ErrorKind::none) {
    return withKind(signature.error(), kindOfKeyStatus(signature.error().code));
  }
  return signature;
}

DeviceSecKey::DeviceSecKey(DeviceKeyRef key, bool isPrivate) : key_(std::move(key)), isPrivate_(isPrivate) {}

std::shared_ptr<const SecKey> DeviceSecKey::copyPublicKey() const {
  // A public-only key returns itself. A private one returns a new public-only wrapper over the
  // same DeviceKey, so both still reach one key.
  if (!isPrivate_) return shared_from_this();
  return std::make_shared<DeviceSecKey>(key_, false);
}

std::optional<Bytes> DeviceSecKey::copyExternalRepresentation() const {
  // Only the public form exports its point, and only when the point is exactly p256::kPointSize
  // bytes; a point of any other size gives nullopt.
  if (isPrivate_) return std::nullopt;
  Bytes point = key_->publicPoint();
  if (point.size() != p256::kPointSize) return std::nullopt;
  return point;
}

bool DeviceSecKey::isAlgorithmSupported(KeyOperationType operation, KeyAlgorithm algorithm) const {
  return isPrivate_ && operation == KeyOperationType::sign && algorithm == kAlgorithm;
}

Result<Bytes> DeviceSecKey::createSignature(KeyAlgorithm algorithm, ByteSpan digest) const {
  return createSignature(algorithm, digest, std::stop_token());
}

Result<Bytes> DeviceSecKey::createSignature(KeyAlgorithm algorithm, ByteSpan digest, std::stop_token stop) const {
  // The same refusals, in the same order, as every layer's readyToSign(): a request that
  // cannot succeed never prompts the owner. The key asks the owner itself.
  if (!isAlgorithmSupported(KeyOperationType::sign, algorithm)) {
    return Error{"KeyLayer", errSecParam, "This key cannot make that signature"};
  }
  if (digest.size() != p256::kDigestSize) return Error{"KeyLayer", errSecParam, "The digest to sign must be 32 bytes"};
  Result<Bytes> signature = key_->sign(digest, std::move(stop));
  // A key layer's errors carry a kind only for a token's faults; the rest have their status.
  if (!signature.ok() && !isKeyTokenFault(signature.error())) {
    Error error = signature.error();
    error.kind = ErrorKind::none;
    return error;
  }
  return signature;
}

SecKeyRef secKeyOf(const DeviceKeyRef& key) {
  // A null key maps to null in both directions.
  if (!key) return nullptr;
  // Unwrapping gives back the very SecKey that was wrapped, so secKeyOf(deviceKeyOf(id, k))
  // returns k itself, not a new wrapper.
  if (const auto* adapted = dynamic_cast<const SecKeyDeviceKey*>(key.get())) return adapted->secKey();
  return std::make_shared<DeviceSecKey>(key, true);
}

DeviceKeyRef deviceKeyOf(std::string id, const SecKeyRef& key) {
  if (!key) return nullptr;
  // When unwrapping, the id argument is ignored and the DeviceKey keeps its own id.
  if (const auto* adapted = dynamic_cast<const DeviceSecKey*>(key.get())) return adapted->deviceKey();
  return std::make_shared<SecKeyDeviceKey>(std::move(id), key);
}

Result<DeviceKeyRef> LayerBackend::create(std::string_view id) {
  // An id in use is refused before anything is made: filing would be refused anyway, and the
  // clean-up below must never reach the key that holds the id.
  Result<std::optional<DeviceKeyRef>> existing = find(id);
  // If the lookup fails, its error is returned and nothing is created.
  if (!existing.ok()) return existing.error();
  if (existing.value()) {
    return Error{"KeyLayer", errSecDuplicateItem, "A key is already kept under this id", ErrorKind::invalidArgument};
  }
  // The key can be used only while the device is unlocked, stays on this device, and needs the
  // private-key-usage and any-biometry flags.
  const auto access = layer_->createAccessControl(AccessControl::Protection::whenUnlockedThisDeviceOnly,
                                                  AccessControl::kPrivateKeyUsage | AccessControl::kBiometryAny);
  // The layer's own errors carry its status; the kind comes from it.
  if (!access.ok()) return withKind(access.error(), kindOfKeyStatus(access.error().code));

  KeyCreationAttributes attributes;
  attributes.privateKeyAttributes.isPermanent = true;
  attributes.privateKeyAttributes.applicationTag = std::string(id);
  attributes.privateKeyAttributes.accessControl = access.value();

  auto key = layer_->createRandomKey(attributes);
  if (!key.ok()) return withKind(key.error(), kindOfKeyStatus(key.error().code));
  // A layer that answers success without a key is treated as a failed creation: the
  // registration reports a failed key setup instead of signing with nothing.
  if (!key.value()) {
    // Same domain "SecKey" and code 1 as a filing failure, but kind keyUnavailable rather than
    // storage.
    return Error{std::string(kStoreErrorDomain), 1, "key generation returned no key", ErrorKind::keyUnavailable};
  }
  if (const OSStatus filed = layer_->itemAdd(KeyItem{ItemClass::key, std::string(id), key.value()});
      filed != errSecSuccess) {
    // Deleting the tag also deletes a key made under it and never filed; but a tag taken
    // meanwhile names another key, which stays. What is left goes with the next sweep.
    if (filed != errSecDuplicateItem) (void)layer_->itemDelete(KeyQuery{ItemClass::key, std::string(id), false});
    // Every filing failure gives the same storage error, whatever status the layer returned.
    return Error{std::string(kStoreErrorDomain), 1, std::string(kStoreErrorMessage), ErrorKind::storage};
  }
  return deviceKeyOf(std::string(id), key.value());
}

Result<std::optional<DeviceKeyRef>> LayerBackend::find(std::string_view id) {
  Result<std::optional<SecKeyRef>> found = layer_->copyMatchingKey(KeyQuery{ItemClass::key, std::string(id), true});
  if (!found.ok()) {
    const Error& e = found.error();
    // A kind the layer already set is kept; otherwise the kind comes from the status code.
    return e.kind != ErrorKind::none ? e : withKind(e, kindOfKeyStatus(e.code));
  }
  // An empty outer optional and a null key inside it both mean no key under this id.
  if (!found.value() || !*found.value()) return std::optional<DeviceKeyRef>();
  return std::optional<DeviceKeyRef>(deviceKeyOf(std::string(id), *found.value()));
}

Result<bool> LayerBackend::remove(std::string_view id) {
  const OSStatus status = layer_->itemDelete(KeyQuery{ItemClass::key, std::string(id), false});
  // true means a key was deleted and false means none was there; any other status is an error.
  if (status == errSecSuccess) return true;
  if (status == errSecItemNotFound) return false;
  return layerFailure(status);
}

Result<size_t> LayerBackend::removeAllExcept(std::span<const std::string> keep) {
  // A layer that is not a KeySweeper removes nothing and reports zero, not an error.
  if (auto* sweeper = dynamic_cast<KeySweeper*>(layer_.get())) return sweeper->removeAllExcept(keep);
  return size_t{0};
}

std::shared_ptr<KeyBackend> keyBackendOf(std::shared_ptr<KeyLayer> layer) {
  // A null layer gives a null backend. A BackendSource returns its own backend instead of getting
  // a new LayerBackend over it.
  if (!layer) return nullptr;
  if (const auto* source = dynamic_cast<const BackendSource*>(layer.get())) return source->backend();
  return std::make_shared<LayerBackend>(std::move(layer));
}

}  // namespace orvane
