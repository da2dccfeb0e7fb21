// SPDX-License-Identifier: Apache-2.0
#pragma once
// A key backend in memory, with real P-256 keys (their signatures verify) and the faults a
// key token has: it fails to create, fails to sign, is slow (a signature waits until the
// test lets it go, or until its operation is stopped), or is absent. It asks the user check
// before every signature, as every backend does, and answers its refusals as the library's
// backends do (kind userCancelled, userCheckUnavailable).
//
// It can also hold keys it did not make (as a smart card holds other programs' keys), which
// removeAllExcept() leaves alone.
//
// Thread safety: every member may be called from any thread.

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orvane/export.h"
#include "orvane/keys.h"

namespace orvane::testing {

// A KeyBackend in memory for tests: real P-256 keys, and the faults of a key token on the
// test's word (see the file's description).
class ORVANE_EXPORT FakeKeyBackend final : public KeyBackend {
 public:
  // The faults the backend shows, each on until set otherwise.
  struct Faults {
    bool failCreate = false;  // create() fails (keyUnavailable) and makes nothing
    bool failSign = false;    // sign() fails (keyUnavailable) after the owner approved
    bool slow = false;        // sign() waits for releaseSlow() or its stop (then keyUnavailable)
    bool absent = false;      // every call fails as a missing token does (keyUnavailable)
  };

  // `check` is asked before every signature; empty: every signature is refused.
  explicit FakeKeyBackend(std::shared_ptr<UserCheck> check);

  // Shows `faults` from the next call on.
  void setFaults(const Faults& faults);
  // Lets every signature waiting because of `slow` go on (and those to come, until set again).
  void releaseSlow();
  // How many signatures are waiting because of `slow`.
  int waiting() const;
  // A key pair this backend did not make, under `id`.
  void putForeignKey(const std::string& id);
  // The ids of every key held, the foreign ones included.
  std::vector<std::string> objects() const;
  // How many signatures were made.
  int signatures() const;

  Result<DeviceKeyRef> create(std::string_view id) override;
  Result<std::optional<DeviceKeyRef>> find(std::string_view id) override;
  Result<bool> remove(std::string_view id) override;
  KeyProtection protection() const override;
  Result<size_t> removeAllExcept(std::span<const std::string> keep) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace orvane::testing
