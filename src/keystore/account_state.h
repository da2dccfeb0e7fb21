// SPDX-License-Identifier: Apache-2.0
#pragma once
// The one owner of the account state: the five account keys of the settings store and the
// device keys they refer to. Nothing else writes them.
//
// Every change that touches more than one key is one transaction of the store, so a reader
// (or the next start after a killed process) sees the account before or after it, never
// half of it. A registration makes its key under a new handle that is recorded as pending
// before the key exists; the account changes only when commitRegistration() stores the new
// handle, counter, credential, user name and token together. A pending key that never got
// that far (the server refused, the process died) is deleted by discardKey() or, after a
// crash, by sweep(). Only the account's own key and pending keys are ever made, so clear()
// can remove every key this state made, and sweep() can remove every key of the backend's
// that is not the account's (KeyBackend::removeAllExcept()): also one whose handle never
// reached the store, or whose record was lost.
//
// sweep(), commitRegistration() and clear() assume the caller holds the account lock
// (platform/account_lock.h), so no registration of another thread or process is between
// recording a pending key and committing it.
//
// Thread safety: every member may be called from any thread; calls block on the disk.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvane/error.h"
#include "orvane/keys.h"
#include "orvane/platform.h"

namespace orvane {

struct Account {
  // Whether anything at all is stored under the credential id and the token (the answers of
  // hasAccount() and isLoggedIn()), text or not.
  bool hasCredential = false;
  bool hasToken = false;
  std::optional<std::string> credentialId;
  std::optional<std::string> username;
  std::optional<std::string> accessToken;
  std::optional<std::string> keyHandle;
  // The key layer recorded at registration (absent: none recorded), and the handles of keys
  // made for registrations that never completed, which sweep() deletes.
  std::optional<std::string> keyLayer;
  std::vector<std::string> pendingKeys;
};

// A key made for a registration, not yet the account's.
struct PendingKey {
  std::string handle;
  SecKeyRef key;
};

class AccountState {
 public:
  // Keys through the layer's backend (keyBackendOf()).
  AccountState(std::shared_ptr<SettingsStore> settings, std::shared_ptr<KeyLayer> keys);
  // The key handles of the folder's other accounts (AccountDirectory::keyHandles()), asked
  // only when a sweep looks for keys no account records.
  using KeptKeys = std::function<Result<std::vector<std::string>>()>;
  AccountState(std::shared_ptr<SettingsStore> settings, std::shared_ptr<KeyBackend> keys, KeptKeys keptKeys = {});

  // The account as stored; absent members were never stored (or hold something other than
  // text). Fails with kUnreadable, "Account state unreadable: <cause>", when the store
  // cannot be read: an unreadable store never reads as "no account".
  Result<Account> read() const;

  // Records a new handle as pending, then makes and files the owner-guarded key under it.
  // The account does not change. Fails with the key store's error, or kStoreFailed when the
  // pending handle cannot be recorded (then no key is made).
  Result<PendingKey> makeKey() const;
  // Deletes a pending key and forgets it. Failures are logged; sweep() retries them.
  void discardKey(const std::string& handle) const;

  // Makes the pending key the account's, with the counter its attestation signed with, and
  // stores what the server returned, in one transaction; then deletes the account's previous
  // key. Fails with kStoreFailed, "Failed to store account state", and changes nothing.
  Result<void> commitRegistration(const std::string& handle, uint32_t counter, const std::string& username,
                                  const std::string& credentialId, const std::string& accessToken) const;
  // Stores what a successful login returned, in one transaction. Fails with kStoreFailed.
  Result<void> commitLogin(const std::string& username, const std::string& credentialId,
                           const std::string& accessToken) const;

  // Forgets the access token only. Fails with kStoreFailed.
  Result<void> clearToken() const;
  // Removes the account keys in one transaction (the account's key turning pending in it),
  // then deletes every pending key. Fails with kStoreFailed, changing nothing, when the store
  // refuses; with kKeyDeleteFailed when a key cannot be deleted (the account is gone all the
  // same, and the key stays recorded as pending, so the next sweep retries it).
  Result<void> clear() const;
  // Deletes the pending keys that a failed or killed registration left behind: those
  // stored now, or those of `account` as read() found it just before (one read less). The
  // first sweep of a backend in a process then removes every key the backend made that is
  // not the account's: what a process killed between making a key and recording it left.
  // When the stored key handle cannot be read as text, that second step is skipped: which
  // key is the account's is not known then.
  void sweep() const;
  void sweep(const Account& account) const;

  // Ok when the account's key was made by this key layer: the layer recorded at
  // commitRegistration() (kKeyLayer; none recorded: "software") is this layer's
  // KeyProtection::layerName(). Otherwise
  //   {"AccountState", kOtherKeyLayer, "The device key is in <recorded>, not in <this layer>"},
  //   kind keyUnavailable,
  // so an account is never used, nor quietly given a new key, through another layer. A
  // token layer whose token cannot be reached passes, and its lookup reports the fault.
  // The second form checks a recorded layer already read (Account::keyLayer, as read()
  // found it under the same hold of the account lock).
  Result<void> checkKeyLayer() const;
  Result<void> checkKeyLayer(const std::optional<std::string>& recordedLayer) const;

  static constexpr const char* kDomain = "AccountState";
  static constexpr int kUnreadable = 1;
  static constexpr int kStoreFailed = 2;
  static constexpr int kKeyDeleteFailed = 3;
  static constexpr int kOtherKeyLayer = 4;
  static constexpr const char* kStoreFailedMessage = "Failed to store account state";
  static constexpr const char* kUnreadablePrefix = "Account state unreadable: ";

 private:
  Result<std::vector<std::string>> pendingHandles() const;
  void sweep(const std::vector<std::string>& pending) const;
  void sweepUnrecorded(const Account& account) const;
  bool hasStoredKeyHandle() const;
  static bool firstSweepOf(const std::shared_ptr<KeyBackend>& backend);
  static void forgetSweepOf(const std::shared_ptr<KeyBackend>& backend);
  bool deleteKey(const std::string& handle) const;

  std::shared_ptr<SettingsStore> settings_;
  std::shared_ptr<KeyBackend> keys_;
  KeptKeys keptKeys_;
};

}  // namespace orvane
