// SPDX-License-Identifier: Apache-2.0
#include "platform/testing/fake_key_backend.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/error_kinds.h"
#include "platform/p256.h"
#include "platform/raii.h"
#include "platform/software_key_layer.h"
#include "platform/user_check.h"

namespace orvane::testing {
namespace {

Error absentError() {
  // Used both for the scripted "absent" fault and for a backend that no longer exists.
  return Error{kKeyTokenErrorDomain, errSecNotAvailable, "key token not present", ErrorKind::keyUnavailable};
}

class FakeDeviceKey final : public DeviceKey {
 public:
  // The key sees the backend's faults through a weak reference: the backend holds its keys.
  FakeDeviceKey(std::string id, std::weak_ptr<FakeKeyBackend::State> state)
      : id_(std::move(id)), weakState_(std::move(state)) {
    // A test double has no error path from its constructor, so a failed key generation ends the
    // process with a message.
    Result<EvpPkey> key = p256::generateKey();
    if (!key.ok()) {
      std::fprintf(stderr, "FakeDeviceKey: %s\n", key.error().message.c_str());
      std::abort();
    }
    // Ownership moves from the EvpPkey into a shared_ptr that frees the key with EVP_PKEY_free.
    key_.reset(key.value().release(), EVP_PKEY_free);
    Result<Bytes> point = p256::publicPoint(key_.get());
    // If the point cannot be derived, point_ stays empty.
    if (point.ok()) point_ = std::move(point).value();
  }

  std::string id() const override { return id_; }
  Bytes publicPoint() const override { return point_; }

  Result<Bytes> sign(ByteSpan digest, std::stop_token stop) const override {
    // If the backend is gone, the key answers as an absent token rather than touching freed state.
    const std::shared_ptr<FakeKeyBackend::State> state = weakState_.lock();
    if (!state) return absentError();
    FakeKeyBackend::Faults faults;
    std::shared_ptr<UserCheck> check;
    {
      // Faults and check are copied under the lock, and the lock is released before consent and
      // any wait, so a slow sign does not block setFaults or releaseSlow.
      const std::lock_guard lock(state->mutex);
      faults = state->faults;
      check = state->check;
    }
    if (faults.absent) return absentError();
    if (digest.size() != p256::kDigestSize) {
      return Error{"KeyLayer", errSecParam, "The digest to sign must be 32 bytes", ErrorKind::invalidArgument};
    }
    // The digest size is checked before consent, so a wrong-size request never prompts the user.
    if (Result<void> consent = consentToSign(check, kSignPrompt, stop); !consent.ok()) {
      return withKind(consent.error(), kindOfKeyStatus(consent.error().code));
    }
    if (faults.slow) {
      std::unique_lock lock(state->mutex);
      // Counting the waiter and notifying lets a test observe, through waiting(), that a signer is
      // parked.
      ++state->waiting;
      state->changed.notify_all();
      // The stop_token overload of wait returns the predicate's value. It returns false when a
      // stop is requested before releaseSlow, and that ends in "busy".
      const bool released = state->changed.wait(lock, stop, [&] { return state->released; });
      --state->waiting;
      if (!released) {
        return Error{kKeyTokenErrorDomain, errSecNotAvailable, "key token busy", ErrorKind::keyUnavailable};
      }
    }
    if (faults.failSign) {
      return Error{kKeyTokenErrorDomain, errSecIO, "key token failed: scripted", ErrorKind::keyUnavailable};
    }
    return p256::signDigest(key_.get(), digest);
  }

 private:
  const std::string id_;
  const std::weak_ptr<FakeKeyBackend::State> weakState_;
  std::shared_ptr<EVP_PKEY> key_;
  Bytes point_;
};

}  // namespace

void FakeKeyBackend::setFaults(const Faults& faults) {
  const std::lock_guard lock(state_->mutex);
  state_->faults = faults;
  // Clearing released means a newly set slow fault blocks again until the next releaseSlow.
  state_->released = false;
}

void FakeKeyBackend::releaseSlow() {
  const std::lock_guard lock(state_->mutex);
  state_->released = true;
  state_->changed.notify_all();
}

int FakeKeyBackend::waiting() const {
  const std::lock_guard lock(state_->mutex);
  return state_->waiting;
}

void FakeKeyBackend::putForeignKey(const std::string& id) {
  const std::lock_guard lock(state_->mutex);
  // Foreign keys are marked as not ours, so removeAllExcept never deletes them. An existing entry
  // under the same id is replaced.
  state_->keys[id] = State::Entry{std::make_shared<FakeDeviceKey>(id, state_), false};
}

std::vector<std::string> FakeKeyBackend::objects() const {
  const std::lock_guard lock(state_->mutex);
  std::vector<std::string> ids;
  for (const auto& [id, entry] : state_->keys) ids.push_back(id);
  return ids;
}

Result<DeviceKeyRef> FakeKeyBackend::create(std::string_view id) {
  const std::lock_guard lock(state_->mutex);
  // The checks run in this order: absent token, scripted failure, empty id, duplicate id. Only
  // when all of them pass is a key made.
  if (state_->faults.absent) return absentError();
  if (state_->faults.failCreate) {
    return Error{kKeyTokenErrorDomain, errSecIO, "key token failed: scripted", ErrorKind::keyUnavailable};
  }
  if (id.empty()) return Error{"KeyLayer", errSecParam, "A key needs an id", ErrorKind::invalidArgument};
  if (state_->keys.contains(id)) {
    return Error{"KeyLayer", errSecDuplicateItem, "A key is already kept under this id", ErrorKind::invalidArgument};
  }
  auto key = std::make_shared<FakeDeviceKey>(std::string(id), state_);
  // Keys made here are marked as ours, so removeAllExcept may remove them.
  state_->keys.emplace(std::string(id), State::Entry{key, true});
  return DeviceKeyRef(key);
}

Result<std::optional<DeviceKeyRef>> FakeKeyBackend::find(std::string_view id) {
  const std::lock_guard lock(state_->mutex);
  if (state_->faults.absent) return absentError();
  const auto found = state_->keys.find(id);
  // An unknown id is a successful empty answer, not an error.
  if (found == state_->keys.end()) return std::optional<DeviceKeyRef>();
  return std::optional<DeviceKeyRef>(found->second.key);
}

Result<bool> FakeKeyBackend::remove(std::string_view id) {
  const std::lock_guard lock(state_->mutex);
  if (state_->faults.absent) return absentError();
  const auto found = state_->keys.find(id);
  // Removing an unknown id succeeds with false.
  if (found == state_->keys.end()) return false;
  state_->keys.erase(found);
  return true;
}

KeyProtection FakeKeyBackend::protection() const {
  const std::lock_guard lock(state_->mutex);
  // The last field is false exactly while the "absent" fault is set.
  return KeyProtection{KeyProtection::Kind::pkcs11, "fake", "fake", "fake", !state_->faults.absent};
}

Result<size_t> FakeKeyBackend::removeAllExcept(std::span<const std::string> keep) {
  const std::lock_guard lock(state_->mutex);
  if (state_->faults.absent) return absentError();
  size_t removed = 0;
  for (auto it = state_->keys.begin(); it != state_->keys.end();) {
    // A key survives if it is foreign or its id is in keep. For example, with ours a and b,
    // foreign f, and keep {a}, only b is removed and the result is 1.
    const bool kept = !it->second.ours || std::find(keep.begin(), keep.end(), it->first) != keep.end();
    if (kept) {
      ++it;
    } else {
      // erase returns the next iterator, so the loop advances without using an invalidated one.
      it = state_->keys.erase(it);
      ++removed;
    }
  }
  return removed;
}

}  // namespace orvane::testing
