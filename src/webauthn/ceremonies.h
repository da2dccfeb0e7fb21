// SPDX-License-Identifier: Apache-2.0
#pragma once
// The two ceremonies of the standard mode, as an authenticator and its client carry them out
// together: the options read and checked, the client data, the authenticator data, the key's
// signature and the response JSON.
//
// Each ceremony is two steps. Reading the options checks everything that can be checked
// without the keys or the owner (origin, relying party, algorithms, base64url, sizes); running
// it asks the owner through the key, counts, stores and signs. A failure of either step
// creates, changes and signs nothing.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/bytes.h"
#include "orvane/error.h"
#include "orvane/keys.h"
#include "webauthn/credential_store.h"

namespace orvane::webauthn {

// Options JSON larger than this is refused (TypeError) before it is parsed.
inline constexpr size_t kMaxOptionsSize = 64 * 1024;

enum class Attestation { none, packed };

struct Common {
  std::string origin;  // serialized
  std::string rpId;
  std::string challenge;  // base64url, as it goes into the client data
  bool requireUserVerification = false;
  std::optional<std::chrono::milliseconds> timeout;
};

struct CreationRequest : Common {
  Bytes userId;
  std::string userName;
  std::string userDisplayName;
  Attestation attestation = Attestation::none;
  std::vector<Bytes> excluded;
};

struct RequestRequest : Common {
  std::vector<Bytes> allowed;  // empty: the relying party's discoverable credentials
};

Result<CreationRequest> readCreationOptions(std::string_view origin, std::string_view json);
Result<RequestRequest> readRequestOptions(std::string_view origin, std::string_view json);

struct CeremonyContext {
  std::shared_ptr<KeyBackend> keys;
  std::shared_ptr<CredentialStore> store;
};

// RegistrationResponseJSON for a new credential.
Result<std::string> createCredential(const CeremonyContext& context, const CreationRequest& request,
                                     std::stop_token stop);
// AuthenticationResponseJSON.
Result<std::string> getAssertion(const CeremonyContext& context, const RequestRequest& request, std::stop_token stop);

// The credential id a key is kept under: "webauthn-" and the id in base64url.
std::string keyIdOf(ByteSpan credentialId);

}  // namespace orvane::webauthn
