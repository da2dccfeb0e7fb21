#pragma once
// What the library expects of the device it runs on, and the one hook through which the
// application chooses among the implementations.
//
// Three services stand in for what a phone platform gives an application:
//   - SettingsStore: a durable, typed key-value store (the account state lives here);
//   - KeyLayer and SecKey: a keychain of key items and P-256 keys whose private half never
//     leaves the layer;
//   - UserCheck: the owner's approval before a key signs (the biometric prompt's place).
//
// Call Platform::install() once, before the first use of OrvaneAPI::client(). Anything
// left empty gets a safe default: SQLite files under the state folder (mode 0600 in a
// folder of mode 0700) and a user check that refuses every request.
//
// Thread safety: every implementation in this library is safe to use from any thread.
// Platform::install() itself must not race with operations in flight.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <string>
#include <string_view>
#include <variant>

#include "orvane/bytes.h"
#include "orvane/export.h"
#include "orvane/error.h"

namespace orvane {

// ---------------------------------------------------------------------------------------
// Settings store
// ---------------------------------------------------------------------------------------

// A stored value keeps the type it was written with.
using SettingValue = std::variant<std::string, int64_t, double, bool, Bytes>;

class ORVANE_EXPORT SettingsStore {
 public:
  virtual ~SettingsStore() = default;

  // The value under `key`; absent when nothing is stored there. A store that cannot be
  // read (corrupt, unreadable, locked beyond the wait) also answers absent, after writing
  // a diagnostic line that names the cause.
  virtual std::optional<SettingValue> valueForKey(std::string_view key) const = 0;

  // The value under `key` when it is text; absent when nothing or something else is stored.
  std::optional<std::string> textForKey(std::string_view key) const {
    auto value = valueForKey(key);
    if (auto* text = value ? std::get_if<std::string>(&*value) : nullptr) return std::move(*text);
    return std::nullopt;
  }

  // Durable once it returns ok: the write survives a killed process.
  virtual Result<void> setValue(std::string_view key, const SettingValue& value) = 0;

  // Removing an absent key succeeds and changes nothing.
  virtual Result<void> removeObjectForKey(std::string_view key) = 0;

  // Writes the pairs in order. A store that can do so writes them as one transaction: all
  // or none, durable once it returns ok, and one wait for the disk instead of one per pair.
  // This default writes them one by one and stops at the first failure.
  using KeyValue = std::pair<std::string_view, SettingValue>;
  virtual Result<void> setValues(std::span<const KeyValue> values) {
    for (const auto& [key, value] : values) {
      if (Result<void> r = setValue(key, value); !r.ok()) return r;
    }
    return {};
  }

  // In one transaction: reads `key` as an unsigned 32-bit number, adds one, stores the new
  // value and returns it. Two callers, in one process or in two, never get the same value.
  // Fails with code kCounterMissing when the key holds no integer in [0, 4294967295],
  // kCounterExhausted when it holds 4294967295 (it never wraps to 0), and kStoreFailure
  // when the store cannot be read or written. Nothing is written on failure.
  virtual Result<uint32_t> incrementCounter(std::string_view key) = 0;

  static constexpr int kCounterMissing = 1;
  static constexpr int kCounterExhausted = 2;
  static constexpr int kStoreFailure = 3;
};

// ---------------------------------------------------------------------------------------
// Keys and the keychain
// ---------------------------------------------------------------------------------------

// Status codes of the key layer, with the platform's values.
using OSStatus = int32_t;
inline constexpr OSStatus errSecSuccess = 0;
inline constexpr OSStatus errSecParam = -50;
inline constexpr OSStatus errSecIO = -36;
inline constexpr OSStatus errSecUserCanceled = -128;
inline constexpr OSStatus errSecAuthFailed = -25293;
inline constexpr OSStatus errSecDuplicateItem = -25299;
inline constexpr OSStatus errSecItemNotFound = -25300;
inline constexpr OSStatus errSecInteractionNotAllowed = -25308;
inline constexpr OSStatus errSecDecode = -26275;

enum class KeyOperationType { sign = 0 };
enum class KeyAlgorithm { ecdsaSignatureDigestX962SHA256 };

// A reference to a key held by a KeyLayer. Private material never leaves it: a private key
// answers nothing to copyExternalRepresentation(), and signs only through createSignature().
class ORVANE_EXPORT SecKey {
 public:
  virtual ~SecKey() = default;

  // The matching public key; for a public key, itself. Absent when the layer cannot make it.
  virtual std::shared_ptr<const SecKey> copyPublicKey() const = 0;
  // A public P-256 key as its 65-byte uncompressed X9.63 point (04 || X || Y). Absent for
  // private keys and on failure.
  virtual std::optional<Bytes> copyExternalRepresentation() const = 0;
  virtual bool isAlgorithmSupported(KeyOperationType operation, KeyAlgorithm algorithm) const = 0;
  // Asks the user check first, and signs only when it approves. Answers a DER (X9.62)
  // ECDSA signature of the 32-byte digest, or an error (the user check refused or was
  // cancelled, the key is unusable, the digest is not 32 bytes).
  // May block for as long as the user check waits for the owner.
  virtual Result<Bytes> createSignature(KeyAlgorithm algorithm, ByteSpan digest) const = 0;
};
using SecKeyRef = std::shared_ptr<const SecKey>;

// Access control of a new private key: usable only while the device is unlocked, never
// migrated, and only after the owner's check.
struct ORVANE_EXPORT AccessControl {
  enum class Protection { whenUnlockedThisDeviceOnly };
  static constexpr uint32_t kPrivateKeyUsage = 0x40000000;
  static constexpr uint32_t kBiometryAny = 0x2;

  Protection protection = Protection::whenUnlockedThisDeviceOnly;
  uint32_t flags = kPrivateKeyUsage | kBiometryAny;
};

struct ORVANE_EXPORT PrivateKeyAttributes {
  bool isPermanent = true;
  std::string applicationTag = {};
  AccessControl accessControl = {};
};

// Attributes of a new key pair. The layer supports an EC key of 256 bits in its secure
// token; anything else is refused.
struct ORVANE_EXPORT KeyCreationAttributes {
  enum class KeyType { ec };
  enum class Token { secureEnclave };

  KeyType keyType = KeyType::ec;
  int keySizeInBits = 256;
  Token tokenId = Token::secureEnclave;
  PrivateKeyAttributes privateKeyAttributes = {};
};

enum class ItemClass { key };

// An item to add: a key reference filed under an application tag (a text).
struct ORVANE_EXPORT KeyItem {
  ItemClass itemClass = ItemClass::key;
  std::string applicationTag = {};
  SecKeyRef valueRef = {};
};

// A query by application tag. returnRef asks for the key reference of the match.
struct ORVANE_EXPORT KeyQuery {
  ItemClass itemClass = ItemClass::key;
  std::string applicationTag = {};
  bool returnRef = false;
};

class ORVANE_EXPORT KeyLayer {
 public:
  virtual ~KeyLayer() = default;

  // Makes the access-control object for a new private key.
  virtual Result<AccessControl> createAccessControl(AccessControl::Protection protection,
                                                    uint32_t flags) = 0;
  // Makes a new P-256 key pair. A permanent key is kept under its creation tag.
  virtual Result<SecKeyRef> createRandomKey(const KeyCreationAttributes& attributes) = 0;
  // errSecSuccess, errSecDuplicateItem when the tag is taken, or another failure.
  virtual OSStatus itemAdd(const KeyItem& item) = 0;
  // errSecSuccess and *result set when an item matches; errSecItemNotFound otherwise.
  virtual OSStatus itemCopyMatching(const KeyQuery& query, SecKeyRef* result) = 0;
  // errSecSuccess when items were deleted, errSecItemNotFound when none matched.
  virtual OSStatus itemDelete(const KeyQuery& query) = 0;
};

// ---------------------------------------------------------------------------------------
// User check
// ---------------------------------------------------------------------------------------

enum class UserCheckOutcome { approved, cancelled, failed };

struct ORVANE_EXPORT UserCheckAnswer {
  UserCheckOutcome outcome = UserCheckOutcome::failed;
  std::string reason = {};  // why it was not approved; empty when approved
};

class ORVANE_EXPORT UserCheck {
 public:
  virtual ~UserCheck() = default;
  // Asks the owner to approve the use of the device key. May block while it waits.
  // Called from a background thread.
  virtual UserCheckAnswer evaluate(std::string_view prompt) = 0;
};

// Always gives the same answer: for scripts, tests and headless use.
ORVANE_EXPORT std::shared_ptr<UserCheck> makeFixedUserCheck(UserCheckOutcome outcome);
// Asks on the controlling terminal (/dev/tty); refuses when there is none.
ORVANE_EXPORT std::shared_ptr<UserCheck> makeTerminalUserCheck();

// ---------------------------------------------------------------------------------------
// The hook
// ---------------------------------------------------------------------------------------

struct ORVANE_EXPORT Platform {
  // Where the default stores keep their files. Empty: $XDG_STATE_HOME/orvane, or
  // ~/.local/state/orvane when XDG_STATE_HOME is unset or not absolute.
  std::filesystem::path stateDirectory = {};
  std::shared_ptr<SettingsStore> settings = {};  // empty: SQLite file "settings.sqlite3"
  std::shared_ptr<KeyLayer> keys = {};           // empty: software keys in "keys.sqlite3"
  std::shared_ptr<UserCheck> userCheck = {};     // empty: refuses every request

  // Installs the platform for the whole process, replacing any earlier one (operations
  // already in flight keep the services they started with).
  static void install(Platform platform);
  // The installed platform with every default filled in; installs the defaults on first use.
  static Platform current();

  static std::filesystem::path defaultStateDirectory();
};

// Factories for the default implementations, for applications that compose their own.
// A store that cannot be opened still answers, with an error on every call; a file that
// exists but is not a database of ours is never replaced.
ORVANE_EXPORT std::shared_ptr<SettingsStore> makeSqliteSettingsStore(const std::filesystem::path& file);
std::shared_ptr<KeyLayer> makeSoftwareKeyLayer(const std::filesystem::path& file,
                                               std::shared_ptr<UserCheck> userCheck);

}  // namespace orvane
