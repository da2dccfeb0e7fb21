// SPDX-License-Identifier: Apache-2.0
#include "server/store/postgres_store.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>
#include <unordered_set>
#include <utility>

namespace orvane::server {

namespace {

// ---- the statements -------------------------------------------------------------------
// Every statement the store runs, each prepared on a connection the first time that
// connection runs it (so a statement whose table is gone fails alone, as a fault, and the
// others still work). Values are always parameters.
enum class Sql : size_t {
  schemaVersion,
  secretSelect,
  secretUpsert,
  secretDelete,
  userFind,
  credentialFind,
  codeSpend,
  userInsert,
  credentialInsert,
  counterAdvance,
  challengeTrim,
  challengeInsert,
  challengeUnspent,
  challengeSpend,
  challengeRedeem,
  codeInsert,
  codeSelect,
  codeCountClaimed,
  codeCount,
  sessionsOpen,
  sessionInsert,
  deviceTokensOfUser,
  pushInsert,
  sessionFind,
  sessionApprove,
  sessionFinish,
  sessionWrongCode,
  pushTokenInsert,
  pushTokenRetire,
  pushTokenOwner,
  deviceTokenUpsert,
  lastPush,
  purgeChallenges,
  purgeCodes,
  purgeSessions,
  purgePushes,
  secretsList,
  secretInsert,
  secretsDelete,
  secretRetire,
  bucketSelect,
  bucketUpsert,
  startLast,
  startOpen,
  startInsert,
  pushNotify,
  decoyFind,
  purgeStarts,
  purgeBuckets,
  count
};

constexpr std::array<const char*, static_cast<size_t>(Sql::count)> kStatements = {
    "SELECT version FROM schema_version",
    "SELECT secret FROM token_secrets ORDER BY id DESC LIMIT 1",
    "INSERT INTO token_secrets(key_id, secret, created) VALUES($1, $2, 0)",
    "DELETE FROM token_secrets",
    "SELECT id FROM users WHERE name = $1",
    "SELECT c.user_id, u.name, c.key_handle, c.public_key FROM credentials c"
    " JOIN users u ON u.id = c.user_id WHERE c.uid = $1",
    "UPDATE registration_codes SET used = 1 WHERE code = $1 AND used = 0 AND expires > $2 RETURNING user_id",
    "INSERT INTO users(name, created) VALUES($1, $2) ON CONFLICT(name) DO NOTHING RETURNING id",
    "INSERT INTO credentials(uid, user_id, key_handle, public_key, counter, created) VALUES($1, $2, $3, $4, $5, $6)"
    " ON CONFLICT DO NOTHING",
    "UPDATE credentials SET counter = $2 WHERE uid = $1 AND counter < $2",
    // Leaves room for one more under $1: spent ones go first (any: they are only kept to word
    // a replay's refusal), then the unspent ones that expire first. The two deletes see one
    // snapshot, so the second takes only unspent rows, which the first leaves alone.
    "WITH excess AS (SELECT GREATEST(0, (SELECT count(*) FROM challenges) + 1 - GREATEST($1::bigint, 1)) AS n),"
    " spent AS (DELETE FROM challenges WHERE challenge IN (SELECT challenge FROM challenges WHERE used = 1"
    " LIMIT (SELECT n FROM excess)) RETURNING 1)"
    " DELETE FROM challenges WHERE challenge IN (SELECT challenge FROM challenges WHERE used = 0 ORDER BY expires"
    " LIMIT GREATEST(0, (SELECT n FROM excess) - (SELECT count(*) FROM spent)))",
    "INSERT INTO challenges(challenge, purpose, uid, username, registration_code, session, expires)"
    " VALUES($1, $2, $3, $4, $5, $6, $7)",
    "SELECT used FROM challenges WHERE challenge = $1",
    "UPDATE challenges SET used = 1 WHERE challenge = $1 AND used = 0"
    " RETURNING purpose, uid, username, registration_code, session, expires",
    // challengeSpend, and the counter stored when the challenge fits the claim (challengeFits):
    // $2 uid, $3 counter, $4 purpose, $5 session, $6 now. Both updates see one snapshot, and
    // the counter's waits for a racing login's row lock as the spend's does.
    "WITH spent AS (UPDATE challenges SET used = 1 WHERE challenge = $1 AND used = 0"
    " RETURNING purpose, uid, username, registration_code, session, expires),"
    " advanced AS (UPDATE credentials SET counter = $3 WHERE uid = $2 AND counter < $3"
    " AND EXISTS (SELECT 1 FROM spent WHERE purpose = $4 AND uid = $2 AND session IS NOT DISTINCT FROM $5"
    " AND expires > $6) RETURNING 1)"
    " SELECT purpose, uid, username, registration_code, session, expires, (SELECT count(*) FROM advanced)"
    " FROM spent",
    "INSERT INTO registration_codes(code, user_id, expires) VALUES($1, $2, $3)",
    "SELECT u.name, r.expires, r.used, r.attempts FROM registration_codes r JOIN users u ON u.id = r.user_id"
    " WHERE r.code = $1 FOR UPDATE OF r",
    "UPDATE registration_codes SET attempts = attempts + 1 WHERE used = 0 AND expires > $1"
    " AND user_id = (SELECT id FROM users WHERE name = $2)",
    "UPDATE registration_codes SET attempts = attempts + 1 WHERE code = $1",
    "SELECT count(*) FROM remote_sessions WHERE user_id = $1 AND state IN ('pending', 'approved') AND expires > $2",
    "INSERT INTO remote_sessions(id, user_id, state, expires) VALUES($1, $2, 'pending', $3)",
    "SELECT d.token FROM device_tokens d JOIN credentials c ON c.uid = d.uid WHERE c.user_id = $1"
    " ORDER BY d.updated, d.uid",
    "INSERT INTO pushes(user_id, device_token, payload, created) VALUES($1, $2, $3, $4) RETURNING id",
    "SELECT user_id, state, access_code, approved_uid, failures, expires FROM remote_sessions WHERE id = $1",
    "UPDATE remote_sessions SET state = 'approved', access_code = $2, approved_uid = $3"
    " WHERE id = $1 AND state = 'pending'",
    "UPDATE remote_sessions SET state = 'finished' WHERE id = $1 AND state = 'approved'",
    // One statement, so the row lock it takes orders concurrent wrong codes.
    "UPDATE remote_sessions SET failures = failures + 1,"
    " state = CASE WHEN failures + 1 >= $2 THEN 'closed' ELSE 'approved' END"
    " WHERE id = $1 AND state = 'approved' RETURNING state",
    "INSERT INTO push_tokens(token, uid, created) VALUES($1, $2, $3)",
    "DELETE FROM push_tokens WHERE uid = $1 AND token NOT IN"
    " (SELECT token FROM push_tokens WHERE uid = $1 ORDER BY created DESC, id DESC LIMIT $2)",
    "SELECT uid FROM push_tokens WHERE token = $1",
    "INSERT INTO device_tokens(uid, token, device_name, updated) VALUES($1, $2, $3, $4) ON CONFLICT(uid) DO UPDATE"
    " SET token = excluded.token, device_name = excluded.device_name, updated = excluded.updated",
    "SELECT p.payload FROM pushes p JOIN users u ON u.id = p.user_id WHERE u.name = $1 ORDER BY p.id DESC LIMIT 1",
    "DELETE FROM challenges WHERE expires < $1",
    "DELETE FROM registration_codes WHERE expires < $1",
    "DELETE FROM remote_sessions WHERE expires < $1",
    "DELETE FROM pushes WHERE created < $1",
    "SELECT key_id, secret, created FROM token_secrets ORDER BY id DESC",
    "INSERT INTO token_secrets(key_id, secret, created) VALUES($1, $2, $3)",
    "DELETE FROM token_secrets",
    "DELETE FROM token_secrets WHERE key_id = $1",
    "SELECT tokens, updated FROM limit_buckets WHERE kind = $1 AND key = $2 FOR UPDATE",
    "INSERT INTO limit_buckets(kind, key, tokens, updated, full_at) VALUES($1, $2, $3, $4, $5)"
    " ON CONFLICT(kind, key) DO UPDATE SET tokens = excluded.tokens, updated = excluded.updated,"
    " full_at = excluded.full_at",
    "SELECT max(started) FROM remote_starts WHERE name = $1 AND caller = $2",
    // Open: a decoy until it expires, a real session while pending or approved and unexpired.
    "SELECT count(*), count(*) FILTER (WHERE r.caller = $2) FROM remote_starts r"
    " LEFT JOIN remote_sessions s ON s.id = r.session"
    " WHERE r.name = $1 AND r.expires > $3 AND (r.decoy = 1 OR s.state IN ('pending', 'approved'))",
    "INSERT INTO remote_starts(session, name, caller, started, expires, decoy) VALUES($1, $2, $3, $4, $5, $6)",
    "SELECT pg_notify('orvane_push', $1)",
    "SELECT expires FROM remote_starts WHERE session = $1 AND decoy = 1",
    "DELETE FROM remote_starts WHERE expires < $1",
    "DELETE FROM limit_buckets WHERE full_at <= $1",
};

std::string statementName(Sql sql) { return "orvane_" + std::to_string(static_cast<size_t>(sql)); }

// ---- the schema -----------------------------------------------------------------------
// The SQLite engine's version 1 (sqlite_store.cc), table for table and column for column,
// with the indexes the statements above look rows up by.
const char kVersion1[] = R"sql(
CREATE TABLE settings(name TEXT PRIMARY KEY, value BYTEA NOT NULL);
CREATE TABLE users(
  id BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, name TEXT UNIQUE NOT NULL, created BIGINT NOT NULL);
CREATE TABLE credentials(
  uid TEXT PRIMARY KEY, user_id BIGINT NOT NULL REFERENCES users(id),
  key_handle BYTEA UNIQUE NOT NULL, public_key BYTEA NOT NULL, counter BIGINT NOT NULL, created BIGINT NOT NULL);
CREATE INDEX credentials_by_user ON credentials(user_id);
CREATE TABLE challenges(
  challenge TEXT PRIMARY KEY, purpose TEXT NOT NULL, uid TEXT NOT NULL, username TEXT,
  registration_code TEXT, session TEXT, expires BIGINT NOT NULL, used INTEGER NOT NULL DEFAULT 0);
CREATE INDEX challenges_by_expiry ON challenges(expires);
CREATE TABLE registration_codes(
  code TEXT PRIMARY KEY, user_id BIGINT NOT NULL REFERENCES users(id),
  expires BIGINT NOT NULL, used INTEGER NOT NULL DEFAULT 0, attempts INTEGER NOT NULL DEFAULT 0);
CREATE INDEX registration_codes_by_user ON registration_codes(user_id);
CREATE TABLE remote_sessions(
  id TEXT PRIMARY KEY, user_id BIGINT NOT NULL REFERENCES users(id), state TEXT NOT NULL,
  access_code TEXT, approved_uid TEXT, failures INTEGER NOT NULL DEFAULT 0, expires BIGINT NOT NULL);
CREATE INDEX remote_sessions_by_user ON remote_sessions(user_id);
CREATE TABLE device_tokens(
  uid TEXT PRIMARY KEY REFERENCES credentials(uid), token TEXT NOT NULL, device_name TEXT, updated BIGINT NOT NULL);
CREATE TABLE pushes(
  id BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, user_id BIGINT NOT NULL REFERENCES users(id),
  device_token TEXT, payload TEXT NOT NULL, created BIGINT NOT NULL);
CREATE INDEX pushes_by_user ON pushes(user_id, id);
CREATE TABLE push_tokens(
  id BIGINT GENERATED BY DEFAULT AS IDENTITY, token TEXT PRIMARY KEY, uid TEXT NOT NULL REFERENCES credentials(uid),
  created BIGINT NOT NULL);
CREATE INDEX push_tokens_by_uid ON push_tokens(uid, created);
CREATE TABLE schema_version(version INTEGER NOT NULL);
INSERT INTO schema_version(version) VALUES(0);
)sql";

// The SQLite engine's version 2. The secret kept in settings moves to token_secrets under
// its key id (tokenKeyId(): the first 6 bytes of its SHA-256 in base64url).
const char kVersion2[] = R"sql(
CREATE TABLE limit_buckets(
  kind TEXT NOT NULL, key TEXT NOT NULL, tokens BIGINT NOT NULL, updated BIGINT NOT NULL,
  full_at BIGINT NOT NULL, PRIMARY KEY(kind, key));
CREATE INDEX limit_buckets_by_full ON limit_buckets(full_at);
CREATE TABLE remote_starts(
  session TEXT PRIMARY KEY, name TEXT NOT NULL, caller TEXT NOT NULL, started BIGINT NOT NULL,
  expires BIGINT NOT NULL, decoy INTEGER NOT NULL);
CREATE INDEX remote_starts_by_name ON remote_starts(name, caller, started);
CREATE INDEX remote_starts_by_expiry ON remote_starts(expires);
CREATE TABLE token_secrets(
  id BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, key_id TEXT UNIQUE NOT NULL,
  secret BYTEA NOT NULL, created BIGINT NOT NULL);
INSERT INTO token_secrets(key_id, secret, created)
  SELECT translate(encode(substring(sha256(value) FROM 1 FOR 6), 'base64'), '+/', '-_'), value, 0
  FROM settings WHERE name = 'token.secret';
DELETE FROM settings WHERE name = 'token.secret';
)sql";

// Step i takes the schema from version i to i + 1. Add a step (and a test that upgrades a
// database of the version before it) for every change; never edit one that has shipped.
const char* const kSteps[] = {kVersion1, kVersion2};
static_assert(std::size(kSteps) == PostgresStore::kSchemaVersion);

// Taken by every instance that opens the database, for the length of its schema
// transaction: "orvane" in ASCII.
constexpr const char* kSchemaLock = "SELECT pg_advisory_xact_lock(122518255234661)";

// ---- values ---------------------------------------------------------------------------

// Parameters of one statement: text, except bytes, which go in binary.
class Params {
 public:
  Params& text(std::string value) {
    values_.push_back(std::move(value));
    formats_.push_back(0);
    nulls_.push_back(false);
    return *this;
  }
  Params& optionalText(const std::optional<std::string>& value) { return value ? text(*value) : null(); }
  Params& number(int64_t value) { return text(std::to_string(value)); }
  Params& bytes(const Bytes& value) {
    values_.emplace_back(value.begin(), value.end());
    formats_.push_back(1);
    nulls_.push_back(false);
    return *this;
  }
  Params& null() {
    values_.emplace_back();
    formats_.push_back(0);
    nulls_.push_back(true);
    return *this;
  }

  int size() const { return static_cast<int>(values_.size()); }
  // Pointers into this object: valid while it lives unchanged.
  std::vector<const char*> pointers() const {
    std::vector<const char*> out;
    for (size_t i = 0; i < values_.size(); ++i) out.push_back(nulls_[i] ? nullptr : values_[i].data());
    return out;
  }
  std::vector<int> lengths() const {
    std::vector<int> out;
    for (const auto& v : values_) out.push_back(static_cast<int>(v.size()));
    return out;
  }
  const std::vector<int>& formats() const { return formats_; }

 private:
  std::vector<std::string> values_;
  std::vector<int> formats_;
  std::vector<bool> nulls_;
};

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

// The rows a statement gave, in text.
class Rows {
 public:
  explicit Rows(ResultPtr result) : result_(std::move(result)) {}
  int size() const { return PQntuples(result_.get()); }
  bool empty() const { return size() == 0; }
  bool isNull(int row, int column) const { return PQgetisnull(result_.get(), row, column) != 0; }
  std::string text(int row, int column) const {
    return std::string(PQgetvalue(result_.get(), row, column),
                       static_cast<size_t>(PQgetlength(result_.get(), row, column)));
  }
  std::optional<std::string> optionalText(int row, int column) const {
    return isNull(row, column) ? std::nullopt : std::optional<std::string>(text(row, column));
  }
  int64_t number(int row, int column) const {
    return std::strtoll(PQgetvalue(result_.get(), row, column), nullptr, 10);
  }
  Bytes bytes(int row, int column) const {
    size_t length = 0;
    unsigned char* raw =
        PQunescapeBytea(reinterpret_cast<const unsigned char*>(PQgetvalue(result_.get(), row, column)), &length);
    if (raw == nullptr) return {};
    Bytes out(raw, raw + length);
    PQfreemem(raw);
    return out;
  }
  // Rows an INSERT, UPDATE or DELETE touched.
  int64_t affected() const { return std::strtoll(PQcmdTuples(result_.get()), nullptr, 10); }

 private:
  ResultPtr result_;
};

// What a failed statement means for the operation that ran it.
enum class Failure {
  none,
  retry,  // a serialisation failure or a deadlock: the transaction was rolled back whole
  lost,   // the connection is gone or going
  busy,   // the server cannot serve it now (resources, a cancelled statement)
  fault,  // anything else
};

Failure classify(PGconn* connection, const PGresult* result) {
  if (PQstatus(connection) != CONNECTION_OK) return Failure::lost;
  const char* code = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  // No state from the server: libpq itself failed to talk to it.
  if (code == nullptr) return Failure::lost;
  const std::string_view state(code);
  if (state == "40001" || state == "40P01") return Failure::retry;
  // connection_exception; admin_shutdown, crash_shutdown, cannot_connect_now;
  // idle_session_timeout.
  if (state.starts_with("08") || state == "57P01" || state == "57P02" || state == "57P03" || state == "57P05") {
    return Failure::lost;
  }
  // insufficient_resources (too many connections, disk full, out of memory);
  // query_canceled; lock_not_available; operator_intervention's database_dropped aside.
  if (state.starts_with("53") || state == "57014" || state == "55P03") return Failure::busy;
  return Failure::fault;
}

std::string describe(PGconn* connection, const PGresult* result) {
  std::string message = result != nullptr ? PQresultErrorMessage(result) : PQerrorMessage(connection);
  if (message.empty()) message = PQerrorMessage(connection);
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  return message.empty() ? "the database gave no reason" : message;
}

// Notices (a server shutting down tells idle connections so) are not this server's to print.
void ignoreNotice(void*, const char*) {}

// Whether an idle connection is still worth using: a server that closed it (a restart, an
// administrator) has left an error and an end of file on its socket.
bool stillOpen(PGconn* connection) {
  for (int i = 0; i < 2; ++i) {
    if (PQstatus(connection) != CONNECTION_OK || PQconsumeInput(connection) == 0) return false;
  }
  pollfd fd{PQsocket(connection), POLLIN, 0};
  if (fd.fd < 0) return false;
  if (::poll(&fd, 1, 0) > 0 && (fd.revents & (POLLHUP | POLLERR)) != 0) return false;
  return PQstatus(connection) == CONNECTION_OK && PQtransactionStatus(connection) == PQTRANS_IDLE;
}

}  // namespace

// ---- connections ------------------------------------------------------------------------

struct PostgresStore::Connection {
  explicit Connection(PGconn* c) : pg(c) {}
  ~Connection() { PQfinish(pg); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  PGconn* pg;
  std::bitset<static_cast<size_t>(Sql::count)> prepared;
};

// A connection taken from the pool, given back (or, once marked, closed) when it ends.
class PostgresStore::Lease {
 public:
  Lease(PostgresStore* store, std::unique_ptr<Connection> connection)
      : store_(store), connection_(std::move(connection)) {}
  Lease(Lease&& other) noexcept
      : store_(std::exchange(other.store_, nullptr)), connection_(std::move(other.connection_)), drop_(other.drop_) {}
  Lease& operator=(Lease&&) = delete;
  ~Lease() {
    if (store_ != nullptr) store_->release(std::move(connection_), drop_);
  }

  Connection& connection() { return *connection_; }
  void drop() { drop_ = true; }

 private:
  PostgresStore* store_;
  std::unique_ptr<Connection> connection_;
  bool drop_ = false;
};

enum class PostgresStore::Isolation {
  // No BEGIN: the one statement the operation runs is its transaction.
  statement,
  readCommitted,
  serializable,
};

// The statements of one transaction on one leased connection. A failed statement is kept
// (its class and text) for transact() to decide on; the operation returns at once.
class PostgresStore::Transaction {
 public:
  explicit Transaction(Connection& connection) : connection_(connection) {}

  Result<Rows> run(Sql sql, const Params& params = Params()) {
    const size_t index = static_cast<size_t>(sql);
    const std::string name = statementName(sql);
    if (!connection_.prepared.test(index)) {
      ResultPtr prepared(PQprepare(connection_.pg, name.c_str(), kStatements[index], 0, nullptr));
      if (PQresultStatus(prepared.get()) != PGRES_COMMAND_OK) return fail(prepared.get());
      connection_.prepared.set(index);
    }
    const auto values = params.pointers();
    const auto lengths = params.lengths();
    ResultPtr result(PQexecPrepared(connection_.pg, name.c_str(), params.size(), values.data(), lengths.data(),
                                    params.formats().data(), 0));
    const auto status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return fail(result.get());
    return Rows(std::move(result));
  }

  // A statement without parameters, not kept prepared: transaction control and schema steps
  // (which may hold several statements).
  Result<Rows> command(const char* sql) {
    ResultPtr result(PQexec(connection_.pg, sql));
    const auto status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return fail(result.get());
    return Rows(std::move(result));
  }

  // The operation's answer needs nothing it wrote kept: roll back instead of committing.
  void discard() { discard_ = true; }
  bool discarded() const { return discard_; }
  Failure failure() const { return failure_; }
  const std::string& message() const { return message_; }
  void forget() { failure_ = Failure::none; }

 private:
  Error fail(const PGresult* result) {
    failure_ = classify(connection_.pg, result);
    message_ = describe(connection_.pg, result);
    return failure_ == Failure::fault ? storeFault(message_) : storeUnavailable(message_);
  }

  Connection& connection_;
  Failure failure_ = Failure::none;
  std::string message_;
  bool discard_ = false;
};

PostgresStore::PostgresStore(std::string connection, Options options)
    : connection_(std::move(connection)), options_(options) {}

PostgresStore::~PostgresStore() {
  stopping_ = true;
  if (wakeFd_ >= 0) {
    const uint64_t one = 1;
    (void)::write(wakeFd_, &one, sizeof one);  // an eventfd write of 1 cannot fail short
  }
  if (listener_.joinable()) listener_.join();
  if (wakeFd_ >= 0) (void)::close(wakeFd_);
}

Result<std::unique_ptr<PostgresStore>> PostgresStore::open(const std::string& connection, Options options) {
  options.poolSize = std::max<size_t>(options.poolSize, 1);
  options.attempts = std::max(options.attempts, 1);
  auto store = std::unique_ptr<PostgresStore>(new PostgresStore(connection, options));
  if (auto r = store->upgrade(); !r.ok()) return r.error();
  return store;
}

StoreStats PostgresStore::stats() const {
  StoreStats s;
  s.poolSize = options_.poolSize;
  {
    const std::lock_guard lock(poolMutex_);
    s.connectionsOpen = open_;
    s.connectionsInUse = inUse_;
  }
  s.retries = retries_.load();
  s.unavailable = unavailable_.load();
  s.faults = faults_.load();
  return s;
}

Result<PostgresStore::Lease> PostgresStore::acquire() {
  std::unique_ptr<Connection> reused;
  {
    std::unique_lock lock(poolMutex_);
    const bool free =
        poolFreed_.wait_for(lock, options_.poolWait, [this] { return !idle_.empty() || open_ < options_.poolSize; });
    if (!free) {
      return storeUnavailable("all " + std::to_string(options_.poolSize) +
                              " database connections stayed in use past the wait");
    }
    ++inUse_;
    if (!idle_.empty()) {
      reused = std::move(idle_.back());
      idle_.pop_back();
    } else {
      ++open_;
    }
  }
  if (reused && stillOpen(reused->pg)) return Lease(this, std::move(reused));
  // A new connection, or one in place of an idle one the server closed. Parameters after
  // the caller's string would override it, so the defaults come first.
  reused.reset();
  const char* const keywords[] = {"connect_timeout", "application_name", "dbname", nullptr};
  const char* const values[] = {"10", "orvane", connection_.c_str(), nullptr};
  PGconn* pg = PQconnectdbParams(keywords, values, /*expand_dbname=*/1);
  auto connection = std::make_unique<Connection>(pg);
  if (pg == nullptr || PQstatus(pg) != CONNECTION_OK) {
    const std::string why = pg != nullptr ? describe(pg, nullptr) : "out of memory";
    release(std::move(connection), /*drop=*/true);
    return storeUnavailable("cannot connect to the database: " + why);
  }
  PQsetNoticeProcessor(pg, ignoreNotice, nullptr);
  return Lease(this, std::move(connection));
}

void PostgresStore::release(std::unique_ptr<Connection> connection, bool drop) {
  const bool keep = !drop && connection && PQstatus(connection->pg) == CONNECTION_OK &&
                    PQtransactionStatus(connection->pg) == PQTRANS_IDLE;
  {
    const std::lock_guard lock(poolMutex_);
    --inUse_;
    if (keep) {
      idle_.push_back(std::move(connection));
    } else {
      --open_;
    }
  }
  poolFreed_.notify_one();
  connection.reset();  // closed outside the lock
}

// Runs `body` (Result<T>(Transaction&)) as one transaction, and is the one place that
// decides what a failure means.
//
// Isolation, chosen per operation so each keeps its contract across processes:
// - statement: one statement on its own. PostgreSQL re-checks an UPDATE's WHERE on the
//   newest row after waiting for a concurrent writer, so "WHERE used = 0" or "AND state =
//   'pending'" spends a row once without more.
// - readCommitted: several statements whose reads decide nothing across processes (the
//   challenge cap is a flood guard: two instances may each leave one over it for a moment).
// - serializable: an operation that reads and then writes on what it read (spending a
//   challenge, presenting a code, adding a credential with a code, the token secret). Of
//   two that overlap, PostgreSQL fails one with a serialisation failure, and it runs again
//   here and then sees what the other did.
//
// Retried: serialisation failures and deadlocks, which PostgreSQL has rolled back whole.
// Never retried: a lost connection, since a write may have been committed before it went
// (worst, during COMMIT); the operation is unavailable and the client may ask again.
template <typename Body>
auto PostgresStore::transact(Isolation isolation, Body&& body) {
  using Answer = decltype(body(std::declval<Transaction&>()));
  thread_local std::minstd_rand jitter(std::random_device{}());
  for (int attempt = 1;; ++attempt) {
    auto lease = acquire();
    if (!lease.ok()) {
      ++unavailable_;
      return Answer(lease.error());
    }
    Transaction tx(lease.value().connection());
    std::optional<Answer> answer;
    if (isolation == Isolation::readCommitted) {
      (void)tx.command("BEGIN ISOLATION LEVEL READ COMMITTED");
    } else if (isolation == Isolation::serializable) {
      (void)tx.command("BEGIN ISOLATION LEVEL SERIALIZABLE");
    }
    if (tx.failure() == Failure::none) answer.emplace(body(tx));
    bool committing = false;
    if (tx.failure() == Failure::none && isolation != Isolation::statement) {
      if (!answer->ok() || tx.discarded()) {
        (void)tx.command("ROLLBACK");
      } else {
        committing = true;
        (void)tx.command("COMMIT");
      }
    }
    const Failure failure = tx.failure();
    if (failure == Failure::none) {
      if (!answer->ok()) ++faults_;
      return std::move(*answer);
    }
    if (failure == Failure::lost) {
      lease.value().drop();
      ++unavailable_;
      return Answer(storeUnavailable(
          committing
              ? "the database connection was lost while committing, so whether it was kept is unknown: " + tx.message()
              : "the database connection was lost: " + tx.message()));
    }
    if (isolation != Isolation::statement && !committing) {
      tx.forget();
      (void)tx.command("ROLLBACK");
      if (tx.failure() != Failure::none) lease.value().drop();
    }
    if (failure == Failure::retry && attempt < options_.attempts) {
      ++retries_;
      { auto done = std::move(lease).value(); }  // back to the pool while waiting
      std::uniform_int_distribution<int> wait(1, 4 * attempt);
      std::this_thread::sleep_for(std::chrono::milliseconds(wait(jitter)));
      continue;
    }
    if (failure == Failure::fault) {
      ++faults_;
      return Answer(storeFault(tx.message()));
    }
    ++unavailable_;
    if (failure == Failure::retry) {
      return Answer(storeUnavailable("the transaction lost a race on each of " + std::to_string(options_.attempts) +
                                     " tries: " + tx.message()));
    }
    return Answer(storeUnavailable(tx.message()));
  }
}

// The schema transaction. At read committed, each statement after the lock sees what an
// instance that held the lock before committed (a snapshot taken before the lock would not).
Result<void> PostgresStore::upgrade() {
  return transact(Isolation::readCommitted, [](Transaction& tx) -> Result<void> {
    if (auto r = tx.command(kSchemaLock); !r.ok()) return r.error();
    const auto exists = tx.command("SELECT to_regclass('schema_version') IS NOT NULL");
    if (!exists.ok()) return exists.error();
    int version = 0;
    if (exists.value().text(0, 0) == "t") {
      const auto stored = tx.run(Sql::schemaVersion);
      if (!stored.ok()) return stored.error();
      if (stored.value().empty()) return storeFault("the schema_version table is empty");
      version = static_cast<int>(stored.value().number(0, 0));
    }
    if (version > kSchemaVersion) {
      return storeFault("the database has schema version " + std::to_string(version) + ", newer than this server's " +
                        std::to_string(kSchemaVersion) + "; run the server that wrote it");
    }
    if (version == kSchemaVersion) return {};
    for (int v = version; v < kSchemaVersion; ++v) {
      if (auto r = tx.command(kSteps[v]); !r.ok()) return r.error();
    }
    const std::string record = "UPDATE schema_version SET version = " + std::to_string(kSchemaVersion);
    if (auto r = tx.command(record.c_str()); !r.ok()) return r.error();
    return {};
  });
}

// ---- operations -------------------------------------------------------------------------

Result<int> PostgresStore::schemaVersion() {
  return transact(Isolation::statement, [](Transaction& tx) -> Result<int> {
    const auto rows = tx.run(Sql::schemaVersion);
    if (!rows.ok()) return rows.error();
    if (rows.value().empty()) return storeFault("the schema_version table is empty");
    return static_cast<int>(rows.value().number(0, 0));
  });
}

Result<Bytes> PostgresStore::tokenSecret(const Bytes& fresh) {
  return transact(Isolation::serializable, [&](Transaction& tx) -> Result<Bytes> {
    const auto kept = tx.run(Sql::secretSelect);
    if (!kept.ok()) return kept.error();
    if (!kept.value().empty()) {
      Bytes secret = kept.value().bytes(0, 0);
      if (secret.size() == fresh.size()) return secret;
    }
    if (auto r = tx.run(Sql::secretDelete); !r.ok()) return r.error();
    if (auto r = tx.run(Sql::secretUpsert, Params().text(tokenKeyId(fresh)).bytes(fresh)); !r.ok()) return r.error();
    return fresh;
  });
}

Result<bool> PostgresStore::deleteTokenSecret() {
  return transact(Isolation::statement, [](Transaction& tx) -> Result<bool> {
    const auto deleted = tx.run(Sql::secretDelete);
    if (!deleted.ok()) return deleted.error();
    return deleted.value().affected() > 0;
  });
}

Result<std::optional<int64_t>> PostgresStore::findUser(const std::string& name) {
  return transact(Isolation::statement, [&](Transaction& tx) -> Result<std::optional<int64_t>> {
    const auto rows = tx.run(Sql::userFind, Params().text(name));
    if (!rows.ok()) return rows.error();
    if (rows.value().empty()) return std::optional<int64_t>();
    return std::optional<int64_t>(rows.value().number(0, 0));
  });
}

Result<std::optional<StoredCredential>> PostgresStore::findCredential(const std::string& uid) {
  return transact(Isolation::statement, [&](Transaction& tx) -> Result<std::optional<StoredCredential>> {
    const auto rows = tx.run(Sql::credentialFind, Params().text(uid));
    if (!rows.ok()) return rows.error();
    const Rows& r = rows.value();
    if (r.empty()) return std::optional<StoredCredential>();
    return std::optional<StoredCredential>(
        StoredCredential{uid, r.number(0, 0), r.text(0, 1), r.bytes(0, 2), r.bytes(0, 3)});
  });
}

Result<CredentialAdded> PostgresStore::addCredential(const NewCredential& credential, int64_t now) {
  return transact(Isolation::serializable, [&](Transaction& tx) -> Result<CredentialAdded> {
    int64_t userId = 0;
    if (credential.registrationCode) {
      // Spent in the transaction that adds the device, so a failed registration leaves the
      // code usable and two devices can never both use it.
      const auto spent = tx.run(Sql::codeSpend, Params().text(*credential.registrationCode).number(now));
      if (!spent.ok()) return spent.error();
      if (spent.value().empty()) return CredentialAdded{CredentialAdded::Outcome::codeNotUsable, 0};
      userId = spent.value().number(0, 0);
    } else {
      const auto inserted = tx.run(Sql::userInsert, Params().text(credential.newUsername).number(now));
      if (!inserted.ok()) return inserted.error();
      if (inserted.value().empty()) return CredentialAdded{CredentialAdded::Outcome::usernameTaken, 0};
      userId = inserted.value().number(0, 0);
    }
    const auto added = tx.run(Sql::credentialInsert, Params()
                                                         .text(credential.uid)
                                                         .number(userId)
                                                         .bytes(credential.keyHandle)
                                                         .bytes(credential.publicKey)
                                                         .number(credential.counter)
                                                         .number(now));
    if (!added.ok()) return added.error();
    if (added.value().affected() != 1) {
      // The code stays unspent and the new user unmade.
      tx.discard();
      return CredentialAdded{CredentialAdded::Outcome::keyHandleTaken, 0};
    }
    return CredentialAdded{CredentialAdded::Outcome::added, userId};
  });
}

Result<bool> PostgresStore::advanceCounter(const std::string& uid, uint32_t counter) {
  return transact(Isolation::statement, [&](Transaction& tx) -> Result<bool> {
    const auto advanced = tx.run(Sql::counterAdvance, Params().text(uid).number(counter));
    if (!advanced.ok()) return advanced.error();
    return advanced.value().affected() == 1;
  });
}

Result<void> PostgresStore::addChallenge(const StoredChallenge& challenge, size_t keepAtMost) {
  // Expired ones go on the purge timer; at the cap some go now (challengeTrim), so a flood
  // of starts faster than the timer cannot grow the database. Counting the table costs a
  // scan of it, so a large cap is checked every 1/64th of it, each time trimming enough that the
  // challenges this store issues until the next check still fit under it. (Several
  // instances may each leave that many over it: the cap is a flood guard.) Between checks
  // the insert is a statement of its own, one round trip.
  const uint64_t every = std::max<uint64_t>(1, keepAtMost / 64);
  const bool trim = challengesIssued_++ % every == 0;
  const int64_t room = static_cast<int64_t>(keepAtMost > every ? keepAtMost - every + 1 : 1);
  return transact(trim ? Isolation::readCommitted : Isolation::statement, [&](Transaction& tx) -> Result<void> {
    if (trim) {
      if (auto r = tx.run(Sql::challengeTrim, Params().number(room)); !r.ok()) return r.error();
    }
    if (auto r = tx.run(Sql::challengeInsert, Params()
                                                  .text(challenge.text)
                                                  .text(challenge.purpose)
                                                  .text(challenge.uid)
                                                  .text(challenge.username)
                                                  .optionalText(challenge.registrationCode)
                                                  .optionalText(challenge.session)
                                                  .number(challenge.expires));
        !r.ok()) {
      return r.error();
    }
    return {};
  });
}

Result<bool> PostgresStore::challengeUnspent(const std::string& text) {
  return transact(Isolation::statement, [&](Transaction& tx) -> Result<bool> {
    const auto rows = tx.run(Sql::challengeUnspent, Params().text(text));
    if (!rows.ok()) return rows.error();
    return !rows.value().empty() && rows.value().number(0, 0) == 0;
  });
}

namespace {

// What a spend's returned row (purpose, uid, username, registration_code, session, expires)
// says; with none, whether the challenge was never issued or is used already.
Result<ChallengeSpend> spendFound(PostgresStore::Transaction& tx, const std::string& text, const Rows& r) {
  if (!r.empty()) {
    return ChallengeSpend{ChallengeSpend::Outcome::spent,
                          StoredChallenge{text, r.text(0, 0), r.text(0, 1), r.text(0, 2), r.optionalText(0, 3),
                                          r.optionalText(0, 4), r.number(0, 5)}};
  }
  const auto found = tx.run(Sql::challengeUnspent, Params().text(text));
  if (!found.ok()) return found.error();
  return ChallengeSpend{found.value().empty() ? ChallengeSpend::Outcome::unknown : ChallengeSpend::Outcome::alreadyUsed,
                        {}};
}

}  // namespace

// One statement spends and reads the row: of two spends racing, on this server or another,
// the second waits for the first's row lock and then finds the row used (PostgreSQL checks
// the condition again on the row the first left), so exactly one gets it back. Only a spend
// that got nothing asks why, and a challenge is never unspent again, so that answer holds.
Result<ChallengeSpend> PostgresStore::spendChallenge(const std::string& text) {
  return transact(Isolation::statement, [&](Transaction& tx) -> Result<ChallengeSpend> {
    const auto rows = tx.run(Sql::challengeSpend, Params().text(text));
    if (!rows.ok()) return rows.error();
    return spendFound(tx, text, rows.value());
  });
}

Result<ChallengeRedemption> PostgresStore::redeemChallenge(const std::string& text, const AssertionClaim& claim) {
  return transact(Isolation::statement, [&](Transaction& tx) -> Result<ChallengeRedemption> {
    const auto rows = tx.run(Sql::challengeRedeem, Params()
                                                       .text(text)
                                                       .text(claim.uid)
                                                       .number(claim.counter)
                                                       .text(claim.purpose)
                                                       .optionalText(claim.session)
                                                       .number(claim.now));
    if (!rows.ok()) return rows.error();
    auto spent = spendFound(tx, text, rows.value());
    if (!spent.ok()) return spent.error();
    const bool advanced = !rows.value().empty() && rows.value().number(0, 6) == 1;
    return ChallengeRedemption{std::move(spent).value(), advanced};
  });
}

Result<void> PostgresStore::addRegistrationCode(const std::string& code, int64_t userId, int64_t expires) {
  return transact(Isolation::statement, [&](Transaction& tx) -> Result<void> {
    if (auto r = tx.run(Sql::codeInsert, Params().text(code).number(userId).number(expires)); !r.ok()) {
      return r.error();
    }
    return {};
  });
}

Result<CodePresentation> PostgresStore::presentRegistrationCode(const std::string& code,
                                                                const std::optional<std::string>& claimedName,
                                                                int64_t now, int maxAttempts) {
  return transact(Isolation::serializable, [&](Transaction& tx) -> Result<CodePresentation> {
    const auto rows = tx.run(Sql::codeSelect, Params().text(code));
    if (!rows.ok()) return rows.error();
    const Rows& r = rows.value();
    CodePresentation found;
    if (r.empty()) {
      if (claimedName) {
        if (auto c = tx.run(Sql::codeCountClaimed, Params().number(now).text(*claimedName)); !c.ok()) {
          return c.error();
        }
      }
      return found;
    }
    found.username = r.text(0, 0);
    const int64_t expires = r.number(0, 1);
    const bool used = r.number(0, 2) != 0;
    const int64_t attempts = r.number(0, 3);
    if (used) {
      found.outcome = CodePresentation::Outcome::alreadyUsed;
    } else if (now >= expires) {
      found.outcome = CodePresentation::Outcome::expired;
    } else if (maxAttempts > 0 && attempts >= maxAttempts) {
      found.outcome = CodePresentation::Outcome::tooManyAttempts;
    } else {
      if (auto c = tx.run(Sql::codeCount, Params().text(code)); !c.ok()) return c.error();
      found.outcome = CodePresentation::Outcome::counted;
    }
    return found;
  });
}

Result<int> PostgresStore::countOpenRemoteSessions(int64_t userId, int64_t now) {
  return transact(Isolation::statement, [&](Transaction& tx) -> Result<int> {
    const auto rows = tx.run(Sql::sessionsOpen, Params().number(userId).number(now));
    if (!rows.ok()) return rows.error();
    return rows.value().empty() ? 0 : static_cast<int>(rows.value().number(0, 0));
  });
}

Result<std::vector<std::string>> PostgresStore::startRemoteSession(const RemoteSession& session,
                                                                   const std::string& payload, int64_t now) {
  return transact(Isolation::readCommitted, [&](Transaction& tx) -> Result<std::vector<std::string>> {
    if (auto r = tx.run(Sql::sessionInsert, Params().text(session.id).number(session.userId).number(session.expires));
        !r.ok()) {
      return r.error();
    }
    const auto tokens = tx.run(Sql::deviceTokensOfUser, Params().number(session.userId));
    if (!tokens.ok()) return tokens.error();
    std::vector<std::string> deviceTokens;
    deviceTokens.reserve(static_cast<size_t>(tokens.value().size()));
    for (int i = 0; i < tokens.value().size(); ++i) deviceTokens.push_back(tokens.value().text(i, 0));
    // Recorded even when the user has no device token, so the payload can still be read back.
    Params record;
    record.number(session.userId);
    deviceTokens.empty() ? record.null() : record.text(nlohmann::json(deviceTokens).dump());
    record.text(payload).number(now);
    if (auto r = tx.run(Sql::pushInsert, record); !r.ok()) return r.error();
    return deviceTokens;
  });
}

Result<std::optional<RemoteSession>> PostgresStore::findRemoteSession(const std::string& id) {
  return transact(Isolation::statement, [&](Transaction& tx) -> Result<std::optional<RemoteSession>> {
    const auto rows = tx.run(Sql::sessionFind, Params().text(id));
    if (!rows.ok()) return rows.error();
    const Rows& r = rows.value();
    if (r.empty()) return std::optional<RemoteSession>();
    const std::string stateText = r.text(0, 1);
    RemoteSession::State state;
    if (stateText == "pending") {
      state = RemoteSession::State::pending;
    } else if (stateText == "approved") {
      state = RemoteSession::State::approved;
    } else if (stateText == "finished") {
      state = RemoteSession::State::finished;
    } else if (stateText == "closed") {
      state = RemoteSession::State::closed;
    } else {
      return storeFault("remote session in an unknown state: " + stateText);
    }
    return std::optional<RemoteSession>(RemoteSession{id, r.number(0, 0), state, r.text(0, 2), r.text(0, 3),
                                                      static_cast<int>(r.number(0, 4)), r.number(0, 5)});
  });
}

Result<bool> PostgresStore::approveRemoteSession(const std::string& id, const std::string& accessCode,
                                                 const std::string& uid) {
  return transact(Isolation::statement, [&](Transaction& tx) -> Result<bool> {
    const auto approved = tx.run(Sql::sessionApprove, Params().text(id).text(accessCode).text(uid));
    if (!approved.ok()) return approved.error();
    return approved.value().affected() == 1;
  });
}

Result<bool> PostgresStore::finishRemoteSession(const std::string& id) {
  return transact(Isolation::statement, [&](Transaction& tx) -> Result<bool> {
    const auto finished = tx.run(Sql::sessionFinish, Params().text(id));
    if (!finished.ok()) return finished.error();
    return finished.value().affected() == 1;
  });
}

Result<AccessCodeFailure> PostgresStore::countWrongAccessCode(const std::string& id, int maxFailures) {
  return transact(Isolation::statement, [&](Transaction& tx) -> Result<AccessCodeFailure> {
    const auto counted = tx.run(Sql::sessionWrongCode, Params().text(id).number(maxFailures));
    if (!counted.ok()) return counted.error();
    if (counted.value().empty()) return AccessCodeFailure{};
    return AccessCodeFailure{true, counted.value().text(0, 0) == "closed"};
  });
}

Result<void> PostgresStore::addPushToken(const std::string& token, const std::string& uid, int64_t now,
                                         int keepPerCredential) {
  return transact(Isolation::readCommitted, [&](Transaction& tx) -> Result<void> {
    if (auto r = tx.run(Sql::pushTokenInsert, Params().text(token).text(uid).number(now)); !r.ok()) return r.error();
    if (auto r = tx.run(Sql::pushTokenRetire, Params().text(uid).number(keepPerCredential)); !r.ok()) {
      return r.error();
    }
    return {};
  });
}

Result<std::optional<std::string>> PostgresStore::pushTokenOwner(const std::string& token) {
  return transact(Isolation::statement, [&](Transaction& tx) -> Result<std::optional<std::string>> {
    const auto rows = tx.run(Sql::pushTokenOwner, Params().text(token));
    if (!rows.ok()) return rows.error();
    if (rows.value().empty()) return std::optional<std::string>();
    return std::optional<std::string>(rows.value().text(0, 0));
  });
}

Result<void> PostgresStore::setDeviceToken(const std::string& uid, const std::string& token,
                                           const std::optional<std::string>& deviceName, int64_t now) {
  return transact(Isolation::statement, [&](Transaction& tx) -> Result<void> {
    if (auto r = tx.run(Sql::deviceTokenUpsert, Params().text(uid).text(token).optionalText(deviceName).number(now));
        !r.ok()) {
      return r.error();
    }
    return {};
  });
}

Result<std::optional<std::string>> PostgresStore::lastPushPayload(const std::string& username) {
  return transact(Isolation::statement, [&](Transaction& tx) -> Result<std::optional<std::string>> {
    const auto rows = tx.run(Sql::lastPush, Params().text(username));
    if (!rows.ok()) return rows.error();
    if (rows.value().empty()) return std::optional<std::string>();
    return std::optional<std::string>(rows.value().text(0, 0));
  });
}

Result<BucketCheck> PostgresStore::checkBucket(const std::string& kind, const std::string& key,
                                               const BucketLimit& limit, bool take, int64_t now) {
  if (limit.burst <= 0) return BucketCheck{};
  // Serializable with the row locked: two instances taking from one bucket at once, even
  // one not kept yet, are ordered, and the loser runs again on what the winner left.
  return transact(Isolation::serializable, [&](Transaction& tx) -> Result<BucketCheck> {
    const auto rows = tx.run(Sql::bucketSelect, Params().text(kind).text(key));
    if (!rows.ok()) return rows.error();
    std::optional<BucketState> state;
    if (!rows.value().empty()) state = BucketState{rows.value().number(0, 0), rows.value().number(0, 1)};
    const BucketCheck check = applyBucket(state, limit, take, now);
    if (!take || !check.allowed) {
      tx.discard();
      return check;
    }
    if (auto r = tx.run(Sql::bucketUpsert, Params()
                                               .text(kind)
                                               .text(key)
                                               .number(state->tokens)
                                               .number(state->updated)
                                               .number(bucketFullAt(*state, limit)));
        !r.ok()) {
      return r.error();
    }
    return check;
  });
}

// Serializable: the counts decide whether to insert, so two starts for one name on two
// instances cannot both see room for one. The push's NOTIFY is sent on commit only, and a
// retried attempt's is dropped with its rollback.
Result<RemoteStartOutcome> PostgresStore::startRemoteSignIn(const RemoteStart& start, const RemoteStartRules& rules) {
  return transact(Isolation::serializable, [&](Transaction& tx) -> Result<RemoteStartOutcome> {
    RemoteStartOutcome outcome;
    const auto user = tx.run(Sql::userFind, Params().text(start.username));
    if (!user.ok()) return user.error();
    const bool known = !user.value().empty();
    const int64_t userId = known ? user.value().number(0, 0) : 0;
    const auto last = tx.run(Sql::startLast, Params().text(start.username).text(start.caller));
    if (!last.ok()) return last.error();
    if (!last.value().empty() && !last.value().isNull(0, 0) && last.value().number(0, 0) + rules.interval > start.now) {
      outcome.outcome = RemoteStartOutcome::Outcome::tooSoon;
      outcome.wait = last.value().number(0, 0) + rules.interval - start.now;
      tx.discard();
      return outcome;
    }
    const auto open = tx.run(Sql::startOpen, Params().text(start.username).text(start.caller).number(start.now));
    if (!open.ok()) return open.error();
    if (open.value().number(0, 0) >= rules.maxOpenPerName || open.value().number(0, 1) >= rules.maxOpenPerCaller) {
      outcome.outcome = RemoteStartOutcome::Outcome::tooManyOpen;
      tx.discard();
      return outcome;
    }
    if (auto r = tx.run(Sql::startInsert, Params()
                                              .text(start.session)
                                              .text(start.username)
                                              .text(start.caller)
                                              .number(start.now)
                                              .number(start.expires)
                                              .number(known ? 0 : 1));
        !r.ok()) {
      return r.error();
    }
    if (!known) return outcome;
    if (auto r = tx.run(Sql::sessionInsert, Params().text(start.session).number(userId).number(start.expires));
        !r.ok()) {
      return r.error();
    }
    const auto tokens = tx.run(Sql::deviceTokensOfUser, Params().number(userId));
    if (!tokens.ok()) return tokens.error();
    for (int i = 0; i < tokens.value().size(); ++i) outcome.deviceTokens.push_back(tokens.value().text(i, 0));
    Params record;
    record.number(userId);
    outcome.deviceTokens.empty() ? record.null() : record.text(nlohmann::json(outcome.deviceTokens).dump());
    record.text(start.payload).number(start.now);
    const auto pushed = tx.run(Sql::pushInsert, record);
    if (!pushed.ok()) return pushed.error();
    // With the push's id, by which a listener that was away reads back what it missed.
    const std::string notice = nlohmann::json{
        {"id", pushed.value().number(0, 0)},
        {"tokens", outcome.deviceTokens},
        {"payload", start.payload},
        {"expires", start.expires}}.dump();
    if (auto r = tx.run(Sql::pushNotify, Params().text(notice)); !r.ok()) return r.error();
    return outcome;
  });
}

Result<std::optional<int64_t>> PostgresStore::decoyExpiry(const std::string& session) {
  return transact(Isolation::statement, [&](Transaction& tx) -> Result<std::optional<int64_t>> {
    const auto rows = tx.run(Sql::decoyFind, Params().text(session));
    if (!rows.ok()) return rows.error();
    if (rows.value().empty()) return std::optional<int64_t>();
    return std::optional<int64_t>(rows.value().number(0, 0));
  });
}

Result<std::vector<TokenSecret>> PostgresStore::tokenSecrets() {
  return transact(Isolation::statement, [&](Transaction& tx) -> Result<std::vector<TokenSecret>> {
    const auto rows = tx.run(Sql::secretsList);
    if (!rows.ok()) return rows.error();
    std::vector<TokenSecret> secrets;
    secrets.reserve(static_cast<size_t>(rows.value().size()));
    for (int i = 0; i < rows.value().size(); ++i) {
      secrets.push_back(TokenSecret{rows.value().text(i, 0), rows.value().bytes(i, 1), rows.value().number(i, 2)});
    }
    return secrets;
  });
}

Result<void> PostgresStore::rotateTokenSecret(const TokenSecret& fresh, int64_t retention) {
  return transact(Isolation::serializable, [&](Transaction& tx) -> Result<void> {
    if (auto r = tx.run(Sql::secretInsert, Params().text(fresh.keyId).bytes(fresh.secret).number(fresh.created));
        !r.ok()) {
      return r.error();
    }
    // A secret stopped signing when the one after it was added; past the retention nothing it
    // signed is alive.
    const auto rows = tx.run(Sql::secretsList);
    if (!rows.ok()) return rows.error();
    for (int i = 1; i < rows.value().size(); ++i) {
      if (rows.value().number(i - 1, 2) + retention > fresh.created) continue;
      if (auto r = tx.run(Sql::secretRetire, Params().text(rows.value().text(i, 0))); !r.ok()) return r.error();
    }
    return {};
  });
}

Result<std::unique_ptr<Subscription>> PostgresStore::subscribe(std::function<void(const std::string&)> deliver) {
  {
    std::unique_lock start(listenerMutex_);
    if (!listener_.joinable()) {
      wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (wakeFd_ < 0) return storeFault("cannot make an eventfd for the notification listener");
      listener_ = std::thread([this] { listen(); });
    }
    // What is published after this returns must be heard: wait for the first LISTEN.
    if (!listenerReady_.wait_for(start, std::chrono::seconds(10), [this] { return listenerUp_; })) {
      return storeUnavailable("cannot listen for notifications on the database");
    }
  }
  return hub_->subscribe(std::move(deliver));
}

namespace {

// The pushes the listening thread has handed to the hub, by id, so that each reaches it once
// though it may come twice: notified, and read back from the table after a reconnection.
class HandedOn {
 public:
  // The id of a notice (its "id"), or 0 when it has none.
  static int64_t idOf(const std::string& notice) {
    const auto parsed = nlohmann::json::parse(notice, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object()) return 0;
    const auto id = parsed.find("id");
    return id != parsed.end() && id->is_number_integer() ? id->get<int64_t>() : 0;
  }

  // True the first time; a notice without an id is always new.
  bool first(int64_t id) {
    if (id <= 0) return true;
    if (!ids_.insert(id).second) return false;
    order_.push_back(id);
    if (order_.size() > kKept) {
      ids_.erase(order_.front());
      order_.pop_front();
    }
    newest_ = std::max(newest_, id);
    return true;
  }

  // Run on each new listening connection, once it listens: the first time, notes where the
  // table stands; after that, hands on what was committed while no connection listened,
  // from a little before the newest handed on (ids are taken in one order and committed in
  // another), never from before the first time. False when the database did not answer.
  bool catchUp(PGconn* pg, NotificationHub& hub) {
    if (floor_ < 0) {
      const auto newest = query(pg, "SELECT coalesce(max(id), 0) FROM pushes", Params());
      if (!newest) return false;
      floor_ = newest->number(0, 0);
      newest_ = std::max(newest_, floor_);
      return true;
    }
    const auto missed = query(pg, "SELECT id, device_token, payload FROM pushes WHERE id > $1 ORDER BY id",
                              Params().number(std::max(floor_, newest_ - kSlack)));
    if (!missed) return false;
    for (int i = 0; i < missed->size(); ++i) {
      const int64_t id = missed->number(i, 0);
      if (!first(id)) continue;
      auto tokens =
          missed->isNull(i, 1) ? nlohmann::json::array() : nlohmann::json::parse(missed->text(i, 1), nullptr, false);
      if (!tokens.is_array()) tokens = nlohmann::json::array();
      hub.publish(nlohmann::json{{"id", id}, {"tokens", tokens}, {"payload", missed->text(i, 2)}}.dump());
    }
    return true;
  }

 private:
  // One statement on the listening connection, not kept prepared; nothing when it failed.
  static std::optional<Rows> query(PGconn* pg, const char* sql, const Params& params) {
    const auto values = params.pointers();
    const auto lengths = params.lengths();
    ResultPtr r(
        PQexecParams(pg, sql, params.size(), nullptr, values.data(), lengths.data(), params.formats().data(), 0));
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return std::nullopt;
    return Rows(std::move(r));
  }

  static constexpr size_t kKept = 1024;
  static constexpr int64_t kSlack = 64;
  std::unordered_set<int64_t> ids_;
  std::deque<int64_t> order_;
  int64_t newest_ = 0;
  int64_t floor_ = -1;  // the newest on file when this store first listened; -1 before
};

}  // namespace

// LISTEN on a connection of its own, waiting on its socket (no polling of tables): each
// notification goes to the hub. A lost connection is opened again after a pause that grows
// to a few seconds; the destructor's eventfd write ends the wait at once. What was committed
// in between was notified to no one here, so it is read back from the table (HandedOn).
void PostgresStore::listen() {
  std::chrono::milliseconds pause(100);
  HandedOn handed;
  while (!stopping_) {
    const char* const keywords[] = {"connect_timeout", "application_name", "dbname", nullptr};
    const char* const values[] = {"10", "orvane-listen", connection_.c_str(), nullptr};
    std::unique_ptr<PGconn, void (*)(PGconn*)> pg(PQconnectdbParams(keywords, values, 1), PQfinish);
    bool listening = false;
    if (pg && PQstatus(pg.get()) == CONNECTION_OK) {
      PQsetNoticeProcessor(pg.get(), ignoreNotice, nullptr);
      ResultPtr r(PQexec(pg.get(), "LISTEN orvane_push"));
      listening = PQresultStatus(r.get()) == PGRES_COMMAND_OK;
    }
    // After LISTEN, so that nothing falls between what is read and what is notified.
    listening = listening && handed.catchUp(pg.get(), *hub_);
    if (listening) {
      {
        const std::lock_guard lock(listenerMutex_);
        listenerUp_ = true;
      }
      listenerReady_.notify_all();
    }
    while (listening && !stopping_) {
      pause = std::chrono::milliseconds(100);
      pollfd fds[2] = {{PQsocket(pg.get()), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (stopping_) break;
      if (PQconsumeInput(pg.get()) == 0) break;  // the connection is gone
      while (PGnotify* n = PQnotifies(pg.get())) {
        if (handed.first(HandedOn::idOf(n->extra))) hub_->publish(n->extra);
        PQfreemem(n);
      }
      if (PQstatus(pg.get()) != CONNECTION_OK) break;
    }
    if (stopping_) return;
    pollfd wake{wakeFd_, POLLIN, 0};
    (void)::poll(&wake, 1, static_cast<int>(pause.count()));
    pause = std::min(pause * 2, std::chrono::milliseconds(3000));
  }
}

std::vector<Error> PostgresStore::purge(const PurgeBefore& before) {
  std::vector<Error> failures;
  const std::pair<Sql, int64_t> kKinds[] = {
      {Sql::purgeChallenges, before.challenges},   {Sql::purgeCodes, before.registrationCodes},
      {Sql::purgeSessions, before.remoteSessions}, {Sql::purgePushes, before.pushes},
      {Sql::purgeStarts, before.remoteSessions},   {Sql::purgeBuckets, before.limits},
  };
  for (const auto& kind : kKinds) {
    auto purged = transact(Isolation::statement, [&](Transaction& tx) -> Result<void> {
      if (auto r = tx.run(kind.first, Params().number(kind.second)); !r.ok()) return r.error();
      return {};
    });
    if (!purged.ok()) failures.push_back(purged.error());
  }
  return failures;
}

}  // namespace orvane::server
