// SPDX-License-Identifier: Apache-2.0
#include "auth_service.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "crypto.h"
#include "encoding/base64url.h"
#include "rate_limiter.h"
#include "refusal.h"
#include "webauthn.h"

namespace orvane::server {

using nlohmann::json;

namespace {

// Every table is created if missing, so a fresh file and a restart take the same path.
const char kSchema[] = R"sql(
PRAGMA foreign_keys = ON;
PRAGMA journal_mode = WAL;
PRAGMA synchronous = FULL;
CREATE TABLE IF NOT EXISTS settings(name TEXT PRIMARY KEY, value BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS users(
  id INTEGER PRIMARY KEY, name TEXT UNIQUE NOT NULL, created INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS credentials(
  uid TEXT PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES users(id),
  key_handle BLOB UNIQUE NOT NULL, public_key BLOB NOT NULL, counter INTEGER NOT NULL,
  created INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS challenges(
  challenge TEXT PRIMARY KEY, purpose TEXT NOT NULL, uid TEXT NOT NULL, username TEXT,
  registration_code TEXT, session TEXT, expires INTEGER NOT NULL, used INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS challenges_by_expiry ON challenges(expires);
CREATE TABLE IF NOT EXISTS registration_codes(
  code TEXT PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES users(id),
  expires INTEGER NOT NULL, used INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS remote_sessions(
  id TEXT PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES users(id), state TEXT NOT NULL,
  access_code TEXT, approved_uid TEXT, failures INTEGER NOT NULL DEFAULT 0, expires INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS device_tokens(
  uid TEXT PRIMARY KEY REFERENCES credentials(uid), token TEXT NOT NULL, device_name TEXT,
  updated INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS pushes(
  id INTEGER PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES users(id), device_token TEXT,
  payload TEXT NOT NULL, created INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS push_tokens(
  token TEXT PRIMARY KEY, uid TEXT NOT NULL REFERENCES credentials(uid), created INTEGER NOT NULL);
)sql";

constexpr size_t kSecretSize = 32;
constexpr size_t kMaxUsernameSize = 128;
// A wrong access code closes the session at this count, so six digits cannot be guessed.
constexpr int kMaxAccessCodeFailures = 5;
// Device tokens kept per credential; minting another retires the oldest.
constexpr int kMaxDeviceTokens = 5;

const char kPurposeRegister[] = "register";
const char kPurposeLogin[] = "login";
const char kPurposeRemote[] = "remote";
const char kPurposeRegistrationCode[] = "registrationCode";

const char kSessionPending[] = "pending";
const char kSessionApproved[] = "approved";
const char kSessionFinished[] = "finished";
const char kSessionClosed[] = "closed";

// Never starting with "-": a session id is given on command lines, where a leading dash
// would read as an option. Drawing again keeps the rest uniform.
Result<std::string> randomId(size_t bytes) {
  for (;;) {
    auto random = randomBytes(bytes);
    if (!random.ok()) return random.error();
    std::string id = base64urlEncodedString(random.value());
    if (id.empty() || id.front() != '-') return id;
  }
}

// Digits only, since a person types these codes; the digit is drawn by rejection so each
// is uniform.
Result<std::string> randomDigits(size_t count) {
  std::string out;
  while (out.size() < count) {
    auto random = randomBytes(count);
    if (!random.ok()) return random.error();
    for (const uint8_t b : random.value()) {
      if (b < 250 && out.size() < count) out.push_back(static_cast<char>('0' + b % 10));
    }
  }
  return out;
}

bool isUsableUsername(std::string_view name) {
  return !name.empty() && name.size() <= kMaxUsernameSize &&
         std::ranges::none_of(name, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// The secret from its own file: read when it exists (mode 0600, at least 32 bytes, all of
// them the key), else created with 32 random bytes.
Result<Bytes> loadOrCreateSecretFile(const std::filesystem::path& file) {
  if (auto r = checkPrivateFile(file, "secret file"); !r.ok()) return r.error();
  const auto failure = [&file](const char* doing) {
    return refusal(500, "secret file " + file.string() + ": " + doing + ": " + std::strerror(errno));
  };
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    auto secret = randomBytes(kSecretSize);
    if (!secret.ok()) return secret.error();
    fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return failure("cannot create it");
    const bool written =
        ::write(fd, secret.value().data(), kSecretSize) == static_cast<ssize_t>(kSecretSize) && ::fsync(fd) == 0;
    (void)::close(fd);  // after fsync() the secret is on disk, whatever close() says
    if (!written) return failure("cannot write it");
    return secret;
  }
  if (fd < 0) return failure("cannot open it");
  Bytes secret(4096);
  size_t size = 0;
  while (size < secret.size()) {
    const ssize_t n = ::read(fd, secret.data() + size, secret.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      (void)::close(fd);  // opened for reading only
      return failure("cannot read it");
    }
    if (n == 0) break;
    size += static_cast<size_t>(n);
  }
  (void)::close(fd);  // opened for reading only
  if (size < kSecretSize) {
    OPENSSL_cleanse(secret.data(), secret.size());
    return refusal(500, "secret file " + file.string() + " holds " + std::to_string(size) +
                            " bytes; it needs at least 32, for example from: head -c 32 /dev/urandom");
  }
  OPENSSL_cleanse(secret.data() + size, secret.size() - size);
  secret.resize(size);
  return secret;
}

Result<Bytes> loadOrCreateSecret(Database& db) {
  auto select = db.prepare("SELECT value FROM settings WHERE name = 'token.secret'");
  if (!select.ok()) return select.error();
  const auto row = select.value().step();
  if (!row.ok()) return row.error();
  if (row.value()) {
    Bytes secret = select.value().blob(0);
    if (secret.size() == kSecretSize) return secret;
  }
  auto secret = randomBytes(kSecretSize);
  if (!secret.ok()) return secret.error();
  auto insert = db.prepare("INSERT OR REPLACE INTO settings(name, value) VALUES('token.secret', ?)");
  if (!insert.ok()) return insert.error();
  if (auto r = insert.value().bind(1, secret.value()).run(); !r.ok()) return r.error();
  return secret;
}

}  // namespace

// The members of one request body, read defensively: a missing member or one of the
// wrong JSON type is a 400 that names the member.
class AuthService::Request {
 public:
  Request(const json& body, const std::string& client, std::unique_lock<std::mutex>& lock)
      : body_(body), client_(client), lock_(lock) {}

  // The client's address key (rate_limiter.h); empty for calls made in the server's process.
  const std::string& client() const { return client_; }

  // The service's lock, held when the handler is called. A handler may let it go for work
  // that reads nothing of the service's state (a signature check) and take it back after;
  // whatever it read before must then be read again.
  std::unique_lock<std::mutex>& lock() const { return lock_; }

  Result<std::string> text(const char* key) const {
    const auto it = body_.find(key);
    if (it == body_.end() || !it->is_string())
      return badRequest(std::string("member ") + key + " is missing or not a string");
    return it->get<std::string>();
  }

  // Absent and null both mean "not given".
  Result<std::optional<std::string>> optionalText(const char* key) const {
    const auto it = body_.find(key);
    if (it == body_.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return badRequest(std::string("member ") + key + " is not a string");
    return std::optional<std::string>(it->get<std::string>());
  }

  Result<Bytes> bytes(const char* key) const {
    const auto encoded = text(key);
    if (!encoded.ok()) return encoded.error();
    auto decoded = base64urlDecoded(encoded.value());
    if (!decoded) return badRequest(std::string("member ") + key + " is not base64url");
    return std::move(*decoded);
  }

 private:
  const json& body_;
  const std::string& client_;
  std::unique_lock<std::mutex>& lock_;
};

struct AuthService::Challenge {
  std::string purpose;
  std::string uid;
  std::string username;
  std::optional<std::string> registrationCode;
  std::optional<std::string> session;
};

struct AuthService::Credential {
  std::string uid;
  int64_t userId = 0;
  std::string username;
  Bytes keyHandle;
  Bytes publicKey;
};

struct AuthService::Session {
  std::string id;
  int64_t userId = 0;
  std::string state;
  std::string accessCode;
  std::string approvedUid;
  int failures = 0;
  int64_t expires = 0;
};

Result<std::unique_ptr<AuthService>> AuthService::open(const AuthServer::Options& options) {
  auto db = Database::open(options.database);
  if (!db.ok()) return db.error();
  // Pages of purged rows are zeroed and go back to the file system (auto_vacuum takes effect
  // only on a new file); the write-ahead log is checkpointed at 1 MiB and cut back to that.
  if (auto r = db.value().exec("PRAGMA auto_vacuum = INCREMENTAL; PRAGMA secure_delete = ON;"
                               " PRAGMA wal_autocheckpoint = 256; PRAGMA journal_size_limit = 1048576;");
      !r.ok()) {
    return r.error();
  }
  if (auto r = db.value().exec(kSchema); !r.ok()) return r.error();
  if (auto r = migrate(db.value()); !r.ok()) return r.error();
  Result<Bytes> secret = Bytes();
  if (options.secretFile.empty()) {
    secret = loadOrCreateSecret(db.value());
  } else {
    secret = loadOrCreateSecretFile(options.secretFile);
    if (secret.ok()) {
      if (auto r = db.value().exec("DELETE FROM settings WHERE name = 'token.secret'"); !r.ok()) return r.error();
      if (db.value().changes() > 0 && options.log) {
        options.log("the token secret kept in the database was deleted from it; the secret file is used instead");
      }
    }
  }
  if (!secret.ok()) return secret.error();
  auto service =
      std::unique_ptr<AuthService>(new AuthService(options, std::move(db).value(), std::move(secret).value()));
  service->codeGuesses_ = std::make_unique<RateLimiter>(options.limits.codeGuessesPerMinute, std::chrono::minutes(1));
  service->starts_ = std::make_unique<RateLimiter>(options.limits.startsPerMinute, std::chrono::minutes(1));
  auto count = service->db_.prepare("SELECT count(*) FROM challenges");
  if (!count.ok()) return count.error();
  if (auto row = count.value().step(); !row.ok()) return row.error();
  service->challengeCount_ = static_cast<size_t>(count.value().number(0));
  return service;
}

// Columns added since the first files were written.
Result<void> AuthService::migrate(Database& db) {
  auto column = db.prepare("SELECT 1 FROM pragma_table_info('registration_codes') WHERE name = 'attempts'");
  if (!column.ok()) return column.error();
  const auto row = column.value().step();
  if (!row.ok()) return row.error();
  if (!row.value()) return db.exec("ALTER TABLE registration_codes ADD COLUMN attempts INTEGER NOT NULL DEFAULT 0");
  return {};
}

AuthService::AuthService(AuthServer::Options options, Database db, Bytes secret)
    : options_(std::move(options)),
      db_(std::move(db)),
      secret_(std::move(secret)),
      guard_({options_.maxPendingRemoteSessions, options_.remoteStartInterval.count()}) {}

AuthService::~AuthService() { OPENSSL_cleanse(secret_.data(), secret_.size()); }

int64_t AuthService::now() const {
  const auto t = options_.clock ? options_.clock() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

Result<json> AuthService::handle(std::string_view path, const json& body, const std::string& client) {
  using Handler = Result<json> (AuthService::*)(const Request&);
  static const std::pair<std::string_view, Handler> kRoutes[] = {
      {"/registerRequest", &AuthService::registerRequest},
      {"/registerAttest", &AuthService::registerAttest},
      {"/verifyRequest", &AuthService::verifyRequest},
      {"/verifySign", &AuthService::verifySign},
      {"/remoteVerifyRequest", &AuthService::remoteVerifyRequest},
      {"/remoteVerifySign", &AuthService::remoteVerifySign},
      {"/registrationCodeRequest", &AuthService::registrationCodeRequest},
      {"/registrationCodeSign", &AuthService::registrationCodeSign},
      {"/registerDevice", &AuthService::registerDevice},
      {"/remoteLoginStart", &AuthService::remoteLoginStart},
      {"/remoteLoginFinish", &AuthService::remoteLoginFinish},
  };
  const auto route = std::ranges::find(kRoutes, path, &std::pair<std::string_view, Handler>::first);
  if (route == std::end(kRoutes)) return notFound("no such endpoint");
  if (!body.is_object()) return badRequest("request body is not a JSON object");
  std::vector<std::pair<std::string, std::string>> pushes;
  auto result = [&] {
    std::unique_lock lock(mutex_);
    auto r = (this->*(route->second))(Request(body, client, lock));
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

Result<std::string> AuthService::issueChallenge(const Challenge& challenge) {
  auto text = randomId(32);
  if (!text.ok()) return text.error();
  // Expired ones go on the purge timer; at the cap the oldest go now, so a flood of starts
  // faster than the timer cannot grow the file.
  if (challengeCount_ >= options_.limits.maxChallenges) {
    auto drop =
        db_.prepare("DELETE FROM challenges WHERE rowid IN (SELECT rowid FROM challenges ORDER BY expires LIMIT ?)");
    if (!drop.ok()) return drop.error();
    const size_t excess = challengeCount_ + 1 - std::max<size_t>(options_.limits.maxChallenges, 1);
    if (auto r = drop.value().bind(1, static_cast<int64_t>(excess)).run(); !r.ok()) return r.error();
    challengeCount_ -= std::min<size_t>(challengeCount_, static_cast<size_t>(db_.changes()));
  }
  auto insert = db_.prepare(
      "INSERT INTO challenges(challenge, purpose, uid, username, registration_code, session, expires)"
      " VALUES(?, ?, ?, ?, ?, ?, ?)");
  if (!insert.ok()) return insert.error();
  Statement& s = insert.value();
  s.bind(1, text.value()).bind(2, challenge.purpose).bind(3, challenge.uid).bind(4, challenge.username);
  challenge.registrationCode ? s.bind(5, *challenge.registrationCode) : s.bindNull(5);
  challenge.session ? s.bind(6, *challenge.session) : s.bindNull(6);
  s.bind(7, now() + options_.challengeLifetime.count());
  if (auto r = s.run(); !r.ok()) return r.error();
  ++challengeCount_;
  return text;
}

// Marks the challenge spent before any other check, so whatever follows, it never
// verifies a second message. Runs inside the caller's write transaction, so the row read
// is the row spent. The row is found first and then spent by its rowid: an UPDATE that
// also returned the row would need a statement journal, whose first chunk (64 KiB) is
// allocated and freed on every login; freeing a block that large makes the allocator trim
// the thread's heap, and the trim's TLB flush interrupts every CPU running this process.
Result<AuthService::Challenge> AuthService::takeChallenge(const std::string& text, std::string_view purpose,
                                                          const std::string& uid) {
  auto select = db_.prepare(
      "SELECT rowid, used, purpose, uid, username, registration_code, session, expires"
      " FROM challenges WHERE challenge = ?");
  if (!select.ok()) return select.error();
  Statement& s = select.value();
  const auto row = s.bind(1, text).step();
  if (!row.ok()) return row.error();
  if (!row.value()) return unauthorized("unknown challenge");
  if (s.number(1) != 0) return unauthorized("challenge already used");
  const int64_t rowid = s.number(0);
  Challenge challenge{s.text(2), s.text(3), s.text(4), std::nullopt, std::nullopt};
  if (!s.isNull(5)) challenge.registrationCode = s.text(5);
  if (!s.isNull(6)) challenge.session = s.text(6);
  const int64_t expires = s.number(7);

  auto spend = db_.prepare("UPDATE challenges SET used = 1 WHERE rowid = ? AND used = 0");
  if (!spend.ok()) return spend.error();
  if (auto r = spend.value().bind(1, rowid).run(); !r.ok()) return r.error();
  if (db_.changes() != 1) return unauthorized("challenge already used");

  if (challenge.purpose != purpose) return unauthorized("challenge was issued for another operation");
  if (challenge.uid != uid) return unauthorized("challenge was issued for another credential");
  if (now() >= expires) return unauthorized("challenge expired");
  return challenge;
}

// A credential never changes once written (only its counter does, which is not part of
// it), so the ones found are kept: every login reads its credential two or three times.
Result<AuthService::Credential> AuthService::credential(const std::string& uid) {
  if (const auto kept = credentials_.find(uid); kept != credentials_.end()) return *kept->second;
  auto select = db_.prepare(
      "SELECT c.user_id, u.name, c.key_handle, c.public_key FROM credentials c"
      " JOIN users u ON u.id = c.user_id WHERE c.uid = ?");
  if (!select.ok()) return select.error();
  Statement& s = select.value();
  const auto row = s.bind(1, uid).step();
  if (!row.ok()) return row.error();
  if (!row.value()) return notFound("unknown credential");
  auto found = std::make_shared<const Credential>(Credential{uid, s.number(0), s.text(1), s.blob(2), s.blob(3)});
  if (credentials_.size() >= kKeptCredentials) credentials_.erase(credentials_.begin());
  credentials_.emplace(uid, found);
  return *found;
}

Result<AuthService::Session> AuthService::session(const std::string& id) {
  auto select = db_.prepare(
      "SELECT user_id, state, access_code, approved_uid, failures, expires FROM remote_sessions WHERE id = ?");
  if (!select.ok()) return select.error();
  Statement& s = select.value();
  const auto row = s.bind(1, id).step();
  if (!row.ok()) return row.error();
  if (!row.value()) return notFound("unknown session");
  return Session{id, s.number(0), s.text(1), s.text(2), s.text(3), static_cast<int>(s.number(4)), s.number(5)};
}

Result<json> AuthService::signIn(const Credential& credential, const char* via) {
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

// ---- registration ------------------------------------------------------------------

Result<json> AuthService::registerRequest(const Request& request) {
  if (auto admitted = admitStart(request); !admitted.ok()) return admitted.error();
  const auto udata = request.optionalText("udata");
  if (!udata.ok()) return udata.error();
  const auto code = request.optionalText("registerCode");
  if (!code.ok()) return code.error();

  Challenge challenge{kPurposeRegister, "", "", code.value(), std::nullopt};
  if (code.value()) {
    // The code names the account; the device joins it.
    auto username = presentRegistrationCode(request.client(), *code.value(), udata.value());
    if (!username.ok()) return username.error();
    challenge.username = std::move(username).value();
  } else if (udata.value()) {
    if (!isUsableUsername(*udata.value())) return badRequest("user name is empty, too long or has control characters");
    auto select = db_.prepare("SELECT 1 FROM users WHERE name = ?");
    if (!select.ok()) return select.error();
    const auto row = select.value().bind(1, *udata.value()).step();
    if (!row.ok()) return row.error();
    // Without a code, joining an existing account would let anyone add a device to it.
    if (row.value()) return conflict("user name already taken");
    challenge.username = *udata.value();
  } else {
    auto suffix = randomId(6);
    if (!suffix.ok()) return suffix.error();
    challenge.username = "user-" + suffix.value();
  }
  auto uid = randomId(16);
  if (!uid.ok()) return uid.error();
  challenge.uid = uid.value();
  auto text = issueChallenge(challenge);
  if (!text.ok()) return text.error();
  return json{{"uid", challenge.uid}, {"challenge", text.value()}, {"rp", {{"id", options_.rpId}}}};
}

Result<json> AuthService::registerAttest(const Request& request) {
  const auto uid = request.text("uid");
  if (!uid.ok()) return uid.error();
  const auto keyHandle = request.bytes("keyHandle");
  if (!keyHandle.ok()) return keyHandle.error();
  const auto challengeText = request.text("challenge");
  if (!challengeText.ok()) return challengeText.error();
  const auto clientData = request.bytes("clientData");
  if (!clientData.ok()) return clientData.error();
  const auto attestation = request.bytes("attestData");
  if (!attestation.ok()) return attestation.error();
  const auto code = request.optionalText("registerCode");
  if (!code.ok()) return code.error();

  const auto challenge = takeChallenge(challengeText.value(), kPurposeRegister, uid.value());
  if (!challenge.ok()) return challenge.error();
  if (code.value() != challenge.value().registrationCode) {
    return unauthorized("registration code does not match the challenge");
  }
  const Expectation expected{kTypeCreate, challengeText.value(), options_.origin, options_.rpId};
  const auto verified = verifyRegistration(expected, clientData.value(), attestation.value(), keyHandle.value());
  if (!verified.ok()) return verified.error();

  auto transaction = Transaction::begin(db_);
  if (!transaction.ok()) return transaction.error();
  const auto userId = accountFor(challenge.value());
  if (!userId.ok()) return userId.error();
  const VerifiedRegistration& v = verified.value();
  auto add = db_.prepare(
      "INSERT INTO credentials(uid, user_id, key_handle, public_key, counter, created) VALUES(?, ?, ?, ?, ?, ?)"
      " ON CONFLICT DO NOTHING");
  if (!add.ok()) return add.error();
  if (auto r = add.value()
                   .bind(1, uid.value())
                   .bind(2, userId.value())
                   .bind(3, v.credentialId)
                   .bind(4, v.publicKey)
                   .bind(5, int64_t{v.signCount})
                   .bind(6, now())
                   .run();
      !r.ok()) {
    return r.error();
  }
  if (db_.changes() != 1) return conflict("key handle already registered");
  if (auto r = transaction.value().commit(); !r.ok()) return r.error();
  return signIn(Credential{uid.value(), userId.value(), challenge.value().username, v.credentialId, v.publicKey},
                "device");
}

// A registration code sent to /registerRequest, and the name of the account it adds a device
// to. Every presentation counts against the code (its attempts column), and every one that
// fails against the client's address too: past the address's limit nothing is looked up,
// so its guesses learn nothing more, and past the code's limit the code is done.
Result<std::string> AuthService::presentRegistrationCode(const std::string& client, const std::string& code,
                                                         const std::optional<std::string>& udata) {
  const int64_t t = now();
  if (!client.empty() && !codeGuesses_->allows(client, t)) {
    return refusal(429, "too many wrong registration codes from this address; try again in " +
                            std::to_string(codeGuesses_->retryAfter(client, t)) + " s");
  }
  const auto wrong = [&](Error error) -> Result<std::string> {
    if (!client.empty()) (void)codeGuesses_->take(client, t);
    return error;
  };
  auto select = db_.prepare(
      "SELECT u.name, r.expires, r.used, r.attempts FROM registration_codes r JOIN users u ON u.id = r.user_id"
      " WHERE r.code = ?");
  if (!select.ok()) return select.error();
  Statement& s = select.value();
  const auto row = s.bind(1, code).step();
  if (!row.ok()) return row.error();
  if (!row.value()) {
    // Guesses sent with a user's name are aimed at that account: they count against its
    // live codes, so they end with those codes.
    if (udata) {
      auto count = db_.prepare(
          "UPDATE registration_codes SET attempts = attempts + 1 WHERE used = 0 AND expires > ?"
          " AND user_id = (SELECT id FROM users WHERE name = ?)");
      if (!count.ok()) return count.error();
      if (auto r = count.value().bind(1, t).bind(2, *udata).run(); !r.ok()) return r.error();
    }
    return wrong(unauthorized("unknown registration code"));
  }
  const std::string username = s.text(0);
  const int64_t expires = s.number(1);
  const bool used = s.number(2) != 0;
  const int64_t attempts = s.number(3);
  if (used) return wrong(unauthorized("registration code already used"));
  if (t >= expires) return wrong(unauthorized("registration code expired"));
  if (options_.limits.codeAttempts > 0 && attempts >= options_.limits.codeAttempts) {
    return wrong(refusal(429, "registration code was tried too many times; obtain a new one"));
  }
  auto count = db_.prepare("UPDATE registration_codes SET attempts = attempts + 1 WHERE code = ?");
  if (!count.ok()) return count.error();
  if (auto r = count.value().bind(1, code).run(); !r.ok()) return r.error();
  if (udata && *udata != username) return wrong(unauthorized("user name does not match the registration code"));
  return username;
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
  const std::pair<const char*, int64_t> kSteps[] = {
      {"DELETE FROM challenges WHERE expires < ?", before},
      {"DELETE FROM registration_codes WHERE expires < ?", before},
      {"DELETE FROM remote_sessions WHERE expires < ?", before},
      // A push names a session, which lives at most codeLifetime.
      {"DELETE FROM pushes WHERE created < ?", before - options_.codeLifetime.count()},
  };
  const auto report = [this](const Error& e) {
    if (options_.log) options_.log("purge: " + e.message);
  };
  for (const auto& [sql, bound] : kSteps) {
    auto step = db_.prepare(sql);
    if (!step.ok()) {
      report(step.error());
      continue;
    }
    if (auto r = step.value().bind(1, bound).run(); !r.ok()) report(r.error());
  }
  if (auto count = db_.prepare("SELECT count(*) FROM challenges"); count.ok()) {
    if (const auto row = count.value().step(); row.ok() && row.value()) {
      challengeCount_ = static_cast<size_t>(count.value().number(0));
    }
  }
  // Gives the freed pages back and empties the write-ahead log.
  if (auto r = db_.exec("PRAGMA incremental_vacuum; PRAGMA wal_checkpoint(TRUNCATE);"); !r.ok()) report(r.error());
  codeGuesses_->sweep(t);
  starts_->sweep(t);
}

// The account a verified registration joins: the one its registration code names, or a
// new one under the name reserved by its challenge. REQUIRES: inside a transaction.
Result<int64_t> AuthService::accountFor(const Challenge& challenge) {
  if (challenge.registrationCode) {
    // Spent here, in the transaction that adds the device, so a failed registration leaves
    // the code usable and two devices can never both use it.
    auto spend = db_.prepare(
        "UPDATE registration_codes SET used = 1 WHERE code = ? AND used = 0 AND expires > ? RETURNING user_id");
    if (!spend.ok()) return spend.error();
    const auto row = spend.value().bind(1, *challenge.registrationCode).bind(2, now()).step();
    if (!row.ok()) return row.error();
    if (!row.value()) return unauthorized("registration code expired or already used");
    return spend.value().number(0);
  }
  auto insert = db_.prepare("INSERT INTO users(name, created) VALUES(?, ?) ON CONFLICT(name) DO NOTHING RETURNING id");
  if (!insert.ok()) return insert.error();
  const auto row = insert.value().bind(1, challenge.username).bind(2, now()).step();
  if (!row.ok()) return row.error();
  if (!row.value()) return conflict("user name already taken");
  return insert.value().number(0);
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
// and the challenge is still spent by the first attempt, good or bad. Spending it and
// storing the new counter is one transaction.
Result<AuthService::Credential> AuthService::checkAssertion(const Request& request, std::string_view purpose,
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
  // compared (the stored one is compared under the lock).
  const auto verify = [&](const Bytes& publicKey) {
    return verifyAssertion(expected, clientData.value(), authData.value(), signature.value(), publicKey, 0);
  };
  auto found = credential(uid.value());
  if (!found.ok()) return found.error();
  if (!std::ranges::equal(keyHandle.value(), found.value().keyHandle)) {
    return unauthorized("key handle does not match the credential");
  }
  Credential& cred = found.value();
  std::optional<Result<uint32_t>> verified;
  const auto unspent = challengeUnspent(challengeText.value());
  if (!unspent.ok()) return unspent.error();
  if (unspent.value()) {
    request.lock().unlock();
    verified = verify(cred.publicKey);
    request.lock().lock();
  }

  auto transaction = Transaction::begin(db_);
  if (!transaction.ok()) return transaction.error();
  // From here the challenge may be spent: every refusal keeps that.
  const auto spentWith = [&](Error error) -> Result<Credential> {
    if (auto r = transaction.value().commit(); !r.ok()) return r.error();
    return error;
  };
  const auto challenge = takeChallenge(challengeText.value(), purpose, uid.value());
  if (!challenge.ok()) return spentWith(challenge.error());
  if (challenge.value().session != session) return spentWith(unauthorized("challenge was issued for another session"));

  if (!verified) verified = verify(cred.publicKey);
  if (!verified->ok()) return spentWith(verified->error());
  // The stored counter is compared by the update itself: it changes the row only when the
  // new counter is above it.
  const uint32_t counter = verified->value();
  auto update = db_.prepare("UPDATE credentials SET counter = ? WHERE uid = ? AND counter < ?");
  if (!update.ok()) return update.error();
  if (auto r = update.value().bind(1, int64_t{counter}).bind(2, cred.uid).bind(3, int64_t{counter}).run(); !r.ok()) {
    return r.error();
  }
  if (db_.changes() != 1) return spentWith(unauthorized("signature counter did not increase"));
  if (auto r = transaction.value().commit(); !r.ok()) return r.error();
  return std::move(cred);
}

// Whether `text` names a challenge on file that no attempt has spent yet.
Result<bool> AuthService::challengeUnspent(const std::string& text) {
  auto select = db_.prepare("SELECT used FROM challenges WHERE challenge = ?");
  if (!select.ok()) return select.error();
  const auto row = select.value().bind(1, text).step();
  if (!row.ok()) return row.error();
  return row.value() && select.value().number(0) == 0;
}

Result<json> AuthService::verifyRequest(const Request& request) {
  const auto uid = request.text("uid");
  if (!uid.ok()) return uid.error();
  const auto cred = credential(uid.value());
  if (!cred.ok()) return cred.error();
  const auto text =
      issueChallenge(Challenge{kPurposeLogin, uid.value(), cred.value().username, std::nullopt, std::nullopt});
  if (!text.ok()) return text.error();
  return json{{"challenge", text.value()}, {"rpId", options_.rpId}};
}

Result<json> AuthService::verifySign(const Request& request) {
  const auto cred = checkAssertion(request, kPurposeLogin, std::nullopt);
  if (!cred.ok()) return cred.error();
  // The token is made from the credential alone.
  request.lock().unlock();
  return signIn(cred.value(), "device");
}

Result<json> AuthService::registrationCodeRequest(const Request& request) {
  const auto uid = request.text("uid");
  if (!uid.ok()) return uid.error();
  const auto cred = credential(uid.value());
  if (!cred.ok()) return cred.error();
  const auto text = issueChallenge(
      Challenge{kPurposeRegistrationCode, uid.value(), cred.value().username, std::nullopt, std::nullopt});
  if (!text.ok()) return text.error();
  return json{{"challenge", text.value()}, {"rpId", options_.rpId}};
}

Result<json> AuthService::registrationCodeSign(const Request& request) {
  const auto cred = checkAssertion(request, kPurposeRegistrationCode, std::nullopt);
  if (!cred.ok()) return cred.error();
  auto code = randomDigits(10);
  if (!code.ok()) return code.error();
  auto insert = db_.prepare("INSERT INTO registration_codes(code, user_id, expires) VALUES(?, ?, ?)");
  if (!insert.ok()) return insert.error();
  if (auto r = insert.value()
                   .bind(1, code.value())
                   .bind(2, cred.value().userId)
                   .bind(3, now() + options_.codeLifetime.count())
                   .run();
      !r.ok()) {
    return r.error();
  }
  return json{{"code", code.value()}};
}

Result<json> AuthService::registerDevice(const Request& request) {
  const auto uid = request.text("uid");
  if (!uid.ok()) return uid.error();
  const auto token = request.text("devicetoken");
  if (!token.ok()) return token.error();
  const auto name = request.optionalText("devicename");
  if (!name.ok()) return name.error();
  const auto cred = credential(uid.value());
  if (!cred.ok()) return cred.error();
  // Only a token this server minted for this credential: otherwise anyone who knows a
  // credential id (the "uid" of every access token) could route its pushes elsewhere.
  const auto owner = deviceTokenOwner(token.value());
  if (!owner.ok()) return owner.error();
  if (owner.value() != uid.value()) return unauthorized("device token was not issued for this credential");
  auto upsert =
      db_.prepare("INSERT OR REPLACE INTO device_tokens(uid, token, device_name, updated) VALUES(?, ?, ?, ?)");
  if (!upsert.ok()) return upsert.error();
  Statement& s = upsert.value();
  s.bind(1, uid.value()).bind(2, token.value());
  name.value() ? s.bind(3, *name.value()) : s.bindNull(3);
  if (auto r = s.bind(4, now()).run(); !r.ok()) return r.error();
  return json::object();
}

// ---- remote sign-in ----------------------------------------------------------------

Result<json> AuthService::remoteLoginStart(const Request& request) {
  if (auto admitted = admitStart(request); !admitted.ok()) return admitted.error();
  const auto username = request.text("username");
  if (!username.ok()) return username.error();
  auto select = db_.prepare("SELECT id FROM users WHERE name = ?");
  if (!select.ok()) return select.error();
  const auto row = select.value().bind(1, username.value()).step();
  if (!row.ok()) return row.error();
  const int64_t expires = now() + options_.remoteSessionLifetime.count();
  const json reply{{"expiresIn", options_.remoteSessionLifetime.count()}};
  auto id = randomId(16);
  if (!id.ok()) return id.error();
  if (!row.value()) {
    // An unknown name gets the same answer as a real one, through the same limits.
    if (auto admitted = guard_.admit(username.value(), 0, now()); !admitted.ok()) return admitted.error();
    guard_.started(username.value(), now());
    guard_.addDecoy(id.value(), username.value(), expires);
    json decoy = reply;
    decoy["session"] = id.value();
    return decoy;
  }
  const int64_t userId = select.value().number(0);
  const auto pending = pendingSessions(userId);
  if (!pending.ok()) return pending.error();
  if (auto admitted = guard_.admit(username.value(), pending.value(), now()); !admitted.ok()) return admitted.error();

  auto transaction = Transaction::begin(db_);
  if (!transaction.ok()) return transaction.error();
  auto insert = db_.prepare("INSERT INTO remote_sessions(id, user_id, state, expires) VALUES(?, ?, ?, ?)");
  if (!insert.ok()) return insert.error();
  if (auto r = insert.value().bind(1, id.value()).bind(2, userId).bind(3, kSessionPending).bind(4, expires).run();
      !r.ok()) {
    return r.error();
  }
  // The push goes to every device of the user with a token; it is recorded even when
  // there is none, so the payload can still be read back.
  const std::string payload = json{{"session", id.value()}}.dump();
  auto tokens = db_.prepare(
      "SELECT d.token FROM device_tokens d JOIN credentials c ON c.uid = d.uid WHERE c.user_id = ? ORDER BY d.updated");
  if (!tokens.ok()) return tokens.error();
  std::vector<std::string> deviceTokens;
  tokens.value().bind(1, userId);
  while (true) {
    const auto next = tokens.value().step();
    if (!next.ok()) return next.error();
    if (!next.value()) break;
    deviceTokens.push_back(tokens.value().text(0));
  }
  auto record = db_.prepare("INSERT INTO pushes(user_id, device_token, payload, created) VALUES(?, ?, ?, ?)");
  if (!record.ok()) return record.error();
  Statement& s = record.value();
  s.bind(1, userId).bind(3, payload).bind(4, now());
  deviceTokens.empty() ? s.bindNull(2) : s.bind(2, json(deviceTokens).dump());
  if (auto r = s.run(); !r.ok()) return r.error();
  if (auto r = transaction.value().commit(); !r.ok()) return r.error();
  guard_.started(username.value(), now());
  for (const auto& token : deviceTokens) pendingPushes_.emplace_back(token, payload);
  if (deviceTokens.empty()) pendingPushes_.emplace_back("", payload);
  json started = reply;
  started["session"] = id.value();
  return started;
}

Result<json> AuthService::remoteVerifyRequest(const Request& request) {
  const auto uid = request.text("uid");
  if (!uid.ok()) return uid.error();
  const auto sessionId = request.text("session");
  if (!sessionId.ok()) return sessionId.error();
  const auto cred = credential(uid.value());
  if (!cred.ok()) return cred.error();
  const auto found = session(sessionId.value());
  if (!found.ok()) return found.error();
  if (found.value().userId != cred.value().userId) return unauthorized("session belongs to another user");
  if (found.value().state != kSessionPending) return conflict("session is not waiting for approval");
  if (now() >= found.value().expires) return unauthorized("session expired");
  const auto text =
      issueChallenge(Challenge{kPurposeRemote, uid.value(), cred.value().username, std::nullopt, sessionId.value()});
  if (!text.ok()) return text.error();
  return json{{"challenge", text.value()}, {"rpId", options_.rpId}};
}

Result<json> AuthService::remoteVerifySign(const Request& request) {
  const auto sessionId = request.text("session");
  if (!sessionId.ok()) return sessionId.error();
  const auto cred = checkAssertion(request, kPurposeRemote, sessionId.value());
  if (!cred.ok()) return cred.error();
  const auto found = session(sessionId.value());
  if (!found.ok()) return found.error();
  if (found.value().userId != cred.value().userId) return unauthorized("session belongs to another user");
  if (now() >= found.value().expires) return unauthorized("session expired");
  auto code = randomDigits(6);
  if (!code.ok()) return code.error();
  auto approve =
      db_.prepare("UPDATE remote_sessions SET state = ?, access_code = ?, approved_uid = ? WHERE id = ? AND state = ?");
  if (!approve.ok()) return approve.error();
  // The session keeps the expiry it was started with: the page counts down to it.
  if (auto r = approve.value()
                   .bind(1, kSessionApproved)
                   .bind(2, code.value())
                   .bind(3, cred.value().uid)
                   .bind(4, sessionId.value())
                   .bind(5, kSessionPending)
                   .run();
      !r.ok()) {
    return r.error();
  }
  if (db_.changes() != 1) return conflict("session is not waiting for approval");
  return json{{"accesscode", code.value()}};
}

Result<json> AuthService::remoteLoginFinish(const Request& request) {
  const auto sessionId = request.text("session");
  if (!sessionId.ok()) return sessionId.error();
  const auto accessCode = request.text("accesscode");
  if (!accessCode.ok()) return accessCode.error();
  if (const auto decoy = guard_.decoyExpiry(sessionId.value())) {
    if (now() >= *decoy) return unauthorized("session expired");
    return conflict("session has not been approved");
  }
  const auto found = session(sessionId.value());
  if (!found.ok()) return found.error();
  const Session& s = found.value();
  if (s.state == kSessionPending && now() >= s.expires) return unauthorized("session expired");
  if (s.state == kSessionPending) return conflict("session has not been approved");
  if (s.state == kSessionFinished) return conflict("session already finished");
  if (s.state == kSessionClosed) return unauthorized("session closed after too many wrong access codes");
  if (now() >= s.expires) return unauthorized("access code expired");
  if (!equalSecrets(bytesOf(accessCode.value()), bytesOf(s.accessCode))) {
    const bool closing = s.failures + 1 >= kMaxAccessCodeFailures;
    auto fail = db_.prepare("UPDATE remote_sessions SET failures = failures + 1, state = ? WHERE id = ?");
    if (!fail.ok()) return fail.error();
    if (auto r = fail.value().bind(1, closing ? kSessionClosed : kSessionApproved).bind(2, s.id).run(); !r.ok()) {
      return r.error();
    }
    return unauthorized(closing ? "wrong access code: too many wrong codes, the session is closed"
                                : "wrong access code");
  }
  auto finish = db_.prepare("UPDATE remote_sessions SET state = ? WHERE id = ? AND state = ?");
  if (!finish.ok()) return finish.error();
  if (auto r = finish.value().bind(1, kSessionFinished).bind(2, s.id).bind(3, kSessionApproved).run(); !r.ok()) {
    return r.error();
  }
  if (db_.changes() != 1) return conflict("session already finished");
  const auto cred = credential(s.approvedUid);
  if (!cred.ok()) return cred.error();
  return signIn(cred.value(), "remote");
}

std::optional<std::string> AuthService::lastPushPayload(const std::string& username) {
  const std::lock_guard lock(mutex_);
  auto select = db_.prepare(
      "SELECT p.payload FROM pushes p JOIN users u ON u.id = p.user_id WHERE u.name = ? ORDER BY p.id DESC LIMIT 1");
  if (!select.ok()) return std::nullopt;
  const auto row = select.value().bind(1, username).step();
  if (!row.ok() || !row.value()) return std::nullopt;
  return select.value().text(0);
}

}  // namespace orvane::server

namespace orvane::server {

Result<int> AuthService::pendingSessions(int64_t userId) {
  auto count =
      db_.prepare("SELECT COUNT(*) FROM remote_sessions WHERE user_id = ? AND state IN (?, ?) AND expires > ?");
  if (!count.ok()) return count.error();
  const auto row =
      count.value().bind(1, userId).bind(2, kSessionPending).bind(3, kSessionApproved).bind(4, now()).step();
  if (!row.ok()) return row.error();
  return row.value() ? static_cast<int>(count.value().number(0)) : 0;
}

Result<std::string> AuthService::deviceTokenOwner(const std::string& token) {
  auto select = db_.prepare("SELECT uid FROM push_tokens WHERE token = ?");
  if (!select.ok()) return select.error();
  const auto row = select.value().bind(1, token).step();
  if (!row.ok()) return row.error();
  if (!row.value()) return unauthorized("unknown device token");
  return select.value().text(0);
}

Result<std::string> AuthService::issueDeviceToken(std::string_view accessToken) {
  const auto claims = verifyAccessToken(accessToken);
  if (!claims.ok()) return claims.error();
  // A token from a sign-in at the web page names the approving device, but the holder is
  // the browser: only a device's own sign-in may take its pushes.
  if (claims.value().via != "device") return unauthorized("only a device's own access token can obtain a device token");
  const std::lock_guard lock(mutex_);
  const auto cred = credential(claims.value().uid);
  if (!cred.ok()) return cred.error();
  auto token = randomId(32);
  if (!token.ok()) return token.error();
  auto transaction = Transaction::begin(db_);
  if (!transaction.ok()) return transaction.error();
  auto insert = db_.prepare("INSERT INTO push_tokens(token, uid, created) VALUES(?, ?, ?)");
  if (!insert.ok()) return insert.error();
  if (auto r = insert.value().bind(1, token.value()).bind(2, cred.value().uid).bind(3, now()).run(); !r.ok()) {
    return r.error();
  }
  auto retire = db_.prepare(
      "DELETE FROM push_tokens WHERE uid = ?1 AND token NOT IN"
      " (SELECT token FROM push_tokens WHERE uid = ?1 ORDER BY created DESC, rowid DESC LIMIT ?2)");
  if (!retire.ok()) return retire.error();
  if (auto r = retire.value().bind(1, cred.value().uid).bind(2, int64_t{kMaxDeviceTokens}).run(); !r.ok()) {
    return r.error();
  }
  if (auto r = transaction.value().commit(); !r.ok()) return r.error();
  return token;
}

Result<bool> AuthService::isDeviceToken(const std::string& token) {
  const std::lock_guard lock(mutex_);
  auto select = db_.prepare("SELECT 1 FROM push_tokens WHERE token = ?");
  if (!select.ok()) return select.error();
  const auto row = select.value().bind(1, token).step();
  if (!row.ok()) return row.error();
  return row.value();
}

}  // namespace orvane::server
