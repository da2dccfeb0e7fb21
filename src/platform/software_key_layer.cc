// SPDX-License-Identifier: Apache-2.0
#include "platform/software_key_layer.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orvane/keys.h"
#include "platform/key_adapters.h"
#include "platform/log.h"
#include "platform/p256.h"
#include "platform/user_check.h"
#include "platform/verified_signing.h"

namespace orvane {
namespace {

// "ORVK": a key file of ours.
constexpr sqlite::Schema kSchema{
    .applicationId = 0x4f52564b,
    .version = 1,
    .createSql =
        "CREATE TABLE keys (id INTEGER PRIMARY KEY, public_point BLOB NOT NULL UNIQUE, "
        "private_key BLOB NOT NULL, creation_tag TEXT); "
        "CREATE TABLE items (tag TEXT PRIMARY KEY NOT NULL, key_id INTEGER NOT NULL REFERENCES keys (id))",
    .checkTable = "items",
    // The rollback journal: with a write-ahead log, deleted key material would stay in the
    // log file until the next checkpoint.
    .writeAheadLog = false,
};

constexpr uint32_t kKnownFlags = AccessControl::kPrivateKeyUsage | AccessControl::kBiometryAny;

Error keyLayerError(OSStatus status, std::string message) { return Error{"KeyLayer", status, std::move(message)}; }

// A key of this layer. The EVP_PKEY is shared between a private key and the copies the
// layer hands out for it; it is never given to anything outside this file.
class SoftwareKey final : public SecKey,
                          public VerificationReporting,
                          public std::enable_shared_from_this<SoftwareKey> {
 public:
  SoftwareKey(std::shared_ptr<EVP_PKEY> key, bool isPrivate, Bytes point, std::shared_ptr<UserCheck> check)
      : key_(std::move(key)), isPrivate_(isPrivate), point_(std::move(point)), check_(std::move(check)) {}

  static Result<std::shared_ptr<SoftwareKey>> fromPrivate(EvpPkey key, std::shared_ptr<UserCheck> check) {
    Result<Bytes> point = p256::publicPoint(key.get());
    if (!point.ok()) return point.error();
    return std::make_shared<SoftwareKey>(std::shared_ptr<EVP_PKEY>(key.release(), EVP_PKEY_free), true,
                                         std::move(point).value(), std::move(check));
  }

  std::shared_ptr<const SecKey> copyPublicKey() const override {
    if (!isPrivate_) return shared_from_this();
    // Building the public-only key costs OpenSSL some tens of microseconds, and every
    // signature asks for it; the copy is immutable, so one is made per private key and
    // handed out again.
    const std::lock_guard lock(publicMutex_);
    if (publicCopy_) return publicCopy_;
    // A public copy holds its own public-only EVP_PKEY, never the private scalar.
    Result<EvpPkey> publicKey = p256::publicKeyFromPoint(point_);
    if (!publicKey.ok()) return nullptr;
    publicCopy_ = std::make_shared<SoftwareKey>(std::shared_ptr<EVP_PKEY>(publicKey.value().release(), EVP_PKEY_free),
                                                false, point_, nullptr);
    return publicCopy_;
  }

  std::optional<Bytes> copyExternalRepresentation() const override {
    if (isPrivate_) return std::nullopt;
    return point_;
  }

  bool isAlgorithmSupported(KeyOperationType operation, KeyAlgorithm algorithm) const override {
    return isPrivate_ && operation == KeyOperationType::sign &&
           algorithm == KeyAlgorithm::ecdsaSignatureDigestX962SHA256;
  }

  Result<Bytes> createSignature(KeyAlgorithm algorithm, ByteSpan digest) const override {
    return createSignature(algorithm, digest, std::stop_token());
  }

  Result<Bytes> createSignature(KeyAlgorithm algorithm, ByteSpan digest, std::stop_token stop) const override {
    if (Result<void> ready = readyToSign(*this, algorithm, digest, check_, kSignPrompt, std::move(stop)); !ready.ok()) {
      return ready.error();
    }
    return p256::signDigest(key_.get(), digest);
  }

  Result<ReportedSignature> signReporting(const DigestFor& digestFor, bool requireVerified,
                                          std::stop_token stop) const override {
    if (!isPrivate_) return keyLayerError(errSecParam, "This key cannot make that signature");
    Result<bool> verified = consentReportingVerification(check_, kSignPrompt, std::move(stop));
    if (!verified.ok()) return verified.error();
    if (requireVerified && !verified.value()) return verificationRequired();
    Result<Bytes> digest = digestFor(verified.value());
    if (!digest.ok()) return digest.error();
    if (digest.value().size() != p256::kDigestSize) {
      return keyLayerError(errSecParam, "The digest to sign must be 32 bytes");
    }
    Result<Bytes> signature = p256::signDigest(key_.get(), digest.value());
    if (!signature.ok()) return signature.error();
    return ReportedSignature{std::move(signature).value(), verified.value()};
  }

  bool isPrivate() const { return isPrivate_; }
  const Bytes& point() const { return point_; }
  EVP_PKEY* evp() const { return key_.get(); }

 private:
  const std::shared_ptr<EVP_PKEY> key_;
  const bool isPrivate_;
  const Bytes point_;
  const std::shared_ptr<UserCheck> check_;
  mutable std::mutex publicMutex_;
  mutable std::shared_ptr<const SecKey> publicCopy_;  // made on the first copyPublicKey()
};

class SoftwareKeyLayer final : public KeyLayer, public KeySweeper {
 public:
  SoftwareKeyLayer(std::filesystem::path file, std::shared_ptr<UserCheck> check, const SoftwareKeyLayerOptions& options)
      : file_(std::move(file)), check_(std::move(check)), options_(options) {}

  Result<AccessControl> createAccessControl(AccessControl::Protection protection, uint32_t flags) override {
    if ((flags & ~kKnownFlags) != 0) return keyLayerError(errSecParam, "Unknown access-control flags");
    return AccessControl{protection, flags};
  }

  Result<SecKeyRef> createRandomKey(const KeyCreationAttributes& attributes) override {
    if (attributes.keyType != KeyCreationAttributes::KeyType::ec || attributes.keySizeInBits != 256 ||
        attributes.tokenId != KeyCreationAttributes::Token::secureEnclave) {
      return keyLayerError(errSecParam, "Only 256-bit EC keys in the secure token are supported");
    }
    Result<EvpPkey> generated = p256::generateKey();
    if (!generated.ok()) return generated.error();
    Result<std::shared_ptr<SoftwareKey>> key = SoftwareKey::fromPrivate(std::move(generated).value(), check_);
    if (!key.ok()) return key.error();
    if (attributes.privateKeyAttributes.isPermanent) {
      const std::lock_guard lock(mutex_);
      const Result<int64_t> kept = keepKey(*key.value(), attributes.privateKeyAttributes.applicationTag);
      if (!kept.ok()) return reported(kept.error());
    }
    return SecKeyRef(key.value());
  }

  OSStatus itemAdd(const KeyItem& item) override {
    const auto* key = dynamic_cast<const SoftwareKey*>(item.valueRef.get());
    if (item.itemClass != ItemClass::key || key == nullptr || !key->isPrivate() || item.applicationTag.empty()) {
      return errSecParam;
    }
    const std::lock_guard lock(mutex_);
    return statusOf(addItem(*key, item.applicationTag));
  }

  OSStatus itemCopyMatching(const KeyQuery& query, SecKeyRef* result) override {
    if (query.itemClass != ItemClass::key) return errSecParam;
    const std::lock_guard lock(mutex_);
    Result<std::optional<SecKeyRef>> found = findItem(query.applicationTag);
    if (!found.ok()) return statusOf(found.error());
    if (!found.value()) return errSecItemNotFound;
    if (query.returnRef && result != nullptr) *result = *found.value();
    return errSecSuccess;
  }

  OSStatus itemDelete(const KeyQuery& query) override {
    if (query.itemClass != ItemClass::key) return errSecParam;
    const std::lock_guard lock(mutex_);
    return statusOf(deleteItem(query.applicationTag));
  }

  // Every key in the file is this library's: the items not in `keep` go, and with them every
  // key no item names (also one made and never filed), in one transaction.
  Result<size_t> removeAllExcept(std::span<const std::string> keep) override {
    const std::lock_guard lock(mutex_);
    Result<size_t> removed = sweepExcept(keep);
    if (!removed.ok()) return withKind(reported(removed.error()), ErrorKind::storage);
    return removed;
  }

 private:
  Result<sqlite3*> connection() {
    if (!db_) {
      Result<SqliteDb> opened = sqlite::openOwnedDatabase(file_, kSchema, options_.busyTimeout);
      if (!opened.ok()) return ioError(opened.error());
      // Deleted keys must not linger in free pages of the file.
      if (Result<void> r = sqlite::execute(opened.value().get(), file_, "PRAGMA secure_delete = ON"); !r.ok()) {
        return ioError(r.error());
      }
      db_ = std::move(opened).value();
    }
    return db_.get();
  }

  Error ioError(const Error& cause) const { return keyLayerError(errSecIO, "The key store failed: " + cause.message); }
  Error ioError(std::string_view doing) const { return ioError(sqlite::sqliteError(db_.get(), file_, doing)); }

  Error reported(Error error) const {
    if (error.code == errSecIO) platformLog(error.message);
    return error;
  }

  OSStatus statusOf(const Result<OSStatus>& result) const {
    return result.ok() ? result.value() : reported(result.error()).code;
  }
  OSStatus statusOf(const Error& error) const { return reported(error).code; }

  // The row id of `key` in `keys`, inserting it when it is not there yet.
  // REQUIRES: mutex_ held.
  Result<int64_t> keepKey(const SoftwareKey& key, std::string_view creationTag) {
    const Result<sqlite3*> db = connection();
    if (!db.ok()) return db.error();
    Result<SqliteStmt> find = sqlite::prepare(db.value(), file_, "SELECT id FROM keys WHERE public_point = ?1");
    if (!find.ok()) return ioError(find.error());
    if (sqlite3_bind_blob(find.value().get(), 1, key.point().data(), static_cast<int>(key.point().size()),
                          SQLITE_STATIC) != SQLITE_OK) {
      return ioError("cannot look for a key");
    }
    const int step = sqlite3_step(find.value().get());
    if (step == SQLITE_ROW) return sqlite3_column_int64(find.value().get(), 0);
    if (step != SQLITE_DONE) return ioError("cannot look for a key");

    Result<p256::SecretBytes> der = p256::exportPrivateKey(key.evp());
    if (!der.ok()) return der.error();
    Result<SqliteStmt> insert = sqlite::prepare(
        db.value(), file_, "INSERT INTO keys (public_point, private_key, creation_tag) VALUES (?1, ?2, ?3)");
    if (!insert.ok()) return ioError(insert.error());
    sqlite3_stmt* s = insert.value().get();
    // SQLite copies nothing with SQLITE_STATIC; `der` outlives the statement's step and is
    // cleared when it goes out of scope.
    if (sqlite3_bind_blob(s, 1, key.point().data(), static_cast<int>(key.point().size()), SQLITE_STATIC) != SQLITE_OK ||
        sqlite3_bind_blob(s, 2, der.value().span().data(), static_cast<int>(der.value().span().size()),
                          SQLITE_STATIC) != SQLITE_OK ||
        sqlite3_bind_text(s, 3, creationTag.data(), static_cast<int>(creationTag.size()), SQLITE_STATIC) != SQLITE_OK) {
      (void)sqlite3_clear_bindings(s);  // always SQLITE_OK; it only drops the pointers to `der`
      return ioError("cannot store a key");
    }
    const int inserted = sqlite3_step(s);
    (void)sqlite3_clear_bindings(s);  // always SQLITE_OK; it only drops the pointers to `der`
    if (inserted != SQLITE_DONE) return ioError("cannot store a key");
    return sqlite3_last_insert_rowid(db.value());
  }

  // REQUIRES: mutex_ held.
  Result<OSStatus> addItem(const SoftwareKey& key, const std::string& tag) {
    const Result<sqlite3*> db = connection();
    if (!db.ok()) return db.error();
    Result<sqlite::WriteTransaction> transaction = sqlite::WriteTransaction::begin(db.value(), file_);
    if (!transaction.ok()) return ioError(transaction.error());

    Result<SqliteStmt> taken = sqlite::prepare(db.value(), file_, "SELECT 1 FROM items WHERE tag = ?1");
    if (!taken.ok()) return ioError(taken.error());
    if (sqlite3_bind_text(taken.value().get(), 1, tag.data(), static_cast<int>(tag.size()), SQLITE_STATIC) !=
        SQLITE_OK) {
      return ioError("cannot look for an item");
    }
    const int step = sqlite3_step(taken.value().get());
    if (step == SQLITE_ROW) return errSecDuplicateItem;
    if (step != SQLITE_DONE) return ioError("cannot look for an item");

    const Result<int64_t> keyId = keepKey(key, "");
    if (!keyId.ok()) return keyId.error();
    Result<SqliteStmt> insert = sqlite::prepare(db.value(), file_, "INSERT INTO items (tag, key_id) VALUES (?1, ?2)");
    if (!insert.ok()) return ioError(insert.error());
    if (sqlite3_bind_text(insert.value().get(), 1, tag.data(), static_cast<int>(tag.size()), SQLITE_STATIC) !=
            SQLITE_OK ||
        sqlite3_bind_int64(insert.value().get(), 2, keyId.value()) != SQLITE_OK) {
      return ioError("cannot store an item");
    }
    if (sqlite3_step(insert.value().get()) != SQLITE_DONE) return ioError("cannot store an item");
    if (Result<void> r = transaction.value().commit(); !r.ok()) return ioError(r.error());
    return errSecSuccess;
  }

  // REQUIRES: mutex_ held.
  Result<std::optional<SecKeyRef>> findItem(const std::string& tag) {
    const Result<sqlite3*> db = connection();
    if (!db.ok()) return db.error();
    // Prepared once: every signature looks its key up here.
    if (!find_) {
      Result<SqliteStmt> find = sqlite::prepare(
          db.value(), file_,
          "SELECT keys.private_key FROM items JOIN keys ON keys.id = items.key_id WHERE items.tag = ?1");
      if (!find.ok()) return ioError(find.error());
      find_ = std::move(find).value();
    }
    sqlite3_stmt* s = find_.get();
    // Reset on every way out, so no read stays open on the file (a writer in another
    // process would wait for it) and the bound tag is not used after it is gone.
    const std::unique_ptr<sqlite3_stmt, void (*)(sqlite3_stmt*)> done(s, [](sqlite3_stmt* used) {
      // A reset repeats the step's error, already handled; clearing always succeeds.
      (void)sqlite3_reset(used);
      (void)sqlite3_clear_bindings(used);
    });
    if (sqlite3_bind_text(s, 1, tag.data(), static_cast<int>(tag.size()), SQLITE_STATIC) != SQLITE_OK) {
      return ioError("cannot look for an item");
    }
    const int step = sqlite3_step(s);
    if (step == SQLITE_DONE) return std::optional<SecKeyRef>();
    if (step != SQLITE_ROW) return ioError("cannot look for an item");
    const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(s, 0));
    const ByteSpan der(data, static_cast<size_t>(sqlite3_column_bytes(s, 0)));
    if (const auto cached = cachedKey(der)) return std::optional<SecKeyRef>(cached);
    Result<EvpPkey> imported = p256::importPrivateKey(der);
    if (!imported.ok()) return keyLayerError(errSecDecode, "The stored key for this item cannot be read");
    Result<std::shared_ptr<SoftwareKey>> key = SoftwareKey::fromPrivate(std::move(imported).value(), check_);
    if (!key.ok()) return key.error();
    remember(der, key.value());
    return std::optional<SecKeyRef>(key.value());
  }

  // Decoding a stored key costs OpenSSL's decoder search, some half a millisecond, on every
  // login; so the last few keys found stay decoded. The cache is keyed by the stored bytes
  // themselves, not by row: a row id can be reused after a delete, the bytes cannot come back
  // as another key. The file is still read on every lookup, so a key deleted by another
  // process is not found.
  // REQUIRES: mutex_ held.
  std::shared_ptr<SoftwareKey> cachedKey(ByteSpan der) const {
    for (const auto& entry : cache_) {
      const ByteSpan stored = entry.der.span();
      if (stored.size() == der.size() && CRYPTO_memcmp(stored.data(), der.data(), der.size()) == 0) return entry.key;
    }
    return nullptr;
  }

  // REQUIRES: mutex_ held.
  void remember(ByteSpan der, std::shared_ptr<SoftwareKey> key) {
    if (cache_.size() >= kCachedKeys) cache_.erase(cache_.begin());
    cache_.push_back(CachedKey{p256::SecretBytes(Bytes(der.begin(), der.end())), std::move(key)});
  }

  // REQUIRES: mutex_ held.
  Result<size_t> sweepExcept(std::span<const std::string> keep) {
    const Result<sqlite3*> db = connection();
    if (!db.ok()) return db.error();
    Result<sqlite::WriteTransaction> transaction = sqlite::WriteTransaction::begin(db.value(), file_);
    if (!transaction.ok()) return ioError(transaction.error());
    Result<SqliteStmt> tags = sqlite::prepare(db.value(), file_, "SELECT tag FROM items");
    if (!tags.ok()) return ioError(tags.error());
    std::vector<std::string> stray;
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(tags.value().get())) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(tags.value().get(), 0));
      std::string tag = text != nullptr ? text : "";
      if (std::find(keep.begin(), keep.end(), tag) == keep.end()) stray.push_back(std::move(tag));
    }
    if (step != SQLITE_DONE) return ioError("cannot list the items");
    Result<SqliteStmt> remove = sqlite::prepare(db.value(), file_, "DELETE FROM items WHERE tag = ?1");
    if (!remove.ok()) return ioError(remove.error());
    for (const std::string& tag : stray) {
      sqlite3_stmt* s = remove.value().get();
      if (sqlite3_reset(s) != SQLITE_OK ||
          sqlite3_bind_text(s, 1, tag.data(), static_cast<int>(tag.size()), SQLITE_STATIC) != SQLITE_OK ||
          sqlite3_step(s) != SQLITE_DONE) {
        return ioError("cannot delete an item");
      }
    }
    if (Result<void> r = sqlite::execute(
            db.value(), file_, "DELETE FROM keys WHERE NOT EXISTS (SELECT 1 FROM items WHERE key_id = keys.id)");
        !r.ok()) {
      return ioError(r.error());
    }
    const size_t keys = static_cast<size_t>(sqlite3_changes(db.value()));
    if (Result<void> r = transaction.value().commit(); !r.ok()) return ioError(r.error());
    cache_.clear();
    return stray.size() + keys;
  }

  // REQUIRES: mutex_ held.
  Result<OSStatus> deleteItem(const std::string& tag) {
    const Result<sqlite3*> db = connection();
    if (!db.ok()) return db.error();
    Result<sqlite::WriteTransaction> transaction = sqlite::WriteTransaction::begin(db.value(), file_);
    if (!transaction.ok()) return ioError(transaction.error());
    Result<SqliteStmt> keyOf = sqlite::prepare(db.value(), file_, "SELECT key_id FROM items WHERE tag = ?1");
    if (!keyOf.ok()) return ioError(keyOf.error());
    if (sqlite3_bind_text(keyOf.value().get(), 1, tag.data(), static_cast<int>(tag.size()), SQLITE_STATIC) !=
        SQLITE_OK) {
      return ioError("cannot look for an item");
    }
    const int step = sqlite3_step(keyOf.value().get());
    if (step == SQLITE_DONE) {
      // No item under the tag, but a key made under it and never filed (its maker died
      // between the two steps) would otherwise stay forever: it goes too.
      Result<SqliteStmt> unfiled = sqlite::prepare(
          db.value(), file_,
          "DELETE FROM keys WHERE creation_tag = ?1 AND NOT EXISTS (SELECT 1 FROM items WHERE key_id = keys.id)");
      if (!unfiled.ok()) return ioError(unfiled.error());
      if (sqlite3_bind_text(unfiled.value().get(), 1, tag.data(), static_cast<int>(tag.size()), SQLITE_STATIC) !=
              SQLITE_OK ||
          sqlite3_step(unfiled.value().get()) != SQLITE_DONE) {
        return ioError("cannot delete a key");
      }
      if (sqlite3_changes(db.value()) == 0) return errSecItemNotFound;
      if (Result<void> r = transaction.value().commit(); !r.ok()) return ioError(r.error());
      cache_.clear();
      return errSecSuccess;
    }
    if (step != SQLITE_ROW) return ioError("cannot look for an item");
    const int64_t keyId = sqlite3_column_int64(keyOf.value().get(), 0);

    Result<SqliteStmt> remove = sqlite::prepare(db.value(), file_, "DELETE FROM items WHERE tag = ?1");
    if (!remove.ok()) return ioError(remove.error());
    if (sqlite3_bind_text(remove.value().get(), 1, tag.data(), static_cast<int>(tag.size()), SQLITE_STATIC) !=
            SQLITE_OK ||
        sqlite3_step(remove.value().get()) != SQLITE_DONE) {
      return ioError("cannot delete an item");
    }

    // The key goes with its last item; a key still filed under another tag stays.
    Result<SqliteStmt> orphan = sqlite::prepare(
        db.value(), file_, "DELETE FROM keys WHERE id = ?1 AND NOT EXISTS (SELECT 1 FROM items WHERE key_id = ?1)");
    if (!orphan.ok()) return ioError(orphan.error());
    if (sqlite3_bind_int64(orphan.value().get(), 1, keyId) != SQLITE_OK ||
        sqlite3_step(orphan.value().get()) != SQLITE_DONE) {
      return ioError("cannot delete a key");
    }
    if (Result<void> r = transaction.value().commit(); !r.ok()) return ioError(r.error());
    cache_.clear();  // no decoded copy of a deleted key outlives it
    return errSecSuccess;
  }

  const std::filesystem::path file_;
  const std::shared_ptr<UserCheck> check_;
  const SoftwareKeyLayerOptions options_;
  std::mutex mutex_;
  SqliteDb db_;
  SqliteStmt find_;  // after db_, so it is finalized before the connection closes

  struct CachedKey {
    p256::SecretBytes der;
    std::shared_ptr<SoftwareKey> key;
  };
  static constexpr size_t kCachedKeys = 4;
  std::vector<CachedKey> cache_;  // oldest first
};

}  // namespace

std::shared_ptr<KeyLayer> makeSoftwareKeyLayer(const std::filesystem::path& file, std::shared_ptr<UserCheck> userCheck,
                                               const SoftwareKeyLayerOptions& options) {
  return std::make_shared<SoftwareKeyLayer>(file, std::move(userCheck), options);
}

std::shared_ptr<KeyLayer> makeSoftwareKeyLayer(const std::filesystem::path& file,
                                               std::shared_ptr<UserCheck> userCheck) {
  return makeSoftwareKeyLayer(file, std::move(userCheck), SoftwareKeyLayerOptions{});
}

std::shared_ptr<KeyBackend> makeSoftwareKeyBackend(const std::filesystem::path& file,
                                                   std::shared_ptr<UserCheck> userCheck) {
  return std::make_shared<LayerBackend>(makeSoftwareKeyLayer(file, std::move(userCheck)));
}

}  // namespace orvane
