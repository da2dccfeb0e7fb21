// SPDX-License-Identifier: Apache-2.0
#include "orvane/testing/fake_key_backend.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <algorithm>

namespace orvane::testing {
namespace {

constexpr char kPrompt[] = "Use the device key to sign in?";

// Reported whenever the scripted absent fault is set or the backend's shared state is gone, so the
// missing token looks the same on every path.
Error absentError() {
  return Error{kKeyTokenErrorDomain, errSecNotAvailable, "key token not present", ErrorKind::keyUnavailable};
}

// Every token-side failure carries the same domain, status and kind, and differs only in the
// message appended to the fixed prefix.
Error tokenFailure(std::string message) {
  return Error{kKeyTokenErrorDomain, errSecIO, "key token failed: " + message, ErrorKind::keyUnavailable};
}

// The owner's answer as the library's backends report it.
Result<void> consent(const std::shared_ptr<UserCheck>& check, std::stop_token stop) {
  // These refusals use the "KeyLayer" domain, unlike the token errors above, so a test can tell a
  // refused consent from a failing token by the domain alone.
  const auto refusal = [](OSStatus status, std::string message, ErrorKind kind) {
    return Error{"KeyLayer", status, std::move(message), kind};
  };
  constexpr char kStopped[] = "The operation was cancelled before the key signed";
  // Checked before the prompt, so a stop requested before signing never shows the user check.
  if (stop.stop_requested()) return refusal(errSecUserCanceled, kStopped, ErrorKind::userCancelled);
  // With no check installed, the answer stays unavailable and the sign call fails with
  // errSecInteractionNotAllowed.
  UserCheckAnswer answer{UserCheckOutcome::unavailable, "No user check is installed"};
  if (check) answer = check->evaluate(kPrompt, stop);
  switch (answer.outcome) {
    case UserCheckOutcome::approved:
    case UserCheckOutcome::verified:
      // Checked again after approval, so a stop that arrives while the prompt is open wins over
      // the approval.
      if (stop.stop_requested()) return refusal(errSecUserCanceled, kStopped, ErrorKind::userCancelled);
      return {};
    case UserCheckOutcome::cancelled:
      return refusal(errSecUserCanceled, "The user check was cancelled: " + answer.reason, ErrorKind::userCancelled);
    case UserCheckOutcome::unavailable:
      return refusal(errSecInteractionNotAllowed, "The user check is unavailable: " + answer.reason,
                     ErrorKind::userCheckUnavailable);
    // A failed check leaves the switch and reaches the shared refusal below, reported as
    // errSecAuthFailed.
    case UserCheckOutcome::failed:
      break;
  }
  return refusal(errSecAuthFailed, "The user check failed: " + answer.reason, ErrorKind::userCancelled);
}

using Pkey = std::shared_ptr<EVP_PKEY>;

}  // namespace

// Shared by the backend and every key it made. The mutex guards every field, and the condition
// variable parks signers under the slow fault until releaseSlow.
struct FakeKeyBackend::State {
  mutable std::mutex mutex;
  std::condition_variable_any changed;
  Faults faults;
  // Set by releaseSlow and cleared by setFaults. While it is true, slow signs pass straight
  // through.
  bool released = false;
  // The number of sign calls parked in the slow fault; tests read it through waiting() to know a
  // signer has blocked.
  int waiting = 0;
  // Counts only signatures that OpenSSL actually produced; refused or faulted calls leave it
  // unchanged.
  int signatures = 0;
  std::shared_ptr<UserCheck> check;
  struct Entry {
    DeviceKeyRef key;
    // False for keys placed by putForeignKey, which removeAllExcept never deletes.
    bool ours = true;
  };
  // The transparent comparator lets find and remove look up a string_view without building a
  // std::string.
  std::map<std::string, Entry, std::less<>> keys;
};

namespace {

class FakeDeviceKey final : public DeviceKey {
 public:
  FakeDeviceKey(std::string id, Pkey key, Bytes point, std::weak_ptr<FakeKeyBackend::State> state)
      : id_(std::move(id)), key_(std::move(key)), point_(std::move(point)), weakState_(std::move(state)) {}

  std::string id() const override { return id_; }
  Bytes publicPoint() const override { return point_; }

  // Order of checks: snapshot the faults, then absent, digest length, consent, the slow wait, the
  // scripted failure, and finally a real ECDSA signature. A bad digest therefore never prompts,
  // and a refused consent never parks.
  Result<Bytes> sign(ByteSpan digest, std::stop_token stop) const override {
    // The key sees the backend's faults through a weak reference: the backend holds its keys.
    const std::shared_ptr<FakeKeyBackend::State> state = weakState_.lock();
    if (!state) return absentError();
    // Copied under the lock so that the prompt and the signing run without holding the mutex; a
    // later setFaults does not change this call, except that the slow wait reads released live.
    FakeKeyBackend::Faults faults;
    std::shared_ptr<UserCheck> check;
    {
      const std::lock_guard lock(state->mutex);
      faults = state->faults;
      check = state->check;
    }
    if (faults.absent) return absentError();
    // 32 bytes is a SHA-256 digest; the key signs the digest as given and does not hash it again.
    if (digest.size() != 32) {
      return Error{"KeyLayer", errSecParam, "The digest to sign must be 32 bytes", ErrorKind::invalidArgument};
    }
    if (Result<void> approved = consent(check, stop); !approved.ok()) return approved.error();
    if (faults.slow) {
      std::unique_lock lock(state->mutex);
      // Counted and announced before blocking, so waiting() already reports this signer while it
      // sleeps.
      ++state->waiting;
      state->changed.notify_all();
      // The wait ends with false when the stop token fires before release; that case becomes the
      // "busy" error below.
      const bool released = state->changed.wait(lock, stop, [&] { return state->released; });
      --state->waiting;
      if (!released) {
        return Error{kKeyTokenErrorDomain, errSecNotAvailable, "key token busy", ErrorKind::keyUnavailable};
      }
    }
    // The scripted failure comes after consent and the slow wait, so a test still sees the prompt
    // and can still park the call.
    if (faults.failSign) return tokenFailure("scripted");
    // The first EVP_PKEY_sign call, with a null buffer, only reports an upper bound on the size;
    // the second writes the DER signature, and the resize trims the buffer to its real length.
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key_.get(), nullptr);
    size_t size = 0;
    Bytes signature;
    bool signedIt = context != nullptr && EVP_PKEY_sign_init(context) == 1 &&
                    EVP_PKEY_sign(context, nullptr, &size, digest.data(), digest.size()) == 1;
    if (signedIt) {
      signature.resize(size);
      signedIt = EVP_PKEY_sign(context, signature.data(), &size, digest.data(), digest.size()) == 1;
      signature.resize(size);
    }
    // Freed on every path, including when the context could not be made, because EVP_PKEY_CTX_free
    // accepts null.
    EVP_PKEY_CTX_free(context);
    if (!signedIt) return tokenFailure("the signature could not be made");
    // The count goes up only after a signature exists, under the same mutex the backend's
    // signatures() reads.
    const std::lock_guard lock(state->mutex);
    ++state->signatures;
    return signature;
  }

 private:
  const std::string id_;
  // Shared ownership whose deleter, given in makeKey, is EVP_PKEY_free.
  const Pkey key_;
  const Bytes point_;
  // Once the backend and its state are destroyed, lock() fails and sign reports the token absent.
  const std::weak_ptr<FakeKeyBackend::State> weakState_;
};

// Each call generates a fresh P-256 pair; the id only labels the key and plays no part in the key
// material.
Result<DeviceKeyRef> makeKey(std::string id, const std::shared_ptr<FakeKeyBackend::State>& state) {
  EVP_PKEY* made = EVP_EC_gen("P-256");
  if (made == nullptr) return tokenFailure("no key pair could be made");
  Pkey key(made, EVP_PKEY_free);
  unsigned char* encoded = nullptr;
  // OpenSSL encodes the point uncompressed: one 0x04 prefix byte followed by two 32-byte
  // coordinates, giving the 65 bytes checked below.
  const size_t length = EVP_PKEY_get1_encoded_public_key(key.get(), &encoded);
  Bytes point(encoded, encoded + length);
  OPENSSL_free(encoded);
  if (point.size() != 65) return tokenFailure("the public key is not an uncompressed P-256 point");
  return DeviceKeyRef(std::make_shared<FakeDeviceKey>(std::move(id), std::move(key), std::move(point), state));
}

}  // namespace

// A null check is accepted; every sign then fails as unavailable in consent.
FakeKeyBackend::FakeKeyBackend(std::shared_ptr<UserCheck> check) : state_(std::make_shared<State>()) {
  state_->check = std::move(check);
}

// Replaces all faults at once and re-arms the slow gate, so signers started after this call park
// again until the next releaseSlow.
void FakeKeyBackend::setFaults(const Faults& faults) {
  const std::lock_guard lock(state_->mutex);
  state_->faults = faults;
  state_->released = false;
}

// Wakes every parked signer and lets later slow signs through until setFaults is called again.
void FakeKeyBackend::releaseSlow() {
  const std::lock_guard lock(state_->mutex);
  state_->released = true;
  state_->changed.notify_all();
}

int FakeKeyBackend::waiting() const {
  const std::lock_guard lock(state_->mutex);
  return state_->waiting;
}

// Ignores the absent fault, replaces any entry already under this id, and drops a failed key
// generation silently.
void FakeKeyBackend::putForeignKey(const std::string& id) {
  auto key = makeKey(id, state_);
  if (!key.ok()) return;
  const std::lock_guard lock(state_->mutex);
  state_->keys[id] = State::Entry{key.value(), false};
}

// The ids come back in map order, which is sorted, and include foreign keys.
std::vector<std::string> FakeKeyBackend::objects() const {
  const std::lock_guard lock(state_->mutex);
  std::vector<std::string> ids;
  for (const auto& entry : state_->keys) ids.push_back(entry.first);
  return ids;
}

int FakeKeyBackend::signatures() const {
  const std::lock_guard lock(state_->mutex);
  return state_->signatures;
}

// The checks run under the lock, but the key pair is made outside it; the duplicate test runs
// after generation, so a refused duplicate simply discards the new pair.
Result<DeviceKeyRef> FakeKeyBackend::create(std::string_view id) {
  {
    const std::lock_guard lock(state_->mutex);
    if (state_->faults.absent) return absentError();
    if (state_->faults.failCreate) return tokenFailure("scripted");
    if (id.empty()) return Error{"KeyLayer", errSecParam, "A key needs an id", ErrorKind::invalidArgument};
  }
  Result<DeviceKeyRef> key = makeKey(std::string(id), state_);
  if (!key.ok()) return key;
  const std::lock_guard lock(state_->mutex);
  // Re-checked under the lock that inserts, so two concurrent creates with the same id leave
  // exactly one entry.
  if (state_->keys.contains(id)) {
    return Error{"KeyLayer", errSecDuplicateItem, "A key is already kept under this id", ErrorKind::invalidArgument};
  }
  state_->keys.emplace(std::string(id), State::Entry{key.value(), true});
  return key;
}

// A missing id is a success with an empty optional; only the absent fault is an error.
Result<std::optional<DeviceKeyRef>> FakeKeyBackend::find(std::string_view id) {
  const std::lock_guard lock(state_->mutex);
  if (state_->faults.absent) return absentError();
  const auto found = state_->keys.find(id);
  if (found == state_->keys.end()) return std::optional<DeviceKeyRef>();
  return std::optional<DeviceKeyRef>(found->second.key);
}

Result<bool> FakeKeyBackend::remove(std::string_view id) {
  const std::lock_guard lock(state_->mutex);
  if (state_->faults.absent) return absentError();
  const auto found = state_->keys.find(id);
  // A missing id answers false rather than an error, and foreign keys can be removed here too.
  if (found == state_->keys.end()) return false;
  state_->keys.erase(found);
  return true;
}

KeyProtection FakeKeyBackend::protection() const {
  const std::lock_guard lock(state_->mutex);
  // The final field reports availability, which is false only while the absent fault is set.
  return KeyProtection{KeyProtection::Kind::pkcs11, "fake", "fake", "fake", !state_->faults.absent};
}

// Example: keys a and b are ours, f is foreign, and keep holds {a}; only b is erased, and 1 is
// returned.
Result<size_t> FakeKeyBackend::removeAllExcept(std::span<const std::string> keep) {
  const std::lock_guard lock(state_->mutex);
  if (state_->faults.absent) return absentError();
  size_t removed = 0;
  for (auto it = state_->keys.begin(); it != state_->keys.end();) {
    // A linear search of keep for each stored key; duplicates in keep do no harm.
    if (!it->second.ours || std::find(keep.begin(), keep.end(), it->first) != keep.end()) {
      ++it;
    } else {
      it = state_->keys.erase(it);
      ++removed;
    }
  }
  return removed;
}

}  // namespace orvane::testing
