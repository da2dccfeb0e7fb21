// SPDX-License-Identifier: Apache-2.0
// decode -> encode -> decode gives the same value, and encoding that again gives the same
// bytes, for every value the encoder writes faithfully: all but simple values 20 to 23
// (written as the bytes of false, true, null and undefined). NaN is compared by its bits,
// since it equals nothing.

#include <bit>
#include <cstdint>
#include <cstdlib>

#include "orvane/cbor.h"

namespace {

using orvane::CBOR;
using K = CBOR::Kind;

bool faithful(const CBOR& v) {
  switch (v.kind()) {
    case K::simple:
      return *v.asSimple() < 20 || *v.asSimple() > 23;
    case K::array:
      for (const CBOR& item : *v.asArray()) {
        if (!faithful(item)) return false;
      }
      return true;
    case K::map:
      for (const auto& [key, value] : *v.asMap()) {
        if (!faithful(key) || !faithful(value)) return false;
      }
      return true;
    case K::tagged:
      return faithful(*v.taggedValue());
    default:
      return true;
  }
}

// Same case and payload, floats by their bits.
bool identical(const CBOR& a, const CBOR& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case K::half:
      return std::bit_cast<uint32_t>(*a.asHalf()) == std::bit_cast<uint32_t>(*b.asHalf());
    case K::float_:
      return std::bit_cast<uint32_t>(*a.asFloat()) == std::bit_cast<uint32_t>(*b.asFloat());
    case K::double_:
      return std::bit_cast<uint64_t>(*a.asDouble()) == std::bit_cast<uint64_t>(*b.asDouble());
    case K::array: {
      const auto& x = *a.asArray();
      const auto& y = *b.asArray();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!identical(x[i], y[i])) return false;
      }
      return true;
    }
    case K::map: {
      // The encoder keeps entry order, so the maps match entry by entry.
      const auto& x = a.asMap()->entries();
      const auto& y = b.asMap()->entries();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!identical(x[i].first, y[i].first) || !identical(x[i].second, y[i].second)) return false;
      }
      return true;
    }
    case K::tagged:
      return *a.tag() == *b.tag() && identical(*a.taggedValue(), *b.taggedValue());
    default:
      return a == b;
  }
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto first = CBOR::decode(orvane::ByteSpan(data, size));
  if (!first.ok() || !first.value() || !faithful(*first.value())) return 0;
  const CBOR& value = *first.value();
  const orvane::Bytes encoded = value.encode();
  const auto second = CBOR::decode(encoded);
  check(second.ok() && second.value().has_value());
  check(identical(value, *second.value()));
  check(second.value()->encode() == encoded);
  // Outside NaN, the values are equal under == too, and hash alike.
  if (value == value) {
    check(value == *second.value());
    check(value.hash() == second.value()->hash());
  }
  return 0;
}
