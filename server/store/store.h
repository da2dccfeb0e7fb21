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
// The limits are kept here too (the per-address buckets, the remote sign-in rules per name
// and caller, the decoy sessions), so that several server instances on one database count
// together: spreading requests over instances gains nothing.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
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

// What a checked signature claims of the challenge it signed, and the counter it carries.
struct AssertionClaim {
  std::string purpose;
  std::string uid;  // the credential that signed
  std::optional<std::string> session;
  int64_t now = 0;  // the challenge must expire after this
  uint32_t counter = 0;
};

// Whether a spent challenge was issued for what `claim` says and is still unexpired.
bool challengeFits(const StoredChallenge& challenge, const AssertionClaim& claim);

// What redeeming a challenge found: the spend, and whether the claim's counter was stored.
struct ChallengeRedemption {
  ChallengeSpend spend;
  bool counterAdvanced = false;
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
  // Buckets full again by then (a full bucket is the same as none), and the records of
  // remote sign-in starts whose session expired before it.
  int64_t limits = 0;
};

// A token bucket per (kind, key): it holds at most `burst` actions and refills at `burst`
// per `window` seconds; an action is allowed while it holds one. burst <= 0: no limit.
struct BucketLimit {
  int burst = 0;
  int64_t window = 60;
};

struct BucketCheck {
  bool allowed = true;
  int64_t retryAfter = 0;  // seconds until one action is allowed again; 0 when one is now
};

// A remote sign-in start by name, through one store operation whether the name is a user's
// or not, so the two cannot be told apart by the work done: an unknown name gets a decoy
// session, recorded like a real one and never approved.
struct RemoteStart {
  std::string username;  // as typed: the rules are kept per name
  std::string caller;    // the caller's address key (rate_limiter.h)
  std::string session;   // the new session's id
  std::string payload;   // the push for the user's devices, when the name is a user's
  int64_t now = 0;
  int64_t expires = 0;
};

// What keeps remote sign-in from being a tool against its users. Counted per caller as well
// as per name, so that one caller cannot keep a person's sign-in refused: each caller may
// start for one name once per `interval` and hold `maxOpenPerCaller` open sessions for it
// (real ones pending or approved, decoys until they expire); all callers together hold at
// most `maxOpenPerName` for a name, which bounds the requests a device is asked to approve.
struct RemoteStartRules {
  int maxOpenPerCaller = 3;
  int maxOpenPerName = 10;
  int64_t interval = 10;
};

struct RemoteStartOutcome {
  enum class Outcome { started, tooSoon, tooManyOpen };
  Outcome outcome = Outcome::started;
  int64_t wait = 0;  // tooSoon: seconds until this caller may start for the name again
  // started: the device tokens the push goes to, oldest first (none for a decoy).
  std::vector<std::string> deviceTokens;
};

// A token-signing secret and the key id the tokens it signs carry.
struct TokenSecret {
  std::string keyId;
  Bytes secret;
  int64_t created = 0;
};

// Where a store delivers what is published on it (subscribe() below).
class Subscription {
 public:
  virtual ~Subscription() = default;
};

// The bucket arithmetic every engine shares, in millionths of an action so that engines
// keep it in integer columns and agree to the last digit. A bucket not kept yet is full.
struct BucketState {
  static constexpr int64_t kUnit = 1000000;  // one action
  int64_t tokens = 0;
  int64_t updated = 0;
};
// Refills `state` to `now` (creating it full when absent) and takes one action when `take`
// and one is there; whether it allowed, and how long until it would.
BucketCheck applyBucket(std::optional<BucketState>& state, const BucketLimit& limit, bool take, int64_t now);
// When the bucket will be full again: from then on it is the same as none.
int64_t bucketFullAt(const BucketState& state, const BucketLimit& limit);

// The key id of a token-signing secret: a short digest of it, so that every instance given
// the same secret names it alike and the id reveals nothing of it.
std::string tokenKeyId(ByteSpan secret);

// Delivery of what one process publishes to its subscribers, one thread per database, in the
// order published. An engine whose notifications stay within the process (SQLite) is served
// by it alone; one that hears other processes (PostgreSQL) hands it what it hears.
class NotificationHub {
 public:
  // The hub of the database named `name` in this process (one per name); a name that is
  // empty gets a hub of its own.
  static std::shared_ptr<NotificationHub> forDatabase(const std::string& name);
  NotificationHub();
  ~NotificationHub();
  NotificationHub(const NotificationHub&) = delete;
  NotificationHub& operator=(const NotificationHub&) = delete;

  void publish(std::string payload);
  // Delivers on the hub's thread until the subscription ends; ending it waits for a delivery
  // under way, so the callback is never called after.
  std::unique_ptr<Subscription> subscribe(std::function<void(const std::string&)> deliver);

 private:
  struct State;
  class Handle;
  std::shared_ptr<State> state_;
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
  // Keeps at most `keepAtMost` challenges: at the cap spent ones go first, then the unspent
  // ones that expire first.
  virtual Result<void> addChallenge(const StoredChallenge& challenge, size_t keepAtMost) = 0;
  // Whether `text` names a challenge on file that nothing has spent yet; changes nothing.
  virtual Result<bool> challengeUnspent(const std::string& text) = 0;
  virtual Result<ChallengeSpend> spendChallenge(const std::string& text) = 0;
  // Spends the challenge as spendChallenge does and, in the same transaction, when it fits
  // `claim` (challengeFits), stores the claim's counter for its credential if it is above the
  // stored one: a login whose signature checked out makes this one write.
  virtual Result<ChallengeRedemption> redeemChallenge(const std::string& text, const AssertionClaim& claim) = 0;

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

  // ---- limits counted across instances ----------------------------------------------------
  // The bucket of (kind, key) at `now`: whether it allows an action, taking one when `take`.
  virtual Result<BucketCheck> checkBucket(const std::string& kind, const std::string& key, const BucketLimit& limit,
                                          bool take, int64_t now) = 0;
  // A remote sign-in start under `rules`: the user is looked up, the rules are applied and,
  // when they allow it, the start is recorded with its session (a real one and its push for a
  // user, a decoy otherwise), all in one transaction. A started real session's push is also
  // published (subscribe()) in that transaction.
  virtual Result<RemoteStartOutcome> startRemoteSignIn(const RemoteStart& start, const RemoteStartRules& rules) = 0;
  // The expiry of a decoy session; absent when `session` is none.
  virtual Result<std::optional<int64_t>> decoyExpiry(const std::string& session) = 0;

  // ---- token-signing secrets with key ids ------------------------------------------------
  // The secrets kept in the database, newest first; the newest signs, the others verify the
  // tokens they signed until those expire.
  virtual Result<std::vector<TokenSecret>> tokenSecrets() = 0;
  // Adds `fresh` as the newest secret and drops the ones no token still alive can name: a
  // secret signs until the next is added, so it goes `retention` seconds after that.
  virtual Result<void> rotateTokenSecret(const TokenSecret& fresh, int64_t retention) = 0;

  // ---- notifications across instances ---------------------------------------------------
  // Calls `deliver` with every push published on the database from now on (by this store or
  // another on the same database, in another process where the engine allows it), on a
  // thread of the store's, in the order published, until the subscription is destroyed.
  // Each call is a JSON object {"tokens": [device tokens], "payload": text, "expires": seconds}.
  virtual Result<std::unique_ptr<Subscription>> subscribe(std::function<void(const std::string&)> deliver) = 0;

  // ---- expiry -------------------------------------------------------------------------
  // Deletes what expired before the bounds, then gives the space back where the engine
  // can. Returns the failures met; one broken kind leaves the others purged.
  virtual std::vector<Error> purge(const PurgeBefore& before) = 0;
};

}  // namespace orvane::server
