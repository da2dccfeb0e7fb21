#include "ceremony/ceremonies.h"

#include "ceremony/sign_with_key.h"
#include "formats/authenticator_formats.h"
#include "http/http_client.h"
#include "keystore/device_key_store.h"
#include "platform/settings_keys.h"
#include "platform/log.h"

namespace orvane {
namespace {

SigningEnvironment signingEnvironment(const CeremonyContext& c) {
  return SigningEnvironment{c.settings, c.origin ? c.origin() : std::string(), c.signingQueue};
}

// The client a link sends through, or the error it ends with when the client is gone.
Result<std::shared_ptr<const OrvaneHttpClient>> client(const CeremonyContext& c) {
  auto http = c.http.lock();
  if (!http) return Error{"NSURLErrorDomain", 1, "request cancelled"};
  return http;
}

// What the signing ceremony hands on when it succeeds: all four values.
struct Signed {
  std::string keyHandle;
  Bytes clientData;
  Bytes authData;
  Bytes signature;
};

// Adapts the signing completion: either all four values, or the message to fail with.
// `missingMessage` is the ceremony's own text for a success that lacks a value.
std::function<void(std::optional<std::string>, std::optional<Bytes>, std::optional<Bytes>, std::optional<Bytes>,
                   std::optional<Error>)>
onSigned(std::string missingMessage, std::function<void(Result<Signed>)> next) {
  return [missingMessage = std::move(missingMessage), next = std::move(next)](
             std::optional<std::string> keyHandle, std::optional<Bytes> clientData, std::optional<Bytes> authData,
             std::optional<Bytes> signature, std::optional<Error> error) {
    if (error) return next(*error);
    if (!keyHandle || !clientData || !authData || !signature) return next(Error{"signWithKey", 3, missingMessage});
    next(Signed{std::move(*keyHandle), std::move(*clientData), std::move(*authData), std::move(*signature)});
  };
}

void storeToken(SettingsStore& settings, const std::string& username, const std::string& credId,
                const std::string& token) {
  // One write for the three: a reader never sees a token without its account, nor the user
  // name of one account beside the credential of another.
  const SettingsStore::KeyValue values[] = {
      {keys::kUsername, username}, {keys::kCredentialId, credId}, {keys::kAccessToken, token}};
  (void)settings.setValues(values);
}

// --- Registration ----------------------------------------------------------------------

struct RegisterState {
  std::optional<std::string> code;
  std::optional<std::string> username;
  std::function<void(RegisterResponse)> completion;
};

void onRegisterAttested(const CeremonyContext& c, const RegisterState& s, Result<RegisterAttestResponse> reply) {
  if (!reply.ok()) return s.completion(RegisterResponse::buildFailure(reply.error().message));
  const RegisterAttestResponse& r = reply.value();
  storeToken(*c.settings, r.username, r.credId, r.token);
  s.completion(RegisterResponse::buildSuccess(r.token));
}

void onRegisterSigned(const CeremonyContext& c, const RegisterState& s, const RegisterRequestResponse& challenge,
                      Result<Signed> signedResult) {
  if (!signedResult.ok()) return s.completion(RegisterResponse::buildFailure(signedResult.error().message));
  const Signed& sig = signedResult.value();
  const auto attestation =
      formats::buildAttestationObject(sig.authData, sig.signature);
  if (!attestation) return s.completion(RegisterResponse::buildFailure("Failed to setup attestation data"));
  const auto http = client(c);
  if (!http.ok()) return s.completion(RegisterResponse::buildFailure(http.error().message));
  http.value()->registerAttest(
      challenge.uid, s.username, s.code, sig.keyHandle, challenge.challenge, sig.clientData, *attestation,
      [c, s](Result<RegisterAttestResponse> reply) { onRegisterAttested(c, s, std::move(reply)); });
}

void onRegisterChallenge(const CeremonyContext& c, const RegisterState& s, Result<RegisterRequestResponse> reply) {
  if (!reply.ok()) return s.completion(RegisterResponse::buildFailure(reply.error().message));
  const RegisterRequestResponse challenge = std::move(reply).value();
  const auto key = DeviceKeyStore(c.keys, c.settings).createSecurityKey(challenge.rpId);
  if (!key.ok()) {
    return s.completion(
        RegisterResponse::buildFailure("Failed to setup secure key - make sure TouchID and/or FaceID enabled"));
  }
  signWithKey(signingEnvironment(c), key.value(), challenge.rpId, challenge.challenge, std::string(fido::kTypeCreate),
              onSigned("Error at signing with touchID / faceID", [c, s, challenge](Result<Signed> signedResult) {
                onRegisterSigned(c, s, challenge, std::move(signedResult));
              }));
}

// --- The three assertion ceremonies ------------------------------------------------------
//
// Login, remote-login approval and the registration-code request share one shape: read the
// account, ask for a challenge, find the key, sign, send the signature. They differ in their
// endpoints, their messages and what they do with the final reply; an AssertionFlow holds
// those differences.

struct AssertionMessages {
  const char* noCredential;
  const char* noKeyHandle;
  const char* keyNotFound;
  const char* signingMissing;
  const char* signReplyPrefix;  // diagnostic line before a failed signature reply
};

template <typename Record>
struct AssertionFlow {
  AssertionMessages messages;
  // Sends the challenge request; its reply carries rpId and challenge.
  std::function<void(const std::string& credId, std::function<void(Result<std::pair<std::string, Bytes>>)>)>
      requestChallenge;
  // Sends the signature; its reply becomes the record.
  std::function<void(const std::string& credId, const Signed&, const Bytes& challenge,
                     std::function<void(Result<Record>)>)>
      sendSignature;
};

template <typename Record>
void runAssertion(const CeremonyContext& c, const AssertionFlow<Record>& flow, std::function<void(Record)> completion) {
  const auto credId = c.settings->textForKey(keys::kCredentialId);
  if (!credId) return completion(Record::buildFailure(flow.messages.noCredential));
  const auto keyHandle = c.settings->textForKey(keys::kKeyHandle);
  if (!keyHandle) return completion(Record::buildFailure(flow.messages.noKeyHandle));

  flow.requestChallenge(*credId, [c, flow, completion, credId = *credId,
                                  keyHandle = *keyHandle](Result<std::pair<std::string, Bytes>> reply) {
    if (!reply.ok()) {
      printLine(reply.error().message);
      return completion(Record::buildFailure(reply.error().message));
    }
    const std::string& rpId = reply.value().first;
    const Bytes& challenge = reply.value().second;
    const auto key = DeviceKeyStore(c.keys, c.settings).getKeyHandle(keyHandle);
    if (!key) return completion(Record::buildFailure(flow.messages.keyNotFound));

    signWithKey(signingEnvironment(c), *key, rpId, challenge, std::string(fido::kTypeGet),
                onSigned(flow.messages.signingMissing, [flow, completion, credId, challenge](Result<Signed> sig) {
                  if (!sig.ok()) return completion(Record::buildFailure(sig.error().message));
                  flow.sendSignature(credId, sig.value(), challenge, [flow, completion](Result<Record> done) {
                    if (!done.ok()) {
                      printLine(std::string(flow.messages.signReplyPrefix) + " " + done.error().message);
                      return completion(Record::buildFailure(done.error().message));
                    }
                    completion(std::move(done).value());
                  });
                }));
  });
}

template <typename Reply>
std::function<void(Result<Reply>)> challengeOf(std::function<void(Result<std::pair<std::string, Bytes>>)> next) {
  return [next = std::move(next)](Result<Reply> reply) {
    if (!reply.ok()) return next(reply.error());
    next(std::make_pair(reply.value().rpId, reply.value().challenge));
  };
}

}  // namespace

void registerCeremony(const CeremonyContext& context, std::optional<std::string> code,
                      std::optional<std::string> username, std::function<void(RegisterResponse)> completion) {
  RegisterState state{std::move(code), std::move(username), std::move(completion)};
  const auto http = client(context);
  if (!http.ok()) return state.completion(RegisterResponse::buildFailure(http.error().message));
  http.value()->registerRequest(state.username, state.code, [context, state](Result<RegisterRequestResponse> reply) {
    onRegisterChallenge(context, state, std::move(reply));
  });
}

void loginCeremony(const CeremonyContext& c, std::function<void(LoginResponse)> completion) {
  AssertionFlow<LoginResponse> flow{
      {"No credential found", "No key handle found", "Server response error missing key handle",
       "Error signing data with Touch ID/ Face ID", "error verify response: "},
      [c](const std::string& credId, auto next) {
        const auto http = client(c);
        if (!http.ok()) return next(http.error());
        http.value()->verifyRequest(credId, challengeOf<VerifyRequestResponse>(std::move(next)));
      },
      [c](const std::string& credId, const Signed& s, const Bytes& challenge, auto next) {
        // The server names the credential by its id here, under the member it calls username.
        const auto http = client(c);
        if (!http.ok()) return next(http.error());
        http.value()->verifySign(credId, s.keyHandle, challenge, s.clientData, s.authData, s.signature,
                                 [c, next = std::move(next)](Result<VerifySignResponse> reply) {
                                   if (!reply.ok()) return next(reply.error());
                                   const VerifySignResponse& r = reply.value();
                                   storeToken(*c.settings, r.username, r.credId, r.token);
                                   next(LoginResponse::buildSuccess(r.token));
                                 });
      }};
  runAssertion(c, flow, std::move(completion));
}

void remoteLoginCeremony(const CeremonyContext& c, const std::string& session,
                         std::function<void(RemoteLoginResponse)> completion) {
  AssertionFlow<RemoteLoginResponse> flow{
      {"no credential found", "no key handle found", "server communication error missing key handle",
       "signing error missing data", "error remote sign response: "},
      [c, session](const std::string& credId, auto next) {
        const auto http = client(c);
        if (!http.ok()) return next(http.error());
        http.value()->remoteRequest(credId, session, challengeOf<RemoteRequestResponse>(std::move(next)));
      },
      [c, session](const std::string& credId, const Signed& s, const Bytes& challenge, auto next) {
        const auto http = client(c);
        if (!http.ok()) return next(http.error());
        http.value()->remoteSign(credId, session, s.keyHandle, challenge, s.clientData, s.authData, s.signature,
                                 [next = std::move(next)](Result<RemoteSignResponse> reply) {
                                   if (!reply.ok()) return next(reply.error());
                                   next(RemoteLoginResponse::buildSuccess(reply.value().code));
                                 });
      }};
  runAssertion(c, flow, std::move(completion));
}

void registrationCodeCeremony(const CeremonyContext& c, std::function<void(RegistrationCodeResponse)> completion) {
  AssertionFlow<RegistrationCodeResponse> flow{
      {"no credential found", "no key handle found", "server communication error missing key handle",
       "signing error missing data", "error response: "},
      [c](const std::string& credId, auto next) {
        const auto http = client(c);
        if (!http.ok()) return next(http.error());
        http.value()->registrationCodeRequest(credId, challengeOf<RegistrationCodeRequestResponse>(std::move(next)));
      },
      [c](const std::string& credId, const Signed& s, const Bytes& challenge, auto next) {
        const auto http = client(c);
        if (!http.ok()) return next(http.error());
        http.value()->registrationCodeSign(credId, s.keyHandle, challenge, s.clientData, s.authData, s.signature,
                                           [next = std::move(next)](Result<RegistrationCodeSignResponse> reply) {
                                             if (!reply.ok()) return next(reply.error());
                                             next(RegistrationCodeResponse::buildSuccess(reply.value().code));
                                           });
      }};
  runAssertion(c, flow, std::move(completion));
}

}  // namespace orvane
