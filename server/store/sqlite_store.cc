// SPDX-License-Identifier: Apache-2.0
#include "server/store/sqlite_store.h"

#include <nlohmann/json.hpp>
#include <utility>

namespace orvane::server {

namespace {

// Settings of the connection, not of the file: they are set on every open. Pages of purged
// rows are zeroed and go back to the file system (auto_vacuum takes effect only on a new
// file); the write-ahead log is checkpointed at 1 MiB and cut back to that.
const char kConnection[] =
    "PRAGMA auto_vacuum = INCREMENTAL; PRAGMA secure_delete = ON;"
    " PRAGMA wal_autocheckpoint = 256; PRAGMA journal_size_limit = 1048576;"
    " PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;";

// Version 1 is what the server kept before versions were written down, so a file of that
// time and a new one take the same step: every table is created only when missing, and
// registration codes, whose attempts came last, get the column when they lack it.
const char kVersion1[] = R"sql(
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
CREATE TABLE schema_version(version INTEGER NOT NULL);
INSERT INTO schema_version(version) VALUES(0);
)sql";

// Runs the version-1 script and then adds the attempts column to registration_codes only when it
// is missing. Each table statement uses IF NOT EXISTS, so the step works on an empty file and on a
// file older than version tracking. The schema_version table is created without IF NOT EXISTS.
// That holds because storedVersion reports 0, and so sends a file here, only when that table is
// absent. The 0 seeded into it is overwritten by upgrade after the last step.
Result<void> toVersion1(Database& db) {
  if (auto r = db.exec(kVersion1); !r.ok()) return r;
  bool hasAttempts = false;
  {
    auto column = db.prepare("SELECT 1 FROM pragma_table_info('registration_codes') WHERE name = 'attempts'");
    if (!column.ok()) return column.error();
    const auto row = column.value().step();
    if (!row.ok()) return row.error();
    hasAttempts = row.value();
  }
  // SQLite accepts ADD COLUMN with NOT NULL only when there is a non-null default; DEFAULT 0 also
  // gives every code already stored zero attempts.
  if (!hasAttempts) return db.exec("ALTER TABLE registration_codes ADD COLUMN attempts INTEGER NOT NULL DEFAULT 0");
  return {};
}

// The limits, counted here so that several servers on one database count together, and the
// token-signing secrets by key id. Bucket tokens are millionths of an action (BucketState).
const char kVersion2[] = R"sql(
CREATE TABLE limit_buckets(
  kind TEXT NOT NULL, key TEXT NOT NULL, tokens INTEGER NOT NULL, updated INTEGER NOT NULL,
  full_at INTEGER NOT NULL, PRIMARY KEY(kind, key));
CREATE INDEX limit_buckets_by_full ON limit_buckets(full_at);
CREATE TABLE remote_starts(
  session TEXT PRIMARY KEY, name TEXT NOT NULL, caller TEXT NOT NULL, started INTEGER NOT NULL,
  expires INTEGER NOT NULL, decoy INTEGER NOT NULL);
CREATE INDEX remote_starts_by_name ON remote_starts(name, caller, started);
CREATE INDEX remote_starts_by_expiry ON remote_starts(expires);
CREATE TABLE token_secrets(
  id INTEGER PRIMARY KEY, key_id TEXT UNIQUE NOT NULL, secret BLOB NOT NULL, created INTEGER NOT NULL);
)sql";

// Creates the version-2 tables and then moves a legacy 'token.secret' settings row into
// token_secrets, under the key id that tokenKeyId derives from the secret. The legacy row is then
// deleted. The tables have no IF NOT EXISTS, which is sound because upgrade runs this step only
// for a file stored at version 1.
Result<void> toVersion2(Database& db) {
  if (auto r = db.exec(kVersion2); !r.ok()) return r;
  // The one secret kept before key ids becomes the first with one.
  auto select = db.prepare("SELECT value FROM settings WHERE name = 'token.secret'");
  if (!select.ok()) return select.error();
  const auto row = select.value().step();
  if (!row.ok()) return row.error();
  // No legacy secret is kept, so there is nothing to move and the settings table is left as it is.
  if (!row.value()) return {};
  const Bytes secret = select.value().blob(0);
  auto insert = db.prepare("INSERT INTO token_secrets(key_id, secret, created) VALUES(?, ?, 0)");
  if (!insert.ok()) return insert.error();
  // The moved secret gets created 0, the same value tokenSecret writes, so it sorts as the oldest
  // by time as well as by id.
  if (auto r = insert.value().bind(1, tokenKeyId(secret)).bind(2, secret).run(); !r.ok()) return r;
  // The delete runs inside upgrade's transaction, so it commits together with the insert above and
  // the new version number.
  return db.exec("DELETE FROM settings WHERE name = 'token.secret'");
}

// Step i takes the schema from version i to i + 1. Add a step (and a test that upgrades a
// file of the version before it) for every change; never edit one that has shipped.
using Step = Result<void> (*)(Database&);
// The index of a step is the version it starts from, so upgrade runs kSteps[v] for v from the
// stored version up to kSchemaVersion - 1. For example, a file at version 1 with kSchemaVersion 2
// runs only toVersion2.
const Step kSteps[] = {toVersion1, toVersion2};
// Ties the array length to kSchemaVersion, so raising the version without adding a step, or adding
// a step without raising the version, fails to compile.
static_assert(std::size(kSteps) == SqliteStore::kSchemaVersion);

// Reports 0 when no schema_version table exists, which covers both a new empty file and one
// written before versions were kept. Both then run every step from toVersion1. A table that exists
// but has no row is a fault rather than a guess.
Result<int> storedVersion(Database& db) {
  auto table = db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'schema_version'");
  if (!table.ok()) return table.error();
  const auto exists = table.value().step();
  if (!exists.ok()) return exists.error();
  if (!exists.value()) return 0;
  auto select = db.prepare("SELECT version FROM schema_version");
  if (!select.ok()) return select.error();
  const auto row = select.value().step();
  if (!row.ok()) return row.error();
  if (!row.value()) return storeFault("the schema_version table is empty");
  // Only the first row is read. toVersion1 inserts exactly one row, and upgrade updates every row.
  return static_cast<int>(select.value().number(0));
}

// Reads the stored version and runs the missing steps in one transaction, so the steps and the new
// version number are committed together. A file newer than this server is refused, so older code
// does not write to a schema it does not know.
Result<void> upgrade(Database& db) {
  auto transaction = Transaction::begin(db);
  if (!transaction.ok()) return transaction.error();
  const auto version = storedVersion(db);
  if (!version.ok()) return version.error();
  // For example, a file at version 3 opened by a server with kSchemaVersion 2 gets a fault that
  // names both numbers.
  if (version.value() > SqliteStore::kSchemaVersion) {
    return storeFault("the database has schema version " + std::to_string(version.value()) +
                      ", newer than this server's " + std::to_string(SqliteStore::kSchemaVersion) +
                      "; run the server that wrote it");
  }
  // The schema is already current, so the function returns without committing; only reads happened
  // on this path.
  if (version.value() == SqliteStore::kSchemaVersion) return {};
  // Steps run in order, because each one expects the schema the step before it left. Returning on
  // the first failure skips both the version update and the commit.
  for (int v = version.value(); v < SqliteStore::kSchemaVersion; ++v) {
    if (auto r = kSteps[v](db); !r.ok()) return r;
  }
  // The UPDATE has no WHERE clause because the table holds the single row that toVersion1
  // inserted.
  auto record = db.prepare("UPDATE schema_version SET version = ?");
  if (!record.ok()) return record.error();
  if (auto r = record.value().bind(1, int64_t{SqliteStore::kSchemaVersion}).run(); !r.ok()) return r;
  return transaction.value().commit();
}

// Maps a state to the text stored in remote_sessions.state. startRemoteSignIn also writes and
// compares the literals 'pending' and 'approved', so those strings must match what this function
// returns.
const char* stateName(RemoteSession::State state) {
  switch (state) {
    case RemoteSession::State::pending:
      return "pending";
    case RemoteSession::State::approved:
      return "approved";
    case RemoteSession::State::finished:
      return "finished";
    case RemoteSession::State::closed:
      return "closed";
  }
  // This line is reached only for a value outside the four enumerators, which is then stored as
  // closed.
  return "closed";
}

// Inverts stateName by trying each of the four states in turn. Unknown text gives nullopt, which
// findRemoteSession reports as a store fault.
std::optional<RemoteSession::State> stateNamed(const std::string& name) {
  for (const auto state : {RemoteSession::State::pending, RemoteSession::State::approved,
                           RemoteSession::State::finished, RemoteSession::State::closed}) {
    if (name == stateName(state)) return state;
  }
  return std::nullopt;
}

}  // namespace

Result<std::unique_ptr<SqliteStore>> SqliteStore::open(const std::filesystem::path& path, Options options) {
  auto db = Database::open(path);
  if (!db.ok()) return db.error();
  // The timeout is set first, so every later statement, the upgrade included, waits for another
  // connection's lock instead of failing at once.
  db.value().setBusyTimeout(options.busyTimeout);
  if (auto r = db.value().exec(kConnection); !r.ok()) return r.error();
  if (auto r = upgrade(db.value()); !r.ok()) return r.error();
  std::error_code ignored;
  // The in-memory database gets an empty name. A file gets its weakly canonical path, so different
  // spellings of one path give the same name. The error_code overload keeps the call from
  // throwing.
  const std::string name = path == ":memory:" ? "" : std::filesystem::weakly_canonical(path, ignored).string();
  // The hub comes from NotificationHub::forDatabase with the name above; startRemoteSignIn
  // publishes to it and subscribe hands out its subscriptions.
  auto store = std::unique_ptr<SqliteStore>(new SqliteStore(std::move(db).value(), NotificationHub::forDatabase(name)));
  const auto count = store->countChallenges();
  if (!count.ok()) return count.error();
  // Caches the row count so that addChallenge can decide whether to trim without running count(*)
  // on every insert. The cache is set here and after purge, and addChallenge keeps it current.
  store->challengeCount_ = count.value();
  return store;
}

// Takes no lock. It is called from open, before the store is handed out, and from purge, which
// holds mutex_. count(*) always yields one row, so the step result is not tested for a row.
Result<size_t> SqliteStore::countChallenges() {
  auto count = db_.prepare("SELECT count(*) FROM challenges");
  if (!count.ok()) return count.error();
  const auto row = count.value().step();
  if (!row.ok()) return row.error();
  return static_cast<size_t>(count.value().number(0));
}

Result<int> SqliteStore::schemaVersion() {
  const std::lock_guard lock(mutex_);
  return storedVersion(db_);
}

// Returns the newest stored secret when its size equals that of fresh. Otherwise it replaces every
// stored secret with fresh and returns fresh. For example, a stored 32-byte secret with a 32-byte
// fresh one returns the stored secret and drops fresh. A stored 16-byte secret, or an empty table,
// stores fresh instead.
Result<Bytes> SqliteStore::tokenSecret(const Bytes& fresh) {
  const std::lock_guard lock(mutex_);
  auto transaction = Transaction::begin(db_);
  if (!transaction.ok()) return transaction.error();
  auto select = db_.prepare("SELECT secret FROM token_secrets ORDER BY id DESC LIMIT 1");
  if (!select.ok()) return select.error();
  const auto row = select.value().step();
  if (!row.ok()) return row.error();
  if (row.value()) {
    Bytes kept = select.value().blob(0);
    // This return happens without a commit; only the SELECT ran on this path.
    if (kept.size() == fresh.size()) return kept;
  }
  // Every key id is removed, not only the newest, so after this only fresh remains in
  // token_secrets.
  if (auto r = db_.exec("DELETE FROM token_secrets"); !r.ok()) return r.error();
  auto insert = db_.prepare("INSERT INTO token_secrets(key_id, secret, created) VALUES(?, ?, 0)");
  if (!insert.ok()) return insert.error();
  if (auto r = insert.value().bind(1, tokenKeyId(fresh)).bind(2, fresh).run(); !r.ok()) return r.error();
  if (auto r = transaction.value().commit(); !r.ok()) return r.error();
  return fresh;
}

// Returns true when at least one row was removed; changes() counts the rows of the last statement
// only.
Result<bool> SqliteStore::deleteTokenSecret() {
  const std::lock_guard lock(mutex_);
  if (auto r = db_.exec("DELETE FROM token_secrets"); !r.ok()) return r.error();
  return db_.changes() > 0;
}

// Lists secrets newest first by id, the same order rotateTokenSecret walks them in.
Result<std::vector<TokenSecret>> SqliteStore::tokenSecrets() {
  const std::lock_guard lock(mutex_);
  auto select = db_.prepare("SELECT key_id, secret, created FROM token_secrets ORDER BY id DESC");
  if (!select.ok()) return select.error();
  std::vector<TokenSecret> secrets;
  while (true) {
    const auto row = select.value().step();
    if (!row.ok()) return row.error();
    if (!row.value()) break;
    secrets.push_back(TokenSecret{select.value().text(0), select.value().blob(1), select.value().number(2)});
  }
  return secrets;
}

// Inserts fresh, then walks the secrets from newest to oldest. Each row's successor is the row
// visited just before it. A row is retired when its successor's created time plus retention is at
// or before fresh.created. The first row visited, fresh itself, is never retired. Example: ids 1
// (created 0) and 2 (created 100), fresh id 3 created 1000, retention 500. Row 2 checks 1000 + 500
// <= 1000 and is kept. Row 1 checks 100 + 500 <= 1000 and is retired.
Result<void> SqliteStore::rotateTokenSecret(const TokenSecret& fresh, int64_t retention) {
  const std::lock_guard lock(mutex_);
  auto transaction = Transaction::begin(db_);
  if (!transaction.ok()) return transaction.error();
  auto insert = db_.prepare("INSERT INTO token_secrets(key_id, secret, created) VALUES(?, ?, ?)");
  if (!insert.ok()) return insert.error();
  if (auto r = insert.value().bind(1, fresh.keyId).bind(2, fresh.secret).bind(3, fresh.created).run(); !r.ok())
    return r.error();
  // A secret stopped signing when the one after it was added; past the retention nothing it
  // signed is alive.
  auto select = db_.prepare("SELECT id, created FROM token_secrets ORDER BY id DESC");
  if (!select.ok()) return select.error();
  // Ids are collected first and deleted only after the SELECT has finished stepping, so no rows
  // are deleted from the table while it is being read.
  std::vector<int64_t> retired;
  int64_t successorCreated = 0;
  bool first = true;
  while (true) {
    const auto row = select.value().step();
    if (!row.ok()) return row.error();
    if (!row.value()) break;
    if (!first && successorCreated + retention <= fresh.created) retired.push_back(select.value().number(0));
    first = false;
    successorCreated = select.value().number(1);
  }
  auto drop = db_.prepare("DELETE FROM token_secrets WHERE id = ?");
  if (!drop.ok()) return drop.error();
  for (const int64_t id : retired) {
    if (auto r = drop.value().bind(1, id).run(); !r.ok()) return r.error();
  }
  return transaction.value().commit();
}

// Returns an empty optional when no user has that name, so an absent user is told apart from a
// failed query.
Result<std::optional<int64_t>> SqliteStore::findUser(const std::string& name) {
  const std::lock_guard lock(mutex_);
  auto select = db_.prepare("SELECT id FROM users WHERE name = ?");
  if (!select.ok()) return select.error();
  const auto row = select.value().bind(1, name).step();
  if (!row.ok()) return row.error();
  if (!row.value()) return std::optional<int64_t>();
  return std::optional<int64_t>(select.value().number(0));
}

// Joins users so the caller gets the owner's name along with the key material, in one query under
// one lock.
Result<std::optional<StoredCredential>> SqliteStore::findCredential(const std::string& uid) {
  const std::lock_guard lock(mutex_);
  auto select = db_.prepare(
      "SELECT c.user_id, u.name, c.key_handle, c.public_key FROM credentials c"
      " JOIN users u ON u.id = c.user_id WHERE c.uid = ?");
  if (!select.ok()) return select.error();
  Statement& s = select.value();
  const auto row = s.bind(1, uid).step();
  if (!row.ok()) return row.error();
  if (!row.value()) return std::optional<StoredCredential>();
  return std::optional<StoredCredential>(StoredCredential{uid, s.number(0), s.text(1), s.blob(2), s.blob(3)});
}

// Finds the owning user in one of two ways. With a registration code it spends the code and uses
// that code's user. Without one it creates a new user under newUsername. Then it inserts the
// credential. The refusals return before the commit, so the spent code or the new user row is
// never committed alongside a refused registration.
Result<CredentialAdded> SqliteStore::addCredential(const NewCredential& credential, int64_t now) {
  const std::lock_guard lock(mutex_);
  auto transaction = Transaction::begin(db_);
  if (!transaction.ok()) return transaction.error();
  int64_t userId = 0;
  if (credential.registrationCode) {
    // Spent in the transaction that adds the device, so a failed registration leaves the
    // code usable and two devices can never both use it.
    auto spend = db_.prepare(
        "UPDATE registration_codes SET used = 1 WHERE code = ? AND used = 0 AND expires > ? RETURNING user_id");
    if (!spend.ok()) return spend.error();
    const auto row = spend.value().bind(1, *credential.registrationCode).bind(2, now).step();
    if (!row.ok()) return row.error();
    // An unknown, used or expired code all update no row and so return no row; all three come back
    // as codeNotUsable.
    if (!row.value()) return CredentialAdded{CredentialAdded::Outcome::codeNotUsable, 0};
    userId = spend.value().number(0);
  } else {
    auto insert =
        db_.prepare("INSERT INTO users(name, created) VALUES(?, ?) ON CONFLICT(name) DO NOTHING RETURNING id");
    if (!insert.ok()) return insert.error();
    const auto row = insert.value().bind(1, credential.newUsername).bind(2, now).step();
    if (!row.ok()) return row.error();
    if (!row.value()) return CredentialAdded{CredentialAdded::Outcome::usernameTaken, 0};
    userId = insert.value().number(0);
  }
  auto add = db_.prepare(
      "INSERT INTO credentials(uid, user_id, key_handle, public_key, counter, created) VALUES(?, ?, ?, ?, ?, ?)"
      " ON CONFLICT DO NOTHING");
  if (!add.ok()) return add.error();
  if (auto r = add.value()
                   .bind(1, credential.uid)
                   .bind(2, userId)
                   .bind(3, credential.keyHandle)
                   .bind(4, credential.publicKey)
                   .bind(5, int64_t{credential.counter})
                   .bind(6, now)
                   .run();
      !r.ok()) {
    return r.error();
  }
  // changes() counts the rows of the last statement only, which here is the credential insert: 1
  // when it was added, 0 when it conflicted.
  if (db_.changes() != 1) return CredentialAdded{CredentialAdded::Outcome::keyHandleTaken, 0};
  if (auto r = transaction.value().commit(); !r.ok()) return r.error();
  return CredentialAdded{CredentialAdded::Outcome::added, userId};
}

Result<bool> SqliteStore::advanceCounter(const std::string& uid, uint32_t counter) {
  const std::lock_guard lock(mutex_);
  return advanceIn(uid, counter);
}

// The comparison is the update's own, so two logins racing cannot both store.
// REQUIRES: mutex_ held.
Result<bool> SqliteStore::advanceIn(const std::string& uid, uint32_t counter) {
  // Only a strictly higher counter is stored. With a stored 5, a new 5 gives false, and a new 6
  // gives true and stores 6. The value is widened to int64_t, so the whole uint32_t range stays
  // non-negative in SQL.
  auto update = db_.prepare("UPDATE credentials SET counter = ? WHERE uid = ? AND counter < ?");
  if (!update.ok()) return update.error();
  if (auto r = update.value().bind(1, int64_t{counter}).bind(2, uid).bind(3, int64_t{counter}).run(); !r.ok()) {
    return r.error();
  }
  return db_.changes() == 1;
}

// Trims only when the cached count has reached keepAtMost, and then trims down to keepAtMost -
// room before inserting. Example: keepAtMost 6400 gives room 100 and keep 6300. With 6400 rows of
// which 40 are spent, the first trim drops those 40. The second trim drops the 60 that expire
// first, and the insert leaves 6301. A keepAtMost below 128 gives room 1.
Result<void> SqliteStore::addChallenge(const StoredChallenge& challenge, size_t keepAtMost) {
  const std::lock_guard lock(mutex_);
  size_t count = challengeCount_;
  // Expired ones go on the purge timer; at the cap some go now, so a flood of starts faster
  // than the timer cannot grow the file. A server that issues faster than challenges
  // expire lives at the cap, so the trim makes room for 1/64th of it at once: one delete of
  // a run of rows instead of a row's three pages (table and two indexes) on every issue.
  // Under it the insert is a transaction of its own, with no BEGIN and COMMIT to run.
  const size_t room = std::max<size_t>(1, keepAtMost / 64);
  // The transaction exists only when trimming, so that the deletes and the insert commit together.
  // Under the cap the insert runs on its own.
  std::optional<Transaction> transaction;
  if (count >= keepAtMost) {
    auto begun = Transaction::begin(db_);
    if (!begun.ok()) return begun.error();
    transaction.emplace(std::move(begun).value());
    // min keeps the subtraction from wrapping around. With keepAtMost 0, room is 1 and keep is 0,
    // so every insert first deletes all stored challenges.
    const size_t keep = keepAtMost - std::min(room, keepAtMost);  // before the insert
    // Spent ones first, the longest kept first (they are only there to word a replay's
    // refusal), and then the unspent ones that expire first.
    static constexpr const char* kTrims[] = {
        "DELETE FROM challenges WHERE rowid IN (SELECT rowid FROM challenges WHERE used = 1 LIMIT ?)",
        "DELETE FROM challenges WHERE rowid IN (SELECT rowid FROM challenges ORDER BY expires LIMIT ?)"};
    for (const char* sql : kTrims) {
      // The excess is recomputed from the count left by the previous trim. When the spent rows
      // alone bring the count down to keep, the second trim is skipped.
      const size_t excess = count - std::min(count, keep);
      if (excess == 0) break;
      auto drop = db_.prepare(sql);
      if (!drop.ok()) return drop.error();
      if (auto r = drop.value().bind(1, static_cast<int64_t>(excess)).run(); !r.ok()) return r.error();
      // min stops the unsigned count from wrapping when the cached count is below the number of
      // rows the delete removed.
      count -= std::min<size_t>(count, static_cast<size_t>(db_.changes()));
    }
  }
  auto insert = db_.prepare(
      "INSERT INTO challenges(challenge, purpose, uid, username, registration_code, session, expires)"
      " VALUES(?, ?, ?, ?, ?, ?, ?)");
  if (!insert.ok()) return insert.error();
  Statement& s = insert.value();
  s.bind(1, challenge.text).bind(2, challenge.purpose).bind(3, challenge.uid).bind(4, challenge.username);
  // An absent registration code or session is stored as NULL, which spendIn reads back as nullopt
  // rather than as empty text.
  challenge.registrationCode ? s.bind(5, *challenge.registrationCode) : s.bindNull(5);
  challenge.session ? s.bind(6, *challenge.session) : s.bindNull(6);
  s.bind(7, challenge.expires);
  if (auto r = s.run(); !r.ok()) return r.error();
  if (transaction) {
    if (auto r = transaction->commit(); !r.ok()) return r.error();
  }
  // The cache changes only after the insert, and any commit, succeeded; every earlier return
  // leaves it at its old value.
  challengeCount_ = count + 1;
  return {};
}

// Returns false both for an unknown challenge and for a spent one, and changes nothing.
Result<bool> SqliteStore::challengeUnspent(const std::string& text) {
  const std::lock_guard lock(mutex_);
  auto select = db_.prepare("SELECT used FROM challenges WHERE challenge = ?");
  if (!select.ok()) return select.error();
  const auto row = select.value().bind(1, text).step();
  if (!row.ok()) return row.error();
  return row.value() && select.value().number(0) == 0;
}

// The row is found first and then spent by its rowid, both inside one write transaction,
// so the row read is the row spent. An UPDATE that also returned the row would need a
// statement journal, whose first chunk (64 KiB) is allocated and freed on every login;
// freeing a block that large makes the allocator trim the thread's heap, and the trim's TLB
// flush interrupts every CPU running this process. REQUIRES: mutex_ held, a transaction open.
Result<ChallengeSpend> SqliteStore::spendIn(const std::string& text) {
  auto select = db_.prepare(
      "SELECT rowid, used, purpose, uid, username, registration_code, session, expires"
      " FROM challenges WHERE challenge = ?");
  if (!select.ok()) return select.error();
  Statement& s = select.value();
  const auto row = s.bind(1, text).step();
  if (!row.ok()) return row.error();
  // An unknown challenge and a spent one get different outcomes, so callers can refuse a replay in
  // its own words.
  if (!row.value()) return ChallengeSpend{ChallengeSpend::Outcome::unknown, {}};
  if (s.number(1) != 0) return ChallengeSpend{ChallengeSpend::Outcome::alreadyUsed, {}};
  const int64_t rowid = s.number(0);
  ChallengeSpend spent{ChallengeSpend::Outcome::spent,
                       StoredChallenge{text, s.text(2), s.text(3), s.text(4), std::nullopt, std::nullopt, s.number(7)}};
  if (!s.isNull(5)) spent.challenge.registrationCode = s.text(5);
  if (!s.isNull(6)) spent.challenge.session = s.text(6);

  // Testing used = 0 again in the UPDATE means that a row found unspent but already spent by then
  // is reported as alreadyUsed through changes().
  auto spend = db_.prepare("UPDATE challenges SET used = 1 WHERE rowid = ? AND used = 0");
  if (!spend.ok()) return spend.error();
  if (auto r = spend.value().bind(1, rowid).run(); !r.ok()) return r.error();
  if (db_.changes() != 1) return ChallengeSpend{ChallengeSpend::Outcome::alreadyUsed, {}};
  return spent;
}

// Commits only when the outcome is spent. The other outcomes wrote nothing, so they return without
// a commit.
Result<ChallengeSpend> SqliteStore::spendChallenge(const std::string& text) {
  const std::lock_guard lock(mutex_);
  auto transaction = Transaction::begin(db_);
  if (!transaction.ok()) return transaction.error();
  auto spent = spendIn(text);
  if (!spent.ok() || spent.value().outcome != ChallengeSpend::Outcome::spent) return spent;
  if (auto r = transaction.value().commit(); !r.ok()) return r.error();
  return spent;
}

// Spends the challenge and, when challengeFits accepts the claim, advances the credential's
// counter, all in one transaction. The spend is committed even when the claim does not fit or the
// counter does not advance. A challenge found unspent is therefore used up by any redemption, and
// counterAdvanced stays false.
Result<ChallengeRedemption> SqliteStore::redeemChallenge(const std::string& text, const AssertionClaim& claim) {
  const std::lock_guard lock(mutex_);
  auto transaction = Transaction::begin(db_);
  if (!transaction.ok()) return transaction.error();
  auto spent = spendIn(text);
  if (!spent.ok()) return spent.error();
  ChallengeRedemption redeemed{std::move(spent).value(), false};
  if (redeemed.spend.outcome != ChallengeSpend::Outcome::spent) return redeemed;
  if (challengeFits(redeemed.spend.challenge, claim)) {
    const auto advanced = advanceIn(claim.uid, claim.counter);
    if (!advanced.ok()) return advanced.error();
    redeemed.counterAdvanced = advanced.value();
  }
  if (auto r = transaction.value().commit(); !r.ok()) return r.error();
  return redeemed;
}

// A code that is already stored fails on the primary key, and that error is returned as it is.
Result<void> SqliteStore::addRegistrationCode(const std::string& code, int64_t userId, int64_t expires) {
  const std::lock_guard lock(mutex_);
  auto insert = db_.prepare("INSERT INTO registration_codes(code, user_id, expires) VALUES(?, ?, ?)");
  if (!insert.ok()) return insert.error();
  return insert.value().bind(1, code).bind(2, userId).bind(3, expires).run();
}

// Looks up the code with its user's name and decides the outcome in this order: used, expired, too
// many attempts, counted. Only the counted case increments attempts and commits. When the code is
// unknown and a name was claimed, every live code of that named user gets an attempt, so guessing
// codes for a name uses up that user's attempts. Otherwise a default CodePresentation is returned.
Result<CodePresentation> SqliteStore::presentRegistrationCode(const std::string& code,
                                                              const std::optional<std::string>& claimedName,
                                                              int64_t now, int maxAttempts) {
  const std::lock_guard lock(mutex_);
  auto transaction = Transaction::begin(db_);
  if (!transaction.ok()) return transaction.error();
  auto select = db_.prepare(
      "SELECT u.name, r.expires, r.used, r.attempts FROM registration_codes r JOIN users u ON u.id = r.user_id"
      " WHERE r.code = ?");
  if (!select.ok()) return select.error();
  Statement& s = select.value();
  const auto row = s.bind(1, code).step();
  if (!row.ok()) return row.error();
  CodePresentation found;
  if (!row.value()) {
    if (claimedName) {
      auto count = db_.prepare(
          "UPDATE registration_codes SET attempts = attempts + 1 WHERE used = 0 AND expires > ?"
          " AND user_id = (SELECT id FROM users WHERE name = ?)");
      if (!count.ok()) return count.error();
      if (auto r = count.value().bind(1, now).bind(2, *claimedName).run(); !r.ok()) return r.error();
      if (auto r = transaction.value().commit(); !r.ok()) return r.error();
    }
    return found;
  }
  found.username = s.text(0);
  const int64_t expires = s.number(1);
  const bool used = s.number(2) != 0;
  const int64_t attempts = s.number(3);
  if (used) {
    found.outcome = CodePresentation::Outcome::alreadyUsed;
  } else if (now >= expires) {
    found.outcome = CodePresentation::Outcome::expired;
  } else if (maxAttempts > 0 && attempts >= maxAttempts) {
    found.outcome = CodePresentation::Outcome::tooManyAttempts;
  } else {
    auto count = db_.prepare("UPDATE registration_codes SET attempts = attempts + 1 WHERE code = ?");
    if (!count.ok()) return count.error();
    if (auto r = count.value().bind(1, code).run(); !r.ok()) return r.error();
    if (auto r = transaction.value().commit(); !r.ok()) return r.error();
    found.outcome = CodePresentation::Outcome::counted;
  }
  return found;
}

// Counts only pending or approved sessions that have not expired. COUNT(*) always yields one row,
// so the 0 fallback covers only the case of no row.
Result<int> SqliteStore::countOpenRemoteSessions(int64_t userId, int64_t now) {
  const std::lock_guard lock(mutex_);
  auto count =
      db_.prepare("SELECT COUNT(*) FROM remote_sessions WHERE user_id = ? AND state IN (?, ?) AND expires > ?");
  if (!count.ok()) return count.error();
  const auto row = count.value()
                       .bind(1, userId)
                       .bind(2, stateName(RemoteSession::State::pending))
                       .bind(3, stateName(RemoteSession::State::approved))
                       .bind(4, now)
                       .step();
  if (!row.ok()) return row.error();
  return row.value() ? static_cast<int>(count.value().number(0)) : 0;
}

// Inserts a pending session and collects the device tokens of all the user's credentials, least
// recently updated first. It records a push holding those tokens and the payload, and returns the
// tokens. Unlike startRemoteSignIn, it publishes nothing to the hub.
Result<std::vector<std::string>> SqliteStore::startRemoteSession(const RemoteSession& session,
                                                                 const std::string& payload, int64_t now) {
  const std::lock_guard lock(mutex_);
  auto transaction = Transaction::begin(db_);
  if (!transaction.ok()) return transaction.error();
  auto insert = db_.prepare("INSERT INTO remote_sessions(id, user_id, state, expires) VALUES(?, ?, ?, ?)");
  if (!insert.ok()) return insert.error();
  if (auto r = insert.value()
                   .bind(1, session.id)
                   .bind(2, session.userId)
                   .bind(3, stateName(RemoteSession::State::pending))
                   .bind(4, session.expires)
                   .run();
      !r.ok()) {
    return r.error();
  }
  auto tokens = db_.prepare(
      "SELECT d.token FROM device_tokens d JOIN credentials c ON c.uid = d.uid WHERE c.user_id = ? ORDER BY d.updated");
  if (!tokens.ok()) return tokens.error();
  std::vector<std::string> deviceTokens;
  tokens.value().bind(1, session.userId);
  while (true) {
    const auto next = tokens.value().step();
    if (!next.ok()) return next.error();
    if (!next.value()) break;
    deviceTokens.push_back(tokens.value().text(0));
  }
  // Recorded even when the user has no device token, so the payload can still be read back.
  auto record = db_.prepare("INSERT INTO pushes(user_id, device_token, payload, created) VALUES(?, ?, ?, ?)");
  if (!record.ok()) return record.error();
  Statement& s = record.value();
  s.bind(1, session.userId).bind(3, payload).bind(4, now);
  // Several tokens are stored as one JSON array text, for example ["a","b"]; no tokens give NULL.
  deviceTokens.empty() ? s.bindNull(2) : s.bind(2, nlohmann::json(deviceTokens).dump());
  if (auto r = s.run(); !r.ok()) return r.error();
  if (auto r = transaction.value().commit(); !r.ok()) return r.error();
  return deviceTokens;
}

Result<std::optional<RemoteSession>> SqliteStore::findRemoteSession(const std::string& id) {
  const std::lock_guard lock(mutex_);
  auto select = db_.prepare(
      "SELECT user_id, state, access_code, approved_uid, failures, expires FROM remote_sessions WHERE id = ?");
  if (!select.ok()) return select.error();
  Statement& s = select.value();
  const auto row = s.bind(1, id).step();
  if (!row.ok()) return row.error();
  if (!row.value()) return std::optional<RemoteSession>();
  const auto state = stateNamed(s.text(1));
  if (!state) return storeFault("remote session in an unknown state: " + s.text(1));
  return std::optional<RemoteSession>(
      RemoteSession{id, s.number(0), *state, s.text(2), s.text(3), static_cast<int>(s.number(4)), s.number(5)});
}

// Approval happens only from pending. The WHERE clause enforces that, so false means the session
// was not found or was not pending.
Result<bool> SqliteStore::approveRemoteSession(const std::string& id, const std::string& accessCode,
                                               const std::string& uid) {
  const std::lock_guard lock(mutex_);
  auto approve =
      db_.prepare("UPDATE remote_sessions SET state = ?, access_code = ?, approved_uid = ? WHERE id = ? AND state = ?");
  if (!approve.ok()) return approve.error();
  if (auto r = approve.value()
                   .bind(1, stateName(RemoteSession::State::approved))
                   .bind(2, accessCode)
                   .bind(3, uid)
                   .bind(4, id)
                   .bind(5, stateName(RemoteSession::State::pending))
                   .run();
      !r.ok()) {
    return r.error();
  }
  return db_.changes() == 1;
}

// Finishing happens only from approved; false means the session was not found or was not in that
// state.
Result<bool> SqliteStore::finishRemoteSession(const std::string& id) {
  const std::lock_guard lock(mutex_);
  auto finish = db_.prepare("UPDATE remote_sessions SET state = ? WHERE id = ? AND state = ?");
  if (!finish.ok()) return finish.error();
  if (auto r = finish.value()
                   .bind(1, stateName(RemoteSession::State::finished))
                   .bind(2, id)
                   .bind(3, stateName(RemoteSession::State::approved))
                   .run();
      !r.ok()) {
    return r.error();
  }
  return db_.changes() == 1;
}

// Counts a wrong access code only on an approved session; otherwise a default AccessCodeFailure is
// returned and nothing is written. The session closes when its failures, including this one, reach
// maxFailures. With maxFailures 3, failures go 0 to 1 and 1 to 2 while it stays approved, and 2 to
// 3 closes it. A maxFailures of 1 or less closes on the first failure.
Result<AccessCodeFailure> SqliteStore::countWrongAccessCode(const std::string& id, int maxFailures) {
  const std::lock_guard lock(mutex_);
  auto transaction = Transaction::begin(db_);
  if (!transaction.ok()) return transaction.error();
  auto select = db_.prepare("SELECT failures FROM remote_sessions WHERE id = ? AND state = ?");
  if (!select.ok()) return select.error();
  const auto row = select.value().bind(1, id).bind(2, stateName(RemoteSession::State::approved)).step();
  if (!row.ok()) return row.error();
  if (!row.value()) return AccessCodeFailure{};
  const bool closing = select.value().number(0) + 1 >= maxFailures;
  auto fail = db_.prepare("UPDATE remote_sessions SET failures = failures + 1, state = ? WHERE id = ?");
  if (!fail.ok()) return fail.error();
  const auto state = closing ? RemoteSession::State::closed : RemoteSession::State::approved;
  if (auto r = fail.value().bind(1, stateName(state)).bind(2, id).run(); !r.ok()) return r.error();
  if (auto r = transaction.value().commit(); !r.ok()) return r.error();
  return AccessCodeFailure{true, closing};
}

// Inserts the token, then keeps only the newest keepPerCredential tokens of that uid, ordered by
// created with rowid breaking ties. With a limit of 2, tokens A at 10 and B at 20 plus a new C at
// 30 leave B and C. A limit of 0 deletes every token of the uid, the new one included. A token
// already stored fails on the primary key before any retiring.
Result<void> SqliteStore::addPushToken(const std::string& token, const std::string& uid, int64_t now,
                                       int keepPerCredential) {
  const std::lock_guard lock(mutex_);
  auto transaction = Transaction::begin(db_);
  if (!transaction.ok()) return transaction.error();
  auto insert = db_.prepare("INSERT INTO push_tokens(token, uid, created) VALUES(?, ?, ?)");
  if (!insert.ok()) return insert.error();
  if (auto r = insert.value().bind(1, token).bind(2, uid).bind(3, now).run(); !r.ok()) return r.error();
  auto retire = db_.prepare(
      "DELETE FROM push_tokens WHERE uid = ?1 AND token NOT IN"
      " (SELECT token FROM push_tokens WHERE uid = ?1 ORDER BY created DESC, rowid DESC LIMIT ?2)");
  if (!retire.ok()) return retire.error();
  if (auto r = retire.value().bind(1, uid).bind(2, int64_t{keepPerCredential}).run(); !r.ok()) return r.error();
  return transaction.value().commit();
}

Result<std::optional<std::string>> SqliteStore::pushTokenOwner(const std::string& token) {
  const std::lock_guard lock(mutex_);
  auto select = db_.prepare("SELECT uid FROM push_tokens WHERE token = ?");
  if (!select.ok()) return select.error();
  const auto row = select.value().bind(1, token).step();
  if (!row.ok()) return row.error();
  if (!row.value()) return std::optional<std::string>();
  return std::optional<std::string>(select.value().text(0));
}

// Keeps one token per credential uid and replaces it in place. A missing device name overwrites
// any earlier name with NULL.
Result<void> SqliteStore::setDeviceToken(const std::string& uid, const std::string& token,
                                         const std::optional<std::string>& deviceName, int64_t now) {
  const std::lock_guard lock(mutex_);
  auto upsert = db_.prepare(
      "INSERT INTO device_tokens(uid, token, device_name, updated) VALUES(?, ?, ?, ?) ON CONFLICT(uid) DO UPDATE"
      " SET token = excluded.token, device_name = excluded.device_name, updated = excluded.updated");
  if (!upsert.ok()) return upsert.error();
  Statement& s = upsert.value();
  s.bind(1, uid).bind(2, token);
  deviceName ? s.bind(3, *deviceName) : s.bindNull(3);
  return s.bind(4, now).run();
}

// Returns the most recent payload by id for the named user, whether or not that push listed any
// device token.
Result<std::optional<std::string>> SqliteStore::lastPushPayload(const std::string& username) {
  const std::lock_guard lock(mutex_);
  auto select = db_.prepare(
      "SELECT p.payload FROM pushes p JOIN users u ON u.id = p.user_id WHERE u.name = ? ORDER BY p.id DESC LIMIT 1");
  if (!select.ok()) return select.error();
  const auto row = select.value().bind(1, username).step();
  if (!row.ok()) return row.error();
  if (!row.value()) return std::optional<std::string>();
  return std::optional<std::string>(select.value().text(0));
}

// A burst of zero or less means no limit, and a default BucketCheck returns before any lock or
// query. Otherwise it reads the bucket, lets applyBucket decide, and writes back only an allowed
// take. full_at comes from bucketFullAt, and purge deletes a bucket once full_at is at or before
// its cutoff.
Result<BucketCheck> SqliteStore::checkBucket(const std::string& kind, const std::string& key, const BucketLimit& limit,
                                             bool take, int64_t now) {
  if (limit.burst <= 0) return BucketCheck{};
  const std::lock_guard lock(mutex_);
  auto transaction = Transaction::begin(db_);
  if (!transaction.ok()) return transaction.error();
  auto select = db_.prepare("SELECT tokens, updated FROM limit_buckets WHERE kind = ? AND key = ?");
  if (!select.ok()) return select.error();
  const auto row = select.value().bind(1, kind).bind(2, key).step();
  if (!row.ok()) return row.error();
  std::optional<BucketState> state;
  if (row.value()) state = BucketState{select.value().number(0), select.value().number(1)};
  // applyBucket is given state, and the upsert below reads state afterwards, so the row written is
  // state as it stands after that call.
  const BucketCheck check = applyBucket(state, limit, take, now);
  // Only a take changes what is kept: a look at a bucket leaves it as the clock finds it.
  if (!take || !check.allowed) return check;
  auto upsert = db_.prepare(
      "INSERT INTO limit_buckets(kind, key, tokens, updated, full_at) VALUES(?, ?, ?, ?, ?)"
      " ON CONFLICT(kind, key) DO UPDATE SET tokens = excluded.tokens, updated = excluded.updated,"
      " full_at = excluded.full_at");
  if (!upsert.ok()) return upsert.error();
  if (auto r = upsert.value()
                   .bind(1, kind)
                   .bind(2, key)
                   .bind(3, state->tokens)
                   .bind(4, state->updated)
                   .bind(5, bucketFullAt(*state, limit))
                   .run();
      !r.ok()) {
    return r.error();
  }
  if (auto r = transaction.value().commit(); !r.ok()) return r.error();
  return check;
}

// Inside one transaction it checks the interval per name and caller, then the caps on open starts,
// records the start, and for an existing user creates a pending session and records a push. It
// publishes only after the commit. An unknown name still records a remote_starts row as a decoy,
// so later starts for it meet the same interval and caps.
Result<RemoteStartOutcome> SqliteStore::startRemoteSignIn(const RemoteStart& start, const RemoteStartRules& rules) {
  const std::lock_guard lock(mutex_);
  auto transaction = Transaction::begin(db_);
  if (!transaction.ok()) return transaction.error();
  std::optional<int64_t> userId;
  {
    auto user = db_.prepare("SELECT id FROM users WHERE name = ?");
    if (!user.ok()) return user.error();
    const auto row = user.value().bind(1, start.username).step();
    if (!row.ok()) return row.error();
    if (row.value()) userId = user.value().number(0);
  }
  RemoteStartOutcome outcome;
  {
    auto last = db_.prepare("SELECT max(started) FROM remote_starts WHERE name = ? AND caller = ?");
    if (!last.ok()) return last.error();
    const auto row = last.value().bind(1, start.username).bind(2, start.caller).step();
    if (!row.ok()) return row.error();
    // max() over no rows still yields one NULL row, hence the isNull test. With a last start at
    // 100, an interval of 30 and now 120, the result is tooSoon with wait 10. At now 130 the start
    // is allowed, since 130 > 130 is false.
    if (row.value() && !last.value().isNull(0) && last.value().number(0) + rules.interval > start.now) {
      outcome.outcome = RemoteStartOutcome::Outcome::tooSoon;
      outcome.wait = last.value().number(0) + rules.interval - start.now;
      return outcome;
    }
  }
  // Open: a decoy until it expires, a real session while pending or approved and unexpired.
  auto open = db_.prepare(
      "SELECT count(*), coalesce(sum(r.caller = ?2), 0) FROM remote_starts r"
      " LEFT JOIN remote_sessions s ON s.id = r.session"
      " WHERE r.name = ?1 AND r.expires > ?3 AND (r.decoy = 1 OR s.state IN ('pending', 'approved'))");
  if (!open.ok()) return open.error();
  const auto counted = open.value().bind(1, start.username).bind(2, start.caller).bind(3, start.now).step();
  if (!counted.ok()) return counted.error();
  // Both caps count open starts before this one. With maxOpenPerCaller 2 and two open starts from
  // this caller, a third is refused.
  if (open.value().number(0) >= rules.maxOpenPerName || open.value().number(1) >= rules.maxOpenPerCaller) {
    outcome.outcome = RemoteStartOutcome::Outcome::tooManyOpen;
    return outcome;
  }
  auto record =
      db_.prepare("INSERT INTO remote_starts(session, name, caller, started, expires, decoy) VALUES(?, ?, ?, ?, ?, ?)");
  if (!record.ok()) return record.error();
  if (auto r = record.value()
                   .bind(1, start.session)
                   .bind(2, start.username)
                   .bind(3, start.caller)
                   .bind(4, start.now)
                   .bind(5, start.expires)
                   .bind(6, int64_t{userId ? 0 : 1})
                   .run();
      !r.ok()) {
    return r.error();
  }
  if (userId) {
    auto insert = db_.prepare("INSERT INTO remote_sessions(id, user_id, state, expires) VALUES(?, ?, 'pending', ?)");
    if (!insert.ok()) return insert.error();
    if (auto r = insert.value().bind(1, start.session).bind(2, *userId).bind(3, start.expires).run(); !r.ok())
      return r.error();
    auto tokens = db_.prepare(
        "SELECT d.token FROM device_tokens d JOIN credentials c ON c.uid = d.uid WHERE c.user_id = ?"
        " ORDER BY d.updated");
    if (!tokens.ok()) return tokens.error();
    tokens.value().bind(1, *userId);
    while (true) {
      const auto next = tokens.value().step();
      if (!next.ok()) return next.error();
      if (!next.value()) break;
      outcome.deviceTokens.push_back(tokens.value().text(0));
    }
    auto push = db_.prepare("INSERT INTO pushes(user_id, device_token, payload, created) VALUES(?, ?, ?, ?)");
    if (!push.ok()) return push.error();
    Statement& p = push.value();
    p.bind(1, *userId).bind(3, start.payload).bind(4, start.now);
    outcome.deviceTokens.empty() ? p.bindNull(2) : p.bind(2, nlohmann::json(outcome.deviceTokens).dump());
    if (auto r = p.run(); !r.ok()) return r.error();
  }
  if (auto r = transaction.value().commit(); !r.ok()) return r.error();
  // Published once committed, as a notification sent in the transaction is delivered on commit.
  if (userId) {
    hub_->publish(
        nlohmann::json{{"tokens", outcome.deviceTokens}, {"payload", start.payload}, {"expires", start.expires}}
            .dump());
  }
  return outcome;
}

// Returns an expiry only for a decoy start; a session backed by a real user gives an empty
// optional.
Result<std::optional<int64_t>> SqliteStore::decoyExpiry(const std::string& session) {
  const std::lock_guard lock(mutex_);
  auto select = db_.prepare("SELECT expires FROM remote_starts WHERE session = ? AND decoy = 1");
  if (!select.ok()) return select.error();
  const auto row = select.value().bind(1, session).step();
  if (!row.ok()) return row.error();
  if (!row.value()) return std::optional<int64_t>();
  return std::optional<int64_t>(select.value().number(0));
}

// Takes no lock of its own; subscriptions live in the hub, not in the database.
Result<std::unique_ptr<Subscription>> SqliteStore::subscribe(std::function<void(const std::string&)> deliver) {
  return hub_->subscribe(std::move(deliver));
}

// Each delete runs on its own, and a failed one is recorded while the rest still run, so the
// caller gets every failure. remote_starts share the remoteSessions cutoff. Limit buckets go when
// full_at is at or before the cutoff, which differs from the strict comparisons of the other
// deletes.
std::vector<Error> SqliteStore::purge(const PurgeBefore& before) {
  const std::lock_guard lock(mutex_);
  std::vector<Error> failures;
  const std::pair<const char*, int64_t> kSteps[] = {
      {"DELETE FROM challenges WHERE expires < ?", before.challenges},
      {"DELETE FROM registration_codes WHERE expires < ?", before.registrationCodes},
      {"DELETE FROM remote_sessions WHERE expires < ?", before.remoteSessions},
      {"DELETE FROM pushes WHERE created < ?", before.pushes},
      {"DELETE FROM remote_starts WHERE expires < ?", before.remoteSessions},
      {"DELETE FROM limit_buckets WHERE full_at <= ?", before.limits},
  };
  for (const auto& [sql, bound] : kSteps) {
    auto step = db_.prepare(sql);
    if (!step.ok()) {
      failures.push_back(step.error());
      continue;
    }
    if (auto r = step.value().bind(1, bound).run(); !r.ok()) failures.push_back(r.error());
  }
  // The deletes bypass the cache, so the count is read again. If that query fails, the old cached
  // value is kept.
  if (const auto count = countChallenges(); count.ok()) challengeCount_ = count.value();
  // Gives the freed pages back and empties the write-ahead log.
  if (auto r = db_.exec("PRAGMA incremental_vacuum; PRAGMA wal_checkpoint(TRUNCATE);"); !r.ok()) {
    failures.push_back(r.error());
  }
  return failures;
}

}  // namespace orvane::server
