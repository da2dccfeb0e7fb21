// SPDX-License-Identifier: Apache-2.0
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
//
// The installed platform and the log handler are kept until the process ends, never
// destroyed, so the library's threads may use them while the process exits (orvane_api.h).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "orvane/bytes.h"
#include "orvane/error.h"
#include "orvane/export.h"

namespace orvane {

// ---------------------------------------------------------------------------------------
// Settings store
// ---------------------------------------------------------------------------------------

// A stored value keeps the type it was written with.
using SettingValue = std::variant<std::string, int64_t, double, bool, Bytes>;

// A durable, typed key-value store: where the account state lives. Every implementation of
// this library is safe to use from any thread.
class ORVANE_EXPORT SettingsStore {
 public:
  virtual ~SettingsStore() = default;

  // The value under `key`; absent when nothing is stored there. A store that cannot be
  // read (corrupt, unreadable, locked beyond the wait) also answers absent, after writing
  // a diagnostic line that names the cause.
  virtual std::optional<SettingValue> valueForKey(std::string_view key) const = 0;

  // Like valueForKey(), but a store that cannot be read answers its error (code
  // kStoreFailure) instead of absent, so "nothing stored" and "cannot tell" stay apart.
  // This default serves stores that cannot fail to read.
  virtual Result<std::optional<SettingValue>> readValue(std::string_view key) const { return valueForKey(key); }

  // readValue() for each of `keys`, answered in their order. Stores that can should read
  // them at once, so the values belong together even while another process writes.
  virtual Result<std::vector<std::optional<SettingValue>>> readValues(std::span<const std::string_view> keys) const {
    std::vector<std::optional<SettingValue>> values;
    values.reserve(keys.size());
    for (const std::string_view key : keys) {
      Result<std::optional<SettingValue>> value = readValue(key);
      if (!value.ok()) return value.error();
      values.push_back(std::move(value).value());
    }
    return values;
  }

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
  // Writes `values` in order, as one transaction where the store can (see KeyValue above).
  virtual Result<void> setValues(std::span<const KeyValue> values) { return update(values, {}); }

  // Writes `values` and then removes `removals`, as one transaction where the store can do
  // so (all or none, durable once it returns ok). This default writes and removes one by one
  // and stops at the first failure.
  virtual Result<void> update(std::span<const KeyValue> values, std::span<const std::string_view> removals) {
    for (const auto& [key, value] : values) {
      if (Result<void> r = setValue(key, value); !r.ok()) return r;
    }
    for (const std::string_view key : removals) {
      if (Result<void> r = removeObjectForKey(key); !r.ok()) return r;
    }
    return {};
  }

  // In one transaction: reads `key` as an unsigned 32-bit number, adds one, stores the new
  // value and returns it. Two callers, in one process or in two, never get the same value.
  // Fails with code kCounterMissing when the key holds no integer in [0, 4294967295],
  // kCounterExhausted when it holds 4294967295 (it never wraps to 0), and kStoreFailure
  // when the store cannot be read or written. Nothing is written on failure.
  virtual Result<uint32_t> incrementCounter(std::string_view key) = 0;

  // incrementCounter(): the key holds no integer in [0, 4294967295].
  static constexpr int kCounterMissing = 1;
  // incrementCounter(): the counter is at 4294967295 and never wraps.
  static constexpr int kCounterExhausted = 2;
  // The store cannot be read or written.
  static constexpr int kStoreFailure = 3;
};

// ---------------------------------------------------------------------------------------
// Keys and the keychain
// ---------------------------------------------------------------------------------------

// Status codes of the key layer, with the platform's values.
using OSStatus = int32_t;
// Success.
inline constexpr OSStatus errSecSuccess = 0;
// An argument cannot be used (not a P-256 key, a digest that is not 32 bytes, a signature
// the key cannot make).
inline constexpr OSStatus errSecParam = -50;
// The layer's storage, its cryptography or its token failed.
inline constexpr OSStatus errSecIO = -36;
// The owner cancelled the user check, or no PIN was given, or the operation was stopped.
inline constexpr OSStatus errSecUserCanceled = -128;
// The key token is not present (no such token, no module, or it was removed).
inline constexpr OSStatus errSecNotAvailable = -25291;
// The owner's check failed, or the token refused the PIN.
inline constexpr OSStatus errSecAuthFailed = -25293;
// An item is already filed under that tag.
inline constexpr OSStatus errSecDuplicateItem = -25299;
// No item matches.
inline constexpr OSStatus errSecItemNotFound = -25300;
// Nobody can be asked (no user check, no terminal), or the token's PIN is locked.
inline constexpr OSStatus errSecInteractionNotAllowed = -25308;
// Key material cannot be read (a stored key, a point not on P-256, a token's signature).
inline constexpr OSStatus errSecDecode = -26275;

// What a key is asked to do: sign is the one operation.
//   sign  make a signature
enum class KeyOperationType { sign = 0 };
// How a key signs: ECDSA over a SHA-256 digest given by the caller, answered in DER (X9.62).
//   ecdsaSignatureDigestX962SHA256  ECDSA over a 32-byte SHA-256 digest, DER (X9.62)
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
  // True when the key can do `operation` with `algorithm`: signing with
  // ecdsaSignatureDigestX962SHA256 for a private P-256 key.
  virtual bool isAlgorithmSupported(KeyOperationType operation, KeyAlgorithm algorithm) const = 0;
  // Asks the user check first, and signs only when it approves. Answers a DER (X9.62)
  // ECDSA signature of the 32-byte digest, or an error (the user check refused or was
  // cancelled, the key is unusable, the digest is not 32 bytes).
  // May block for as long as the user check waits for the owner.
  virtual Result<Bytes> createSignature(KeyAlgorithm algorithm, ByteSpan digest) const = 0;
  // The same, for an operation that may be cancelled: a layer that can passes `stop` to the
  // user check, and signs nothing once stop is requested (errSecUserCanceled). This default
  // ignores `stop`.
  virtual Result<Bytes> createSignature(KeyAlgorithm algorithm, ByteSpan digest, std::stop_token stop) const {
    (void)stop;
    return createSignature(algorithm, digest);
  }
};
// A shared reference to a key of a KeyLayer.
using SecKeyRef = std::shared_ptr<const SecKey>;

// Access control of a new private key: usable only while the device is unlocked, never
// migrated, and only after the owner's check.
struct ORVANE_EXPORT AccessControl {
  // When a key may be used: only while the device is unlocked, and never on another device.
  //   whenUnlockedThisDeviceOnly  while the device is unlocked, on this device only
  enum class Protection { whenUnlockedThisDeviceOnly };
  // Flag: the private key may be used to sign.
  static constexpr uint32_t kPrivateKeyUsage = 0x40000000;
  // Flag: every use asks the owner's check first.
  static constexpr uint32_t kBiometryAny = 0x2;

  // When the key may be used.
  Protection protection = Protection::whenUnlockedThisDeviceOnly;
  // kPrivateKeyUsage and kBiometryAny, or-ed.
  uint32_t flags = kPrivateKeyUsage | kBiometryAny;
};

// How a new private key is kept and guarded.
struct ORVANE_EXPORT PrivateKeyAttributes {
  // True: the key is kept under applicationTag; false: it lives while it is referenced.
  bool isPermanent = true;
  // The tag a permanent key is filed under.
  std::string applicationTag = {};
  // When and after which check the key may be used.
  AccessControl accessControl = {};
};

// Attributes of a new key pair. The layer supports an EC key of 256 bits in its secure
// token; anything else is refused.
struct ORVANE_EXPORT KeyCreationAttributes {
  // The kind of key: elliptic curve.
  //   ec  an elliptic-curve key
  enum class KeyType { ec };
  // Where the key is made: the layer's secure token.
  //   secureEnclave  the layer's secure token
  enum class Token { secureEnclave };

  // Must be ec.
  KeyType keyType = KeyType::ec;
  // Must be 256 (P-256).
  int keySizeInBits = 256;
  // Must be secureEnclave.
  Token tokenId = Token::secureEnclave;
  // How the private key is kept and guarded.
  PrivateKeyAttributes privateKeyAttributes = {};
};

// The kind of keychain item: a key.
//   key  a key reference
enum class ItemClass { key };

// An item to add: a key reference filed under an application tag (a text).
struct ORVANE_EXPORT KeyItem {
  // Must be key.
  ItemClass itemClass = ItemClass::key;
  // The tag the key is filed under.
  std::string applicationTag = {};
  // The key to file.
  SecKeyRef valueRef = {};
};

// A query by application tag. returnRef asks for the key reference of the match.
struct ORVANE_EXPORT KeyQuery {
  // Must be key.
  ItemClass itemClass = ItemClass::key;
  // The tag to look for.
  std::string applicationTag = {};
  // True: answer the matching key's reference.
  bool returnRef = false;
};

// Where a layer keeps its private keys, told honestly so an application can show it.
struct ORVANE_EXPORT KeyProtection {
  // Where private keys live: in software (a file) or on a PKCS#11 token.
  //   software  in a file of this user (mode 0600)
  //   pkcs11    on a PKCS#11 token (a TPM, a smart card, a security token)
  enum class Kind { software, pkcs11 };
  // Where this layer's private keys live.
  Kind kind = Kind::software;
  // pkcs11 only, as the token reports them (blank padding removed). When the token cannot be
  // reached, the label is the one the layer's URI names and model and manufacturer are empty.
  std::string tokenLabel = {};
  // The token's model (pkcs11 only).
  std::string model = {};
  // The token's maker (pkcs11 only).
  std::string manufacturer = {};
  bool tokenPresent = false;  // pkcs11 only: the token answered

  // "software", or "pkcs11:<token label>": the name under which an account records the layer
  // that made its key.
  std::string layerName() const;
};

// Failures of a key layer whose keys live on a token (a TPM, a smart card, a security key)
// have this domain, and their messages may reach the application word for word:
//   errSecAuthFailed             "incorrect PIN"
//   errSecInteractionNotAllowed  "PIN locked"
//   errSecUserCanceled           "no PIN was given"
//   errSecNotAvailable           "key token not present"   (no such token, or no module)
//   errSecNotAvailable           "key token removed"       (gone during the operation)
//   errSecIO                     "key token failed: <the module's reason>"
inline constexpr char kKeyTokenErrorDomain[] = "KeyToken";
// True when `error` came from a key token (domain kKeyTokenErrorDomain).
inline bool isKeyTokenFault(const Error& error) { return error.domain == kKeyTokenErrorDomain; }

// The keychain-shaped access to keys, kept for applications that install or call it. The
// library itself makes, finds, removes and uses keys through KeyBackend (<orvane/keys.h>);
// keyBackendOf() serves a KeyLayer of the application's as one.
class ORVANE_EXPORT KeyLayer {
 public:
  virtual ~KeyLayer() = default;

  // Makes the access-control object for a new private key.
  virtual Result<AccessControl> createAccessControl(AccessControl::Protection protection, uint32_t flags) = 0;
  // Makes a new P-256 key pair. A permanent key is kept under its creation tag.
  virtual Result<SecKeyRef> createRandomKey(const KeyCreationAttributes& attributes) = 0;
  // errSecSuccess, errSecDuplicateItem when the tag is taken, or another failure.
  virtual OSStatus itemAdd(const KeyItem& item) = 0;
  // errSecSuccess and *result set when an item matches; errSecItemNotFound otherwise.
  virtual OSStatus itemCopyMatching(const KeyQuery& query, SecKeyRef* result) = 0;
  // errSecSuccess when items were deleted, errSecItemNotFound when none matched.
  virtual OSStatus itemDelete(const KeyQuery& query) = 0;

  // itemCopyMatching() with the reason when it cannot answer: the key filed under the query's
  // tag, absent when nothing matches, or an error when the layer could not look (a token
  // that is missing or refuses the PIN). The default asks itemCopyMatching(): absent for
  // errSecItemNotFound or success without a key, an error carrying any other status.
  virtual Result<std::optional<SecKeyRef>> copyMatchingKey(const KeyQuery& query);

  // Where this layer keeps private keys. The default says software: a layer that does not
  // say otherwise is treated like the software layer, also by the accounts it made.
  virtual KeyProtection protection() const { return {}; }
};

// ---------------------------------------------------------------------------------------
// User check
// ---------------------------------------------------------------------------------------

// cancelled and failed: the owner declined. unavailable: nobody could be asked (no
// terminal, no check installed); the key layer reports it as errSecInteractionNotAllowed.
// approved and verified both let a key sign: approved says someone was present and agreed,
// verified also that the check made sure it was the owner (a password, a fingerprint, a PIN).
// Test an outcome with approves(), never with == approved.
//   approved     the owner approved (presence only)
//   cancelled    the owner cancelled the check
//   failed       the owner failed or declined the check
//   unavailable  nobody could be asked
//   verified     the owner approved, and the check verified who the owner is
enum class UserCheckOutcome { approved, cancelled, failed, unavailable, verified };

// True for the outcomes that let a key sign: approved and verified.
ORVANE_EXPORT bool approves(UserCheckOutcome outcome);

// The owner's answer to a user check.
struct ORVANE_EXPORT UserCheckAnswer {
  // Whether the owner approved, declined, or could not be asked.
  UserCheckOutcome outcome = UserCheckOutcome::failed;
  std::string reason = {};  // why it was not approved; empty when approved
};

// The owner's approval before a key signs: what stands in for a biometric prompt.
class ORVANE_EXPORT UserCheck {
 public:
  virtual ~UserCheck() = default;
  // Asks the owner to approve the use of the device key. May block while it waits.
  // Called from a background thread.
  virtual UserCheckAnswer evaluate(std::string_view prompt) = 0;
  // The same, for an operation that may be cancelled or time out: a check that can should
  // stop waiting once `stop` is requested and answer cancelled. This default ignores it.
  virtual UserCheckAnswer evaluate(std::string_view prompt, std::stop_token stop) {
    (void)stop;
    return evaluate(prompt);
  }
};

// Always gives the same answer: for scripts, tests and headless use. Given verified it
// approves as verified without asking anyone, like a browser's virtual authenticator: for
// automation and tests only.
ORVANE_EXPORT std::shared_ptr<UserCheck> makeFixedUserCheck(UserCheckOutcome outcome);
// Asks on the controlling terminal (/dev/tty); answers unavailable when there is none, and
// stops asking (cancelled) when its operation is cancelled. A yes there shows presence
// only: the check cannot tell who typed it, so it answers approved, never verified.
ORVANE_EXPORT std::shared_ptr<UserCheck> makeTerminalUserCheck();

// ---------------------------------------------------------------------------------------
// PIN of a key token
// ---------------------------------------------------------------------------------------

// Gives the user PIN that unlocks a token for the process. The token layer asks once, when it
// first needs the token unlocked, and again only after the token forgot the login (it was
// removed, or a PIN was refused). The library never logs or stores the PIN, and clears its
// copy once the token has taken it.
class ORVANE_EXPORT PinProvider {
 public:
  virtual ~PinProvider() = default;
  // The PIN of the token labelled `tokenLabel`; absent when there is none to give (the owner
  // cancelled, no terminal, an unreadable file). May block while it asks. Called from a
  // background thread, one call at a time per layer.
  virtual std::optional<std::string> pin(std::string_view tokenLabel) = 0;
};

// Answers with what `callback` returns. A callback that throws counts as absent.
ORVANE_EXPORT std::shared_ptr<PinProvider> makeCallbackPinProvider(
    std::function<std::optional<std::string>(std::string_view tokenLabel)> callback);
// Reads the PIN from the first line of `file` (its line break is not part of it), afresh on
// every request; absent when the file cannot be read.
ORVANE_EXPORT std::shared_ptr<PinProvider> makeFilePinProvider(const std::filesystem::path& file);
// Asks on the controlling terminal (/dev/tty) with echo off; absent when there is none.
ORVANE_EXPORT std::shared_ptr<PinProvider> makeTerminalPinProvider();

// ---------------------------------------------------------------------------------------
// Diagnostic lines
// ---------------------------------------------------------------------------------------

// How much a diagnostic line matters. By default warning and error reach standard error.
//   debug    detail for developers; dropped by default
//   info     what happened; dropped by default
//   warning  worth attention; goes to standard error by default
//   error    a failure; goes to standard error by default
enum class LogLevel { debug, info, warning, error };
// Receives each diagnostic line of the library with its level (setLogHandler()).
using LogHandler = std::function<void(LogLevel level, std::string_view line)>;

// Replaces the receiver of every diagnostic line of the library, for the whole process. An
// empty handler restores the default: warning and error lines go to standard error, each
// prefixed "orvane: "; debug and info lines are dropped. The library never writes to
// standard output, at any level.
//
// Lines never carry session ids, access tokens, access codes, challenges, PINs or key
// material, and text that came from a server reaches them with its control characters
// replaced. The handler is called from any of the library's threads, one line at a time,
// and must not call back into the library. Once setLogHandler() returns, the handler it
// replaced is not called again.
ORVANE_EXPORT void setLogHandler(LogHandler handler);

// ---------------------------------------------------------------------------------------
// The hook
// ---------------------------------------------------------------------------------------

// The services the library runs on, chosen once for the process with install(): where the
// state lives, the settings store, the key layer or token, the user check and the PIN provider.
struct ORVANE_EXPORT Platform {
  // Where the default stores keep their files. Empty: $XDG_STATE_HOME/orvane, or
  // ~/.local/state/orvane when XDG_STATE_HOME is unset or not absolute.
  std::filesystem::path stateDirectory = {};
  std::shared_ptr<SettingsStore> settings = {};  // empty: SQLite file "settings.sqlite3"
  std::shared_ptr<KeyLayer> keys = {};           // empty: software keys in "keys.sqlite3"
  std::shared_ptr<UserCheck> userCheck = {};     // empty: refuses every request
  // With `keys` empty: a pkcs11: URI (RFC 7512) naming the module and the token that keeps
  // the keys, as makePkcs11KeyLayer() takes it; empty means software keys.
  std::string keyToken = {};
  std::shared_ptr<PinProvider> pinProvider = {};  // empty: no PIN can be given

  // Installs the platform for the whole process, replacing any earlier one (operations
  // already in flight keep the services they started with).
  static void install(Platform platform);
  // The installed platform with every default filled in; installs the defaults on first use.
  static Platform current();

  // $XDG_STATE_HOME/orvane, or ~/.local/state/orvane when XDG_STATE_HOME is unset or not
  // absolute.
  static std::filesystem::path defaultStateDirectory();
};

// Factories for the default implementations, for applications that compose their own.
// A store that cannot be opened still answers, with an error on every call; a file that
// exists but is not a database of ours is never replaced.
//
// The software key layer keeps private keys in a file readable by this user (mode 0600): it
// keeps them from other users, not from other programs of the same user, root or a copy of
// the disk, any of which can sign without the user check. makePkcs11KeyLayer() below keeps
// them in hardware instead.
ORVANE_EXPORT std::shared_ptr<SettingsStore> makeSqliteSettingsStore(const std::filesystem::path& file);
// The software key layer: P-256 keys in `file`, each signature asked of `userCheck` first.
ORVANE_EXPORT std::shared_ptr<KeyLayer> makeSoftwareKeyLayer(const std::filesystem::path& file,
                                                             std::shared_ptr<UserCheck> userCheck);

// Keys made and kept on a PKCS#11 token: a TPM 2.0 chip (through its PKCS#11 module), a
// smart card or a security token. The private key is generated on the token, sensitive and
// not extractable, so it cannot be copied off the machine; the token's PIN (from
// `pinProvider`) unlocks it for the process, and `userCheck` still approves every signature.
//
// `uri` names the module and the token, for example
//   pkcs11:token=orvane?module-path=/usr/lib/softhsm/libsofthsm2.so
// (module-name= takes a module file in p11-kit's module folder instead of a path). The first
// token that matches the URI's token attributes is used. The layer always answers: a URI
// that cannot be parsed fails every call with "invalid key token URI: <reason>", and a module
// that cannot be loaded or a token that is not there with "key token not present" (domain
// kKeyTokenErrorDomain). Keys are always permanent.
ORVANE_EXPORT std::shared_ptr<KeyLayer> makePkcs11KeyLayer(std::string_view uri,
                                                           std::shared_ptr<PinProvider> pinProvider,
                                                           std::shared_ptr<UserCheck> userCheck);

}  // namespace orvane
