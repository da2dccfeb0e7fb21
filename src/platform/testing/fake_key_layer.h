// SPDX-License-Identifier: Apache-2.0
#pragma once
// Test doubles for the key layer: a FakeKeyLayer that keeps its items in memory, records
// every attribute set it receives and can be told to refuse each operation, and a
// FakeSecKey whose failures are chosen up front. The keys are real P-256 keys, so the
// signatures they make verify with OpenSSL against the exported point.
//
// Thread safety: every member may be called from any thread. Set faults before the code
// under test runs; they apply to the calls made after they are set.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orvane/platform.h"
#include "platform/raii.h"

namespace orvane::testing {

// What a fake key refuses to do. All false: a working key.
struct FakeKeyFaults {
  bool noPublicKey = false;           // copyPublicKey() answers nothing
  bool noExport = false;              // its public key's copyExternalRepresentation() answers nothing
  bool algorithmUnsupported = false;  // isAlgorithmSupported() answers false
  bool refuseSignature = false;       // createSignature() fails as a cancelled user check would
};

class FakeSecKey : public SecKey, public std::enable_shared_from_this<FakeSecKey> {
 public:
  // A new private key with a fresh P-256 key pair. Aborts the test program when OpenSSL
  // cannot make one: there is nothing to test without it.
  static std::shared_ptr<FakeSecKey> generate(FakeKeyFaults faults = {});

  std::shared_ptr<const SecKey> copyPublicKey() const override;
  std::optional<Bytes> copyExternalRepresentation() const override;
  bool isAlgorithmSupported(KeyOperationType operation, KeyAlgorithm algorithm) const override;
  Result<Bytes> createSignature(KeyAlgorithm algorithm, ByteSpan digest) const override;

  bool isPrivate() const { return isPrivate_; }
  // The 65-byte public point, whatever the faults say (for checking signatures).
  Bytes publicPoint() const;
  // True when `signature` is a valid DER signature of `digest` by this key pair.
  bool verifies(ByteSpan digest, ByteSpan signature) const;
  // Every digest createSignature() was asked to sign, refused ones included.
  std::vector<Bytes> signRequests() const;

  FakeSecKey(EvpPkey key, bool isPrivate, FakeKeyFaults faults);

 private:
  std::shared_ptr<EVP_PKEY> key_;
  bool isPrivate_;
  FakeKeyFaults faults_;
  mutable std::mutex mutex_;
  mutable std::vector<Bytes> signRequests_;
};

class FakeKeyLayer : public KeyLayer {
 public:
  // What the layer does on its next calls. Defaults: everything succeeds.
  struct Faults {
    bool refuseAccessControl = false;       // createAccessControl() fails
    bool refuseCreate = false;              // createRandomKey() fails with a key-layer error
    OSStatus addStatus = errSecSuccess;     // itemAdd() answers this instead of adding
    OSStatus findStatus = errSecSuccess;    // itemCopyMatching() answers this instead of looking
    OSStatus deleteStatus = errSecSuccess;  // itemDelete() answers this instead of deleting
    bool findGivesNoKey = false;            // itemCopyMatching() answers success but sets no key
    FakeKeyFaults newKeyFaults = {};        // faults given to the keys createRandomKey() makes
  };

  void setFaults(const Faults& faults);

  Result<AccessControl> createAccessControl(AccessControl::Protection protection, uint32_t flags) override;
  Result<SecKeyRef> createRandomKey(const KeyCreationAttributes& attributes) override;
  OSStatus itemAdd(const KeyItem& item) override;
  OSStatus itemCopyMatching(const KeyQuery& query, SecKeyRef* result) override;
  OSStatus itemDelete(const KeyQuery& query) override;

  // What the layer received, in call order.
  struct AccessControlRequest {
    AccessControl::Protection protection;
    uint32_t flags;
  };
  std::vector<AccessControlRequest> accessControlRequests() const;
  std::vector<KeyCreationAttributes> creations() const;
  std::vector<KeyItem> adds() const;
  std::vector<KeyQuery> copyQueries() const;
  std::vector<KeyQuery> deleteQueries() const;

  // The items held now, by application tag.
  std::map<std::string, SecKeyRef> items() const;
  // Files `key` under `tag` directly, bypassing faults and records.
  void putItem(const std::string& tag, SecKeyRef key);

 private:
  mutable std::mutex mutex_;
  Faults faults_;
  std::vector<AccessControlRequest> accessControlRequests_;
  std::vector<KeyCreationAttributes> creations_;
  std::vector<KeyItem> adds_;
  std::vector<KeyQuery> copyQueries_;
  std::vector<KeyQuery> deleteQueries_;
  std::map<std::string, SecKeyRef> items_;
};

}  // namespace orvane::testing
