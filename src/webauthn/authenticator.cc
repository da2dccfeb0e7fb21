// SPDX-License-Identifier: Apache-2.0
#include <algorithm>
#include <mutex>

#include "ceremony/operation_control.h"
#include "encoding/base64url.h"
#include "formats/authenticator_formats.h"
#include "orvane/dispatch.h"
#include "orvane/webauthn.h"
#include "webauthn/ceremonies.h"
#include "webauthn/errors.h"

namespace orvane::webauthn {

// Queued ceremony tasks each hold a shared_ptr to Impl, so context and turn stay alive while they
// run.
class Authenticator::Impl {
 public:
  CeremonyContext context;
  // One ceremony at a time: two would ask the owner at once and race for the counter's order.
  std::mutex turn;
};

namespace {

// The owner of this folder's credential keys on a shared token: distinct from the accounts'
// owner of the same folder, so that neither clean-up takes the other's keys.
std::string tokenOwnerOf(const std::filesystem::path& folder) {
  std::error_code ignored;
  // If the absolute path cannot be formed, the folder is used as given.
  std::filesystem::path absolute = std::filesystem::absolute(folder, ignored);
  if (absolute.empty()) absolute = folder;
  // Hashing the normalized absolute path makes spellings such as "a/./b" and "a/b" give one owner.
  const std::string text = "webauthn\n" + absolute.lexically_normal().string();
  const Digest digest = formats::sha256(ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  // Only the first 8 of the digest's 32 bytes go into the owner name.
  return "wa" + hexEncodedString(ByteSpan(digest.data(), 8));
}

Response failed(const Error& error) {
  Response r = Response::buildFailure(error);
  // Adds the failure's standard name to what buildFailure fills in.
  r.errorCode = std::string(nameOf(failureOf(error)));
  return r;
}

// Returns the handle at once; on the global queue it checks for an early cancel, parses the
// options, narrows the timeout, starts the control's clock, runs the ceremony under turn, and maps
// any failure.
template <typename Request>
OperationFor<Response> start(const std::shared_ptr<Authenticator::Impl>& impl, const OperationOptions& options,
                             std::function<Result<Request>()> read,
                             Result<std::string> (*run)(const CeremonyContext&, const Request&, std::stop_token)) {
  auto control = std::make_shared<OperationControl>();
  auto [handle, done] = attachResult<Response>(control, nullptr);
  globalQueue().async([impl, options, control, done = std::move(done), read = std::move(read), run] {
    const auto finish = [&](Response record) {
      control->finished();
      done(std::move(record));
    };
    // Cancelled before the task began: the options are not even parsed.
    if (control->stopped()) return finish(failed(failure(Failure::abort, "the operation was cancelled")));
    Result<Request> request = read();
    if (!request.ok()) return finish(failed(request.error()));
    OperationOptions bound = options;
    // The request's timeout caps the caller's; e.g. caller 30 s and request 60 s gives 30 s, while
    // a caller with none takes the request's 60 s through value_or.
    if (request.value().timeout)
      bound.timeout = std::min(bound.timeout.value_or(*request.value().timeout), *request.value().timeout);
    // Started only after parsing, so the deadline is applied to the ceremony itself, including any
    // wait for turn.
    control->start(bound);
    Result<std::string> json = [&] {
      const std::lock_guard lock(impl->turn);
      return run(impl->context, request.value(), control->token());
    }();
    if (json.ok()) return finish(Response::buildSuccess(std::move(json).value()));
    Error error = json.error();
    // Whatever a stop made fail fails for the stop: a deadline is the standard's
    // NotAllowedError, a cancel its AbortError.
    if (const std::optional<Error> stop = control->stopError()) {
      error = stop->kind == ErrorKind::timeout ? failure(Failure::notAllowed, "the operation timed out")
                                               : failure(Failure::abort, "the operation was cancelled");
    }
    finish(failed(error));
  });
  return handle;
}

}  // namespace

// Platform::current() is consulted only when something is missing, and explicit settings always
// win; the platform's PIN provider is taken only together with its key token.
Authenticator::Authenticator(AuthenticatorConfig config) : impl_(std::make_shared<Impl>()) {
  const bool needsPlatform =
      config.stateDirectory.empty() || !config.userCheck || (!config.keys && config.keyToken.empty());
  if (needsPlatform) {
    const Platform platform = Platform::current();
    if (config.stateDirectory.empty()) config.stateDirectory = platform.stateDirectory;
    if (!config.userCheck) config.userCheck = platform.userCheck;
    if (!config.keys && config.keyToken.empty()) {
      config.keyToken = platform.keyToken;
      if (!config.pinProvider) config.pinProvider = platform.pinProvider;
    }
  }
  if (!config.keys) {
    // No token means a software backend in the state directory; a token means PKCS#11 with this
    // folder's own owner name.
    config.keys = config.keyToken.empty()
                      ? makeSoftwareKeyBackend(config.stateDirectory / "webauthn-keys.sqlite3", config.userCheck)
                      : makePkcs11KeyBackend(config.keyToken, config.pinProvider, config.userCheck,
                                             tokenOwnerOf(config.stateDirectory));
  }
  impl_->context.keys = std::move(config.keys);
  // Credential records live in a separate database file from any software keys.
  impl_->context.store = std::make_shared<CredentialStore>(config.stateDirectory / "webauthn.sqlite3");
}

Authenticator::~Authenticator() = default;

OperationFor<Response> Authenticator::create(std::string origin, std::string optionsJson, OperationOptions options) {
  // Only origin and JSON are captured here; parsing happens on the queue, so bad options come back
  // through the operation's result rather than from this call.
  return start<CreationRequest>(
      impl_, options,
      [origin = std::move(origin), json = std::move(optionsJson)] { return readCreationOptions(origin, json); },
      createCredential);
}

OperationFor<Response> Authenticator::get(std::string origin, std::string optionsJson, OperationOptions options) {
  return start<RequestRequest>(
      impl_, options,
      [origin = std::move(origin), json = std::move(optionsJson)] { return readRequestOptions(origin, json); },
      getAssertion);
}

// Not under turn, so it can run during a ceremony; credential and user ids are returned
// base64url-encoded.
Result<std::vector<Credential>> Authenticator::list(std::string_view rpId) const {
  Result<std::vector<StoredCredential>> stored = impl_->context.store->list(std::string(rpId));
  if (!stored.ok()) return asFailure(stored.error());
  std::vector<Credential> out;
  out.reserve(stored.value().size());
  for (const StoredCredential& c : stored.value()) {
    out.push_back(Credential{base64urlEncodedString(c.id), c.rpId, base64urlEncodedString(c.userId), c.userName,
                             c.userDisplayName, c.signCount, c.created});
  }
  return out;
}

// false when no credential has this id; an id that does not decode, or decodes to nothing, is an
// encoding failure.
Result<bool> Authenticator::remove(std::string_view id) {
  const std::optional<Bytes> bytes = base64urlDecoded(id);
  if (!bytes || bytes->empty()) return failure(Failure::encoding, "the credential id is not base64url");
  // Under turn, so a credential cannot be removed while a ceremony is using it.
  const std::lock_guard lock(impl_->turn);
  Result<std::optional<StoredCredential>> removed = impl_->context.store->remove(*bytes);
  if (!removed.ok()) return asFailure(removed.error());
  if (!removed.value()) return false;
  // The row goes first: a key without a row is never used, a row without a key would be.
  if (Result<bool> key = impl_->context.keys->remove(removed.value()->keyId); !key.ok()) {
    return asFailure(key.error());
  }
  return true;
}

}  // namespace orvane::webauthn
