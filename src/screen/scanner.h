// SPDX-License-Identifier: Apache-2.0
#pragma once
// The hexadecimal scanner behind UIColor's hex texts; internal to the screen library.

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvane::screen {

// Reads numbers from the front of a text, moving past what it read.
class Scanner {
 public:
  explicit Scanner(std::string text) : text_(std::move(text)) {}

  // Reads hexadecimal digits (either case) from the current location up to the first
  // character that is not one. True when at least one digit was read; `value` then holds the
  // number, or UINT64_MAX when it has more than 64 bits. False leaves the location and `value`
  // unchanged. No sign, prefix or leading space is accepted.
  bool scanHexLongLong(std::uint64_t& value);
  std::size_t scanLocation() const { return location_; }

 private:
  std::string text_;
  std::size_t location_ = 0;
};

}  // namespace orvane::screen
