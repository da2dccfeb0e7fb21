// SPDX-License-Identifier: Apache-2.0
#pragma once
// Opening a SQLite file that belongs to this library, without ever taking over one that
// does not. Shared by the settings store and the software key layer.
//
// What openOwnedDatabase() does:
//   - makes the missing folders (mode 0700) and, when the file does not exist, creates it
//     empty with mode 0600 before SQLite sees it; an existing file is opened without
//     SQLITE_OPEN_CREATE, so SQLite never makes a new database in place of a lost one;
//   - reads the first bytes itself and refuses a file that is not a SQLite database, and
//     refuses a symbolic link or anything else that is not a regular file in its place;
//   - refuses a SQLite database whose application id is not `schema.applicationId` unless it
//     holds no tables at all, and one written by a newer schema version;
//   - creates the tables of an empty file in one write transaction, so two processes that
//     start together agree on one schema;
//   - sets the busy timeout (several processes share the file; a waiter retries every half
//     millisecond rather than backing off, since a commit takes only a few) and
//     synchronous=FULL, so a committed write survives a killed process.
// A refused file is left exactly as it was. A file found to be ours that group or others may
// read loses those permission bits (it holds account state); nothing else about it changes.
//
// Errors: Error{"SQLite", sqlite or errno code, "<file>: <reason>"}.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "orvane/error.h"
#include "platform/raii.h"

namespace orvane::sqlite {

struct Schema {
  int32_t applicationId;
  int32_t version;         // stored as user_version
  const char* createSql;   // run once, in the transaction that claims an empty file
  const char* checkTable;  // a table every database of this schema has
  // Write-ahead log instead of the rollback journal: one sync per commit instead of four,
  // and readers never wait for a writer. Still synchronous=FULL, so still durable on return.
  bool writeAheadLog = false;
};

inline constexpr std::chrono::milliseconds kDefaultBusyTimeout{5000};

Result<SqliteDb> openOwnedDatabase(const std::filesystem::path& file, const Schema& schema,
                                   std::chrono::milliseconds busyTimeout);

// Makes `folder` and its missing parents with mode 0700. A folder that exists is left as it is.
Result<void> makePrivateFolder(const std::filesystem::path& folder);

// Error{"SQLite", code, "<file>: <doing>: <sqlite3_errmsg>"}.
Error sqliteError(sqlite3* db, const std::filesystem::path& file, std::string_view doing);

Result<SqliteStmt> prepare(sqlite3* db, const std::filesystem::path& file, std::string_view sql);
Result<void> execute(sqlite3* db, const std::filesystem::path& file, const char* sql);

// A write transaction begun with BEGIN IMMEDIATE, so the write lock is taken at the start
// and two writers never deadlock upgrading a read lock. Rolled back unless committed.
class WriteTransaction {
 public:
  // BEGIN IMMEDIATE, COMMIT and ROLLBACK prepared once, for a connection that writes on
  // every sign-in: run as text, each would be parsed again every time. They belong to one
  // connection and are finalized before it closes.
  struct Statements {
    SqliteStmt begin, commit, rollback;
  };

  static Result<WriteTransaction> begin(sqlite3* db, const std::filesystem::path& file);
  static Result<WriteTransaction> begin(sqlite3* db, const std::filesystem::path& file, Statements& statements);
  WriteTransaction(WriteTransaction&& other) noexcept;
  WriteTransaction& operator=(WriteTransaction&&) = delete;
  ~WriteTransaction();
  Result<void> commit();

 private:
  WriteTransaction(sqlite3* db, const std::filesystem::path& file, Statements* statements)
      : db_(db), file_(&file), statements_(statements) {}
  sqlite3* db_;
  const std::filesystem::path* file_;
  Statements* statements_;  // null: the statements are run as text
};

}  // namespace orvane::sqlite
