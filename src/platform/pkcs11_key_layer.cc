// SPDX-License-Identifier: Apache-2.0
#include "platform/pkcs11_key_layer.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <p11-kit/p11-kit.h>
#include <p11-kit/pkcs11.h>
#include <p11-kit/uri.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvane/keys.h"
#include "platform/error_kinds.h"
#include "platform/key_adapters.h"
#include "platform/log.h"
#include "platform/p256.h"
#include "platform/raii.h"
#include "platform/software_key_layer.h"
#include "platform/user_check.h"
#include "platform/uuid.h"

namespace orvane {
namespace {

using P11Uri = std::unique_ptr<P11KitUri, FreeWith<p11_kit_uri_free>>;

constexpr char kIncorrectPin[] = "incorrect PIN";
constexpr char kPinLocked[] = "PIN locked";
constexpr char kNoPin[] = "no PIN was given";
constexpr char kTokenNotPresent[] = "key token not present";
constexpr char kTokenRemoved[] = "key token removed";
constexpr char kKeyMissing[] = "The device key is missing";
constexpr char kTokenBusy[] = "key token busy";

// The DER of the P-256 curve's name (OID 1.2.840.10045.3.1.7), as CKA_EC_PARAMS takes it.
constexpr std::array<CK_BYTE, 10> kP256Params = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
constexpr size_t kIdleSessions = 8;
constexpr uint32_t kKnownFlags = AccessControl::kPrivateKeyUsage | AccessControl::kBiometryAny;

Error tokenError(OSStatus status, std::string message) {
  // Whatever the status, a token fault means the key cannot be used now (absent, PIN).
  return Error{kKeyTokenErrorDomain, status, std::move(message), ErrorKind::keyUnavailable};
}
Error layerError(OSStatus status, std::string message) { return Error{"KeyLayer", status, std::move(message)}; }

// A session that fails with one of these is gone, and with it the token's login.
bool sessionLost(CK_RV rv) {
  return rv == CKR_SESSION_CLOSED || rv == CKR_SESSION_HANDLE_INVALID || rv == CKR_DEVICE_REMOVED ||
         rv == CKR_TOKEN_NOT_PRESENT || rv == CKR_DEVICE_ERROR;
}

std::string reasonOf(CK_RV rv) {
  const char* text = p11_kit_strerror(rv);
  return text != nullptr ? text : "unknown error";
}

// What a PKCS#11 return value means to the caller. Faults that are not the owner's doing
// also leave a log line with the module's own words; the PIN's are reported to the owner.
Error errorOf(CK_RV rv, std::string_view doing) {
  switch (rv) {
    case CKR_PIN_INCORRECT:
    case CKR_PIN_INVALID:
    case CKR_PIN_LEN_RANGE:
      return tokenError(errSecAuthFailed, kIncorrectPin);
    case CKR_PIN_LOCKED:
      return tokenError(errSecInteractionNotAllowed, kPinLocked);
    case CKR_OBJECT_HANDLE_INVALID:
    case CKR_KEY_HANDLE_INVALID:
      return layerError(errSecItemNotFound, kKeyMissing);
    default:
      break;
  }
  platformLog("The key token failed: " + std::string(doing) + ": " + reasonOf(rv));
  switch (rv) {
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_TOKEN_NOT_RECOGNIZED:
    case CKR_SLOT_ID_INVALID:
      return tokenError(errSecNotAvailable, kTokenNotPresent);
    case CKR_DEVICE_REMOVED:
    case CKR_SESSION_CLOSED:
    case CKR_SESSION_HANDLE_INVALID:
      return tokenError(errSecNotAvailable, kTokenRemoved);
    default:
      return tokenError(errSecIO, "key token failed: " + reasonOf(rv));
  }
}

std::string spaceTrimmed(const CK_UTF8CHAR* text, size_t length) {
  const size_t used = p11_kit_space_strlen(text, length);
  return std::string(reinterpret_cast<const char*>(text), used);
}

std::optional<std::string> askForPin(PinProvider* provider, std::string_view label) {
  if (provider == nullptr) return std::nullopt;
  try {
    return provider->pin(label);
  } catch (...) {
    return std::nullopt;
  }
}

CK_ATTRIBUTE attribute(CK_ATTRIBUTE_TYPE type, const void* value, size_t size) {
  return CK_ATTRIBUTE{type, const_cast<void*>(value), static_cast<CK_ULONG>(size)};
}

// Set once the process has begun to exit.
std::atomic<bool> processExiting{false};

// The token: its module, slot, session pool and login, shared by the layer and its keys.
class Token {
 public:
  using Work = std::function<CK_RV(CK_FUNCTION_LIST&, CK_SESSION_HANDLE)>;

  Token(std::string_view uri, std::shared_ptr<PinProvider> pins) : pins_(std::move(pins)) { load(uri); }

  ~Token() {
    // At process exit the module's own static objects may already be gone (SoftHSM2 then
    // crashes in C_Finalize), and the token keeps nothing that needs an orderly close.
    if (module_ == nullptr || processExiting.load()) return;
    // A session that will not close is freed by the finalisation just after.
    for (const CK_SESSION_HANDLE session : idle_) (void)module_->C_CloseSession(session);
    // The layer is going away: a module that fails to finalise has nobody left to tell.
    (void)p11_kit_module_finalize(module_);
    p11_kit_module_release(module_);
  }

  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;

  // Runs `work` in a session of its own, logged in first when `login`. A token that forgot
  // its login while the work ran (CKR_USER_NOT_LOGGED_IN) is logged in again, once.
  static constexpr int kBusyRetries = 40;

  Result<void> run(bool login, std::string_view doing, const Work& work, std::stop_token stop = {}) {
    if (setupError_) return *setupError_;
    for (int attempt = 0;; ++attempt) {
      Result<CK_SESSION_HANDLE> session = acquire();
      if (!session.ok()) return session.error();
      if (login) {
        if (Result<void> r = ensureLogin(session.value()); !r.ok()) {
          release(session.value(), r.error().code != errSecNotAvailable);
          return r;
        }
      }
      CK_RV rv = CKR_OK;
      {
        const std::lock_guard calls(moduleMutex_);
        rv = work(*module_, session.value());
      }
      if (rv == CKR_USER_NOT_LOGGED_IN && login && attempt == 0) {
        forgetLogin();
        release(session.value(), true);
        continue;
      }
      // Calls of this process go one at a time (moduleMutex_), but a token may still be busy
      // with another program's search or signature: nothing was made or signed, so the work
      // is started again after a brief wait, until the operation is stopped.
      if (rv == CKR_OPERATION_ACTIVE && attempt < kBusyRetries) {
        release(session.value(), true);
        if (!waitUnlessStopped(std::chrono::milliseconds(5 + 5 * attempt), stop)) {
          return tokenError(errSecNotAvailable, kTokenBusy);
        }
        continue;
      }
      release(session.value(), !sessionLost(rv));
      if (rv != CKR_OK) return errorOf(rv, doing);
      return {};
    }
  }

  // Waits `pause`; false when `stop` was requested before or during the wait.
  static bool waitUnlessStopped(std::chrono::milliseconds pause, const std::stop_token& stop) {
    std::mutex m;
    std::condition_variable_any woken;
    std::unique_lock lock(m);
    return !woken.wait_for(lock, stop, pause, [] { return false; }) && !stop.stop_requested();
  }

  KeyProtection protection() {
    KeyProtection p{KeyProtection::Kind::pkcs11, uriLabel_, "", "", false};
    if (setupError_) return p;
    const Result<CK_SLOT_ID> slot = findSlot();
    if (!slot.ok()) return p;
    CK_TOKEN_INFO info{};
    {
      const std::lock_guard calls(moduleMutex_);
      if (module_->C_GetTokenInfo(slot.value(), &info) != CKR_OK) return p;
    }
    p.tokenLabel = spaceTrimmed(info.label, sizeof info.label);
    p.model = spaceTrimmed(info.model, sizeof info.model);
    p.manufacturer = spaceTrimmed(info.manufacturerID, sizeof info.manufacturerID);
    p.tokenPresent = true;
    return p;
  }

 private:
  void load(std::string_view text) {
    P11Uri uri(p11_kit_uri_new());
    const int parsed =
        uri ? p11_kit_uri_parse(std::string(text).c_str(), P11_KIT_URI_FOR_ANY, uri.get()) : P11_KIT_URI_NO_MEMORY;
    if (parsed != P11_KIT_URI_OK) {
      setupError_ = layerError(errSecParam, std::string("invalid key token URI: ") + p11_kit_uri_message(parsed));
      return;
    }
    if (const CK_TOKEN_INFO* info = p11_kit_uri_get_token_info(uri.get())) {
      uriLabel_ = spaceTrimmed(info->label, sizeof info->label);
    }
    const char* path = p11_kit_uri_get_module_path(uri.get());
    if (path == nullptr) path = p11_kit_uri_get_module_name(uri.get());
    if (path == nullptr) {
      setupError_ = layerError(errSecParam, "invalid key token URI: it names no module (module-path=...)");
      return;
    }
    uri_ = std::move(uri);
    // A managed module: p11-kit counts initialisations, so several layers (or a layer and
    // another user of the module) in one process each initialise and finalise their own
    // view, and the module is initialised with OS locking for concurrent callers.
    CK_FUNCTION_LIST* module = p11_kit_module_load(path, 0);
    if (module == nullptr) {
      const char* reason = p11_kit_message();
      platformLog(std::string("The key token module cannot be loaded: ") + path + ": " +
                  (reason != nullptr ? reason : "unknown reason"));
      setupError_ = tokenError(errSecNotAvailable, kTokenNotPresent);
      return;
    }
    if (const CK_RV rv = p11_kit_module_initialize(module); rv != CKR_OK) {
      p11_kit_module_release(module);
      platformLog(std::string("The key token module cannot be initialised: ") + path + ": " + reasonOf(rv));
      setupError_ = tokenError(errSecNotAvailable, kTokenNotPresent);
      return;
    }
    module_ = module;
    // Registered once, after the first module's own exit handlers, so it runs before them; a
    // handler per token would grow without bound in a process that makes many.
    static std::once_flag exitHandler;
    std::call_once(exitHandler, [] {
      // Without the handler a token destroyed at exit could crash in its module; nothing
      // else depends on it, so a refusal is only reported.
      if (std::atexit([] { processExiting.store(true); }) != 0) {
        platformLog("The key token cannot watch for the process's exit");
      }
    });
  }

  // The first slot whose token matches the URI. REQUIRES: mutex_ not held.
  Result<CK_SLOT_ID> findSlot() {
    {
      const std::lock_guard lock(mutex_);
      if (slot_) return *slot_;
    }
    const std::lock_guard calls(moduleMutex_);
    CK_ULONG count = 0;
    if (const CK_RV rv = module_->C_GetSlotList(CK_TRUE, nullptr, &count); rv != CKR_OK)
      return errorOf(rv, "listing slots");
    std::vector<CK_SLOT_ID> slots(count);
    if (count > 0) {
      if (const CK_RV rv = module_->C_GetSlotList(CK_TRUE, slots.data(), &count); rv != CKR_OK) {
        return errorOf(rv, "listing slots");
      }
      slots.resize(count);
    }
    for (const CK_SLOT_ID slot : slots) {
      CK_TOKEN_INFO info{};
      if (module_->C_GetTokenInfo(slot, &info) != CKR_OK) continue;
      if (p11_kit_uri_match_token_info(uri_.get(), &info) != 1) continue;
      const std::lock_guard lock(mutex_);
      slot_ = slot;
      return slot;
    }
    return tokenError(errSecNotAvailable, kTokenNotPresent);
  }

  Result<CK_SESSION_HANDLE> acquire() {
    {
      const std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        const CK_SESSION_HANDLE session = idle_.back();
        idle_.pop_back();
        return session;
      }
    }
    // A slot remembered from before may be gone (a token pulled out and put back comes back
    // in another slot), so a failed open looks for the token once more.
    for (int attempt = 0; attempt < 2; ++attempt) {
      const Result<CK_SLOT_ID> slot = findSlot();
      if (!slot.ok()) return slot.error();
      CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
      std::unique_lock calls(moduleMutex_);
      const CK_RV rv =
          module_->C_OpenSession(slot.value(), CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
      if (rv == CKR_OK) return session;
      if (attempt == 0 && (rv == CKR_SLOT_ID_INVALID || rv == CKR_TOKEN_NOT_PRESENT || rv == CKR_DEVICE_REMOVED)) {
        forgetSlot();
        continue;
      }
      return errorOf(rv, "opening a session");
    }
    return tokenError(errSecNotAvailable, kTokenNotPresent);
  }

  // A healthy session goes back to the pool; a lost one takes the pool and the login with it,
  // since every other session of the token is lost as well.
  void release(CK_SESSION_HANDLE session, bool healthy) {
    std::vector<CK_SESSION_HANDLE> closing;
    {
      const std::lock_guard lock(mutex_);
      if (healthy && idle_.size() < kIdleSessions) {
        idle_.push_back(session);
        return;
      }
      closing.push_back(session);
      if (!healthy) {
        closing.insert(closing.end(), idle_.begin(), idle_.end());
        idle_.clear();
        slot_.reset();
        loggedIn_ = false;
      }
    }
    const std::lock_guard calls(moduleMutex_);
    // A lost session is gone already and a refused close cannot be retried: nothing to do.
    for (const CK_SESSION_HANDLE s : closing) (void)module_->C_CloseSession(s);
  }

  void forgetSlot() {
    const std::lock_guard lock(mutex_);
    slot_.reset();
  }

  void forgetLogin() {
    const std::lock_guard lock(mutex_);
    loggedIn_ = false;
  }

  bool loggedIn() {
    const std::lock_guard lock(mutex_);
    return loggedIn_;
  }

  Result<void> ensureLogin(CK_SESSION_HANDLE session) {
    if (loggedIn()) return {};
    // One login at a time: a second ceremony waits for the first one's PIN.
    const std::lock_guard once(loginMutex_);
    if (loggedIn()) return {};
    CK_SESSION_INFO sessionInfo{};
    CK_TOKEN_INFO info{};
    {
      const std::lock_guard calls(moduleMutex_);
      if (const CK_RV rv = module_->C_GetSessionInfo(session, &sessionInfo); rv != CKR_OK) {
        return errorOf(rv, "reading the session");
      }
      if (sessionInfo.state != CKS_RW_USER_FUNCTIONS && sessionInfo.state != CKS_RO_USER_FUNCTIONS) {
        if (const CK_RV rv = module_->C_GetTokenInfo(sessionInfo.slotID, &info); rv != CKR_OK) {
          return errorOf(rv, "reading the token");
        }
      }
    }
    if (sessionInfo.state == CKS_RW_USER_FUNCTIONS || sessionInfo.state == CKS_RO_USER_FUNCTIONS) {
      return markLoggedIn();
    }
    // A locked PIN is reported without asking for one the token would refuse anyway.
    if ((info.flags & CKF_USER_PIN_LOCKED) != 0) return tokenError(errSecInteractionNotAllowed, kPinLocked);

    CK_RV rv = CKR_OK;
    if ((info.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0) {
      // The owner types the PIN on the reader's own pad, for as long as that takes: the other
      // calls of this token (and of every other) go on meanwhile, so this one holds no lock
      // shared with them. loginMutex_ only keeps a second login of this token waiting.
      rv = module_->C_Login(session, CKU_USER, nullptr, 0);
    } else {
      std::optional<std::string> pin = askForPin(pins_.get(), spaceTrimmed(info.label, sizeof info.label));
      if (!pin) return tokenError(errSecUserCanceled, kNoPin);
      const Digest fingerprint = pinFingerprint(*pin);
      // Every refused try brings the token closer to locking the PIN (a TPM locks all its
      // keys), and a PIN file gives the same PIN every time: a PIN the token refused is not
      // tried again by this layer.
      if (refusedPin_ && CRYPTO_memcmp(refusedPin_->data(), fingerprint.data(), fingerprint.size()) == 0) {
        OPENSSL_cleanse(pin->data(), pin->size());
        return tokenError(errSecAuthFailed, kIncorrectPin);
      }
      {
        const std::lock_guard calls(moduleMutex_);
        rv = module_->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin->data()), pin->size());
      }
      OPENSSL_cleanse(pin->data(), pin->size());
      if (rv == CKR_PIN_INCORRECT) refusedPin_ = fingerprint;
    }
    if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) return markLoggedIn();
    return errorOf(rv, "logging in");
  }

  // A salted digest, so the refused PIN itself is not kept in memory.
  Digest pinFingerprint(std::string_view pin) const {
    Digest digest{};
    EvpMdCtx context(EVP_MD_CTX_new());
    unsigned int length = 0;
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), pinSalt_.data(), pinSalt_.size()) != 1 ||
        EVP_DigestUpdate(context.get(), pin.data(), pin.size()) != 1 ||
        EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) {
      return Digest{};
    }
    return digest;
  }

  Result<void> markLoggedIn() {
    const std::lock_guard lock(mutex_);
    loggedIn_ = true;
    return {};
  }

  static std::array<uint8_t, 16> randomSalt() {
    std::array<uint8_t, 16> salt{};
    // Without randomness the salt stays zero: the fingerprint is then a plain digest, still
    // never the PIN itself, and it lives only in this process's memory.
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) salt.fill(0);
    return salt;
  }

  const std::shared_ptr<PinProvider> pins_;
  P11Uri uri_;
  std::string uriLabel_;
  std::optional<Error> setupError_;
  CK_FUNCTION_LIST* module_ = nullptr;

  // Every call into the module, one at a time: some modules (the TPM's among them) keep
  // state for the whole token and let one thread's search end another's, or invalidate
  // its session, even when told the host has locking. Never held while a PIN is asked for,
  // nor around a login on the reader's PIN pad, which lasts as long as the owner takes.
  std::mutex moduleMutex_;
  std::mutex loginMutex_;
  std::optional<Digest> refusedPin_;  // guarded by loginMutex_
  const std::array<uint8_t, 16> pinSalt_ = randomSalt();
  std::mutex mutex_;  // guards what follows
  std::optional<CK_SLOT_ID> slot_;
  std::vector<CK_SESSION_HANDLE> idle_;
  bool loggedIn_ = false;
};

// The objects that match `query`, every one of them (the search is read to its end).
CK_RV findObjects(CK_FUNCTION_LIST& f, CK_SESSION_HANDLE session, std::vector<CK_ATTRIBUTE>& query,
                  std::vector<CK_OBJECT_HANDLE>& found) {
  CK_RV rv = f.C_FindObjectsInit(session, query.empty() ? nullptr : query.data(), query.size());
  if (rv != CKR_OK) return rv;
  std::array<CK_OBJECT_HANDLE, 16> batch{};
  for (;;) {
    CK_ULONG count = 0;
    rv = f.C_FindObjects(session, batch.data(), batch.size(), &count);
    if (rv != CKR_OK || count == 0) break;
    found.insert(found.end(), batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(count));
  }
  // The search is closed whatever it found, or the session could not start another.
  const CK_RV closed = f.C_FindObjectsFinal(session);
  return rv != CKR_OK ? rv : closed;
}

// The objects of `klass` (any class when absent) whose CKA_ID is `id`.
CK_RV findById(CK_FUNCTION_LIST& f, CK_SESSION_HANDLE session, ByteSpan id, std::optional<CK_OBJECT_CLASS> klass,
               std::vector<CK_OBJECT_HANDLE>& found) {
  std::vector<CK_ATTRIBUTE> query = {attribute(CKA_ID, id.data(), id.size())};
  if (klass) query.push_back(attribute(CKA_CLASS, &*klass, sizeof *klass));
  return findObjects(f, session, query, found);
}

// The objects whose CKA_LABEL is `label`.
CK_RV findByLabel(CK_FUNCTION_LIST& f, CK_SESSION_HANDLE session, std::string_view label,
                  std::vector<CK_OBJECT_HANDLE>& found) {
  std::vector<CK_ATTRIBUTE> query = {attribute(CKA_LABEL, label.data(), label.size())};
  return findObjects(f, session, query, found);
}

// A variable-length attribute of `object`; CKR_ATTRIBUTE_TYPE_INVALID and the like when the
// object has none.
CK_RV readBytes(CK_FUNCTION_LIST& f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                Bytes& value) {
  CK_ATTRIBUTE query = attribute(type, nullptr, 0);
  CK_RV rv = f.C_GetAttributeValue(session, object, &query, 1);
  if (rv != CKR_OK) return rv;
  if (query.ulValueLen == CK_UNAVAILABLE_INFORMATION) return CKR_ATTRIBUTE_SENSITIVE;
  value.assign(query.ulValueLen, 0);
  query.pValue = value.data();
  rv = f.C_GetAttributeValue(session, object, &query, 1);
  if (rv == CKR_OK) value.resize(query.ulValueLen);
  return rv;
}

// The uncompressed point of a public key object. Tokens answer CKA_EC_POINT as the DER
// OCTET STRING the standard asks for; some answer the bare point, which is taken as well.
CK_RV readPoint(CK_FUNCTION_LIST& f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, Bytes& point) {
  std::array<CK_BYTE, 128> value{};
  CK_ATTRIBUTE query = attribute(CKA_EC_POINT, value.data(), value.size());
  const CK_RV rv = f.C_GetAttributeValue(session, object, &query, 1);
  if (rv != CKR_OK) return rv;
  const size_t length = query.ulValueLen;
  if (length == p256::kPointSize + 2 && value[0] == 0x04 && value[1] == p256::kPointSize) {
    point.assign(value.begin() + 2, value.begin() + static_cast<std::ptrdiff_t>(length));
  } else if (length == p256::kPointSize && value[0] == 0x04) {
    point.assign(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(length));
  } else {
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  return p256::publicKeyFromPoint(point).ok() ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
}

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Every key object this library makes carries the label "orvane:<owner>:<id>", where the
// owner names the installation (a state folder and its account) and the id is the one the
// key is kept under (or, until the key layer files it, the tag it was made with). Other
// programs' keys never carry it, and another installation's keys on the same token carry
// another owner, so the sweep can tell its own.
constexpr std::string_view kLabelPrefix = "orvane:";
// The temporary CKA_ID of a key the key layer made and has not filed yet: "new-" and a UUID.
constexpr std::string_view kNewIdPrefix = "new-";
constexpr size_t kNewIdSize = 4 + 36;

bool isUnfiledId(ByteSpan id) {
  return id.size() == kNewIdSize && std::equal(kNewIdPrefix.begin(), kNewIdPrefix.end(), id.begin());
}

bool startsWith(ByteSpan bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

// A private key on the token, known by its CKA_ID; it remembers its object handle.
class TokenKey final : public DeviceKey, public VerificationReporting {
 public:
  TokenKey(std::shared_ptr<Token> token, Bytes id, Bytes point, std::shared_ptr<UserCheck> check,
           CK_OBJECT_HANDLE handle)
      : token_(std::move(token)),
        point_(std::move(point)),
        check_(std::move(check)),
        id_(std::move(id)),
        handle_(handle) {}

  std::string id() const override {
    const Bytes bytes = idBytes();
    return std::string(bytes.begin(), bytes.end());
  }
  Bytes publicPoint() const override { return point_; }

  Result<Bytes> sign(ByteSpan digest, std::stop_token stop) const override {
    if (digest.size() != p256::kDigestSize) {
      return Error{"KeyLayer", errSecParam, "The digest to sign must be 32 bytes", ErrorKind::invalidArgument};
    }
    if (Result<void> consent = consentToSign(check_, kSignPrompt, stop); !consent.ok()) {
      return withKind(consent.error(), kindOfKeyStatus(consent.error().code));
    }
    return signConsented(digest, stop);
  }

  // The token signs only once its user PIN has logged the process in: whoever gave the PIN is
  // verified, so every signature it makes counts as verified once the check approves.
  Result<ReportedSignature> signReporting(const DigestFor& digestFor, bool /*requireVerified*/,
                                          std::stop_token stop) const override {
    if (Result<void> consent = consentToSign(check_, kSignPrompt, stop); !consent.ok()) {
      return withKind(consent.error(), kindOfKeyStatus(consent.error().code));
    }
    Result<Bytes> digest = digestFor(true);
    if (!digest.ok()) return digest.error();
    if (digest.value().size() != p256::kDigestSize) {
      return Error{"KeyLayer", errSecParam, "The digest to sign must be 32 bytes", ErrorKind::invalidArgument};
    }
    Result<Bytes> signature = signConsented(digest.value(), std::move(stop));
    if (!signature.ok()) return signature.error();
    return ReportedSignature{std::move(signature).value(), true};
  }

  Result<Bytes> signConsented(ByteSpan digest, std::stop_token stop) const {
    std::array<CK_BYTE, size_t{2} * 32> raw{};
    CK_ULONG length = raw.size();
    const Bytes keyId = idBytes();
    const Result<void> signedIt = token_->run(
        true, "signing",
        [&](CK_FUNCTION_LIST& f, CK_SESSION_HANDLE s) {
          CK_MECHANISM mechanism{CKM_ECDSA, nullptr, 0};
          CK_OBJECT_HANDLE key = handle_.load();
          CK_RV rv = key == CK_INVALID_HANDLE ? CKR_KEY_HANDLE_INVALID : f.C_SignInit(s, &mechanism, key);
          // Object handles need not outlive the sessions that found them on every token: look
          // the key up again by its id before giving up on it.
          if (rv == CKR_KEY_HANDLE_INVALID || rv == CKR_OBJECT_HANDLE_INVALID) {
            std::vector<CK_OBJECT_HANDLE> found;
            if (const CK_RV searched = findById(f, s, keyId, CKO_PRIVATE_KEY, found); searched != CKR_OK) {
              return searched;
            }
            if (found.empty()) return CKR_KEY_HANDLE_INVALID;
            handle_.store(found.front());
            rv = f.C_SignInit(s, &mechanism, found.front());
          }
          if (rv != CKR_OK) return rv;
          length = raw.size();
          return f.C_Sign(s, const_cast<CK_BYTE*>(digest.data()), digest.size(), raw.data(), &length);
        },
        stop);
    if (!signedIt.ok()) return withKind(signedIt.error(), kindOf(signedIt.error()));
    return p256::derSignatureFromRaw(ByteSpan(raw.data(), length));
  }

  const Token* token() const { return token_.get(); }
  Bytes idBytes() const {
    const std::lock_guard lock(mutex_);
    return id_;
  }
  void setId(Bytes id) const {
    const std::lock_guard lock(mutex_);
    id_ = std::move(id);
  }

  static ErrorKind kindOf(const Error& error) {
    return error.kind != ErrorKind::none ? error.kind : kindOfKeyStatus(error.code);
  }

 private:
  const std::shared_ptr<Token> token_;
  const Bytes point_;
  const std::shared_ptr<UserCheck> check_;
  mutable std::mutex mutex_;
  mutable Bytes id_;  // guarded by mutex_: filing the key gives it its handle as id
  mutable std::atomic<CK_OBJECT_HANDLE> handle_;
};

class Pkcs11KeyBackend final : public KeyBackend {
 public:
  Pkcs11KeyBackend(std::string_view uri, std::shared_ptr<PinProvider> pins, std::shared_ptr<UserCheck> check,
                   std::string_view owner)
      : token_(std::make_shared<Token>(uri, std::move(pins))),
        check_(std::move(check)),
        labelPrefix_(std::string(kLabelPrefix) + std::string(owner) + ":") {}

  std::string labelFor(std::string_view id) const { return labelPrefix_ + std::string(id); }

  // Made by this installation: its label, or the temporary id of a key that was never filed
  // (earlier versions labelled those with the bare tag; a process killed between the two
  // steps left them on the token, and no account ever uses a key under a temporary id).
  bool madeHere(ByteSpan id, ByteSpan label) const { return startsWith(label, labelPrefix_) || isUnfiledId(id); }

  Result<DeviceKeyRef> create(std::string_view id) override {
    if (id.empty()) return Error{"KeyLayer", errSecParam, "A key needs an id", ErrorKind::invalidArgument};
    Result<std::shared_ptr<TokenKey>> made = makePair(bytesOf(id), labelFor(id), true);
    if (!made.ok()) return made.error();
    return DeviceKeyRef(made.value());
  }

  // A new P-256 pair on the token under `id` and `label`. With `unique`, fails with
  // errSecDuplicateItem when objects with `id` exist.
  Result<std::shared_ptr<TokenKey>> makePair(const Bytes& id, const std::string& label, bool unique) {
    CK_OBJECT_HANDLE privateKey = CK_INVALID_HANDLE;
    Bytes point;
    bool taken = false;
    const Result<void> made = token_->run(true, "making a key", [&](CK_FUNCTION_LIST& f, CK_SESSION_HANDLE s) {
      if (unique) {
        std::vector<CK_OBJECT_HANDLE> existing;
        if (const CK_RV rv = findById(f, s, id, std::nullopt, existing); rv != CKR_OK) return rv;
        if (!existing.empty()) {
          taken = true;
          return CKR_OK;
        }
      }
      CK_BBOOL yes = CK_TRUE;
      CK_BBOOL no = CK_FALSE;
      // The public half only verifies; the private half only signs. Neither may ever be used
      // to decrypt, unwrap or derive: a key that signs challenges must not also open
      // messages or make shared secrets for whoever holds a session.
      std::vector<CK_ATTRIBUTE> publicTemplate = {
          attribute(CKA_TOKEN, &yes, sizeof yes),  attribute(CKA_PRIVATE, &no, sizeof no),
          attribute(CKA_VERIFY, &yes, sizeof yes), attribute(CKA_EC_PARAMS, kP256Params.data(), kP256Params.size()),
          attribute(CKA_ID, id.data(), id.size()), attribute(CKA_LABEL, label.data(), label.size()),
      };
      std::vector<CK_ATTRIBUTE> privateTemplate = {
          attribute(CKA_TOKEN, &yes, sizeof yes),
          attribute(CKA_PRIVATE, &yes, sizeof yes),
          attribute(CKA_SENSITIVE, &yes, sizeof yes),
          attribute(CKA_EXTRACTABLE, &no, sizeof no),
          attribute(CKA_SIGN, &yes, sizeof yes),
          attribute(CKA_ID, id.data(), id.size()),
          attribute(CKA_LABEL, label.data(), label.size()),
      };
      std::vector<CK_ATTRIBUTE> publicLimits = {attribute(CKA_ENCRYPT, &no, sizeof no),
                                                attribute(CKA_WRAP, &no, sizeof no),
                                                attribute(CKA_DERIVE, &no, sizeof no)};
      std::vector<CK_ATTRIBUTE> privateLimits = {attribute(CKA_DECRYPT, &no, sizeof no),
                                                 attribute(CKA_UNWRAP, &no, sizeof no),
                                                 attribute(CKA_DERIVE, &no, sizeof no)};
      CK_MECHANISM mechanism{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
      CK_OBJECT_HANDLE publicKey = CK_INVALID_HANDLE;
      const auto generate = [&](bool withLimits) {
        std::vector<CK_ATTRIBUTE> publicPart = publicTemplate;
        std::vector<CK_ATTRIBUTE> privatePart = privateTemplate;
        if (withLimits) {
          publicPart.insert(publicPart.end(), publicLimits.begin(), publicLimits.end());
          privatePart.insert(privatePart.end(), privateLimits.begin(), privateLimits.end());
        }
        return f.C_GenerateKeyPair(s, &mechanism, publicPart.data(), publicPart.size(), privatePart.data(),
                                   privatePart.size(), &publicKey, &privateKey);
      };
      const auto destroyPair = [&] {
        // An object the token will not destroy now carries our label, so the sweep retries it.
        for (const CK_OBJECT_HANDLE object : {privateKey, publicKey}) {
          if (const CK_RV destroyed = f.C_DestroyObject(s, object); destroyed != CKR_OK) {
            platformLog("The key token failed: destroying an unusable key: " + reasonOf(destroyed));
          }
        }
      };
      CK_RV rv = generate(true);
      if (rv == CKR_GENERAL_ERROR || rv == CKR_TEMPLATE_INCONSISTENT || rv == CKR_ATTRIBUTE_VALUE_INVALID) {
        // Some modules (the TPM's) derive the usage flags from the key they made and refuse a
        // template that says otherwise; there the limits are set on the new objects instead,
        // and a pair that will not take them is not kept.
        rv = generate(false);
        if (rv != CKR_OK) return rv;
        for (const auto& [object, limits] :
             {std::pair{publicKey, &publicLimits}, std::pair{privateKey, &privateLimits}}) {
          for (CK_ATTRIBUTE& limit : *limits) {
            if (rv == CKR_OK) rv = f.C_SetAttributeValue(s, object, &limit, 1);
          }
        }
        if (rv != CKR_OK) {
          destroyPair();
          return rv;
        }
      }
      if (rv != CKR_OK) return rv;
      rv = readPoint(f, s, publicKey, point);
      // A pair whose public half cannot be read is of no use; it does not stay behind.
      if (rv != CKR_OK) destroyPair();
      return rv;
    });
    if (!made.ok()) return withKind(made.error(), TokenKey::kindOf(made.error()));
    if (taken) {
      return Error{"KeyLayer", errSecDuplicateItem, "A key is already kept under this id", ErrorKind::invalidArgument};
    }
    return std::make_shared<TokenKey>(token_, id, std::move(point), check_, privateKey);
  }

  Result<std::optional<DeviceKeyRef>> find(std::string_view idText) override {
    if (idText.empty()) return std::optional<DeviceKeyRef>();
    const Bytes id = bytesOf(idText);
    CK_OBJECT_HANDLE privateKey = CK_INVALID_HANDLE;
    Bytes point;
    const Result<void> looked = token_->run(true, "looking for a key", [&](CK_FUNCTION_LIST& f, CK_SESSION_HANDLE s) {
      std::vector<CK_OBJECT_HANDLE> privates;
      if (const CK_RV rv = findById(f, s, id, CKO_PRIVATE_KEY, privates); rv != CKR_OK || privates.empty()) return rv;
      std::vector<CK_OBJECT_HANDLE> publics;
      if (const CK_RV rv = findById(f, s, id, CKO_PUBLIC_KEY, publics); rv != CKR_OK || publics.empty()) return rv;
      // Without its public half the key cannot be used (the point goes into every
      // registration), so a damaged pair counts as not there.
      if (readPoint(f, s, publics.front(), point) != CKR_OK) return CKR_OK;
      privateKey = privates.front();
      return CKR_OK;
    });
    if (!looked.ok()) return withKind(looked.error(), TokenKey::kindOf(looked.error()));
    if (privateKey == CK_INVALID_HANDLE) return std::optional<DeviceKeyRef>();
    return std::optional<DeviceKeyRef>(std::make_shared<TokenKey>(token_, id, std::move(point), check_, privateKey));
  }

  Result<bool> remove(std::string_view idText) override {
    if (idText.empty()) return false;
    const Bytes id = bytesOf(idText);
    bool any = false;
    const Result<void> deleted = token_->run(true, "deleting a key", [&](CK_FUNCTION_LIST& f, CK_SESSION_HANDLE s) {
      std::vector<CK_OBJECT_HANDLE> objects;
      if (const CK_RV rv = findById(f, s, id, std::nullopt, objects); rv != CKR_OK) return rv;
      // A key made under `id` as its tag and never filed still has its temporary id: it is
      // found by its label, ours ("orvane:<id>") or, from earlier versions, the bare tag.
      for (const std::string& label : {labelFor(idText), std::string(idText)}) {
        std::vector<CK_OBJECT_HANDLE> labelled;
        if (const CK_RV rv = findByLabel(f, s, label, labelled); rv != CKR_OK) return rv;
        for (const CK_OBJECT_HANDLE object : labelled) {
          Bytes objectId;
          if (readBytes(f, s, object, CKA_ID, objectId) == CKR_OK && isUnfiledId(objectId)) objects.push_back(object);
        }
      }
      std::sort(objects.begin(), objects.end());
      objects.erase(std::unique(objects.begin(), objects.end()), objects.end());
      any = !objects.empty();
      for (const CK_OBJECT_HANDLE object : objects) {
        if (const CK_RV rv = f.C_DestroyObject(s, object); rv != CKR_OK) return rv;
      }
      return CKR_OK;
    });
    if (!deleted.ok()) return withKind(deleted.error(), TokenKey::kindOf(deleted.error()));
    return any;
  }

  Result<size_t> removeAllExcept(std::span<const std::string> keep) override {
    size_t removed = 0;
    const Result<void> swept = token_->run(true, "removing stray keys", [&](CK_FUNCTION_LIST& f, CK_SESSION_HANDLE s) {
      // Every object of the token, not only those under some id: a pair whose maker died
      // halfway may have any id, and only its label and id tell whether it is ours.
      std::vector<CK_OBJECT_HANDLE> objects;
      std::vector<CK_ATTRIBUTE> everything;
      if (const CK_RV rv = findObjects(f, s, everything, objects); rv != CKR_OK) return rv;
      std::vector<CK_OBJECT_HANDLE> stray;
      for (const CK_OBJECT_HANDLE object : objects) {
        CK_OBJECT_CLASS klass = CKO_DATA;
        CK_ATTRIBUTE classQuery = attribute(CKA_CLASS, &klass, sizeof klass);
        if (f.C_GetAttributeValue(s, object, &classQuery, 1) != CKR_OK) continue;  // not a key we can read: not ours
        if (klass != CKO_PRIVATE_KEY && klass != CKO_PUBLIC_KEY) continue;
        Bytes id;
        Bytes label;
        // An object without an id or a label was not made here.
        if (readBytes(f, s, object, CKA_ID, id) != CKR_OK || readBytes(f, s, object, CKA_LABEL, label) != CKR_OK) {
          continue;
        }
        if (!madeHere(id, label)) continue;
        const std::string idText(id.begin(), id.end());
        if (std::find(keep.begin(), keep.end(), idText) != keep.end()) continue;
        stray.push_back(object);
      }
      for (const CK_OBJECT_HANDLE object : stray) {
        if (const CK_RV rv = f.C_DestroyObject(s, object); rv != CKR_OK) return rv;
        ++removed;
      }
      return CKR_OK;
    });
    if (!swept.ok()) return withKind(swept.error(), TokenKey::kindOf(swept.error()));
    return removed;
  }

  KeyProtection protection() const override { return token_->protection(); }

  const std::shared_ptr<Token>& token() const { return token_; }

 private:
  const std::shared_ptr<Token> token_;
  const std::shared_ptr<UserCheck> check_;
  const std::string labelPrefix_;
};

// The keychain-shaped layer over the token backend. A key is made under a temporary id and
// the creation tag as its label, and filing it sets the handle as its id and label; the
// backend's remove() finds both.
class Pkcs11KeyLayer final : public KeyLayer, public BackendSource {
 public:
  Pkcs11KeyLayer(std::string_view uri, std::shared_ptr<PinProvider> pins, std::shared_ptr<UserCheck> check,
                 std::string_view owner)
      : backend_(std::make_shared<Pkcs11KeyBackend>(uri, std::move(pins), std::move(check), owner)) {}

  std::shared_ptr<KeyBackend> backend() const override { return backend_; }

  Result<AccessControl> createAccessControl(AccessControl::Protection protection, uint32_t flags) override {
    if ((flags & ~kKnownFlags) != 0) return layerError(errSecParam, "Unknown access-control flags");
    return AccessControl{protection, flags};
  }

  Result<SecKeyRef> createRandomKey(const KeyCreationAttributes& attributes) override {
    if (attributes.keyType != KeyCreationAttributes::KeyType::ec || attributes.keySizeInBits != 256 ||
        attributes.tokenId != KeyCreationAttributes::Token::secureEnclave) {
      return layerError(errSecParam, "Only 256-bit EC keys in the secure token are supported");
    }
    if (!attributes.privateKeyAttributes.isPermanent) return layerError(errSecParam, "Keys on a token are permanent");
    // A fresh id until the key is filed under its handle, so no two new keys share one.
    Result<std::shared_ptr<TokenKey>> made =
        backend_->makePair(bytesOf(std::string(kNewIdPrefix) + randomUUIDString()),
                           backend_->labelFor(attributes.privateKeyAttributes.applicationTag), false);
    if (!made.ok()) return withoutKind(made.error());
    return secKeyOf(made.value());
  }

  OSStatus itemAdd(const KeyItem& item) override {
    const auto* adapted = dynamic_cast<const DeviceSecKey*>(item.valueRef.get());
    const auto* key = adapted != nullptr ? dynamic_cast<const TokenKey*>(adapted->deviceKey().get()) : nullptr;
    if (item.itemClass != ItemClass::key || key == nullptr ||
        !adapted->isAlgorithmSupported(KeyOperationType::sign, KeyAlgorithm::ecdsaSignatureDigestX962SHA256) ||
        key->token() != backend_->token().get() || item.applicationTag.empty()) {
      return errSecParam;
    }
    const Bytes oldId = key->idBytes();
    const Bytes newId = bytesOf(item.applicationTag);
    const std::string label = backend_->labelFor(item.applicationTag);
    OSStatus status = errSecSuccess;
    const Result<void> filed =
        backend_->token()->run(true, "filing a key", [&](CK_FUNCTION_LIST& f, CK_SESSION_HANDLE s) {
          std::vector<CK_OBJECT_HANDLE> taken;
          if (const CK_RV rv = findById(f, s, newId, std::nullopt, taken); rv != CKR_OK) return rv;
          if (!taken.empty()) {
            status = errSecDuplicateItem;
            return CKR_OK;
          }
          std::vector<CK_OBJECT_HANDLE> objects;
          if (const CK_RV rv = findById(f, s, oldId, std::nullopt, objects); rv != CKR_OK) return rv;
          if (objects.empty()) return CKR_KEY_HANDLE_INVALID;
          CK_ATTRIBUTE names[] = {attribute(CKA_ID, newId.data(), newId.size()),
                                  attribute(CKA_LABEL, label.data(), label.size())};
          for (const CK_OBJECT_HANDLE object : objects) {
            if (const CK_RV rv = f.C_SetAttributeValue(s, object, names, std::size(names)); rv != CKR_OK) return rv;
          }
          return CKR_OK;
        });
    if (!filed.ok()) return filed.error().code;
    if (status == errSecSuccess) key->setId(newId);
    return status;
  }

  OSStatus itemCopyMatching(const KeyQuery& query, SecKeyRef* result) override {
    Result<std::optional<SecKeyRef>> found = copyMatchingKey(query);
    if (!found.ok()) return found.error().code;
    if (!found.value()) return errSecItemNotFound;
    if (query.returnRef && result != nullptr) *result = *found.value();
    return errSecSuccess;
  }

  Result<std::optional<SecKeyRef>> copyMatchingKey(const KeyQuery& query) override {
    if (query.itemClass != ItemClass::key) return layerError(errSecParam, "Only key items are kept");
    Result<std::optional<DeviceKeyRef>> found = backend_->find(query.applicationTag);
    if (!found.ok()) return withoutKind(found.error());
    if (!found.value()) return std::optional<SecKeyRef>();
    return std::optional<SecKeyRef>(secKeyOf(*found.value()));
  }

  OSStatus itemDelete(const KeyQuery& query) override {
    if (query.itemClass != ItemClass::key) return errSecParam;
    const Result<bool> removed = backend_->remove(query.applicationTag);
    if (!removed.ok()) return removed.error().code;
    return removed.value() ? errSecSuccess : errSecItemNotFound;
  }

  KeyProtection protection() const override { return backend_->protection(); }

 private:
  // The layer's errors keep the kinds they always had: a token fault's, and none for the rest.
  static Error withoutKind(Error error) {
    if (!isKeyTokenFault(error)) error.kind = ErrorKind::none;
    return error;
  }

  const std::shared_ptr<Pkcs11KeyBackend> backend_;
};

}  // namespace

std::shared_ptr<KeyLayer> makePkcs11KeyLayer(std::string_view uri, std::shared_ptr<PinProvider> pinProvider,
                                             std::shared_ptr<UserCheck> userCheck, std::string_view owner) {
  return std::make_shared<Pkcs11KeyLayer>(uri, std::move(pinProvider), std::move(userCheck), owner);
}

std::shared_ptr<KeyLayer> makePkcs11KeyLayer(std::string_view uri, std::shared_ptr<PinProvider> pinProvider,
                                             std::shared_ptr<UserCheck> userCheck) {
  return makePkcs11KeyLayer(uri, std::move(pinProvider), std::move(userCheck), std::string_view());
}

std::shared_ptr<KeyBackend> makePkcs11KeyBackend(std::string_view uri, std::shared_ptr<PinProvider> pinProvider,
                                                 std::shared_ptr<UserCheck> userCheck, std::string_view owner) {
  return std::make_shared<Pkcs11KeyBackend>(uri, std::move(pinProvider), std::move(userCheck), owner);
}

}  // namespace orvane
