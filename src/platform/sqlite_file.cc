// SPDX-License-Identifier: Apache-2.0
#include "platform/sqlite_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

namespace orvane::sqlite {
namespace {

constexpr char kSqliteMagic[] = "SQLite format 3";  // with its NUL: the first 16 bytes

Error fileError(const std::filesystem::path& file, std::string_view doing, int error) {
  return Error{"SQLite", error, file.string() + ": " + std::string(doing) + ": " + std::strerror(error)};
}

Error notOurs(const std::filesystem::path& file, std::string_view why) {
  return Error{"SQLite", SQLITE_NOTADB, file.string() + ": " + std::string(why) + "; the file is left as it is"};
}

// Closes a descriptor on every path.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

enum class FileState { created, empty, database };

// Creates the file with O_EXCL so that a file that appears meanwhile is never truncated,
// and looks at an existing one before SQLite does: SQLite would answer "file is not a
// database" only at the first query, and would treat a zero-length file as new.
Result<FileState> prepareFile(const std::filesystem::path& file) {
  Descriptor created{::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600)};
  if (created.fd >= 0) {
    // The umask may have taken bits away from 0600 but never adds any; set it exactly.
    if (::fchmod(created.fd, 0600) != 0) return fileError(file, "cannot set the file mode", errno);
    return FileState::created;
  }
  if (errno != EEXIST) return fileError(file, "cannot create the file", errno);

  Descriptor existing{::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (existing.fd < 0) return fileError(file, "cannot open the file", errno);
  struct stat info {};
  if (::fstat(existing.fd, &info) != 0) return fileError(file, "cannot inspect the file", errno);
  if (!S_ISREG(info.st_mode)) return notOurs(file, "not a regular file");
  if (info.st_size == 0) return FileState::empty;

  std::array<char, sizeof kSqliteMagic> header{};
  const ssize_t got = ::pread(existing.fd, header.data(), header.size(), 0);
  if (got < 0) return fileError(file, "cannot read the file", errno);
  if (static_cast<size_t>(got) != header.size() || std::memcmp(header.data(), kSqliteMagic, sizeof kSqliteMagic) != 0) {
    return notOurs(file, "not a SQLite database");
  }
  return FileState::database;
}

Result<int64_t> queryInteger(sqlite3* db, const std::filesystem::path& file, const char* sql) {
  Result<SqliteStmt> statement = prepare(db, file, sql);
  if (!statement.ok()) return statement.error();
  const int step = sqlite3_step(statement.value().get());
  if (step != SQLITE_ROW) return sqliteError(db, file, "cannot read the database header");
  return sqlite3_column_int64(statement.value().get(), 0);
}

// Decides, inside a write transaction when it may have to create, whether the file is ours.
Result<void> claimOrCheck(sqlite3* db, const std::filesystem::path& file, const Schema& schema) {
  const Result<int64_t> applicationId = queryInteger(db, file, "PRAGMA application_id");
  if (!applicationId.ok()) return applicationId.error();
  const Result<int64_t> objects = queryInteger(db, file, "SELECT count(*) FROM sqlite_schema");
  if (!objects.ok()) return objects.error();

  if (applicationId.value() == 0 && objects.value() == 0) {
    Result<WriteTransaction> transaction = WriteTransaction::begin(db, file);
    if (!transaction.ok()) return transaction.error();
    // Another process may have claimed the file between the look and the lock.
    const Result<int64_t> again = queryInteger(db, file, "SELECT count(*) FROM sqlite_schema");
    if (!again.ok()) return again.error();
    if (again.value() == 0) {
      const std::string claim = std::string(schema.createSql) +
                                "; PRAGMA application_id = " + std::to_string(schema.applicationId) +
                                "; PRAGMA user_version = " + std::to_string(schema.version);
      if (Result<void> r = execute(db, file, claim.c_str()); !r.ok()) return r;
    }
    return transaction.value().commit();
  }

  if (applicationId.value() != schema.applicationId) {
    return notOurs(file, "a SQLite database of another program");
  }
  const Result<int64_t> version = queryInteger(db, file, "PRAGMA user_version");
  if (!version.ok()) return version.error();
  if (version.value() > schema.version) {
    return notOurs(file, "written by a newer version of this library");
  }
  const std::string check =
      std::string("SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = '") + schema.checkTable + "'";
  const Result<int64_t> tables = queryInteger(db, file, check.c_str());
  if (!tables.ok()) return tables.error();
  if (tables.value() != 1) return notOurs(file, "a database of this library without its tables");
  return {};
}

// The file is ours now: it holds account state or keys, so group and others lose any
// access an older version or a hand copy gave them. Best effort: the file may sit on a
// file system that ignores modes, and that must not stop the store from working.
void keepPrivate(const std::filesystem::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return;
  if (info.st_uid == ::geteuid() && (info.st_mode & 077) != 0) (void)::chmod(file.c_str(), info.st_mode & 0700);
}

// SQLite's own busy handler sleeps longer and longer (up to 100 ms) between tries, which
// leaves the file idle most of the time when several writers take turns. The timeout in
// milliseconds travels in the handler's argument; the start of the wait is per thread,
// since a connection is used by one thread at a time.
int waitBriefly(void* timeoutMs, int attempt) {
  thread_local std::chrono::steady_clock::time_point start;
  const auto now = std::chrono::steady_clock::now();
  if (attempt == 0) start = now;
  if (now - start >= std::chrono::milliseconds(reinterpret_cast<intptr_t>(timeoutMs))) return 0;
  std::this_thread::sleep_for(std::chrono::microseconds(500));
  return 1;
}

}  // namespace

Error sqliteError(sqlite3* db, const std::filesystem::path& file, std::string_view doing) {
  const int code = db != nullptr ? sqlite3_extended_errcode(db) : SQLITE_ERROR;
  const char* text = db != nullptr ? sqlite3_errmsg(db) : "no connection";
  return Error{"SQLite", code, file.string() + ": " + std::string(doing) + ": " + text};
}

Result<SqliteStmt> prepare(sqlite3* db, const std::filesystem::path& file, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
    SqliteStmt discard(raw);
    return sqliteError(db, file, "cannot prepare a query");
  }
  return SqliteStmt(raw);
}

Result<void> execute(sqlite3* db, const std::filesystem::path& file, const char* sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
  sqlite3_free(message);  // returns nothing; null is allowed
  if (rc != SQLITE_OK) return sqliteError(db, file, "cannot run a statement");
  return {};
}

namespace {

// Runs `sql` through the statement kept in `slot`, preparing it the first time; without a
// slot, as text.
Result<void> executeKept(sqlite3* db, const std::filesystem::path& file, SqliteStmt* slot, const char* sql) {
  if (slot == nullptr) return execute(db, file, sql);
  if (!*slot) {
    Result<SqliteStmt> prepared = prepare(db, file, sql);
    if (!prepared.ok()) return prepared.error();
    *slot = std::move(prepared).value();
  }
  const int rc = sqlite3_step(slot->get());
  // The error is read before the reset, which would leave only its code.
  Result<void> outcome =
      rc == SQLITE_DONE ? Result<void>() : Result<void>(sqliteError(db, file, "cannot run a statement"));
  (void)sqlite3_reset(slot->get());  // repeats the step's error, read above
  return outcome;
}

}  // namespace

Result<WriteTransaction> WriteTransaction::begin(sqlite3* db, const std::filesystem::path& file) {
  if (Result<void> r = execute(db, file, "BEGIN IMMEDIATE"); !r.ok()) return r.error();
  return WriteTransaction(db, file, nullptr);
}

Result<WriteTransaction> WriteTransaction::begin(sqlite3* db, const std::filesystem::path& file,
                                                 Statements& statements) {
  if (Result<void> r = executeKept(db, file, &statements.begin, "BEGIN IMMEDIATE"); !r.ok()) return r.error();
  return WriteTransaction(db, file, &statements);
}

WriteTransaction::WriteTransaction(WriteTransaction&& other) noexcept
    : db_(other.db_), file_(other.file_), statements_(other.statements_) {
  other.db_ = nullptr;
}

WriteTransaction::~WriteTransaction() {
  // A failed COMMIT may already have ended the transaction; only roll back an open one.
  if (db_ != nullptr && sqlite3_get_autocommit(db_) == 0) {
    (void)executeKept(db_, *file_, statements_ ? &statements_->rollback : nullptr, "ROLLBACK");
  }
}

Result<void> WriteTransaction::commit() {
  sqlite3* db = db_;
  Result<void> r = executeKept(db, *file_, statements_ ? &statements_->commit : nullptr, "COMMIT");
  if (r.ok()) db_ = nullptr;
  return r;
}

Result<void> makePrivateFolder(const std::filesystem::path& folder) {
  if (folder.empty()) return {};
  std::filesystem::path partial;
  for (const auto& component : folder) {
    partial /= component;
    if (::mkdir(partial.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return fileError(partial, "cannot make the folder", errno);
  }
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return fileError(folder, "cannot inspect the folder", errno);
  if (!S_ISDIR(info.st_mode)) return fileError(folder, "not a folder", ENOTDIR);
  return {};
}

Result<SqliteDb> openOwnedDatabase(const std::filesystem::path& file, const Schema& schema,
                                   std::chrono::milliseconds busyTimeout) {
  if (Result<void> r = makePrivateFolder(file.parent_path()); !r.ok()) return r.error();
  const Result<FileState> state = prepareFile(file);
  if (!state.ok()) return state.error();

  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW;
  const int rc = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
  SqliteDb db(raw);
  if (rc != SQLITE_OK) return sqliteError(db.get(), file, "cannot open the database");
  // Both fail only for a connection that is not open, and this one is.
  (void)sqlite3_extended_result_codes(db.get(), 1);
  // The timeout travels in the callback's context pointer itself: there is nothing to own.
  (void)sqlite3_busy_handler(
      db.get(), waitBriefly,
      reinterpret_cast<void*>(static_cast<intptr_t>(busyTimeout.count())));  // NOLINT(performance-no-int-to-ptr)
  if (Result<void> r = execute(db.get(), file, "PRAGMA synchronous = FULL"); !r.ok()) return r.error();
  if (Result<void> r = claimOrCheck(db.get(), file, schema); !r.ok()) return r.error();
  // A read-only file cannot change its journal; it is still read in the mode it has.
  if (schema.writeAheadLog && sqlite3_db_readonly(db.get(), "main") == 0) {
    if (Result<void> r = execute(db.get(), file, "PRAGMA journal_mode = WAL"); !r.ok()) return r.error();
  }
  keepPrivate(file);
  return db;
}

}  // namespace orvane::sqlite
