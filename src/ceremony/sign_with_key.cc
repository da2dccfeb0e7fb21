// SPDX-License-Identifier: Apache-2.0
#include "ceremony/sign_with_key.h"

#include "formats/authenticator_formats.h"
#include "platform/error_kinds.h"
#include "platform/key_adapters.h"
#include "platform/settings_keys.h"

namespace orvane {
namespace {

void fail(const SigningCompletion& completion, const std::string& message, ErrorKind kind,
          const std::string& detail = {}) {
  Error error{kSignWithKeyDomain, kSignWithKeyCode, message, kind};
  error.detail = detail;
  completion(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::move(error));
}

const char* counterFailureMessage(const Error& error) {
  switch (error.code) {
    case SettingsStore::kCounterExhausted:
      return "Key counter exhausted!";
    case SettingsStore::kStoreFailure:
      return "Failed to store key counter!";
    default:
      return "Missing key counter!";
  }
}

// The owner said no (or the check could not ask): the one case the fixed message names.
bool isUserCheckRefusal(const Error& error) {
  // A key token's PIN faults share these statuses but are not the owner's refusal: their
  // messages ("incorrect PIN") are passed on.
  if (isKeyTokenFault(error)) return false;
  return error.code == errSecUserCanceled || error.code == errSecAuthFailed ||
         error.code == errSecInteractionNotAllowed;
}

}  // namespace

void signWithKey(const SigningEnvironment& environment, const SecKeyRef& key, const std::string& rpId,
                 const Bytes& challenge, const std::string& type, SigningCompletion completion) {
  const SecKeyRef publicKey = key ? key->copyPublicKey() : nullptr;
  if (!publicKey) return fail(completion, "Missing public key!", ErrorKind::keyUnavailable);
  const std::optional<Bytes> exported = publicKey->copyExternalRepresentation();
  if (!exported) return fail(completion, "Missing public key!", ErrorKind::keyUnavailable);

  // The counter advances, in one transaction of the store, before anything is built or
  // signed, and is never rolled back: a value that may have reached a signature must never
  // be handed out again, or the server would see a counter that does not increase. Doing
  // the read and the write as one step also keeps two ceremonies (or two processes) from
  // signing with the same value.
  uint32_t counter = 0;
  std::string keyHandle;
  if (environment.newKey) {
    counter = environment.newKey->counter;
    keyHandle = environment.newKey->handle;
  } else {
    const auto advanced = environment.settings->incrementCounter(keys::kKeyCounter);
    if (!advanced.ok())
      return fail(completion, counterFailureMessage(advanced.error()), kindOfStoreFailure(advanced.error().code));
    counter = advanced.value();
    if (environment.accountKeyHandle) {
      keyHandle = *environment.accountKeyHandle;
    } else {
      auto stored = environment.settings->textForKey(keys::kKeyHandle);
      if (!stored) return fail(completion, "Missing key handle!", ErrorKind::noAccount);
      keyHandle = std::move(*stored);
    }
  }

  // The JSON writer refuses text that is not UTF-8, so a challenge of other bytes fails here.
  const std::string_view challengeText(reinterpret_cast<const char*>(challenge.data()), challenge.size());
  auto clientData = formats::buildClientData(type, challengeText, environment.origin);
  if (!clientData.ok()) return fail(completion, "Failed to generate client data!", ErrorKind::badServerReply);
  auto authData = formats::packedAuthData(type, rpId, keyHandle, *exported, counter);
  if (!authData.ok()) return fail(completion, "Failed to generate client data!", ErrorKind::badServerReply);

  Bytes toSign = authData.value();
  const Digest clientDataHash = formats::sha256(clientData.value());
  toSign.insert(toSign.end(), clientDataHash.begin(), clientDataHash.end());

  if (!key->isAlgorithmSupported(KeyOperationType::sign, KeyAlgorithm::ecdsaSignatureDigestX962SHA256)) {
    return fail(completion, "Error invalid algorithm!", ErrorKind::keyUnavailable);
  }

  // The owner's check blocks the signing thread for as long as the prompt is up, so signing
  // never runs on the caller's thread (for the ceremonies, the HTTP thread) unless that
  // thread is the signing queue's own.
  // Signing itself goes through the key's DeviceKey face (<orvane/keys.h>), which asks the
  // owner and honours the stop; a key layer's own key is adapted to it.
  DeviceKeyRef deviceKey = deviceKeyOf(keyHandle, key);
  auto sign = [key = std::move(deviceKey), stop = environment.stop, toSign = std::move(toSign),
               keyHandle = std::move(keyHandle), clientData = std::move(clientData).value(),
               authData = std::move(authData).value(), completion = std::move(completion)]() mutable {
    const Digest digest = formats::sha256(toSign);
    auto signature = key->sign(digest, stop);
    if (!signature.ok() && !isUserCheckRefusal(signature.error())) {
      const Error& e = signature.error();
      return fail(completion, e.message, e.kind != ErrorKind::none ? e.kind : kindOfKeyStatus(e.code), e.detail);
    }
    if (!signature.ok()) {
      // The message is the same for every refusal; the detail says which one it was.
      return fail(completion, "Failed to sign with touchId", kindOfKeyStatus(signature.error().code),
                  signature.error().detail);
    }
    if (signature.value().empty()) return fail(completion, "Failed to sign with touchId", ErrorKind::keyUnavailable);
    completion(std::move(keyHandle), std::move(clientData), std::move(authData), std::move(signature).value(),
               std::nullopt);
  };
  if (environment.onQueue) return sign();
  DispatchQueue& queue = environment.queue ? *environment.queue : globalQueue();
  queue.async(std::move(sign));
}

}  // namespace orvane
