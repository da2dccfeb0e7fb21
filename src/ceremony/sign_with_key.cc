#include "ceremony/sign_with_key.h"

#include "formats/authenticator_formats.h"
#include "platform/settings_keys.h"

namespace orvane {
namespace {

void fail(const SigningCompletion& completion, const char* message) {
  completion(std::nullopt, std::nullopt, std::nullopt, std::nullopt,
             Error{kSignWithKeyDomain, kSignWithKeyCode, message});
}

const char* counterFailureMessage(const Error& error) {
  switch (error.code) {
    case SettingsStore::kCounterExhausted: return "Key counter exhausted!";
    case SettingsStore::kStoreFailure: return "Failed to store key counter!";
    default: return "Missing key counter!";
  }
}

}  // namespace

void signWithKey(const SigningEnvironment& environment, const SecKeyRef& key, const std::string& rpId,
                 const Bytes& challenge, const std::string& type, SigningCompletion completion) {
  const SecKeyRef publicKey = key ? key->copyPublicKey() : nullptr;
  if (!publicKey) return fail(completion, "Missing public key!");
  const std::optional<Bytes> exported = publicKey->copyExternalRepresentation();
  if (!exported) return fail(completion, "Missing public key!");

  // The counter advances, in one transaction of the store, before anything is built or
  // signed, and is never rolled back: a value that may have reached a signature must never
  // be handed out again, or the server would see a counter that does not increase. Doing
  // the read and the write as one step also keeps two ceremonies (or two processes) from
  // signing with the same value.
  const auto counter = environment.settings->incrementCounter(keys::kKeyCounter);
  if (!counter.ok()) return fail(completion, counterFailureMessage(counter.error()));

  const auto keyHandle = environment.settings->textForKey(keys::kKeyHandle);
  if (!keyHandle) return fail(completion, "Missing key handle!");

  // The JSON writer refuses text that is not UTF-8, so a challenge of other bytes fails here.
  const std::string_view challengeText(reinterpret_cast<const char*>(challenge.data()), challenge.size());
  auto clientData = formats::buildClientData(type, challengeText, environment.origin);
  if (!clientData.ok()) return fail(completion, "Failed to generate client data!");
  auto authData = formats::packedAuthData(type, rpId, *keyHandle, *exported, counter.value());
  if (!authData.ok()) return fail(completion, "Failed to generate client data!");

  Bytes toSign = authData.value();
  const Digest clientDataHash = formats::sha256(clientData.value());
  toSign.insert(toSign.end(), clientDataHash.begin(), clientDataHash.end());

  if (!key->isAlgorithmSupported(KeyOperationType::sign, KeyAlgorithm::ecdsaSignatureDigestX962SHA256)) {
    return fail(completion, "Error invalid algorithm!");
  }

  // The owner's check blocks the signing thread for as long as the prompt is up, so signing
  // never runs on the caller's thread (for the ceremonies, the HTTP thread).
  DispatchQueue& queue = environment.queue ? *environment.queue : globalQueue();
  queue.async([key, toSign = std::move(toSign), keyHandle = *keyHandle, clientData = std::move(clientData).value(),
               authData = std::move(authData).value(), completion = std::move(completion)]() mutable {
    const Digest digest = formats::sha256(toSign);
    auto signature = key->createSignature(KeyAlgorithm::ecdsaSignatureDigestX962SHA256, digest);
    if (!signature.ok() || signature.value().empty()) return fail(completion, "Failed to sign with touchId");
    completion(std::move(keyHandle), std::move(clientData), std::move(authData), std::move(signature).value(),
               std::nullopt);
  });
}

}  // namespace orvane
