// SPDX-License-Identifier: Apache-2.0
#pragma once
// A hash for indexing CBOR map keys, agreeing with == like CBOR::hash(), but mixed at every
// step. CBOR::hash() folds byte strings and arrays linearly (h = 33 * h + item), so
// crafted keys such as [0, 33] and [1, 0] collide at will; a map of thousands of such keys
// would make the decoder's duplicate check quadratic.

#include <cstdint>
#include <functional>
#include <string_view>

#include "orvane/cbor.h"

namespace orvane::cbor_internal {

inline uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  x ^= x >> 33;
  return x;
}

inline uint64_t keyHash(const CBOR& v) {
  const uint64_t kind = static_cast<uint64_t>(v.kind()) + 1;
  switch (v.kind()) {
    case CBOR::Kind::byteString: {
      const Bytes& b = *v.asBytes();
      const std::string_view view(reinterpret_cast<const char*>(b.data()), b.size());
      return mix(std::hash<std::string_view>{}(view) ^ kind);
    }
    case CBOR::Kind::array: {
      uint64_t h = mix(kind);
      for (const CBOR& item : *v.asArray()) h = mix(h + keyHash(item));
      return h;
    }
    case CBOR::Kind::map: {
      // A sum, so that the order of the entries does not matter.
      uint64_t h = mix(kind);
      for (const auto& [key, value] : *v.asMap()) h += mix(keyHash(key) * 0x9e3779b97f4a7c15ull + keyHash(value));
      return h;
    }
    case CBOR::Kind::tagged:
      return mix(mix(v.tag()->rawValue ^ kind) + keyHash(*v.taggedValue()));
    default:
      return mix(v.hash() ^ (kind << 56));
  }
}

}  // namespace orvane::cbor_internal
