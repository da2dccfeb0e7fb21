// SPDX-License-Identifier: Apache-2.0
#include "auth_service.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <utility>

#include "crypto.h"
#include "rate_limiter.h"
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
  auto secret = loadTokenSecret(options.secretFile, *store.value(), options.log);
  if (!secret.ok()) return secret.error();
  auto service =
      std::unique_ptr<AuthService>(new AuthService(options, std::move(store).value(), std::move(secret).value()));
  service->codeGuesses_ = std::make_unique<RateLimiter>(options.limits.codeGuessesPerMinute, std::chrono::minutes(1));
  service->starts_ = std::make_unique<RateLimiter>(options.limits.startsPerMinute, std::chrono::minutes(1));
  return service;
}

AuthService::AuthService(AuthServer::Options options, std::unique_ptr<Store> store, Bytes secret)
    : options_(std::move(options)),
      store_(std::move(store)),
      secret_(std::move(secret)),
      guard_({options_.maxPendingRemoteSessions, options_.remoteStartInterval.count()}) {}

AuthService::~AuthService() { OPENSSL_cleanse(secret_.data(), secret_.size()); }

int64_t AuthService::now() const {
  const auto t = options_.clock ? options_.clock() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

Result<json> AuthService::handle(std::string_view path, const json& body, const std::string& client) {
  const Route* const route = findEndpoint(path);
  if (!route) return notFound("no such endpoint");
  if (!body.is_object()) return badRequest("request body is not a JSON object");
  std::vector<std::pair<std::string, std::string>> pushes;
  auto result = [&] {
    std::unique_lock lock(mutex_);
    const Request request(body, client, lock);
    auto r = [&]() -> Result<json> {
      if (route->rate == RateClass::starts) {
        if (auto admitted = admitStart(request); !admitted.ok()) return admitted.error();
      }
      return route->endpoint(*this, request);
    }();
    if (!lock.owns_lock()) lock.lock();
    pushes.swap(pendingPushes_);
    return r;
  }();
  // Outside the lock, so the callback may call back into the server.
  if (options_.onPush) {
    for (const auto& [token, payload] : pushes) options_.onPush(token, payload);
  }
  return result;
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
// second message.
Result<StoredChallenge> AuthService::takeChallenge(const std::string& text, std::string_view purpose,
                                                   const std::string& uid) {
  auto spend = store_->spendChallenge(text);
  if (!spend.ok()) return spend.error();
  switch (spend.value().outcome) {
    case ChallengeSpend::Outcome::unknown:
      return unauthorized("unknown challenge");
    case ChallengeSpend::Outcome::alreadyUsed:
      return unauthorized("challenge already used");
    case ChallengeSpend::Outcome::spent:
      break;
  }
  StoredChallenge& challenge = spend.value().challenge;
  if (challenge.purpose != purpose) return unauthorized("challenge was issued for another operation");
  if (challenge.uid != uid) return unauthorized("challenge was issued for another credential");
  if (now() >= challenge.expires) return unauthorized("challenge expired");
  return std::move(challenge);
}

// A credential never changes once written (only its counter does, which is not part of
// it), so the ones found are kept: every login reads its credential two or three times.
Result<StoredCredential> AuthService::credential(const std::string& uid) {
  if (const auto kept = credentials_.find(uid); kept != credentials_.end()) return *kept->second;
  auto found = store_->findCredential(uid);
  if (!found.ok()) return found.error();
  if (!found.value()) return notFound("unknown credential");
  auto kept = std::make_shared<const StoredCredential>(std::move(*found.value()));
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
  return json{{"jwt", signToken(claims, secret_)}, {"username", credential.username}, {"uid", credential.uid}};
}

Result<TokenClaims> AuthService::verifyAccessToken(std::string_view token) {
  return verifyToken(token, options_.origin, secret_, now());
}

// Starts that need no account are limited per client address, so that one client cannot
// fill the tables (the purge and the challenge cap bound them whatever the clients).
Result<void> AuthService::admitStart(const Request& request) {
  const int64_t t = now();
  if (request.client().empty() || starts_->take(request.client(), t)) return {};
  return refusal(429, "too many sign-ins started from this address; try again in " +
                          std::to_string(starts_->retryAfter(request.client(), t)) + " s");
}

void AuthService::purge() {
  const std::lock_guard lock(mutex_);
  const int64_t t = now();
  // One interval after expiry, so that a request arriving just late still hears "expired".
  const int64_t before = t - std::max<int64_t>(options_.limits.purgeInterval.count(), 1);
  // A push names a session, which lives at most codeLifetime.
  for (const Error& e : store_->purge(PurgeBefore{before, before, before, before - options_.codeLifetime.count()})) {
    if (options_.log) options_.log("purge: " + e.message);
  }
  codeGuesses_->sweep(t);
  starts_->sweep(t);
}

// ---- assertions --------------------------------------------------------------------

// The checks the three signing endpoints share: a known credential, its key handle, a
// challenge issued to it for this purpose, then the signature and counter. The new
// counter is stored only if it is still above the stored one.
//
// The signature check, the one slow step, runs without the service's lock, so that other
// requests go on meanwhile: it needs only the request and the credential's key, which a
// credential never changes. It is made only for a challenge that is on file and unspent,
// so a stream of made-up challenges costs no more than it did. Everything else runs under
// the lock, in the order below: the outcome is the one the checks give one after another,
// and the challenge is still spent by the first attempt, good or bad.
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

  const Expectation expected{kTypeGet, challengeText.value(), options_.origin, options_.rpId};
  // The new counter the message carries, or what is wrong with it, before any counter is
  // compared (the stored one is compared by the store).
  const auto verify = [&](const Bytes& publicKey) {
    return verifyAssertion(expected, clientData.value(), authData.value(), signature.value(), publicKey, 0);
  };
  auto found = credential(uid.value());
  if (!found.ok()) return found.error();
  if (!std::ranges::equal(keyHandle.value(), found.value().keyHandle)) {
    return unauthorized("key handle does not match the credential");
  }
  StoredCredential& cred = found.value();
  std::optional<Result<uint32_t>> verified;
  const auto unspent = store_->challengeUnspent(challengeText.value());
  if (!unspent.ok()) return unspent.error();
  if (unspent.value()) {
    request.lock().unlock();
    verified = verify(cred.publicKey);
    request.lock().lock();
  }

  // From here the challenge is spent: every refusal keeps that.
  const auto challenge = takeChallenge(challengeText.value(), purpose, uid.value());
  if (!challenge.ok()) return challenge.error();
  if (challenge.value().session != session) return unauthorized("challenge was issued for another session");

  if (!verified) verified = verify(cred.publicKey);
  if (!verified->ok()) return verified->error();
  const auto advanced = store_->advanceCounter(cred.uid, verified->value());
  if (!advanced.ok()) return advanced.error();
  if (!advanced.value()) return unauthorized("signature counter did not increase");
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

}  // namespace orvane::server
