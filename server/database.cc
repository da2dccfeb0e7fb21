// SPDX-License-Identifier: Apache-2.0
#include "database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "refusal.h"
#include "store/store.h"

namespace orvane::server {

Error storageError(const std::string& what) { return storeFault(what); }

namespace {
// Busy and locked come after the busy timeout has passed: another writer held the file all
// along, and the same request may succeed a moment later.
Error sqliteError(sqlite3* db, const char* during) {
  const std::string what = std::string(during) + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
  const int code = db ? sqlite3_errcode(db) & 0xff : SQLITE_NOMEM;
  return code == SQLITE_BUSY || code == SQLITE_LOCKED ? storeUnavailable(what) : storeFault(what);
}
}  // namespace

Statement& Statement::bind(int index, std::string_view text) {
  const int rc = sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) bindFailure_ = rc;
  return *this;
}

Statement& Statement::bind(int index, ByteSpan blob) {
  // A null data pointer would bind NULL instead of an empty blob.
  static const uint8_t kEmpty = 0;
  const int rc = sqlite3_bind_blob(stmt_, index, blob.empty() ? &kEmpty : blob.data(), static_cast<int>(blob.size()),
                                   SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) bindFailure_ = rc;
  return *this;
}

Statement& Statement::bind(int index, int64_t number) {
  const int rc = sqlite3_bind_int64(stmt_, index, number);
  if (rc != SQLITE_OK) bindFailure_ = rc;
  return *this;
}

Statement& Statement::bindNull(int index) {
  const int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) bindFailure_ = rc;
  return *this;
}

Result<bool> Statement::step() {
  if (bindFailure_ != SQLITE_OK) return storageError(std::string("bind: ") + sqlite3_errstr(bindFailure_));
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return sqliteError(db_, "step");
}

Result<void> Statement::run() {
  while (true) {
    const auto row = step();
    if (!row.ok()) return row.error();
    if (!row.value()) return {};
  }
}

bool Statement::isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::string Statement::text(int column) const {
  const auto* p = sqlite3_column_text(stmt_, column);
  const int n = sqlite3_column_bytes(stmt_, column);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

Bytes Statement::blob(int column) const {
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, column));
  const int n = sqlite3_column_bytes(stmt_, column);
  return p ? Bytes(p, p + n) : Bytes();
}

int64_t Statement::number(int column) const { return sqlite3_column_int64(stmt_, column); }

Result<void> checkPrivateFile(const std::filesystem::path& path, const std::string& what) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};
  if ((info.st_mode & 0066) == 0) return {};
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
  return refusal(500, what + " " + path.string() + " can be read or written by other users (mode " + mode +
                          "); make it private with: chmod 600 " + path.string());
}

Result<Database> Database::open(const std::filesystem::path& path) {
  if (path == ":memory:") return openWithSqlite(path);
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return storageError("cannot create the folder " + folder.string() + ": " + std::strerror(errno));
  }
  for (const char* suffix : {"", "-wal", "-shm"}) {
    if (auto r = checkPrivateFile(path.string() + suffix, "database file"); !r.ok()) return r.error();
  }
  // Created here rather than by SQLite, whose default mode lets everyone read.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    // The umask may have taken bits from 0600; an unwritable file would only fail later.
    const int error = ::fchmod(fd, 0600) == 0 ? 0 : errno;
    (void)::close(fd);  // nothing was written through it
    if (error != 0) return storageError("cannot set the mode of " + path.string() + ": " + std::strerror(error));
  } else if (errno != EEXIST) {
    return storageError("cannot create " + path.string() + ": " + std::strerror(errno));
  }
  return openWithSqlite(path);
}

Result<Database> Database::openWithSqlite(const std::filesystem::path& path) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  SqliteDb db(raw);
  if (rc != SQLITE_OK) return sqliteError(raw, ("open " + path.string()).c_str());
  (void)sqlite3_busy_timeout(db.get(), 5000);  // fails only for a connection that is not open
  return Database(std::move(db));
}

Result<void> Database::exec(const std::string& sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  std::string text = message ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return storageError("exec: " + text);
}

Statement::~Statement() {
  if (!stmt_) return;
  // Reset at once, so a read never holds its snapshot open while the statement waits.
  // reset() repeats the last step's error, which its caller has read; clear_bindings() cannot fail.
  (void)sqlite3_reset(stmt_);
  (void)sqlite3_clear_bindings(stmt_);
  if (inUse_) *inUse_ = false;
}

Result<Statement> Database::prepare(std::string_view sql) {
  auto entry = cache_->find(sql);
  if (entry == cache_->end()) entry = cache_->emplace(std::string(sql), std::list<Cached>()).first;
  for (Cached& cached : entry->second) {
    if (!cached.inUse) {
      cached.inUse = true;
      return Statement(db_.get(), cached.stmt.get(), &cached.inUse);
    }
  }
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  SqliteStmt stmt(raw);
  if (rc != SQLITE_OK) return sqliteError(db_.get(), "prepare");
  Cached& cached = entry->second.emplace_back(Cached{std::move(stmt), true});
  return Statement(db_.get(), cached.stmt.get(), &cached.inUse);
}

void Database::setBusyTimeout(std::chrono::milliseconds timeout) {
  (void)sqlite3_busy_timeout(db_.get(), static_cast<int>(timeout.count()));  // fails only for a closed connection
}

int Database::changes() const { return sqlite3_changes(db_.get()); }

void Database::resetStatements() {
  for (sqlite3_stmt* s = sqlite3_next_stmt(db_.get(), nullptr); s; s = sqlite3_next_stmt(db_.get(), s)) {
    if (sqlite3_stmt_busy(s)) sqlite3_reset(s);
  }
}

namespace {
// The three statements of a transaction, kept prepared like every other: a login's
// transaction would otherwise parse them anew each time.
Result<void> runStatement(Database& db, std::string_view sql) {
  auto statement = db.prepare(sql);
  if (!statement.ok()) return statement.error();
  return statement.value().run();
}
}  // namespace

Result<Transaction> Transaction::begin(Database& db) {
  const auto r = runStatement(db, "BEGIN IMMEDIATE");
  if (!r.ok()) return r.error();
  return Transaction(&db);
}

Transaction::~Transaction() {
  if (!db_) return;
  try {
    (void)runStatement(*db_, "ROLLBACK");
  } catch (...) {
    // Only an allocation can throw here. The transaction then stays open and the next
    // BEGIN fails with SQLite's own error, which reaches that request's caller.
  }
}

Result<void> Transaction::commit() {
  db_->resetStatements();
  auto r = runStatement(*db_, "COMMIT");
  if (r.ok()) db_ = nullptr;
  return r;
}

}  // namespace orvane::server
