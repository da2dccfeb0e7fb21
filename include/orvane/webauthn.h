// SPDX-License-Identifier: Apache-2.0
#pragma once
// A standard WebAuthn platform authenticator: any relying party's standard JSON drives it.
//
//   orvane::webauthn::Authenticator authenticator;  // the installed platform's folder and check
//   auto created = authenticator.create("https://example.com", creationOptionsJson).wait();
//   if (created.success) send(created.json);      // RegistrationResponseJSON
//   else show(created.errorCode);                 // "NotAllowedError", "SecurityError", ...
//
// create() takes PublicKeyCredentialCreationOptionsJSON and answers RegistrationResponseJSON;
// get() takes PublicKeyCredentialRequestOptionsJSON and answers AuthenticationResponseJSON.
// Either options object may come bare or in a {"publicKey": ...} member, as servers send it.
// The JSON in and out is the same as `orvane webauthn create` and `get` read and print.
//
// The caller gives the origin the options came from, as a browser would: https, or http on
// localhost. The relying party's id must be the origin's host or a registrable suffix of it,
// never a public suffix (co.uk, github.io); a missing one is the origin's host.
//
// Every credential is discoverable, bound to this device (never backed up), and has a
// signature counter that only goes up and is on disk before the response is returned. The
// user-verified flag is set only when the user check verified the owner (a PAM check, a token
// PIN, makeFixedUserCheck(verified)); the terminal prompt shows presence only, so options that
// require verification fail with NotAllowedError there, and nothing is signed.
//
// A failure's errorCode is the WebAuthn error name:
//   NotAllowedError    the user check refused or could not verify; no credential matches;
//                      the options' timeout passed; a roaming authenticator was asked for
//   InvalidStateError  an excluded credential is kept here
//   NotSupportedError  ES256 (-7) is not among the acceptable algorithms
//   SecurityError      the origin is not https (or http on localhost); the id of the relying
//                      party does not belong to the origin, or is a public suffix
//   AbortError         the operation was cancelled
//   TypeError          the options are not JSON of the expected shape, or too large
//   EncodingError      a member that must be base64url is not
//   UnknownError       the credential store or the keys failed
// and kind says the same for code that reads every record of the library alike. A failure
// creates, changes and signs nothing.
//
// Where things are kept: the credentials in "webauthn.sqlite3" in the state folder, the same
// kind of private SQLite file as the account state; the keys in "webauthn-keys.sqlite3"
// beside it, or on the PKCS#11 token of `keyToken`. These keys are kept apart from the
// accounts' keys, so that cleaning up either never removes the other's.
//
// Thread safety: an Authenticator may be used from any thread; operations run on the
// library's threads, one at a time per instance.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/error.h"
#include "orvane/export.h"
#include "orvane/keys.h"
#include "orvane/operation.h"
#include "orvane/platform.h"
#include "orvane/responses.h"

namespace orvane::webauthn {

// The record of create() and get(): the response JSON, or the WebAuthn error's name in
// errorCode.
struct ORVANE_EXPORT Response : BaseResponse, orvane::detail::FailureFactory<Response> {
  // RegistrationResponseJSON or AuthenticationResponseJSON, one line; empty on failure.
  std::string json;
  // A successful record carrying `json`.
  static Response buildSuccess(std::string json) {
    Response r;
    r.success = true;
    r.json = std::move(json);
    return r;
  }
};

// A credential kept by the authenticator, as list() shows it.
struct ORVANE_EXPORT Credential {
  std::string id;               // the credential id, base64url
  std::string rpId;             // the relying party it belongs to
  std::string userHandle;       // the relying party's user.id, base64url
  std::string userName;         // user.name as the relying party gave it
  std::string userDisplayName;  // user.displayName as the relying party gave it
  uint32_t signCount = 0;       // the signature counter's current value
  int64_t created = 0;          // when it was made, seconds since 1970 (UTC)
};

// Where the authenticator keeps its credentials and keys, and who approves each signature.
// Anything left empty comes from the installed platform (Platform::current()).
struct AuthenticatorConfig {
  std::filesystem::path stateDirectory = {};  // where the credentials and their keys are kept
  std::shared_ptr<UserCheck> userCheck = {};  // who approves, and maybe verifies, each signature
  // A pkcs11: URI naming the token that keeps the keys; empty: the platform's, else software.
  std::string keyToken = {};
  std::shared_ptr<PinProvider> pinProvider = {};  // the token's PIN, with keyToken
  // The keys, when the application keeps them itself. They must not be the accounts' own
  // backend: an account's clean-up removes every key of it that no account records.
  std::shared_ptr<KeyBackend> keys = {};
};

// The platform authenticator over one state folder.
class ORVANE_EXPORT Authenticator {
 public:
  // The credential file is opened on first use; a folder that cannot be used fails that call.
  explicit Authenticator(AuthenticatorConfig config = {});
  ~Authenticator();
  Authenticator(const Authenticator&) = delete;
  Authenticator& operator=(const Authenticator&) = delete;

  // navigator.credentials.create(): makes a credential for the options' relying party and
  // user, and answers RegistrationResponseJSON. options.timeout bounds the operation like the
  // options' own timeout member; the shorter wins.
  OperationFor<Response> create(std::string origin, std::string optionsJson, OperationOptions options = {});
  // navigator.credentials.get(): signs the challenge with a credential of the relying party
  // (one of allowCredentials, else the newest discoverable one) and answers
  // AuthenticationResponseJSON.
  OperationFor<Response> get(std::string origin, std::string optionsJson, OperationOptions options = {});

  // The credentials kept, newest first; only those of `rpId` unless it is empty.
  Result<std::vector<Credential>> list(std::string_view rpId = {}) const;
  // Removes the credential `id` (base64url) and its key; answers whether there was one.
  Result<bool> remove(std::string_view id);

  class Impl;  // the library's own: the store, the keys and the turn of the ceremonies

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvane::webauthn
