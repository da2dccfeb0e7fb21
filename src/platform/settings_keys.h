// SPDX-License-Identifier: Apache-2.0
#pragma once
// The account state: five keys of the settings store, the only place it is kept.
//
//   credential id  text    written by registration and login; read by hasAccount, login,
//                          remote login, registration code and push registration
//   username       text    written by registration and login
//   access token   text    written by registration and login; removed by logout
//   key handle     text    the tag of the device key; written with the counter when a key
//                          is filed
//   key counter    integer the signature counter, 0 when a key is filed, then advanced
//                          once per signing attempt
//   pending keys   text    handles of device keys that are not the account's key (made by a
//                          registration that did not finish, or replaced by a newer one),
//                          one per line; they are deleted at the next chance
// Only the account state (src/keystore/account_state.h) writes them; deleteAccount removes
// them all.

#include <string_view>

namespace orvane::keys {

inline constexpr std::string_view kCredentialId = "user.credential.id";
inline constexpr std::string_view kUsername = "user.credential.username";
inline constexpr std::string_view kAccessToken = "user.credential.access.token";
inline constexpr std::string_view kKeyHandle = "user.credential.private.key.handle";
inline constexpr std::string_view kKeyCounter = "user.credential.private.key.counter";
inline constexpr std::string_view kPendingKeys = "user.credential.private.key.pending";
// Which key layer made the device key: "software" or "pkcs11:<token label>"
// (KeyProtection::layerName()), written with the handle; absent on accounts made before it
// was kept, which are software accounts.
inline constexpr std::string_view kKeyLayer = "user.credential.private.key.layer";

}  // namespace orvane::keys
