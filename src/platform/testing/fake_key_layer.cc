// SPDX-License-Identifier: Apache-2.0
#include "platform/testing/fake_key_layer.h"

#include <cstdio>
#include <cstdlib>

#include "platform/p256.h"

namespace orvane::testing {

// A fresh key always starts out private. Generation failure aborts because the double has no error
// path here.
std::shared_ptr<FakeSecKey> FakeSecKey::generate(FakeKeyFaults faults) {
  Result<EvpPkey> key = p256::generateKey();
  if (!key.ok()) {
    std::fprintf(stderr, "FakeSecKey: %s\n", key.error().message.c_str());
    std::abort();
  }
  return std::make_shared<FakeSecKey>(std::move(key).value(), true, faults);
}

FakeSecKey::FakeSecKey(EvpPkey key, bool isPrivate, FakeKeyFaults faults)
    : key_(key.release(), EVP_PKEY_free), isPrivate_(isPrivate), faults_(faults) {}

std::shared_ptr<const SecKey> FakeSecKey::copyPublicKey() const {
  if (faults_.noPublicKey) return nullptr;
  // A public key returns itself through shared_from_this, so FakeSecKey objects must be owned by a
  // shared_ptr.
  if (!isPrivate_) return shared_from_this();
  Result<EvpPkey> publicKey = p256::publicKeyOf(key_.get());
  if (!publicKey.ok()) return nullptr;
  // The derived public key carries the same faults, so noExport and the other faults apply to it
  // as well.
  return std::make_shared<FakeSecKey>(std::move(publicKey).value(), false, faults_);
}

std::optional<Bytes> FakeSecKey::copyExternalRepresentation() const {
  // Only public keys export.
  if (isPrivate_ || faults_.noExport) return std::nullopt;
  Result<Bytes> point = p256::publicPoint(key_.get());
  if (!point.ok()) return std::nullopt;
  return std::move(point).value();
}

bool FakeSecKey::isAlgorithmSupported(KeyOperationType operation, KeyAlgorithm algorithm) const {
  // Only a private key, asked to sign with ECDSA over a SHA-256 digest, reports support.
  return isPrivate_ && !faults_.algorithmUnsupported && operation == KeyOperationType::sign &&
         algorithm == KeyAlgorithm::ecdsaSignatureDigestX962SHA256;
}

Result<Bytes> FakeSecKey::createSignature(KeyAlgorithm algorithm, ByteSpan digest) const {
  {
    const std::lock_guard lock(mutex_);
    // Every request is recorded before any fault or check, so refused and invalid attempts appear
    // in signRequests too.
    signRequests_.emplace_back(digest.begin(), digest.end());
  }
  if (faults_.refuseSignature) {
    // The refusal fault takes precedence over the key-kind and algorithm checks.
    return Error{"KeyLayer", errSecUserCanceled, "The user check was cancelled"};
  }
  if (!isPrivate_ || algorithm != KeyAlgorithm::ecdsaSignatureDigestX962SHA256) {
    return Error{"KeyLayer", errSecParam, "This key cannot sign"};
  }
  return p256::signDigest(key_.get(), digest);
}

Bytes FakeSecKey::publicPoint() const {
  Result<Bytes> point = p256::publicPoint(key_.get());
  // An empty result means the point could not be derived.
  return point.ok() ? std::move(point).value() : Bytes{};
}

bool FakeSecKey::verifies(ByteSpan digest, ByteSpan signature) const {
  return p256::verifyDigest(key_.get(), digest, signature);
}

std::vector<Bytes> FakeSecKey::signRequests() const {
  const std::lock_guard lock(mutex_);
  return signRequests_;
}

void FakeKeyLayer::setFaults(const Faults& faults) {
  const std::lock_guard lock(mutex_);
  faults_ = faults;
}

Result<AccessControl> FakeKeyLayer::createAccessControl(AccessControl::Protection protection, uint32_t flags) {
  const std::lock_guard lock(mutex_);
  // Requests are recorded even when the fault refuses them.
  accessControlRequests_.push_back({protection, flags});
  if (faults_.refuseAccessControl) {
    return Error{"KeyLayer", errSecParam, "The access control cannot be made"};
  }
  return AccessControl{protection, flags};
}

Result<SecKeyRef> FakeKeyLayer::createRandomKey(const KeyCreationAttributes& attributes) {
  FakeKeyFaults keyFaults;
  {
    const std::lock_guard lock(mutex_);
    creations_.push_back(attributes);
    if (faults_.refuseCreate) {
      return Error{"KeyLayer", errSecAuthFailed, "The key cannot be created"};
    }
    // The faults for the new key are copied under the lock, and the key is generated after the
    // lock is released.
    keyFaults = faults_.newKeyFaults;
  }
  return SecKeyRef(FakeSecKey::generate(keyFaults));
}

OSStatus FakeKeyLayer::itemAdd(const KeyItem& item) {
  const std::lock_guard lock(mutex_);
  adds_.push_back(item);
  // An injected status wins over every other outcome, but the item is still recorded.
  if (faults_.addStatus != errSecSuccess) return faults_.addStatus;
  if (!item.valueRef) return errSecParam;
  // A tag already present is refused, and its stored key is left as it was.
  if (items_.contains(item.applicationTag)) return errSecDuplicateItem;
  items_[item.applicationTag] = item.valueRef;
  return errSecSuccess;
}

OSStatus FakeKeyLayer::itemCopyMatching(const KeyQuery& query, SecKeyRef* result) {
  const std::lock_guard lock(mutex_);
  copyQueries_.push_back(query);
  if (faults_.findStatus != errSecSuccess) return faults_.findStatus;
  const auto found = items_.find(query.applicationTag);
  if (found == items_.end()) return errSecItemNotFound;
  // With findGivesNoKey set, or when no key was asked for, the call reports success without
  // writing *result.
  if (result != nullptr && query.returnRef && !faults_.findGivesNoKey) *result = found->second;
  return errSecSuccess;
}

OSStatus FakeKeyLayer::itemDelete(const KeyQuery& query) {
  const std::lock_guard lock(mutex_);
  deleteQueries_.push_back(query);
  if (faults_.deleteStatus != errSecSuccess) return faults_.deleteStatus;
  // erase returns the number of entries removed, so 0 means the tag was not present.
  return items_.erase(query.applicationTag) > 0 ? errSecSuccess : errSecItemNotFound;
}

std::vector<FakeKeyLayer::AccessControlRequest> FakeKeyLayer::accessControlRequests() const {
  const std::lock_guard lock(mutex_);
  return accessControlRequests_;
}

std::vector<KeyCreationAttributes> FakeKeyLayer::creations() const {
  const std::lock_guard lock(mutex_);
  return creations_;
}

std::vector<KeyItem> FakeKeyLayer::adds() const {
  const std::lock_guard lock(mutex_);
  return adds_;
}

std::vector<KeyQuery> FakeKeyLayer::copyQueries() const {
  const std::lock_guard lock(mutex_);
  return copyQueries_;
}

std::vector<KeyQuery> FakeKeyLayer::deleteQueries() const {
  const std::lock_guard lock(mutex_);
  return deleteQueries_;
}

// Returns a copy, so callers can inspect it without holding the lock.
std::map<std::string, SecKeyRef> FakeKeyLayer::items() const {
  const std::lock_guard lock(mutex_);
  return items_;
}

void FakeKeyLayer::putItem(const std::string& tag, SecKeyRef key) {
  const std::lock_guard lock(mutex_);
  // Stores directly, with no fault check and no record, and replaces any key already under the
  // tag.
  items_[tag] = std::move(key);
}

}  // namespace orvane::testing
