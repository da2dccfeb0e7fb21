// SPDX-License-Identifier: Apache-2.0
#include "ceremony/ceremonies.h"

#include <algorithm>
#include <mutex>

#include "ceremony/operation_control.h"
#include "ceremony/sign_with_key.h"
#include "formats/authenticator_formats.h"
#include "http/http_client.h"
#include "keystore/account_state.h"
#include "keystore/device_key_store.h"
#include "orvane/printable_text.h"
#include "platform/error_kinds.h"
#include "platform/log.h"
#include "platform/worker_threads.h"

namespace orvane {
namespace {

DispatchQueue& workQueue(const CeremonyContext& c) { return c.signingQueue ? *c.signingQueue : globalQueue(); }

std::stop_token stopToken(const CeremonyContext& c) { return c.control ? c.control->token() : std::stop_token(); }

// The error a stopped operation ends with; absent while it may go on.
std::optional<Error> stopped(const std::shared_ptr<OperationControl>& control) {
  return control && control->stopped() ? control->stopError() : std::nullopt;
}
std::optional<Error> stopped(const CeremonyContext& c) { return stopped(c.control); }

SigningEnvironment signingEnvironment(const CeremonyContext& c) {
  SigningEnvironment environment{c.settings, c.origin ? c.origin() : std::string(), c.signingQueue};
  environment.stop = stopToken(c);
  return environment;
}

AccountState accountState(const CeremonyContext& c) { return AccountState(c.settings, c.keys, c.keptKeys); }

// The client a link sends through, or the error it ends with when the client is gone.
Result<std::shared_ptr<const OrvaneHttpClient>> client(const CeremonyContext& c) {
  auto http = c.http.lock();
  if (!http) return Error{"NSURLErrorDomain", 1, "request cancelled", ErrorKind::cancelled};
  return http;
}

// How a link's exchange is made: stopped with the operation, and, on the global queue's
// threads, which may block, run to its end on the link's own thread, so a ceremony crosses
// no threads between its first link and its last.
CallOptions callOptions(const CeremonyContext& c) {
  CallOptions call;
  call.stop = stopToken(c);
  call.blocking = onGlobalQueue();
  call.log = c.log;
  return call;
}

// Moves a reply that arrived on the HTTP thread to a worker before the next link touches
// the disk, so one slow disk never stalls the other exchanges. A reply that arrived on a
// worker (its exchange ran there) goes on where it is.
template <typename Arg>
std::function<void(Arg)> onWorker(const CeremonyContext& c, std::function<void(Arg)> next) {
  DispatchQueue* queue = &workQueue(c);
  return [queue, next = std::move(next)](Arg arg) {
    if (queue == &globalQueue() && onGlobalQueue()) return next(std::move(arg));
    queue->async([next, arg = std::move(arg)]() mutable { next(std::move(arg)); });
  };
}

template <typename Record>
using Done = std::function<void(Record)>;

// The end of a ceremony. The record reaches the application once: from the chain's own end,
// or earlier, when the operation is stopped. The account lock is released only when the
// chain itself ends, so a cancelled ceremony never overlaps the next one's disk work.
template <typename Record>
class Finish {
 public:
  Finish(Done<Record> completion, std::shared_ptr<OperationControl> control)
      : completion_(std::move(completion)), control_(std::move(control)) {}

  void adopt(AccountLock::HoldRef hold) {
    const std::lock_guard lock(mutex_);
    hold_ = std::move(hold);
  }

  bool completed() const {
    const std::lock_guard lock(mutex_);
    return !completion_;
  }

  // Hands the record on unless one was already handed on.
  void complete(Record record) {
    Done<Record> completion;
    {
      const std::lock_guard lock(mutex_);
      if (!completion_) return;
      completion = std::exchange(completion_, nullptr);
    }
    const CompletionScope scope;
    completion(std::move(record));
  }

  // The chain is over: the next ceremony may start while the application looks at this one.
  void end(Record record) {
    {
      const std::lock_guard lock(mutex_);
      hold_.reset();
    }
    if (control_) control_->finished();
    complete(std::move(record));
  }

 private:
  mutable std::mutex mutex_;
  Done<Record> completion_;
  std::shared_ptr<OperationControl> control_;
  AccountLock::HoldRef hold_;
};

// Runs `body` on the worker queue once the account is this ceremony's, after deleting the
// keys that an earlier failed or killed registration left behind.
//
// A chain whose links all ran on this worker ends while its first link is still on the
// stack. Its record is handed on only once the links have unwound and everything they held
// is dropped, the account's store among it: an application that was told the operation
// ended may close or remove the account's files at once.
template <typename Record>
void withAccount(const CeremonyContext& c, Done<Record> completion,
                 std::function<void(const Result<Account>&, Done<Record>)> body) {
  auto finish = std::make_shared<Finish<Record>>(std::move(completion), c.control);
  if (c.control) {
    c.control->setFinisher([finish](Error error) { finish->complete(Record::buildFailure(error)); });
  }
  struct Start {
    CeremonyContext context;
    std::function<void(const Result<Account>&, Done<Record>)> body;
  };
  struct Ending {
    std::mutex mutex;
    bool linksRunning = true;
    std::optional<Record> record;
  };
  auto start = std::make_shared<std::optional<Start>>(Start{c, std::move(body)});
  auto run = [start, finish](AccountLock::HoldRef hold) {
    finish->adopt(std::move(hold));
    std::optional<Start> taken = std::exchange(*start, std::nullopt);  // nothing stays in here
    if (!taken) return;
    const auto end = [finish](Record record) { finish->end(std::move(record)); };
    auto ending = std::make_shared<Ending>();
    // Only the control: every link holds a copy of this, and it needs nothing else.
    Done<Record> done = [control = taken->context.control, ending, end](Record record) {
      // A chain that failed because it was stopped (its user check told to stop, its
      // request aborted) ends with the stop's own error, whichever of the two arrives first.
      if (!record.success) {
        if (const auto error = stopped(control)) record = Record::buildFailure(*error);
      }
      {
        const std::lock_guard lock(ending->mutex);
        if (ending->linksRunning) {
          ending->record = std::move(record);
          return;
        }
      }
      end(std::move(record));
    };
    if (const auto error = stopped(taken->context)) {
      done(Record::buildFailure(*error));
    } else {
      // One read for the body and the sweep; the lock keeps it current while held.
      const AccountState state = accountState(taken->context);
      const Result<Account> account = state.read();
      if (account.ok()) state.sweep(account.value());
      taken->body(account, std::move(done));
    }
    std::optional<Record> record;
    {
      const std::lock_guard lock(ending->mutex);
      ending->linksRunning = false;
      record = std::exchange(ending->record, std::nullopt);
    }
    done = nullptr;
    taken.reset();
    if (record) end(std::move(*record));
  };
  if (c.lock) return c.lock->acquire(workQueue(c), std::move(run));
  workQueue(c).async([run = std::move(run)] { run(nullptr); });
}

// What the signing ceremony hands on when it succeeds: all four values.
struct Signed {
  std::string keyHandle;
  Bytes clientData;
  Bytes authData;
  Bytes signature;
};

// Adapts the signing completion: either all four values, or the error to fail with.
// `missingMessage` is the ceremony's own text for a success that lacks a value.
std::function<void(std::optional<std::string>, std::optional<Bytes>, std::optional<Bytes>, std::optional<Bytes>,
                   std::optional<Error>)>
onSigned(std::string missingMessage, std::function<void(Result<Signed>)> next) {
  return [missingMessage = std::move(missingMessage), next = std::move(next)](
             std::optional<std::string> keyHandle, std::optional<Bytes> clientData, std::optional<Bytes> authData,
             std::optional<Bytes> signature, std::optional<Error> error) {
    if (error) return next(*error);
    if (!keyHandle || !clientData || !authData || !signature) {
      return next(Error{"signWithKey", 3, missingMessage, ErrorKind::keyUnavailable});
    }
    next(Signed{std::move(*keyHandle), std::move(*clientData), std::move(*authData), std::move(*signature)});
  };
}

constexpr const char* kBadAccessCodeMessage = "The server sent an access code that is not six digits";

bool isAccessCode(const std::string& code) {
  return code.size() == 6 && std::all_of(code.begin(), code.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

// A key that could not be made: the account state's, the key store's or the token's own
// error when they failed, so a full disk is never blamed on the owner's biometric hardware.
Error keySetupError(const Error& error) {
  if (error.domain == AccountState::kDomain || error.code == errSecIO || isKeyTokenFault(error) ||
      error.kind == ErrorKind::storage || error.kind == ErrorKind::keyUnavailable) {
    return error;
  }
  return Error{"SecKey", 1, "Failed to setup secure key - make sure TouchID and/or FaceID enabled",
               error.kind == ErrorKind::none ? ErrorKind::keyUnavailable : error.kind};
}

// --- Registration ----------------------------------------------------------------------
//
// The new key signs with counter 1 (a new key's counter starts at 0 and advances once for
// its attestation), and that value is stored with the key when the server accepts it.

constexpr uint32_t kAttestationCounter = 1;

struct RegisterState {
  std::optional<std::string> code;
  std::optional<std::string> username;
  Done<RegisterResponse> done;
};

void onRegisterAttested(const CeremonyContext& c, const RegisterState& s, const PendingKey& key,
                        Result<RegisterAttestResponse> reply) {
  const AccountState account = accountState(c);
  const auto fail = [&](const Error& error) {
    account.discardKey(key.handle);
    s.done(RegisterResponse::buildFailure(error));
  };
  if (!reply.ok()) return fail(reply.error());
  // The application was told the operation ended: the account must not change after that.
  if (const auto error = stopped(c)) return fail(*error);
  const RegisterAttestResponse& r = reply.value();
  if (Result<void> stored = account.commitRegistration(key.handle, kAttestationCounter, r.username, r.credId, r.token);
      !stored.ok()) {
    return fail(stored.error());
  }
  s.done(RegisterResponse::buildSuccess(r.token));
}

void onRegisterSigned(const CeremonyContext& c, const RegisterState& s, const RegisterRequestResponse& challenge,
                      const PendingKey& key, Result<Signed> signedResult) {
  const auto fail = [&](const Error& error) {
    accountState(c).discardKey(key.handle);
    s.done(RegisterResponse::buildFailure(error));
  };
  if (!signedResult.ok()) return fail(signedResult.error());
  if (const auto error = stopped(c)) return fail(*error);
  const Signed& sig = signedResult.value();
  const auto attestation = formats::buildAttestationObject(sig.authData, sig.signature);
  if (!attestation)
    return fail(Error{"coseEncoding", 1, "Failed to setup attestation data", ErrorKind::invalidArgument});
  const auto http = client(c);
  if (!http.ok()) return fail(http.error());
  http.value()->registerAttest(
      challenge.uid, s.username, s.code, sig.keyHandle, challenge.challenge, sig.clientData, *attestation,
      onWorker<Result<RegisterAttestResponse>>(
          c, [c, s, key](Result<RegisterAttestResponse> reply) { onRegisterAttested(c, s, key, std::move(reply)); }),
      callOptions(c));
}

void onRegisterChallenge(const CeremonyContext& c, const RegisterState& s, Result<RegisterRequestResponse> reply) {
  if (!reply.ok()) return s.done(RegisterResponse::buildFailure(reply.error()));
  if (const auto error = stopped(c)) return s.done(RegisterResponse::buildFailure(*error));
  const RegisterRequestResponse challenge = std::move(reply).value();
  Result<PendingKey> key = accountState(c).makeKey();
  if (!key.ok()) return s.done(RegisterResponse::buildFailure(keySetupError(key.error())));

  SigningEnvironment environment = signingEnvironment(c);
  environment.newKey = SigningEnvironment::NewKey{key.value().handle, kAttestationCounter};
  signWithKey(environment, key.value().key, challenge.rpId, challenge.challenge, std::string(fido::kTypeCreate),
              onSigned("Error at signing with touchID / faceID",
                       [c, s, challenge, key = key.value()](Result<Signed> signedResult) {
                         onRegisterSigned(c, s, challenge, key, std::move(signedResult));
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

// The key under `handle`, or the error to fail with: the ceremony's own message when no key
// is filed there, the key store's when it could not be read.
Result<SecKeyRef> findKey(const CeremonyContext& c, const std::optional<std::string>& keyLayer,
                          const std::string& handle, const char* keyNotFound) {
  // An account is used only through the key layer that made its key.
  if (Result<void> same = accountState(c).checkKeyLayer(keyLayer); !same.ok()) return same.error();
  Result<SecKeyRef> key = DeviceKeyStore(c.keys).findKey(handle);
  if (key.ok()) return key;
  if (key.error().code == errSecItemNotFound) return Error{"SecKey", 1, keyNotFound, ErrorKind::keyMissing};
  if (isKeyTokenFault(key.error())) return key.error();
  return Error{"SecKey", key.error().code,
               "The key store failed: the device key cannot be read (status " + std::to_string(key.error().code) + ")",
               key.error().kind};
}

// The context and the flow of one assertion, shared by its links instead of copied into
// each of them: a context holds several shared pointers and functions, a flow two functions
// that each hold a context, and every copy and release of them was paid on every login.
template <typename Record>
struct Assertion {
  CeremonyContext context;
  AssertionFlow<Record> flow;
};

template <typename Record>
void runAssertion(const CeremonyContext& c, AssertionFlow<Record> flow, Done<Record> completion) {
  auto shared = std::make_shared<const Assertion<Record>>(Assertion<Record>{c, std::move(flow)});
  withAccount<Record>(c, std::move(completion), [shared](const Result<Account>& account, Done<Record> done) {
    const CeremonyContext& c = shared->context;
    const AssertionFlow<Record>& flow = shared->flow;
    if (!account.ok()) return done(Record::buildFailure(account.error()));
    if (!account.value().credentialId) {
      return done(Record::buildFailure(Error{"Account", 1, flow.messages.noCredential, ErrorKind::noAccount}));
    }
    if (!account.value().keyHandle) {
      return done(Record::buildFailure(Error{"Account", 1, flow.messages.noKeyHandle, ErrorKind::noAccount}));
    }
    const std::string credId = *account.value().credentialId;
    const std::string keyHandle = *account.value().keyHandle;
    const std::optional<std::string> keyLayer = account.value().keyLayer;

    flow.requestChallenge(
        credId, onWorker<Result<std::pair<std::string, Bytes>>>(c, [shared, done, credId, keyHandle, keyLayer](
                                                                       Result<std::pair<std::string, Bytes>> reply) {
          const CeremonyContext& c = shared->context;
          const AssertionFlow<Record>& flow = shared->flow;
          if (!reply.ok()) {
            logDebug(printableText(reply.error().message));
            return done(Record::buildFailure(reply.error()));
          }
          if (const auto error = stopped(c)) return done(Record::buildFailure(*error));
          const std::string& rpId = reply.value().first;
          const Bytes& challenge = reply.value().second;
          const Result<SecKeyRef> key = findKey(c, keyLayer, keyHandle, flow.messages.keyNotFound);
          if (!key.ok()) return done(Record::buildFailure(key.error()));

          SigningEnvironment environment = signingEnvironment(c);
          environment.onQueue = true;                // onWorker() above already moved this reply there
          environment.accountKeyHandle = keyHandle;  // read with the account, under its lock
          signWithKey(environment, key.value(), rpId, challenge, std::string(fido::kTypeGet),
                      onSigned(flow.messages.signingMissing, [shared, done, credId, challenge](Result<Signed> sig) {
                        if (!sig.ok()) return done(Record::buildFailure(sig.error()));
                        // Nothing is sent once the operation was stopped.
                        if (const auto error = stopped(shared->context)) return done(Record::buildFailure(*error));
                        const char* prefix = shared->flow.messages.signReplyPrefix;
                        shared->flow.sendSignature(
                            credId, sig.value(), challenge, [prefix, done](Result<Record> result) {
                              if (!result.ok()) {
                                logDebug(std::string(prefix) + " " + printableText(result.error().message));
                                return done(Record::buildFailure(result.error()));
                              }
                              done(std::move(result).value());
                            });
                      }));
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
  withAccount<RegisterResponse>(
      context, std::move(completion),
      [context, code = std::move(code), username = std::move(username)](const Result<Account>& account,
                                                                        Done<RegisterResponse> done) {
        RegisterState state{code, username, std::move(done)};
        // The account is not needed to register, but a state that cannot be read could not
        // take the new one either: say so now, before a key is made and the server is asked.
        if (!account.ok()) {
          return state.done(RegisterResponse::buildFailure(account.error()));
        }
        const auto http = client(context);
        if (!http.ok()) return state.done(RegisterResponse::buildFailure(http.error()));
        http.value()->registerRequest(
            state.username, state.code,
            onWorker<Result<RegisterRequestResponse>>(context,
                                                      [context, state](Result<RegisterRequestResponse> reply) {
                                                        onRegisterChallenge(context, state, std::move(reply));
                                                      }),
            callOptions(context));
      });
}

void loginCeremony(const CeremonyContext& c, std::function<void(LoginResponse)> completion) {
  AssertionFlow<LoginResponse> flow{
      {"No credential found", "No key handle found", "Server response error missing key handle",
       "Error signing data with Touch ID/ Face ID", "error verify response: "},
      [c](const std::string& credId, auto next) {
        const auto http = client(c);
        if (!http.ok()) return next(http.error());
        http.value()->verifyRequest(credId, challengeOf<VerifyRequestResponse>(std::move(next)), callOptions(c));
      },
      [c](const std::string& credId, const Signed& s, const Bytes& challenge, auto next) {
        // The server names the credential by its id here, under the member it calls username.
        const auto http = client(c);
        if (!http.ok()) return next(http.error());
        http.value()->verifySign(
            credId, s.keyHandle, challenge, s.clientData, s.authData, s.signature,
            onWorker<Result<VerifySignResponse>>(
                c,
                [c, next](Result<VerifySignResponse> reply) {
                  if (!reply.ok()) return next(reply.error());
                  // A stopped login keeps the account as it was.
                  if (const auto error = stopped(c)) return next(*error);
                  const VerifySignResponse& r = reply.value();
                  if (Result<void> stored = accountState(c).commitLogin(r.username, r.credId, r.token); !stored.ok()) {
                    return next(stored.error());
                  }
                  next(LoginResponse::buildSuccess(r.token));
                }),
            callOptions(c));
      }};
  runAssertion(c, std::move(flow), std::move(completion));
}

void remoteLoginCeremony(const CeremonyContext& c, const std::string& session,
                         std::function<void(RemoteLoginResponse)> completion) {
  AssertionFlow<RemoteLoginResponse> flow{
      {"no credential found", "no key handle found", "server communication error missing key handle",
       "signing error missing data", "error remote sign response: "},
      [c, session](const std::string& credId, auto next) {
        const auto http = client(c);
        if (!http.ok()) return next(http.error());
        http.value()->remoteRequest(credId, session, challengeOf<RemoteRequestResponse>(std::move(next)),
                                    callOptions(c));
      },
      [c, session](const std::string& credId, const Signed& s, const Bytes& challenge, auto next) {
        const auto http = client(c);
        if (!http.ok()) return next(http.error());
        http.value()->remoteSign(
            credId, session, s.keyHandle, challenge, s.clientData, s.authData, s.signature,
            [next = std::move(next)](Result<RemoteSignResponse> reply) {
              if (!reply.ok()) return next(reply.error());
              // The code is shown to a person and typed elsewhere: anything
              // but six digits is refused rather than put on a screen.
              if (!isAccessCode(reply.value().code)) {
                return next(Error{"NSURLErrorDomain", 1, kBadAccessCodeMessage, ErrorKind::badServerReply, 200});
              }
              next(RemoteLoginResponse::buildSuccess(reply.value().code));
            },
            callOptions(c));
      }};
  runAssertion(c, std::move(flow), std::move(completion));
}

void registrationCodeCeremony(const CeremonyContext& c, std::function<void(RegistrationCodeResponse)> completion) {
  AssertionFlow<RegistrationCodeResponse> flow{
      {"no credential found", "no key handle found", "server communication error missing key handle",
       "signing error missing data", "error response: "},
      [c](const std::string& credId, auto next) {
        const auto http = client(c);
        if (!http.ok()) return next(http.error());
        http.value()->registrationCodeRequest(credId, challengeOf<RegistrationCodeRequestResponse>(std::move(next)),
                                              callOptions(c));
      },
      [c](const std::string& credId, const Signed& s, const Bytes& challenge, auto next) {
        const auto http = client(c);
        if (!http.ok()) return next(http.error());
        http.value()->registrationCodeSign(
            credId, s.keyHandle, challenge, s.clientData, s.authData, s.signature,
            [next = std::move(next)](Result<RegistrationCodeSignResponse> reply) {
              if (!reply.ok()) return next(reply.error());
              next(RegistrationCodeResponse::buildSuccess(reply.value().code));
            },
            callOptions(c));
      }};
  runAssertion(c, std::move(flow), std::move(completion));
}

}  // namespace orvane
