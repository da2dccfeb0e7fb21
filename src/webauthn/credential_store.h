// SPDX-License-Identifier: Apache-2.0
#pragma once
// The credentials of the standard mode, one row each, in a private SQLite file of the state
// folder opened with the same rules as the account state (openOwnedDatabase: mode 0600, a
// file of another program never taken over, synchronous=FULL). Every write is durable when it
// returns.
//
// Thread safety: one connection, used under a mutex; several processes may share the file.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orvane/bytes.h"
#include "orvane/error.h"
#include "platform/raii.h"

namespace orvane::webauthn {

struct StoredCredential {
  Bytes id;
  std::string rpId;
  Bytes userId;
  std::string userName;
  std::string userDisplayName;
  std::string keyId;  // the id its key is kept under in the key backend
  uint32_t signCount = 0;
  int64_t created = 0;
};

class CredentialStore {
 public:
  explicit CredentialStore(std::filesystem::path file) : file_(std::move(file)) {}

  // Adds `credential`, replacing every credential of the same relying party and user (a
  // relying party that registers a user again means the new one). Answers the replaced ones,
  // whose keys the caller removes.
  Result<std::vector<StoredCredential>> add(const StoredCredential& credential);
  Result<std::optional<StoredCredential>> find(ByteSpan id);
  // Newest first; every relying party's when `rpId` is empty.
  Result<std::vector<StoredCredential>> list(const std::string& rpId);
  // The removed credential, if there was one.
  Result<std::optional<StoredCredential>> remove(ByteSpan id);
  // Adds one to the credential's counter and answers the new value, on disk when it returns.
  // The counter never wraps: at 4294967295 it fails.
  Result<uint32_t> nextCounter(ByteSpan id);

 private:
  Result<sqlite3*> db();
  Result<std::vector<StoredCredential>> query(const char* sql, const std::string* text, const Bytes* blob);

  const std::filesystem::path file_;
  std::mutex mutex_;
  SqliteDb db_;  // opened on first use; guarded by mutex_
  SqliteStmt counter_;
};

}  // namespace orvane::webauthn
