// SPDX-License-Identifier: Apache-2.0
#include "auth_service.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <utility>

#include "crypto.h"
#include "refusal.h"
#include "routes.h"
#include "store/open_store.h"
#include "token_secret.h"
#include "webauthn.h"

namespace orvane::server {

using nlohmann::json;

namespace {}  // namespace

Result<std::unique_ptr<AuthService>> AuthService::open(const AuthServer::Options& options) {
  auto store = openStore(options.database, options.databasePool);
  if (!store.ok()) return store.error();
  return open(options, std::move(store).value());
}

Result<std::unique_ptr<AuthService>> AuthService::open(const AuthServer::Options& options,
                                                       std::unique_ptr<Store> store) {
  auto secrets = loadTokenSecrets(options.secretFile, *store, options.log);
  if (!secrets.ok()) return secrets.error();
  if (secrets.value().empty()) return storeFault("no token secret is kept");
  auto service = std::unique_ptr<AuthService>(new AuthService(options, std::move(store), std::move(secrets).value()));
  // Every push of a remote sign-in, started here or on another server on the database.
  auto subscribed = service->store_->subscribe([onPush = options.onPush, log = options.log](const std::string& text) {
    const json notice = json::parse(text, nullptr, false);
    if (!notice.is_object() || !notice.contains("tokens") || !notice["tokens"].is_array() ||
        !notice.contains("payload") || !notice["payload"].is_string()) {
      if (log) log("a push notification of an unknown shape was ignored");
      return;
    }
    if (!onPush) return;
    const std::string payload = notice["payload"].get<std::string>();
    if (notice["tokens"].empty()) onPush("", payload);
    for (const json& token : notice["tokens"]) {
      if (token.is_string()) onPush(token.get<std::string>(), payload);
    }
  });
  if (!subscribed.ok()) return subscribed.error();
  service->pushes_ = std::move(subscribed).value();
  return service;
}

AuthService::AuthService(AuthServer::Options options, std::unique_ptr<Store> store, std::vector<TokenSecret> secrets)
    : options_(std::move(options)), store_(std::move(store)), secrets_(std::move(secrets)) {}

namespace {

void forget(std::vector<TokenSecret>& secrets) {
  for (TokenSecret& s : secrets) OPENSSL_cleanse(s.secret.data(), s.secret.size());
  secrets.clear();
}

}  // namespace

AuthService::~AuthService() {
  pushes_.reset();
  forget(secrets_);
}

int64_t AuthService::now() const {
  const auto t = options_.clock ? options_.clock() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

Result<json> AuthService::handle(std::string_view path, const json& body, const std::string& client) {
  const Route* const route = findEndpoint(path);
  if (!route) return notFound("no such endpoint");
  if (!body.is_object()) return badRequest("request body is not a JSON object");
  std::unique_lock lock(mutex_, std::defer_lock);
  if (!route->concurrent) lock.lock();
  const Request request(body, client, lock);
  if (route->rate == RateClass::starts) {
    if (auto admitted = admitStart(request); !admitted.ok()) return admitted.error();
  }
  return route->endpoint(*this, request);
}

Result<BucketCheck> AuthService::limitBucket(Bucket bucket, const std::string& client, bool take) {
  const bool guesses = bucket == Bucket::codeGuesses;
  const BucketLimit limit{guesses ? options_.limits.codeGuessesPerMinute : options_.limits.startsPerMinute, 60};
  return store_->checkBucket(guesses ? "code-guesses" : "starts", client, limit, take, now());
}

RemoteStartRules AuthService::remoteStartRules() const {
  return RemoteStartRules{options_.maxPendingRemoteSessions, options_.maxPendingRemoteSessionsAllCallers,
                          options_.remoteStartInterval.count()};
}

Result<std::string> AuthService::issueChallenge(const StoredChallenge& challenge) {
  auto text = randomId(32);
  if (!text.ok()) return text.error();
  StoredChallenge issued = challenge;
  issued.text = text.value();
  issued.expires = now() + options_.challengeLifetime.count();
  if (auto r = store_->addChallenge(issued, options_.limits.maxChallenges); !r.ok()) return r.error();
  return text;
}

// Spends the challenge before any other check, so whatever follows, it never verifies a
// second message. A challenge taken so is one issued without a session.
Result<StoredChallenge> AuthService::takeChallenge(const std::string& text, std::string_view purpose,
                                                   const std::string& uid) {
  auto spend = store_->spendChallenge(text);
  if (!spend.ok()) return spend.error();
  if (auto refused =
          challengeRefusal(spend.value(), AssertionClaim{std::string(purpose), uid, std::nullopt, now(), 0})) {
    return *refused;
  }
  return std::move(spend.value().challenge);
}

// Why a spend's challenge does not fit `claim` (challengeFits), in the order the checks are
// made; nothing when it does.
std::optional<Error> AuthService::challengeRefusal(const ChallengeSpend& spend, const AssertionClaim& claim) {
  switch (spend.outcome) {
    case ChallengeSpend::Outcome::unknown:
      return unauthorized("unknown challenge");
    case ChallengeSpend::Outcome::alreadyUsed:
      return unauthorized("challenge already used");
    case ChallengeSpend::Outcome::spent:
      break;
  }
  const StoredChallenge& challenge = spend.challenge;
  if (challenge.purpose != claim.purpose) return unauthorized("challenge was issued for another operation");
  if (challenge.uid != claim.uid) return unauthorized("challenge was issued for another credential");
  if (claim.now >= challenge.expires) return unauthorized("challenge expired");
  if (challenge.session != claim.session) return unauthorized("challenge was issued for another session");
  return std::nullopt;
}

// A credential never changes once written (only its counter does, which is not part of
// it), so the ones found are kept: every login reads its credential two or three times.
Result<StoredCredential> AuthService::credential(const std::string& uid) {
  {
    const std::lock_guard lock(credentialsMutex_);
    if (const auto kept = credentials_.find(uid); kept != credentials_.end()) return *kept->second;
  }
  // Read without the lock: two threads that miss at once both read the same row.
  auto found = store_->findCredential(uid);
  if (!found.ok()) return found.error();
  if (!found.value()) return notFound("unknown credential");
  auto kept = std::make_shared<const StoredCredential>(std::move(*found.value()));
  const std::lock_guard lock(credentialsMutex_);
  if (credentials_.size() >= kKeptCredentials) credentials_.erase(credentials_.begin());
  credentials_.emplace(uid, kept);
  return *kept;
}

Result<json> AuthService::signIn(const StoredCredential& credential, const char* via) {
  auto id = randomId(16);
  if (!id.ok()) return id.error();
  const int64_t issuedAt = now();
  const TokenClaims claims{
      options_.origin, credential.username, credential.uid, via, issuedAt, issuedAt + options_.tokenLifetime.count(),
      id.value()};
  Result<std::string> jwt = [&] {
    const std::lock_guard lock(secretsMutex_);
    return signToken(claims, secrets_.front().secret, secrets_.front().keyId);
  }();
  if (!jwt.ok()) return jwt.error();
  return json{{"jwt", std::move(jwt).value()}, {"username", credential.username}, {"uid", credential.uid}};
}

Result<void> AuthService::reloadSecrets() {
  if (!options_.secretFile.empty()) return {};
  auto secrets = store_->tokenSecrets();
  if (!secrets.ok()) return secrets.error();
  if (secrets.value().empty()) return {};  // deleted under us: keep signing with what we have
  const std::lock_guard lock(secretsMutex_);
  forget(secrets_);
  secrets_ = std::move(secrets).value();
  return {};
}

std::optional<Bytes> AuthService::secretFor(const std::string& keyId, int64_t now) {
  const auto find = [&]() -> std::optional<Bytes> {
    const std::lock_guard lock(secretsMutex_);
    for (size_t i = 0; i < secrets_.size(); ++i) {
      if (secrets_[i].keyId != keyId) continue;
      // A secret stopped signing when the next was added; a token it signed lives no longer
      // than a token's lifetime after that.
      if (i > 0 && secrets_[i - 1].created + options_.tokenLifetime.count() <= now) return std::nullopt;
      return secrets_[i].secret;
    }
    return std::nullopt;
  };
  if (auto found = find()) return found;
  {
    const std::lock_guard lock(secretsMutex_);
    const auto t = std::chrono::steady_clock::now();
    if (unknownKeyRead_ && t - *unknownKeyRead_ < std::chrono::seconds(1)) return std::nullopt;
    unknownKeyRead_ = t;
  }
  if (auto r = reloadSecrets(); !r.ok()) {
    if (options_.log) options_.log("reading the token secrets: " + r.error().message);
    return std::nullopt;
  }
  return find();
}

Result<TokenClaims> AuthService::verifyAccessToken(std::string_view token) {
  const auto keyId = tokenKeyIdOf(token);
  if (!keyId.ok()) return keyId.error();
  const int64_t t = now();
  std::optional<Bytes> secret;
  std::string id = keyId.value();
  if (id.empty()) {
    // Signed before key ids: by the one secret there was, which is the oldest kept.
    const std::lock_guard lock(secretsMutex_);
    id = secrets_.back().keyId;
  }
  secret = secretFor(id, t);
  // A key this server does not know (another server's, or one retired) is a signature it
  // cannot check.
  if (!secret) return unauthorized("token signature is invalid");
  auto claims = verifyToken(token, options_.origin, *secret, t);
  OPENSSL_cleanse(secret->data(), secret->size());
  return claims;
}

Result<std::string> AuthService::rotateTokenSecret() {
  if (!options_.secretFile.empty()) {
    return badRequest("the token secret is the file " + options_.secretFile.string() +
                      ": replace the file to rotate it (tokens signed under the old one then stop verifying)");
  }
  auto fresh = randomBytes(32);
  if (!fresh.ok()) return fresh.error();
  TokenSecret secret{tokenKeyId(fresh.value()), std::move(fresh).value(), now()};
  const auto rotated = store_->rotateTokenSecret(secret, options_.tokenLifetime.count());
  OPENSSL_cleanse(secret.secret.data(), secret.secret.size());
  if (!rotated.ok()) return rotated.error();
  if (auto r = reloadSecrets(); !r.ok()) return r.error();
  return secret.keyId;
}

// Starts that need no account are limited per client address, so that one client cannot
// fill the tables (the purge and the challenge cap bound them whatever the clients).
Result<void> AuthService::admitStart(const Request& request) {
  if (request.client().empty()) return {};
  const auto taken = limitBucket(Bucket::starts, request.client(), true);
  if (!taken.ok()) return taken.error();
  if (taken.value().allowed) return {};
  return refusal(429, "too many sign-ins started from this address; try again in " +
                          std::to_string(taken.value().retryAfter) + " s");
}

void AuthService::purge() {
  const std::lock_guard lock(mutex_);
  const int64_t t = now();
  // One interval after expiry, so that a request arriving just late still hears "expired".
  const int64_t before = t - std::max<int64_t>(options_.limits.purgeInterval.count(), 1);
  // A push names a session, which lives at most codeLifetime.
  for (const Error& e : store_->purge(PurgeBefore{before, before, before, before - options_.codeLifetime.count(), t})) {
    if (options_.log) options_.log("purge: " + e.message);
  }
  // Another server may have rotated the secret: from here on this one signs with it too.
  if (auto r = reloadSecrets(); !r.ok() && options_.log) options_.log("purge: " + r.error().message);
}

// ---- assertions --------------------------------------------------------------------

// The checks the three signing endpoints share, answered in this order: a known credential,
// its key handle, a challenge issued to it for this purpose (spent by this first attempt,
// good or bad, whatever follows), then the signature and the counter, which is stored only
// if it is still above the stored one.
//
// The signature is checked first, needing only the request and the credential's key, which
// a credential never changes; then one store operation spends the challenge and stores the
// counter together, so a login makes one write. A signature that fails still spends the
// challenge. Each step is atomic in the store, so nothing here needs the service's lock; a
// caller that holds it lets it go for the signature check, the one slow step.
Result<StoredCredential> AuthService::checkAssertion(const Request& request, std::string_view purpose,
                                                     const std::optional<std::string>& session) {
  const auto uid = request.text("uid");
  if (!uid.ok()) return uid.error();
  const auto keyHandle = request.bytes("keyHandle");
  if (!keyHandle.ok()) return keyHandle.error();
  const auto challengeText = request.text("challenge");
  if (!challengeText.ok()) return challengeText.error();
  const auto clientData = request.bytes("clientData");
  if (!clientData.ok()) return clientData.error();
  const auto authData = request.bytes("authData");
  if (!authData.ok()) return authData.error();
  const auto signature = request.bytes("signData");
  if (!signature.ok()) return signature.error();

  auto found = credential(uid.value());
  if (!found.ok()) return found.error();
  if (!std::ranges::equal(keyHandle.value(), found.value().keyHandle)) {
    return unauthorized("key handle does not match the credential");
  }
  StoredCredential& cred = found.value();

  // The new counter the message carries, or what is wrong with it; the stored one is
  // compared by the store.
  const Expectation expected{kTypeGet, challengeText.value(), options_.origin, options_.rpId};
  const bool locked = request.lock().owns_lock();
  if (locked) request.lock().unlock();
  const auto verified =
      verifyAssertion(expected, clientData.value(), authData.value(), signature.value(), cred.publicKey, 0);
  if (locked) request.lock().lock();

  AssertionClaim claim{std::string(purpose), uid.value(), session, now(), 0};
  if (!verified.ok()) {
    const auto spent = store_->spendChallenge(challengeText.value());
    if (!spent.ok()) return spent.error();
    if (auto refused = challengeRefusal(spent.value(), claim)) return *refused;
    return verified.error();
  }
  claim.counter = verified.value();
  const auto redeemed = store_->redeemChallenge(challengeText.value(), claim);
  if (!redeemed.ok()) return redeemed.error();
  if (auto refused = challengeRefusal(redeemed.value().spend, claim)) return *refused;
  if (!redeemed.value().counterAdvanced) return unauthorized("signature counter did not increase");
  return std::move(cred);
}

std::optional<std::string> AuthService::lastPushPayload(const std::string& username) {
  const std::lock_guard lock(mutex_);
  auto payload = store_->lastPushPayload(username);
  if (!payload.ok()) return std::nullopt;
  return std::move(payload).value();
}

Result<std::string> AuthService::issueDeviceToken(std::string_view accessToken) {
  const auto claims = verifyAccessToken(accessToken);
  if (!claims.ok()) return claims.error();
  const std::lock_guard lock(mutex_);
  return handlers::issueDeviceToken(*this, claims.value());
}

Result<bool> AuthService::isDeviceToken(const std::string& token) { return handlers::isDeviceToken(*this, token); }

bool AuthService::ready() {
  const auto version = store_->schemaVersion();
  if (version.ok()) {
    wasReady_ = true;
    return true;
  }
  // A load balancer asks every few seconds: the reason is told once per outage.
  if (wasReady_.exchange(false) && options_.log) options_.log("not ready: " + version.error().message);
  return false;
}

Result<std::optional<int64_t>> AuthService::deviceTokenUser(const std::string& token) {
  const auto owner = store_->pushTokenOwner(token);
  if (!owner.ok()) return owner.error();
  if (!owner.value()) return std::optional<int64_t>();
  const std::lock_guard lock(mutex_);
  const auto cred = credential(*owner.value());
  if (!cred.ok()) {
    if (cred.error().code == 404) return std::optional<int64_t>();
    return cred.error();
  }
  return std::optional<int64_t>(cred.value().userId);
}

}  // namespace orvane::server
