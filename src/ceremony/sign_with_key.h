// SPDX-License-Identifier: Apache-2.0
#pragma once
// The signing ceremony every server-challenged operation shares.
//
// signWithKey advances the signature counter, builds the client data and the authenticator
// data, checks that the key can sign a SHA-256 digest with ECDSA, and then signs on the
// global queue, where the owner's check runs. The signature covers
// SHA-256(authenticatorData || SHA-256(clientData)).
//
// The completion runs exactly once: before signWithKey returns for every failure found
// before signing, otherwise on the worker that signed. On success it receives the key
// handle, client data, authenticator data and DER signature, and no error; on failure all
// four absent and an error {"signWithKey", 3, message} whose kind says why:
//   "Missing public key!"              the key has no public key, or it cannot be exported
//   "Missing key counter!"             no counter stored, or not an unsigned 32-bit number
//   "Key counter exhausted!"           the counter is at 4294967295 and cannot advance
//   "Failed to store key counter!"     the settings store would not take the new counter
//   "Missing key handle!"              no key handle stored, or not text
//   "Failed to generate client data!"  a builder failed (a challenge that is not UTF-8)
//   "Error invalid algorithm!"         the key cannot sign digests with ECDSA
//   "Failed to sign with touchId"      no signature (the owner refused or cancelled)
// A key layer that fails for another reason (a token that is gone, a wrong PIN, a key file
// that cannot be read) fails with its own message, so a local fault is never reported as
// the owner's refusal. Once the counter has advanced it stays advanced, whatever happens
// after.

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "orvane/bytes.h"
#include "orvane/dispatch.h"
#include "orvane/error.h"
#include "orvane/platform.h"

namespace orvane {

using SigningCompletion = std::function<void(std::optional<std::string> keyHandle, std::optional<Bytes> clientData,
                                             std::optional<Bytes> authenticatorData, std::optional<Bytes> signature,
                                             std::optional<Error> error)>;

// What the ceremony reads besides its arguments.
struct SigningEnvironment {
  std::shared_ptr<SettingsStore> settings;
  std::string origin;              // written into the client data as given
  DispatchQueue* queue = nullptr;  // where signing runs; globalQueue() when null
  // The caller already runs on `queue` (a ceremony that moved there itself): signing runs
  // on the calling thread instead of being posted again, and the completion comes before
  // signWithKey returns.
  bool onQueue = false;

  // A key that is not the account's yet (a registration's) signs under its own handle and
  // counter: the stored handle and counter are neither read nor advanced.
  struct NewKey {
    std::string handle;
    uint32_t counter = 0;
  };
  std::optional<NewKey> newKey = std::nullopt;

  // The account's key handle as the caller read it while holding the account: it is used as
  // it is instead of being read from the settings again. Absent: read from the settings.
  std::optional<std::string> accountKeyHandle = std::nullopt;

  // The operation's stop: passed to the key layer, which asks the owner nothing more and
  // signs nothing once it is requested.
  std::stop_token stop = {};
};

void signWithKey(const SigningEnvironment& environment, const SecKeyRef& key, const std::string& rpId,
                 const Bytes& challenge, const std::string& type, SigningCompletion completion);

inline constexpr const char* kSignWithKeyDomain = "signWithKey";
inline constexpr int kSignWithKeyCode = 3;

}  // namespace orvane
