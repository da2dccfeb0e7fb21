// SPDX-License-Identifier: Apache-2.0
#include "platform/sqlite_settings_store.h"

#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "platform/log.h"

namespace orvane {
namespace {

// "ORVS" in the header's application id marks the file as a settings store of ours.
constexpr sqlite::Schema kSchema{
    .applicationId = 0x4f525653,
    .version = 1,
    .createSql = "CREATE TABLE settings (key TEXT PRIMARY KEY NOT NULL, type TEXT NOT NULL, value)",
    .checkTable = "settings",
    .writeAheadLog = true,
};

constexpr char kText[] = "text";
constexpr char kInteger[] = "integer";
constexpr char kReal[] = "real";
constexpr char kBoolean[] = "boolean";
constexpr char kBytes[] = "bytes";

Error storeError(const Error& cause) {
  return Error{"SettingsStore", SettingsStore::kStoreFailure, "The settings store failed: " + cause.message};
}

Result<void> bindKey(sqlite3_stmt* statement, int index, std::string_view key) {
  if (sqlite3_bind_text(statement, index, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT) != SQLITE_OK) {
    return Error{"SQLite", SQLITE_TOOBIG, "the key cannot be bound"};
  }
  return {};
}

// Binds the value at `index` and its type name at `index + 1`.
int bindValue(sqlite3_stmt* statement, int index, const SettingValue& value) {
  struct Binder {
    sqlite3_stmt* s;
    int i;
    int type(const char* name) const { return sqlite3_bind_text(s, i + 1, name, -1, SQLITE_STATIC); }
    int operator()(const std::string& text) const {
      if (const int rc = type(kText); rc != SQLITE_OK) return rc;
      return sqlite3_bind_text64(s, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    int operator()(int64_t number) const {
      if (const int rc = type(kInteger); rc != SQLITE_OK) return rc;
      return sqlite3_bind_int64(s, i, number);
    }
    int operator()(double number) const {
      if (const int rc = type(kReal); rc != SQLITE_OK) return rc;
      return sqlite3_bind_double(s, i, number);
    }
    int operator()(bool flag) const {
      if (const int rc = type(kBoolean); rc != SQLITE_OK) return rc;
      return sqlite3_bind_int(s, i, flag ? 1 : 0);
    }
    int operator()(const Bytes& bytes) const {
      if (const int rc = type(kBytes); rc != SQLITE_OK) return rc;
      // An empty buffer still needs a non-null pointer, or SQLite stores NULL, not a blob.
      static const uint8_t kNothing = 0;
      return sqlite3_bind_blob64(s, i, bytes.empty() ? &kNothing : bytes.data(), bytes.size(), SQLITE_TRANSIENT);
    }
  };
  return std::visit(Binder{statement, index}, value);
}

// The stored row back as its typed value; absent when the row does not hold what its
// type name says (a file edited by hand, or damaged).
std::optional<SettingValue> columnValue(sqlite3_stmt* statement, int typeColumn, int valueColumn) {
  const auto* typeText = reinterpret_cast<const char*>(sqlite3_column_text(statement, typeColumn));
  const std::string_view type = typeText != nullptr ? typeText : "";
  const int stored = sqlite3_column_type(statement, valueColumn);
  if (type == kText && stored == SQLITE_TEXT) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, valueColumn));
    // Null only when SQLite ran out of memory converting the value: it cannot be read now.
    if (text == nullptr) return std::nullopt;
    return SettingValue(std::string(text, static_cast<size_t>(sqlite3_column_bytes(statement, valueColumn))));
  }
  if (type == kInteger && stored == SQLITE_INTEGER) return SettingValue(sqlite3_column_int64(statement, valueColumn));
  if (type == kReal && stored == SQLITE_FLOAT) return SettingValue(sqlite3_column_double(statement, valueColumn));
  if (type == kBoolean && stored == SQLITE_INTEGER) {
    return SettingValue(sqlite3_column_int64(statement, valueColumn) != 0);
  }
  if (type == kBytes && stored == SQLITE_BLOB) {
    const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(statement, valueColumn));
    const auto size = static_cast<size_t>(sqlite3_column_bytes(statement, valueColumn));
    return SettingValue(data == nullptr ? Bytes{} : Bytes(data, data + size));
  }
  return std::nullopt;
}

class SqliteSettingsStore final : public SettingsStore {
 public:
  SqliteSettingsStore(std::filesystem::path file, const SqliteSettingsOptions& options)
      : file_(std::move(file)), options_(options) {}

  std::optional<SettingValue> valueForKey(std::string_view key) const override {
    const std::lock_guard lock(mutex_);
    Result<std::optional<SettingValue>> value = read(key);
    if (!value.ok()) {
      report(value.error());
      return std::nullopt;
    }
    return std::move(value).value();
  }

  Result<std::optional<SettingValue>> readValue(std::string_view key) const override {
    const std::lock_guard lock(mutex_);
    return read(key);
  }

  Result<std::vector<std::optional<SettingValue>>> readValues(std::span<const std::string_view> keys) const override {
    const std::lock_guard lock(mutex_);
    return readAll(keys);
  }

  Result<void> setValue(std::string_view key, const SettingValue& value) override {
    const std::lock_guard lock(mutex_);
    return reported(write(key, &value));
  }

  Result<void> removeObjectForKey(std::string_view key) override {
    const std::lock_guard lock(mutex_);
    return reported(write(key, nullptr));
  }

  Result<void> setValues(std::span<const KeyValue> values) override { return update(values, {}); }

  Result<void> update(std::span<const KeyValue> values, std::span<const std::string_view> removals) override {
    const std::lock_guard lock(mutex_);
    return reported(writeAll(values, removals));
  }

  Result<uint32_t> incrementCounter(std::string_view key) override {
    const std::lock_guard lock(mutex_);
    Result<uint32_t> next = increment(key);
    if (!next.ok() && next.error().code == kStoreFailure) report(next.error());
    return next;
  }

 private:
  Result<sqlite3*> connection() const {
    if (!db_) {
      Result<SqliteDb> opened = sqlite::openOwnedDatabase(file_, kSchema, options_.busyTimeout);
      if (!opened.ok()) return storeError(opened.error());
      db_ = std::move(opened).value();
    }
    return db_.get();
  }

  // Statements are prepared once per connection and reset after every use, so a read never
  // holds a snapshot open past its call and a write never waits on a stale one.
  class Used {
   public:
    explicit Used(sqlite3_stmt* statement) : statement_(statement) {}
    ~Used() {
      // reset() repeats the error of the last step, which the caller has already read;
      // clear_bindings() cannot fail.
      (void)sqlite3_reset(statement_);
      (void)sqlite3_clear_bindings(statement_);
    }
    Used(const Used&) = delete;
    Used& operator=(const Used&) = delete;
    sqlite3_stmt* get() const { return statement_; }

   private:
    sqlite3_stmt* statement_;
  };

  Result<sqlite3_stmt*> statement(sqlite3* db, SqliteStmt& slot, std::string_view sql) const {
    if (!slot) {
      Result<SqliteStmt> prepared = sqlite::prepare(db, file_, sql);
      if (!prepared.ok()) return storeError(prepared.error());
      slot = std::move(prepared).value();
    }
    return slot.get();
  }

  Result<std::optional<SettingValue>> read(std::string_view key) const {
    const Result<sqlite3*> db = connection();
    if (!db.ok()) return db.error();
    const Result<sqlite3_stmt*> prepared =
        statement(db.value(), select_, "SELECT type, value FROM settings WHERE key = ?1");
    if (!prepared.ok()) return prepared.error();
    const Used used(prepared.value());
    sqlite3_stmt* s = used.get();
    if (Result<void> r = bindKey(s, 1, key); !r.ok()) return storeError(r.error());
    const int step = sqlite3_step(s);
    if (step == SQLITE_DONE) return std::optional<SettingValue>();
    if (step != SQLITE_ROW) return storeError(sqlite::sqliteError(db.value(), file_, "cannot read"));
    std::optional<SettingValue> value = columnValue(s, 0, 1);
    if (!value) {
      return storeError(
          Error{"SQLite", SQLITE_MISMATCH, file_.string() + ": the value does not match its stored type"});
    }
    return value;
  }

  // One statement, so the values come from one snapshot of the file even while another
  // process writes to it. A few keys are read by point lookups joined with UNION ALL rather
  // than by "key IN (...)": SQLite runs an IN list through a temporary b-tree of its own,
  // whose page cache is allocated and freed on every read, and that was most of the cost of
  // reading an account. A long list (SQLite caps a compound statement at 500 parts) keeps IN.
  Result<std::vector<std::optional<SettingValue>>> readAll(std::span<const std::string_view> keys) const {
    const Result<sqlite3*> db = connection();
    if (!db.ok()) return db.error();
    if (selectMany_ && selectManyCount_ != keys.size()) selectMany_.reset();
    std::string sql;
    if (!selectMany_) {
      constexpr size_t kMostLookups = 32;
      if (!keys.empty() && keys.size() <= kMostLookups) {
        for (size_t i = 0; i < keys.size(); ++i) {
          if (i > 0) sql += " UNION ALL ";
          sql += "SELECT key, type, value FROM settings WHERE key = ?" + std::to_string(i + 1);
        }
      } else {
        sql = "SELECT key, type, value FROM settings WHERE key IN (";
        for (size_t i = 0; i < keys.size(); ++i) sql += i == 0 ? "?" : ", ?";
        sql += ")";
      }
    }
    const Result<sqlite3_stmt*> prepared = statement(db.value(), selectMany_, sql);
    if (!prepared.ok()) return prepared.error();
    selectManyCount_ = keys.size();
    const Used used(prepared.value());
    sqlite3_stmt* s = used.get();
    for (size_t i = 0; i < keys.size(); ++i) {
      if (Result<void> r = bindKey(s, static_cast<int>(i + 1), keys[i]); !r.ok()) return storeError(r.error());
    }
    std::vector<std::optional<SettingValue>> values(keys.size());
    while (true) {
      const int step = sqlite3_step(s);
      if (step == SQLITE_DONE) return values;
      if (step != SQLITE_ROW) return storeError(sqlite::sqliteError(db.value(), file_, "cannot read"));
      const auto* keyText = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
      const std::string_view key(keyText != nullptr ? keyText : "", static_cast<size_t>(sqlite3_column_bytes(s, 0)));
      std::optional<SettingValue> value = columnValue(s, 1, 2);
      if (!value) {
        return storeError(
            Error{"SQLite", SQLITE_MISMATCH, file_.string() + ": the value does not match its stored type"});
      }
      for (size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] == key) values[i] = *value;
      }
    }
  }

  // One statement in autocommit mode is one committed transaction: durable on return.
  Result<void> write(std::string_view key, const SettingValue* value) {
    const Result<sqlite3*> db = connection();
    if (!db.ok()) return db.error();
    const Result<sqlite3_stmt*> prepared =
        value != nullptr ? statement(db.value(), upsert_,
                                     "INSERT INTO settings (key, value, type) VALUES (?1, ?2, ?3) "
                                     "ON CONFLICT (key) DO UPDATE SET value = excluded.value, type = excluded.type")
                         : statement(db.value(), delete_, "DELETE FROM settings WHERE key = ?1");
    if (!prepared.ok()) return prepared.error();
    const Used used(prepared.value());
    sqlite3_stmt* s = used.get();
    if (Result<void> r = bindKey(s, 1, key); !r.ok()) return storeError(r.error());
    if (value != nullptr && bindValue(s, 2, *value) != SQLITE_OK) {
      return storeError(sqlite::sqliteError(db.value(), file_, "cannot bind the value"));
    }
    if (sqlite3_step(s) != SQLITE_DONE) return storeError(sqlite::sqliteError(db.value(), file_, "cannot write"));
    return {};
  }

  Result<void> writeAll(std::span<const KeyValue> values, std::span<const std::string_view> removals) {
    const Result<sqlite3*> db = connection();
    if (!db.ok()) return db.error();
    Result<sqlite::WriteTransaction> transaction = sqlite::WriteTransaction::begin(db.value(), file_, transaction_);
    if (!transaction.ok()) return storeError(transaction.error());
    for (const auto& [key, value] : values) {
      if (Result<void> r = write(key, &value); !r.ok()) return r;
    }
    for (const std::string_view key : removals) {
      if (Result<void> r = write(key, nullptr); !r.ok()) return r;
    }
    if (Result<void> r = transaction.value().commit(); !r.ok()) return storeError(r.error());
    return {};
  }

  // BEGIN IMMEDIATE takes the write lock before the read, so two processes that increment
  // at once are serialised and never see the same old value.
  Result<uint32_t> increment(std::string_view key) {
    const Result<sqlite3*> db = connection();
    if (!db.ok()) return db.error();
    Result<sqlite::WriteTransaction> transaction = sqlite::WriteTransaction::begin(db.value(), file_, transaction_);
    if (!transaction.ok()) return storeError(transaction.error());
    Result<std::optional<SettingValue>> current = read(key);
    if (!current.ok()) return current.error();
    const int64_t* number = current.value() ? std::get_if<int64_t>(&*current.value()) : nullptr;
    constexpr int64_t kMax = std::numeric_limits<uint32_t>::max();
    if (number == nullptr || *number < 0 || *number > kMax) {
      return Error{"SettingsStore", kCounterMissing, kCounterMissingMessage};
    }
    if (*number == kMax) return Error{"SettingsStore", kCounterExhausted, kCounterExhaustedMessage};
    const int64_t next = *number + 1;
    const SettingValue nextValue(next);
    if (Result<void> r = write(key, &nextValue); !r.ok()) return r.error();
    if (Result<void> r = transaction.value().commit(); !r.ok()) return storeError(r.error());
    return static_cast<uint32_t>(next);
  }

  Result<void> reported(Result<void> result) const {
    if (!result.ok()) report(result.error());
    return result;
  }

  void report(const Error& error) const { platformLog(error.message); }

  const std::filesystem::path file_;
  const SqliteSettingsOptions options_;
  mutable std::mutex mutex_;
  mutable SqliteDb db_;
  // After db_, so they are finalized before the connection closes.
  mutable SqliteStmt select_;
  mutable SqliteStmt upsert_;
  mutable SqliteStmt delete_;
  mutable SqliteStmt selectMany_;  // for selectManyCount_ keys
  mutable size_t selectManyCount_ = 0;
  sqlite::WriteTransaction::Statements transaction_;
};

}  // namespace

std::shared_ptr<SettingsStore> makeSqliteSettingsStore(const std::filesystem::path& file,
                                                       const SqliteSettingsOptions& options) {
  return std::make_shared<SqliteSettingsStore>(file, options);
}

std::shared_ptr<SettingsStore> makeSqliteSettingsStore(const std::filesystem::path& file) {
  return makeSqliteSettingsStore(file, SqliteSettingsOptions{});
}

}  // namespace orvane
