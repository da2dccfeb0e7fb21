// SPDX-License-Identifier: Apache-2.0
#pragma once
// Shared byte vectors for the message-format tests.

#include "orvane/bytes.h"

namespace orvane::testdata {

// An uncompressed P-256 point, 04 || X || Y, with recognisable coordinates: X counts up
// from 0x01, Y counts up from 0x21. Not on the curve; the formats never check that.
inline Bytes ansiKey() {
  Bytes key{0x04};
  for (int i = 1; i <= 64; ++i) key.push_back(static_cast<uint8_t>(i));
  return key;
}

inline constexpr const char* kKeyHandle = "0F3E6A8C-4B1D-4E2F-9A7B-5C6D7E8F9A0B";  // 36 ASCII bytes

}  // namespace orvane::testdata
