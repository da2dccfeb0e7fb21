// SPDX-License-Identifier: Apache-2.0
#pragma once
// The owned byte buffer of the library. Functions take std::span<const uint8_t>
// as input and return a new Bytes that the caller owns.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// An owned byte string.
using Bytes = std::vector<uint8_t>;
// A byte string borrowed from its owner, as functions take their input.
using ByteSpan = std::span<const uint8_t>;
// A SHA-256 digest.
using Digest = std::array<uint8_t, 32>;

// The bytes of `text`, unchanged.
inline Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }
// `bytes` as a std::string, unchanged (no check that they are UTF-8).
inline std::string textOf(ByteSpan bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace orvane
