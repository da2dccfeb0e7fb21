// SPDX-License-Identifier: Apache-2.0
#pragma once
// What the reference server keeps, behind one interface an engine implements: users and
// their credentials, challenges, registration codes, remote sign-in sessions, push tokens
// and the pushes recorded, and the token-signing secret when it has no file of its own.
//
// Every operation is one transaction of the engine's: it happens whole or not at all, and
// two calls from any threads (or, for an engine that allows it, any processes) never see
// each other's half. Where the protocol spends something once, the operation that spends it
// takes it atomically: of two concurrent spends of one challenge or one registration code,
// exactly one succeeds. Nothing here relies on one process or one connection: an engine may
// run the operations on a pool and in parallel.
//
// Operations speak the server's types and take the time (seconds since the epoch) from the
// caller, so one clock drives every expiry. Outcomes the protocol tells apart ("unknown",
// "already used") come back as values; an Error is always a failure of the store itself,
// made by storeFault() or storeUnavailable() below.
//
// What stays in memory for now, outside the store: the per-address rate limits
// (rate_limiter.h) and the remote sign-in rules per name and the decoy sessions
// (remote_sign_in_guard.h).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvane/bytes.h"
#include "orvane/error.h"

namespace orvane::server {

// A store's failure: its Error has status 500, so the client hears "internal server error"
// and the text, which may name tables and files, goes to the log. A fault is permanent as far
// as the store can tell (a broken or read-only file, a missing table); an unavailable store
// may serve the same request a moment later (the database is busy past its wait, the
// connection was lost, a transaction lost a serialisation race and its retries): its kind is
// ErrorKind::serverUnavailable, which a handler may answer with 503 and Retry-After.
Error storeFault(const std::string& what);
Error storeUnavailable(const std::string& what);
inline bool isStoreUnavailable(const Error& error) { return error.kind == ErrorKind::serverUnavailable; }

struct StoredCredential {
  std::string uid;
  int64_t userId = 0;
  std::string username;
  Bytes keyHandle;
  Bytes publicKey;
};

struct StoredChallenge {
  std::string text;  // the challenge as issued (base64url)
  std::string purpose;
  std::string uid;
  std::string username;
  std::optional<std::string> registrationCode;
  std::optional<std::string> session;
  int64_t expires = 0;
};

// What spending a challenge found. The challenge is spent by this call whatever the checks
// that follow decide, so a challenge never verifies a second message.
struct ChallengeSpend {
  enum class Outcome { unknown, alreadyUsed, spent };
  Outcome outcome = Outcome::unknown;
  StoredChallenge challenge;  // set when spent
};

// A new credential and the account it joins: the one its registration code names (the code
// is spent by the same transaction) or a new one under `newUsername`.
struct NewCredential {
  std::string uid;
  Bytes keyHandle;
  Bytes publicKey;
  uint32_t counter = 0;
  std::optional<std::string> registrationCode;
  std::string newUsername;  // when no code is given
};

struct CredentialAdded {
  enum class Outcome { added, codeNotUsable, usernameTaken, keyHandleTaken };
  Outcome outcome = Outcome::added;
  int64_t userId = 0;  // when added
};

// What presenting a registration code found, and whether it was counted as an attempt.
struct CodePresentation {
  enum class Outcome { unknown, alreadyUsed, expired, tooManyAttempts, counted };
  Outcome outcome = Outcome::unknown;
  std::string username;  // the account the code names, when it is known
};

struct RemoteSession {
  enum class State { pending, approved, finished, closed };
  std::string id;
  int64_t userId = 0;
  State state = State::pending;
  std::string accessCode;
  std::string approvedUid;
  int failures = 0;
  int64_t expires = 0;
};

// A wrong access code counted: the failures now, and whether the session closed at them.
struct AccessCodeFailure {
  bool counted = false;  // false: the session was no longer approved
  bool closed = false;
};

// Rows older than these go; each kind is deleted in a transaction of its own.
struct PurgeBefore {
  int64_t challenges = 0;
  int64_t registrationCodes = 0;
  int64_t remoteSessions = 0;
  int64_t pushes = 0;
};

// What an operator watches of a store's connections and failures, counted since it opened.
// An engine fills in what it has and leaves the rest zero.
struct StoreStats {
  size_t poolSize = 0;          // connections the store may hold at once
  size_t connectionsOpen = 0;   // held now, idle or in use
  size_t connectionsInUse = 0;  // running an operation now
  uint64_t retries = 0;         // transactions run again after losing a serialisation race
  uint64_t unavailable = 0;     // operations that gave storeUnavailable()
  uint64_t faults = 0;          // operations that gave storeFault()
};

class Store {
 public:
  virtual ~Store() = default;

  virtual StoreStats stats() const { return {}; }

  // ---- schema -----------------------------------------------------------------------
  // The schema version of the database as open: the newest this build knows, since opening
  // upgrades it.
  virtual Result<int> schemaVersion() = 0;

  // ---- the token-signing secret, when it has no file of its own --------------------
  // The secret kept in the database; `fresh` is stored and returned when none of the right
  // size is kept yet.
  virtual Result<Bytes> tokenSecret(const Bytes& fresh) = 0;
  // Deletes a secret kept in the database; whether there was one.
  virtual Result<bool> deleteTokenSecret() = 0;

  // ---- users and credentials --------------------------------------------------------
  virtual Result<std::optional<int64_t>> findUser(const std::string& name) = 0;
  virtual Result<std::optional<StoredCredential>> findCredential(const std::string& uid) = 0;
  virtual Result<CredentialAdded> addCredential(const NewCredential& credential, int64_t now) = 0;
  // Stores `counter` when it is above the stored one; false, changing nothing, otherwise.
  virtual Result<bool> advanceCounter(const std::string& uid, uint32_t counter) = 0;

  // ---- challenges -------------------------------------------------------------------
  // Keeps at most `keepAtMost` challenges: at the cap the ones that expire first go.
  virtual Result<void> addChallenge(const StoredChallenge& challenge, size_t keepAtMost) = 0;
  // Whether `text` names a challenge on file that nothing has spent yet; changes nothing.
  virtual Result<bool> challengeUnspent(const std::string& text) = 0;
  virtual Result<ChallengeSpend> spendChallenge(const std::string& text) = 0;

  // ---- registration codes -----------------------------------------------------------
  virtual Result<void> addRegistrationCode(const std::string& code, int64_t userId, int64_t expires) = 0;
  // Counts one attempt against a live code that has attempts left (maxAttempts 0: no cap).
  // An unknown code sent with a user's name (`claimedName`) counts against that user's
  // live codes instead, so guesses aimed at an account end with its codes.
  virtual Result<CodePresentation> presentRegistrationCode(const std::string& code,
                                                           const std::optional<std::string>& claimedName, int64_t now,
                                                           int maxAttempts) = 0;

  // ---- remote sign-in ---------------------------------------------------------------
  // Sessions of the user still pending or approved and not expired at `now`.
  virtual Result<int> countOpenRemoteSessions(int64_t userId, int64_t now) = 0;
  // Adds the pending session and records the push `payload` for the user's devices, in one
  // transaction; the device tokens the push goes to, oldest first.
  virtual Result<std::vector<std::string>> startRemoteSession(const RemoteSession& session, const std::string& payload,
                                                              int64_t now) = 0;
  virtual Result<std::optional<RemoteSession>> findRemoteSession(const std::string& id) = 0;
  // pending -> approved with the access code and the approving credential; false when the
  // session was not pending.
  virtual Result<bool> approveRemoteSession(const std::string& id, const std::string& accessCode,
                                            const std::string& uid) = 0;
  // approved -> finished; false when it was not approved (finished already, say).
  virtual Result<bool> finishRemoteSession(const std::string& id) = 0;
  // Counts a wrong access code against an approved session, closing it at `maxFailures`.
  virtual Result<AccessCodeFailure> countWrongAccessCode(const std::string& id, int maxFailures) = 0;

  // ---- push ---------------------------------------------------------------------------
  // Mints `token` for the credential, keeping its `keepPerCredential` newest.
  virtual Result<void> addPushToken(const std::string& token, const std::string& uid, int64_t now,
                                    int keepPerCredential) = 0;
  // The credential a push token was minted for; absent for a token never minted (or retired).
  virtual Result<std::optional<std::string>> pushTokenOwner(const std::string& token) = 0;
  // The device token the credential's pushes go to, replacing any before.
  virtual Result<void> setDeviceToken(const std::string& uid, const std::string& token,
                                      const std::optional<std::string>& deviceName, int64_t now) = 0;
  // The payload of the push recorded last for the user.
  virtual Result<std::optional<std::string>> lastPushPayload(const std::string& username) = 0;

  // ---- expiry -------------------------------------------------------------------------
  // Deletes what expired before the bounds, then gives the space back where the engine
  // can. Returns the failures met; one broken kind leaves the others purged.
  virtual std::vector<Error> purge(const PurgeBefore& before) = 0;
};

}  // namespace orvane::server
