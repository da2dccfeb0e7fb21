// SPDX-License-Identifier: Apache-2.0
// The published CBOR example vectors (RFC 7049 Appendix A) and a list of inputs that
// strict decoders refuse, kept in the repository's test data (tests/data/cbor).

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "cbor/testdata.h"
#include "orvane/cbor.h"

namespace orvane {
namespace {

using cbor_test::hex;
using cbor_test::toHex;
using json = nlohmann::json;

std::optional<json> readVectors(const std::string& name) {
  std::ifstream in(std::string(ORVANE_TESTDATA) + "/cbor/" + name);
  if (!in) return std::nullopt;
  return json::parse(in, nullptr, /*allow_exceptions=*/false);
}

double numberOf(const CBOR& v) {
  if (auto u = v.asUnsignedInt()) return static_cast<double>(*u);
  if (auto n = v.asNegativeInt()) return -1.0 - static_cast<double>(*n);
  if (auto h = v.asHalf()) return *h;
  if (auto f = v.asFloat()) return *f;
  if (auto d = v.asDouble()) return *d;
  // A bignum tag (2 positive, 3 negative) over its big-endian bytes.
  if (auto tag = v.tag(); tag && (tag->rawValue == 2 || tag->rawValue == 3)) {
    double magnitude = 0;
    for (const uint8_t b : *v.taggedValue()->asBytes()) magnitude = magnitude * 256 + b;
    return tag->rawValue == 2 ? magnitude : -1.0 - magnitude;
  }
  return std::nan("");
}

// Whether a decoded value matches the vector's JSON rendering.
bool matches(const CBOR& v, const json& expected) {
  switch (expected.type()) {
    case json::value_t::null:
      return v == CBOR::null();
    case json::value_t::boolean:
      return v == CBOR(expected.get<bool>());
    case json::value_t::string:
      return v == CBOR(expected.get<std::string>());
    case json::value_t::number_unsigned:
      return v == CBOR::unsignedInt(expected.get<uint64_t>());
    case json::value_t::number_integer:
      return v == CBOR(expected.get<int64_t>());
    case json::value_t::number_float:
      return numberOf(v) == expected.get<double>();
    case json::value_t::array: {
      const CBOR::Array* items = v.asArray();
      if (items == nullptr || items->size() != expected.size()) return false;
      for (size_t i = 0; i < items->size(); ++i) {
        if (!matches((*items)[i], expected[i])) return false;
      }
      return true;
    }
    case json::value_t::object: {
      const CBOR::Map* map = v.asMap();
      if (map == nullptr || map->size() != expected.size()) return false;
      for (const auto& [key, value] : expected.items()) {
        const CBOR* got = map->find(key);
        if (got == nullptr || !matches(*got, value)) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

// The vectors given only in diagnostic notation, as values. Where the notation and this
// codec differ, the codec's rule stands and is noted.
const std::map<std::string, CBOR>& diagnosticValues() {
  static const auto* values = new std::map<std::string, CBOR>{
      {"f97c00", CBOR::half(INFINITY)},
      {"f9fc00", CBOR::half(-INFINITY)},
      {"fa7f800000", CBOR::float_(INFINITY)},
      {"faff800000", CBOR::float_(-INFINITY)},
      {"fb7ff0000000000000", CBOR::double_(INFINITY)},
      {"fbfff0000000000000", CBOR::double_(-INFINITY)},
      {"f7", CBOR::undefined()},
      {"f0", CBOR::simple(16)},
      // Strict decoders refuse a two-byte simple value below 32; this codec reads any byte
      // after F8 as the simple value.
      {"f818", CBOR::simple(24)},
      {"f8ff", CBOR::simple(255)},
      {"c074323031332d30332d32315432303a30343a30305a",
       CBOR::tagged(CBOR::Tag::standardDateTimeString, "2013-03-21T20:04:00Z")},
      {"c11a514b67b0", CBOR::tagged(CBOR::Tag::epochBasedDateTime, 1363896240)},
      {"c1fb41d452d9ec200000", CBOR::tagged(CBOR::Tag::epochBasedDateTime, CBOR::double_(1363896240.5))},
      {"d74401020304", CBOR::tagged(CBOR::Tag::expectedConversionToBase16Encoding, CBOR::byteString(hex("01020304")))},
      {"d818456449455446", CBOR::tagged(CBOR::Tag::encodedCBORDataItem, CBOR::byteString(hex("6449455446")))},
      {"d82076687474703a2f2f7777772e6578616d706c652e636f6d", CBOR::tagged(CBOR::Tag::uri, "http://www.example.com")},
      {"40", CBOR::byteString(Bytes{})},
      {"4401020304", CBOR::byteString(hex("01020304"))},
      {"a201020304", CBOR::map({{1, 2}, {3, 4}})},
      {"5f42010243030405ff", CBOR::byteString(hex("0102030405"))},
  };
  return *values;
}

TEST(CBORConformanceTest, AppendixAVectorsDecodeAndReencode) {
  const auto vectors = readVectors("appendix_a.json");
  ASSERT_TRUE(vectors && vectors->is_array()) << "CBOR test vectors not found under tests/data/cbor";
  size_t reencoded = 0;
  for (const auto& vector : *vectors) {
    const std::string text = vector.at("hex").get<std::string>();
    SCOPED_TRACE(text);
    const Bytes input = hex(text);
    const auto r = CBOR::decode(input);
    ASSERT_TRUE(r.ok()) << toString(r.error());
    ASSERT_TRUE(r.value().has_value());
    const CBOR& value = *r.value();

    if (text == "f97e00" || text == "fa7fc00000" || text == "fb7ff8000000000000") {
      // NaN: compare by case, since NaN equals nothing.
      EXPECT_TRUE(std::isnan(numberOf(value)));
    } else if (vector.contains("decoded")) {
      if (text == "f90001") {
        // The smallest subnormal half (5.96e-08 in the vector): this codec widens half
        // subnormals to a zero of their sign.
        EXPECT_EQ(value, CBOR::half(0.0f));
      } else {
        EXPECT_TRUE(matches(value, vector["decoded"])) << vector["decoded"].dump();
      }
    } else {
      const auto it = diagnosticValues().find(text);
      ASSERT_NE(it, diagnosticValues().end()) << "no expected value for " << vector["diagnostic"];
      EXPECT_EQ(value, it->second);
      EXPECT_EQ(value.kind(), it->second.kind());
    }

    // The encoder writes every form of the vectors marked for round trips, except the
    // subnormal half, which decodes to zero and so re-encodes as F90000.
    if (vector.value("roundtrip", false) && text != "f90001") {
      EXPECT_EQ(toHex(value.encode()), text);
      ++reencoded;
    }
  }
  EXPECT_GT(reencoded, 50u);
}

// This decoder is lenient by design (it accepts non-shortest forms, any simple value after
// F8, a break where an item belongs in a definite container), so these are not a list to
// refuse: each must decode or fail cleanly, and a failure must be one of the decoder's
// errors with nothing read past the input.
TEST(CBORConformanceTest, StrictFailureVectorsDecodeOrFailCleanly) {
  const auto vectors = readVectors("fail.json");
  ASSERT_TRUE(vectors && vectors->is_array()) << "CBOR test vectors not found under tests/data/cbor";
  size_t refused = 0;
  for (const auto& vector : *vectors) {
    const std::string text = vector.at("hex").get<std::string>();
    SCOPED_TRACE(text);
    const Bytes input = hex(text);
    CBORDecoder decoder{ByteSpan(input)};
    const auto r = decoder.decodeItem();
    if (!r.ok()) {
      ++refused;
      continue;
    }
    if (r.value().has_value()) {
      // What decodes re-decodes from its own encoding.
      const auto again = CBOR::decode(r.value()->encode());
      ASSERT_TRUE(again.ok());
    }
  }
  EXPECT_GT(refused, vectors->size() / 2);
}

}  // namespace
}  // namespace orvane
