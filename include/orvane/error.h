#pragma once
// Error values and Result<T>.
//
// An Error carries a domain, an integer code and a message. The message may reach the
// application word for word (as a result record's errorMessage), so it is written for a
// person and kept stable: tests compare it.

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace orvane {

struct Error {
  std::string domain;
  int code = 0;
  std::string message;

  friend bool operator==(const Error&, const Error&) = default;
};

// A value or the Error that kept it from being made. Return early:
//   if (!r.ok()) return r.error();
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}          // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}      // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // REQUIRES: ok()
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T& value() & { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  // REQUIRES: !ok()
  const Error& error() const { assert(!ok()); return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Result of an operation that yields nothing but may fail.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { assert(failed_); return error_; }

 private:
  Error error_;
  bool failed_ = false;
};

}  // namespace orvane
