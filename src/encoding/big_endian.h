// SPDX-License-Identifier: Apache-2.0
#pragma once
// Numbers most significant byte first, as authenticator data and PNG headers hold them.
// Written out with shifts, so the host's byte order never matters.

#include <cstddef>
#include <cstdint>

#include "orvane/bytes.h"

namespace orvane {

// Appends the low `width` bytes (1 to 8) of `value`.
inline void appendBigEndian(Bytes& out, uint64_t value, size_t width) {
  for (size_t i = width; i-- > 0;) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The first `width` bytes (1 to 8) of `data` as a number. REQUIRES: data.size() >= width.
inline uint64_t readBigEndian(ByteSpan data, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) value = (value << 8) | data[i];
  return value;
}

inline uint16_t readBigEndian16(ByteSpan data) { return static_cast<uint16_t>(readBigEndian(data, 2)); }
inline uint32_t readBigEndian32(ByteSpan data) { return static_cast<uint32_t>(readBigEndian(data, 4)); }

}  // namespace orvane
