// SPDX-License-Identifier: Apache-2.0
#pragma once
// The accounts of one state folder. Each account is keyed by its server's origin and its
// user name, and lives in a slot of the settings store. Slot 0 keeps its keys (those of
// settings_keys.h) under the bare names, as a folder of one account always did; slot N keeps
// them under "account.N.". Beside them is the record of where each belongs:
//
//   state.schema                  integer 2; absent in folders of one account (schema 1)
//   accounts                      text    the numbered slots, one per line, in registration
//                                         order (slot 0 is listed by its credential alone)
//   accounts.selected             text    the slot the operations act on unless told otherwise
//   accounts.next                 integer the last slot number given out
//   account.<slot>.origin         text    the server's origin ("https://auth.example.com")
//   account.<slot>.baseurl        text    the base URL it was registered with
//   account.<slot>.clientid       text    the client id it was registered with
//
// The pending keys stay one list for the whole folder: a key that no account owns belongs to
// none of them.
//
// A slot's view of the store (scope()) is what the account state, the signing and the
// ceremonies use: they read and write their usual keys and find the slot's. A slot is listed
// in the same transaction that first stores its credential, and unlisted in the one that
// removes it, so a registration that fails or is killed leaves no account behind, and a
// listed account always has its credential.
//
// Every change assumes the caller holds the folder's account lock, like AccountState's.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvane/error.h"
#include "orvane/platform.h"

namespace orvane {

struct AccountRecord {
  std::string slot;
  std::string origin;  // empty: kept before accounts were recorded; matches any server
  std::string username;
  std::string baseURL;
  std::string clientId;
  bool selected = false;
  bool loggedIn = false;
  std::optional<std::string> keyHandle;
};

// Where a new slot's account belongs, written when its credential is first stored.
struct AccountListing {
  std::string origin;
  std::string baseURL;
  std::string clientId;
  // The slot of an account this one replaces: unlisted in the same transaction, its key
  // turning pending so that it is deleted.
  std::optional<std::string> replaces = std::nullopt;
};

class AccountDirectory {
 public:
  explicit AccountDirectory(std::shared_ptr<SettingsStore> store);

  // Brings a folder of schema 1 (one account under the bare keys) to schema 2 in one
  // transaction: interrupted, it leaves the folder as it was. Does nothing to a folder of
  // schema 2; fails (storage) on a folder of a later schema, which this release cannot read.
  Result<void> upgrade() const;

  Result<std::vector<AccountRecord>> list() const;

  // The account an instance acts on (client.h): `username`'s at `origin` when a name is
  // given; else the selected account when it belongs to `origin`; else the only account at
  // `origin`. An empty `origin` (no server configured) matches every account. Absent when
  // none matches; invalidArgument when several do and nothing tells them apart.
  Result<std::optional<AccountRecord>> resolve(const std::string& origin, const std::string& username) const;

  Result<void> select(const std::string& slot) const;

  // Records where the account of `slot` belongs (its origin, base URL and client id), for an
  // account kept before that was recorded. `listing.replaces` is not read.
  Result<void> remember(const std::string& slot, const AccountListing& listing) const;

  // The store as a new account sees it. Its slot is chosen at its first use, which comes
  // under the folder's lock: the bare keys when no account is there, else a number never
  // given out before in this folder. Listed (and selected) when its credential is stored.
  std::shared_ptr<SettingsStore> newAccountScope(AccountListing listing) const;

  // The store as the account of `slot` sees it. With a listing, the slot is listed (and
  // selected) when its credential is first stored.
  std::shared_ptr<SettingsStore> scope(const std::string& slot,
                                       std::optional<AccountListing> listing = std::nullopt) const;

  // The key handles of every listed account, which a sweep of the key backend must keep.
  Result<std::vector<std::string>> keyHandles() const;

  static constexpr int kSchema = 2;
  static constexpr int kLaterSchema = 4;  // the code of upgrade()'s refusal of a later schema
  static constexpr const char* kDomain = "Accounts";

 private:
  std::shared_ptr<SettingsStore> store_;
};

}  // namespace orvane
