// SPDX-License-Identifier: Apache-2.0
#pragma once
// A thin RAII layer over one sqlite3 connection, for the SQLite store (store/sqlite_store.h).
// Not thread-safe: the store serialises every use behind its own mutex.

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "orvane/bytes.h"
#include "orvane/error.h"
#include "platform/raii.h"

namespace orvane::server {

// One prepared statement. Binding indices start at 1, column indices at 0. A statement
// borrowed from the database's cache goes back to it, reset, when this object ends.
class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt, bool* inUse) : db_(db), stmt_(stmt), inUse_(inUse) {}
  Statement(Statement&& other) noexcept
      : db_(other.db_),
        stmt_(std::exchange(other.stmt_, nullptr)),
        inUse_(std::exchange(other.inUse_, nullptr)),
        bindFailure_(other.bindFailure_) {}
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, ByteSpan blob);
  Statement& bind(int index, int64_t number);
  Statement& bindNull(int index);

  // True while a row is available; an Error when the step fails (including a failed
  // bind before it).
  Result<bool> step();
  // Steps to the end; for statements that return no rows.
  Result<void> run();

  bool isNull(int column) const;
  std::string text(int column) const;
  Bytes blob(int column) const;
  int64_t number(int column) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  bool* inUse_;  // the cache entry's flag
  int bindFailure_ = SQLITE_OK;
};

class Database {
 public:
  // Opens the file at `path`, creating it when absent with mode 0600 (and its folder, when
  // only that last folder is missing, with mode 0700); SQLite gives its -wal and -shm files
  // the same mode. Refuses a database, -wal or -shm file that group or others may read or
  // write: the file holds the codes, the sessions and perhaps the token secret.
  // ":memory:" is a database in memory, as for SQLite.
  static Result<Database> open(const std::filesystem::path& path);

  Result<void> exec(const std::string& sql);
  // Each text is prepared once and kept; a text whose statement is still in use (one
  // prepared again while the first is alive) gets one of its own.
  Result<Statement> prepare(std::string_view sql);
  // How long a statement waits for another connection's write lock before it fails (as
  // storeUnavailable(), store/store.h); 5 s from open().
  void setBusyTimeout(std::chrono::milliseconds timeout);
  // Rows changed by the last INSERT, UPDATE or DELETE.
  int changes() const;
  // Ends the reads of the statements still stepping (their rows are gone after this).
  void resetStatements();

 private:
  struct Cached {
    SqliteStmt stmt;
    bool inUse = false;
  };
  explicit Database(SqliteDb db) : db_(std::move(db)), cache_(std::make_unique<Cache>()) {}
  static Result<Database> openWithSqlite(const std::filesystem::path& path);
  SqliteDb db_;
  // Behind a pointer so a moved Database keeps its entries where the statements point.
  // After db_, so the statements are finalized before the connection closes.
  using Cache = std::map<std::string, std::list<Cached>, std::less<>>;
  std::unique_ptr<Cache> cache_;
};

// Rolls back unless commit() succeeded, so an early return never leaves half a change.
// commit() first ends the reads of statements still stepping: a read left open across the
// commit would keep the write-ahead log from being checkpointed, and it would grow with
// every request. Read what a statement holds before committing.
class Transaction {
 public:
  static Result<Transaction> begin(Database& db);
  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Result<void> commit();

 private:
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_;
};

// Every failure of this layer carries the server's domain and HTTP status 500, "storage
// failure: ..." (storeFault(), store/store.h): a storage fault is the server's problem, never
// the client's. Busy and locked, past the busy timeout, are storeUnavailable().
Error storageError(const std::string& what);

// Refuses `path` when it exists and group or others may read or write it, naming `what` it
// is and the command that fixes it.
Result<void> checkPrivateFile(const std::filesystem::path& path, const std::string& what);

}  // namespace orvane::server
