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
// deleteAccount removes all five.

#include <string_view>

namespace orvane::keys {

inline constexpr std::string_view kCredentialId = "user.credential.id";
inline constexpr std::string_view kUsername = "user.credential.username";
inline constexpr std::string_view kAccessToken = "user.credential.access.token";
inline constexpr std::string_view kKeyHandle = "user.credential.private.key.handle";
inline constexpr std::string_view kKeyCounter = "user.credential.private.key.counter";

}  // namespace orvane::keys
