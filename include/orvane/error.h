// SPDX-License-Identifier: Apache-2.0
#pragma once
// Error values, their kinds, and Result<T>.
//
// An Error carries a domain, an integer code and a message. The message may reach the
// application word for word (as a result record's errorMessage), so it is written for a
// person and kept stable: tests compare it. Its detail tells the developer what happened
// beyond it. Its kind says why, for code: an application branches on the kind, never on
// the text.

#include <cassert>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "orvane/export.h"

namespace orvane {

// Why an operation failed. Stable: values are only ever added. Each kind's errorCode (the
// stable snake_case name errorKindName() gives, and a result record's errorCode) follows it.
enum class ErrorKind {
  none = 0,              // "": no failure
  userCancelled,         // "user_cancelled": the owner declined or cancelled the user check
  userCheckUnavailable,  // "user_check_unavailable": no user check could be asked (no terminal, none installed)
  noAccount,             // "no_account": this device has no account (or no key handle) to use
  keyMissing,            // "key_missing": the account's key is not in the key store
  keyUnavailable,        // "key_unavailable": the key exists but cannot be used now (token absent, PIN)
  network,               // "network": the server could not be reached, or the connection failed
  timeout,               // "timeout": the operation's deadline, or a request's, passed
  cancelled,             // "cancelled": the application cancelled the operation
  serverRefused,         // "server_refused": the server answered with a refusal (its status is given)
  badServerReply,        // "bad_server_reply": the server's answer cannot be used
  storage,               // "storage": the account state or the key store cannot be read or written
  counterExhausted,      // "counter_exhausted": the signature counter is at its end; register again
  invalidArgument,       // "invalid_argument": the call or the configuration cannot be served as given
  rateLimited,           // "rate_limited": the server asks to slow down (HTTP 429); see retryAfter
  serverUnavailable,     // "server_unavailable": the server cannot serve now (HTTP 502, 503, 504); see retryAfter
  credentialUnknown,     // "credential_unknown": the server no longer knows this device's credential; register again
};

// The kind's stable snake_case name ("user_cancelled"); "" for none.
ORVANE_EXPORT std::string_view errorKindName(ErrorKind kind);

// Lets applications use std::error_code: std::error_code ec = ErrorKind::timeout;
ORVANE_EXPORT const std::error_category& orvaneErrorCategory();
// The std::error_code of a kind, in orvaneErrorCategory(); found by argument lookup.
inline std::error_code make_error_code(ErrorKind kind) { return {static_cast<int>(kind), orvaneErrorCategory()}; }

// Why something failed: where (domain and code), for people (message) and for code (kind).
struct Error {
  // The subsystem that failed, e.g. "KeyToken" (kKeyTokenErrorDomain).
  std::string domain;
  // The subsystem's own code; meaningful within its domain only.
  int code = 0;
  // Written for a person, stable (tests compare it); may reach the application word for word.
  std::string message;
  // Why, for code to branch on: the application's view of the failure.
  ErrorKind kind = ErrorKind::none;
  int httpStatus = 0;  // the server's HTTP status when it answered; 0 otherwise
  // rateLimited and serverUnavailable: how long the server asked to wait (its Retry-After,
  // in seconds), when it said.
  std::optional<std::chrono::seconds> retryAfter = {};
  // What the message leaves out, for the developer who reads it: which URL was asked and what
  // came back, or which case of the user check it was. Empty when the message says it all.
  // Never carries a token, an access code, a challenge or a session id.
  std::string detail = {};

  // Equal when every field is.
  friend bool operator==(const Error&, const Error&) = default;
};

// The same error with its kind (and status) set, for the layer that knows why.
inline Error withKind(Error error, ErrorKind kind, int httpStatus = 0) {
  error.kind = kind;
  if (httpStatus != 0) error.httpStatus = httpStatus;
  return error;
}

// A value or the Error that kept it from being made. Return early:
//   if (!r.ok()) return r.error();
template <typename T>
class [[nodiscard]] Result {
 public:
  // A result holding `value`.
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  // A result holding the failure `error`.
  Result(Error error) : v_(std::move(error)) {}  // NOLINT: implicit by design

  // True when a value is held, false when an error is.
  bool ok() const { return v_.index() == 0; }
  // ok(), for `if (result)`.
  explicit operator bool() const { return ok(); }

  // REQUIRES: ok()
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  // REQUIRES: ok(). The value, to change in place.
  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  // REQUIRES: ok(). The value, moved out of a result that is going away.
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  // REQUIRES: !ok()
  const Error& error() const {
    assert(!ok());
    return std::get<1>(v_);
  }

 private:
  std::variant<T, Error> v_;
};

// Result of an operation that yields nothing but may fail.
template <>
class [[nodiscard]] Result<void> {
 public:
  // Success.
  Result() = default;
  // The failure `error`.
  Result(Error error) : error_(std::move(error)), failed_(true) {}  // NOLINT

  // True on success, false when an error is held.
  bool ok() const { return !failed_; }
  // ok(), for `if (result)`.
  explicit operator bool() const { return ok(); }
  // REQUIRES: !ok(). The failure.
  const Error& error() const {
    assert(failed_);
    return error_;
  }

 private:
  Error error_;
  bool failed_ = false;
};

}  // namespace orvane

namespace std {
template <>
struct is_error_code_enum<orvane::ErrorKind> : true_type {};
}  // namespace std
