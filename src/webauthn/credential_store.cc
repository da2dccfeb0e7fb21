// SPDX-License-Identifier: Apache-2.0
#include "webauthn/credential_store.h"

#include <sqlite3.h>

#include "platform/sqlite_file.h"

namespace orvane::webauthn {
namespace {

// "ORVW": a credential file of ours.
constexpr sqlite::Schema kSchema{
    .applicationId = 0x4f525657,
    .version = 1,
    .createSql =
        "CREATE TABLE credentials (id BLOB PRIMARY KEY NOT NULL, rp_id TEXT NOT NULL, user_id BLOB NOT NULL, "
        "user_name TEXT NOT NULL, display_name TEXT NOT NULL, key_id TEXT NOT NULL, "
        "sign_count INTEGER NOT NULL, created INTEGER NOT NULL); "
        "CREATE INDEX credentials_by_rp ON credentials (rp_id, created)",
    .checkTable = "credentials",
    // One sync per commit, as the account state: the counter is written on every assertion.
    .writeAheadLog = true,
};

// Column order here must match the indexes rowOf reads (0 to 7); every SELECT and RETURNING in
// this file uses this list, so a reordering has to change rowOf with it.
constexpr char kColumns[] = "id, rp_id, user_id, user_name, display_name, key_id, sign_count, created";

// SQLITE_TRANSIENT has SQLite take its own copy of the bytes, so the span only needs to live until
// the bind returns.
int bindBlob(sqlite3_stmt* s, int index, ByteSpan bytes) {
  // A zero-length blob would bind as NULL with a null pointer; an empty id never matches.
  static const uint8_t kNothing = 0;
  return sqlite3_bind_blob64(s, index, bytes.empty() ? &kNothing : bytes.data(), bytes.size(), SQLITE_TRANSIENT);
}

// The length is passed explicitly, so the text needs no terminator and an embedded NUL is kept
// rather than ending the value.
int bindText(sqlite3_stmt* s, int index, const std::string& text) {
  return sqlite3_bind_text64(s, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// sqlite3_column_blob gives null for a NULL column or a zero-length blob; both read as empty
// Bytes. The pointer is fetched before the size, as SQLite requires.
Bytes blobAt(sqlite3_stmt* s, int column) {
  const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(s, column));
  return data ? Bytes(data, data + sqlite3_column_bytes(s, column)) : Bytes{};
}

// The length comes from sqlite3_column_bytes rather than from the terminator, so an embedded NUL
// survives.
std::string textAt(sqlite3_stmt* s, int column) {
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
  return data ? std::string(data, static_cast<size_t>(sqlite3_column_bytes(s, column))) : std::string{};
}

// Needs a statement that has just stepped to SQLITE_ROW with columns in kColumns order.
StoredCredential rowOf(sqlite3_stmt* s) {
  StoredCredential c;
  c.id = blobAt(s, 0);
  c.rpId = textAt(s, 1);
  c.userId = blobAt(s, 2);
  c.userName = textAt(s, 3);
  c.userDisplayName = textAt(s, 4);
  c.keyId = textAt(s, 5);
  const int64_t count = sqlite3_column_int64(s, 6);
  // A stored value outside 0 to 4294967295 reads as 0 instead of being truncated: -1 becomes 0,
  // not 4294967295.
  c.signCount = count < 0 || count > 0xffffffffLL ? 0 : static_cast<uint32_t>(count);
  c.created = sqlite3_column_int64(s, 7);
  return c;
}

}  // namespace

// Opens the file on first use and keeps the connection; the caller must hold mutex_. A failed open
// leaves db_ empty, so the next call tries again.
Result<sqlite3*> CredentialStore::db() {
  if (db_) return db_.get();
  Result<SqliteDb> opened = sqlite::openOwnedDatabase(file_, kSchema, sqlite::kDefaultBusyTimeout);
  if (!opened.ok()) return opened.error();
  db_ = std::move(opened).value();
  return db_.get();
}

// The text, if given, binds to ?1 and the blob to the next index, so the blob is ?2 with text and
// ?1 without; find and remove pass only a blob, list only text or nothing. All rows are gathered
// until SQLITE_DONE, and any other step result discards them and returns an error.
Result<std::vector<StoredCredential>> CredentialStore::query(const char* sql, const std::string* text,
                                                             const Bytes* blob) {
  Result<sqlite3*> handle = db();
  if (!handle.ok()) return handle.error();
  Result<SqliteStmt> statement = sqlite::prepare(handle.value(), file_, sql);
  if (!statement.ok()) return statement.error();
  sqlite3_stmt* s = statement.value().get();
  int index = 1;
  if (text && bindText(s, index++, *text) != SQLITE_OK) return sqlite::sqliteError(handle.value(), file_, "binding");
  if (blob && bindBlob(s, index++, *blob) != SQLITE_OK) return sqlite::sqliteError(handle.value(), file_, "binding");
  std::vector<StoredCredential> rows;
  for (;;) {
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return sqlite::sqliteError(handle.value(), file_, "reading credentials");
    rows.push_back(rowOf(s));
  }
  return rows;
}

// Select, delete and insert run inside one write transaction, so the rows answered as replaced are
// exactly the ones deleted; any early return skips the commit.
Result<std::vector<StoredCredential>> CredentialStore::add(const StoredCredential& credential) {
  const std::lock_guard lock(mutex_);
  Result<sqlite3*> handle = db();
  if (!handle.ok()) return handle.error();
  sqlite3* d = handle.value();
  Result<sqlite::WriteTransaction> transaction = sqlite::WriteTransaction::begin(d, file_);
  if (!transaction.ok()) return transaction.error();
  // The match is on relying party and user only: a new id already held by another pair makes the
  // insert break the primary key and add fail.
  const std::string replacedSql =
      std::string("SELECT ") + kColumns + " FROM credentials WHERE rp_id = ?1 AND user_id = ?2";
  Result<SqliteStmt> replacedQuery = sqlite::prepare(d, file_, replacedSql);
  if (!replacedQuery.ok()) return replacedQuery.error();
  sqlite3_stmt* q = replacedQuery.value().get();
  if (bindText(q, 1, credential.rpId) != SQLITE_OK || bindBlob(q, 2, credential.userId) != SQLITE_OK) {
    return sqlite::sqliteError(d, file_, "binding");
  }
  std::vector<StoredCredential> replaced;
  for (int rc = sqlite3_step(q); rc != SQLITE_DONE; rc = sqlite3_step(q)) {
    if (rc != SQLITE_ROW) return sqlite::sqliteError(d, file_, "reading credentials");
    replaced.push_back(rowOf(q));
  }
  // Deletes the same rows the select above just read, with no other write possible in between
  // inside the transaction.
  Result<SqliteStmt> removal = sqlite::prepare(d, file_, "DELETE FROM credentials WHERE rp_id = ?1 AND user_id = ?2");
  if (!removal.ok()) return removal.error();
  sqlite3_stmt* r = removal.value().get();
  if (bindText(r, 1, credential.rpId) != SQLITE_OK || bindBlob(r, 2, credential.userId) != SQLITE_OK ||
      sqlite3_step(r) != SQLITE_DONE) {
    return sqlite::sqliteError(d, file_, "replacing a credential");
  }
  Result<SqliteStmt> insert = sqlite::prepare(
      d, file_,
      "INSERT INTO credentials (id, rp_id, user_id, user_name, display_name, key_id, sign_count, created) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  if (!insert.ok()) return insert.error();
  sqlite3_stmt* i = insert.value().get();
  if (bindBlob(i, 1, credential.id) != SQLITE_OK || bindText(i, 2, credential.rpId) != SQLITE_OK ||
      bindBlob(i, 3, credential.userId) != SQLITE_OK || bindText(i, 4, credential.userName) != SQLITE_OK ||
      bindText(i, 5, credential.userDisplayName) != SQLITE_OK || bindText(i, 6, credential.keyId) != SQLITE_OK ||
      sqlite3_bind_int64(i, 7, credential.signCount) != SQLITE_OK ||
      sqlite3_bind_int64(i, 8, credential.created) != SQLITE_OK || sqlite3_step(i) != SQLITE_DONE) {
    return sqlite::sqliteError(d, file_, "storing a credential");
  }
  if (Result<void> committed = transaction.value().commit(); !committed.ok()) return committed.error();
  // Empty when the relying party and user had no credential yet.
  return replaced;
}

// The span is copied into Bytes because query takes a Bytes pointer; id is the primary key, so at
// most one row comes back.
Result<std::optional<StoredCredential>> CredentialStore::find(ByteSpan id) {
  const std::lock_guard lock(mutex_);
  const Bytes key(id.begin(), id.end());
  const std::string sql = std::string("SELECT ") + kColumns + " FROM credentials WHERE id = ?1";
  Result<std::vector<StoredCredential>> rows = query(sql.c_str(), nullptr, &key);
  if (!rows.ok()) return rows.error();
  if (rows.value().empty()) return std::optional<StoredCredential>();
  return std::optional<StoredCredential>(std::move(rows.value().front()));
}

Result<std::vector<StoredCredential>> CredentialStore::list(const std::string& rpId) {
  const std::lock_guard lock(mutex_);
  if (rpId.empty()) {
    // Ties on created fall back to rowid, larger first.
    const std::string sql = std::string("SELECT ") + kColumns + " FROM credentials ORDER BY created DESC, rowid DESC";
    return query(sql.c_str(), nullptr, nullptr);
  }
  const std::string sql =
      std::string("SELECT ") + kColumns + " FROM credentials WHERE rp_id = ?1 ORDER BY created DESC, rowid DESC";
  return query(sql.c_str(), &rpId, nullptr);
}

Result<std::optional<StoredCredential>> CredentialStore::remove(ByteSpan id) {
  const std::lock_guard lock(mutex_);
  const Bytes key(id.begin(), id.end());
  // RETURNING hands the deleted row back as a result row, so query reads the removed credential
  // without a separate SELECT; no match gives no rows and an empty optional.
  const std::string sql = std::string("DELETE FROM credentials WHERE id = ?1 RETURNING ") + kColumns;
  Result<std::vector<StoredCredential>> rows = query(sql.c_str(), nullptr, &key);
  if (!rows.ok()) return rows.error();
  if (rows.value().empty()) return std::optional<StoredCredential>();
  return std::optional<StoredCredential>(std::move(rows.value().front()));
}

Result<uint32_t> CredentialStore::nextCounter(ByteSpan id) {
  const std::lock_guard lock(mutex_);
  Result<sqlite3*> handle = db();
  if (!handle.ok()) return handle.error();
  sqlite3* d = handle.value();
  // Prepared once: it runs on every assertion. One statement is its own transaction, durable
  // (synchronous=FULL) when the step returns.
  if (!counter_) {
    Result<SqliteStmt> prepared =
        sqlite::prepare(d, file_,
                        "UPDATE credentials SET sign_count = sign_count + 1 WHERE id = ?1 AND sign_count < 4294967295 "
                        "RETURNING sign_count");
    if (!prepared.ok()) return prepared.error();
    counter_ = std::move(prepared).value();
  }
  sqlite3_stmt* s = counter_.get();
  // Each exit below resets too; resetting and clearing here starts every call from a fresh
  // statement with no leftover binding.
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  if (bindBlob(s, 1, id) != SQLITE_OK) return sqlite::sqliteError(d, file_, "binding");
  const int rc = sqlite3_step(s);
  if (rc != SQLITE_ROW) {
    sqlite3_reset(s);
    // SQLITE_DONE means no row matched: an unknown id and a counter already at 4294967295 both
    // land here and cannot be told apart.
    if (rc == SQLITE_DONE) return Error{"SQLite", SQLITE_NOTFOUND, "the credential is gone or its counter is spent"};
    return sqlite::sqliteError(d, file_, "counting a signature");
  }
  // The bound in the WHERE clause caps the new value at 4294967295, so the cast cannot lose bits.
  const auto value = static_cast<uint32_t>(sqlite3_column_int64(s, 0));
  // RETURNING: the change is committed once the statement has run to its end.
  if (const int done = sqlite3_step(s); done != SQLITE_DONE) {
    sqlite3_reset(s);
    return sqlite::sqliteError(d, file_, "counting a signature");
  }
  // Leaves the cached statement reset and idle until the next call.
  sqlite3_reset(s);
  return value;
}

}  // namespace orvane::webauthn
