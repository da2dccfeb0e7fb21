// SPDX-License-Identifier: Apache-2.0
// The encoders: head widths, fixed-width integers, texts, maps (sorted and not), values of
// dynamic type, dates and the encoding of every CBOR case.

#include <gtest/gtest.h>

#include <any>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <tuple>
#include <unordered_map>

#include "cbor/testdata.h"
#include "orvane/cbor.h"

namespace orvane {
namespace {

using cbor_test::hex;
using cbor_test::toHex;

// One row of a table: a label for failure output, the bytes an encoder returned, and the expected
// bytes as hex, which may contain spaces because hex() skips any character that is not a hex
// digit.
struct EncodeCase {
  const char* name;
  Bytes got;
  const char* expected;  // hex
};

// Compares hex strings rather than raw bytes so that a mismatch prints readable digits.
// SCOPED_TRACE attaches the row's name to any failure, and EXPECT_EQ lets the loop go on past a
// failing row.
void expectAll(std::initializer_list<EncodeCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(toHex(c.got), toHex(hex(c.expected)));
  }
}

// Arguments 0 to 23 fit in the initial byte. Larger values take a one-, two-, four- or eight-byte
// extension after 18, 19, 1a or 1b, and each boundary is checked on both sides. For example, 256
// no longer fits one byte, so it becomes 19 0100. Array and map heads use the same widths under
// their own major types, so array 24 is 98 18.
TEST(CBOREncoderTest, HeadsTakeTheShortestWidth) {
  expectAll({
      {"0", CBOR::encodeVarUInt(0), "00"},
      {"23", CBOR::encodeVarUInt(23), "17"},
      {"24", CBOR::encodeVarUInt(24), "1818"},
      {"255", CBOR::encodeVarUInt(255), "18ff"},
      {"256", CBOR::encodeVarUInt(256), "190100"},
      {"65535", CBOR::encodeVarUInt(65535), "19ffff"},
      {"65536", CBOR::encodeVarUInt(65536), "1a00010000"},
      {"2^32-1", CBOR::encodeVarUInt(4294967295u), "1affffffff"},
      {"2^32", CBOR::encodeVarUInt(4294967296u), "1b0000000100000000"},
      {"2^64-1", CBOR::encodeVarUInt(UINT64_MAX), "1bffffffffffffffff"},
      {"array head 24", CBOR::encodeArrayHeader(24), "9818"},
      {"map head 1", CBOR::encodeMapHeader(1), "a1"},
  });
}

// CBOR stores a negative n as -1-n: -25 stores 24, which needs 38 18, and -100 stores 99 (0x63).
// INT64_MIN stores 2^63-1, which still fits in 64 bits. negativeInt(24) takes the stored argument
// directly, so it means -25. A non-negative argument is written as an unsigned integer.
TEST(CBOREncoderTest, NegativeIntegersWriteTheComplement) {
  expectAll({
      {"-1", CBOR::encodeNegativeInt(-1), "20"},
      {"-7", CBOR::encodeNegativeInt(-7), "26"},
      {"-24", CBOR::encodeNegativeInt(-24), "37"},
      {"-25", CBOR::encodeNegativeInt(-25), "3818"},
      {"-256", CBOR::encodeNegativeInt(-256), "38ff"},
      {"-257", CBOR::encodeNegativeInt(-257), "390100"},
      {"int64 min", CBOR::encodeNegativeInt(INT64_MIN), "3b7fffffffffffffff"},
      {"non-negative goes the Int way", CBOR::encodeNegativeInt(5), "05"},
      {"Int row negative", CBOR::encode(int64_t{-100}), "3863"},
      {"Int row positive", CBOR::encode(int64_t{100}), "1864"},
      {"negativeInt payload", CBOR::negativeInt(24).encode(), "3818"},
  });
}

// The fixed-width encoders keep their width even when a shorter head would do, but a UInt8 above
// 23 still needs the 18 prefix. Through encode(), uint16_t and CBOR::UInt64 keep their width,
// while int64_t and uint64_t take the shortest form.
TEST(CBOREncoderTest, FixedWidthIntegersKeepTheirWidth) {
  expectAll({
      {"5 as UInt8", CBOR::encodeUInt8(5), "05"},
      {"200 as UInt8", CBOR::encodeUInt8(200), "18c8"},
      {"5 as UInt16", CBOR::encodeUInt16(5), "190005"},
      {"5 as UInt32", CBOR::encodeUInt32(5), "1a00000005"},
      {"5 as UInt64", CBOR::encodeUInt64(5), "1b0000000000000005"},
      {"5 as uint16_t encodable", CBOR::encode(uint16_t{5}), "190005"},
      {"5 as Int", CBOR::encode(int64_t{5}), "05"},
      {"5 as UInt (uint64_t)", CBOR::encode(uint64_t{5}), "05"},
      {"5 as CBOR::UInt64", CBOR::encode(CBOR::UInt64{5}), "1b0000000000000005"},
  });
}

// The length counts bytes, not characters, so the two-byte UTF-8 sequence gets head 62. A length
// of 24 needs 78 18.
TEST(CBOREncoderTest, StringsCountBytes) {
  expectAll({
      {"empty text", CBOR::encodeString(""), "60"},
      {"fmt", CBOR::encodeString("fmt"), "63666d74"},
      {"24 bytes", CBOR::encodeString(std::string(24, 'a')), "7818 616161616161616161616161616161616161616161616161"},
      {"multibyte counts bytes", CBOR::encodeString("\xc3\xbc"), "62c3bc"},
      {"empty bytes", CBOR::encodeByteString({}), "40"},
      {"bytes", CBOR::encodeByteString(Bytes{1, 2, 3, 4}), "4401020304"},
      {"Bytes encodable", CBOR::encode(Bytes{0xff}), "41ff"},
  });
}

// encode(1.0) stays a nine-byte double even though 1.0 fits a half. Simple value 24 and the tag
// number both need an extension byte (f8, d8). Each stream start is its major type with additional
// info 31, and the stream end is the break byte ff.
TEST(CBOREncoderTest, ScalarsAndStreams) {
  expectAll({
      {"null", CBOR::encodeNull(), "f6"},
      {"undefined", CBOR::encodeUndefined(), "f7"},
      {"break", CBOR::encodeBreak(), "ff"},
      {"true", CBOR::encodeBool(true), "f5"},
      {"false", CBOR::encode(false), "f4"},
      {"simple 16", CBOR::encodeSimpleValue(16), "f0"},
      {"simple 24", CBOR::encodeSimpleValue(24), "f818"},
      {"float 1.5", CBOR::encodeFloat(1.5f), "fa3fc00000"},
      {"double 1.1", CBOR::encodeDouble(1.1), "fb3ff199999999999a"},
      {"double never narrowed", CBOR::encode(1.0), "fb3ff0000000000000"},
      {"tagged", CBOR::encodeTagged(CBOR::Tag::uri, std::string("a")), "d8206161"},
      {"array stream start", CBOR::encodeArrayStreamStart(), "9f"},
      {"map stream start", CBOR::encodeMapStreamStart(), "bf"},
      {"string stream start", CBOR::encodeStringStreamStart(), "7f"},
      {"byte string stream start", CBOR::encodeByteStringStreamStart(), "5f"},
      {"stream end", CBOR::encodeStreamEnd(), "ff"},
  });
}

// Chunk variants omit the head, so several chunks can be concatenated under one head. encodeMap
// over a std::map follows the map's iteration order, so key -1 (20) precedes 1 (01). A vector of
// pairs becomes a map in the vector's order.
TEST(CBOREncoderTest, ContainersOfEncodables) {
  // 1000 is 0x3e8, above 255, so it takes the two-byte form 19 03e8.
  const std::vector<int64_t> ints{1, -1, 1000};
  expectAll({
      {"empty array", CBOR::encodeArray(std::vector<int64_t>{}), "80"},
      {"array", CBOR::encodeArray(ints), "83 01 20 1903e8"},
      {"array chunk", CBOR::encodeArrayChunk(ints), "01 20 1903e8"},
      {"nested array", CBOR::encode(std::vector<std::vector<int64_t>>{{1}, {}}), "82 8101 80"},
      {"empty map", CBOR::encodeMap(std::map<int64_t, int64_t>{}), "a0"},
      {"map in iteration order", CBOR::encodeMap(std::map<int64_t, std::string>{{1, "a"}, {-1, "b"}}),
       "a2 20 6162 01 6161"},
      {"map chunk, COSE kty", CBOR::encodeMapChunk(std::map<int64_t, int64_t>{{1, 2}}), "0102"},
      {"map chunk, COSE alg", CBOR::encodeMapChunk(std::map<int64_t, int64_t>{{3, -7}}), "0326"},
      {"map chunk, int keys from literals", CBOR::encodeMapChunk(std::map<int, int>{{-1, 1}}), "2001"},
      {"map chunk, bytes value", CBOR::encodeMapChunk(std::map<int64_t, Bytes>{{-2, {0xaa}}}), "21 41aa"},
      {"pair list keeps its order", CBOR::encode(std::vector<std::pair<std::string, int64_t>>{{"b", 1}, {"a", 2}}),
       "a2 6162 01 6161 02"},
  });
}

// With the flag set, each element is written as its own big-endian bytes and the whole is wrapped
// as one byte string, so two uint16_t give four bytes under head 44. Without the flag, the same
// list becomes an ordinary array.
TEST(CBOREncoderTest, ListAsByteString) {
  expectAll({
      {"flag false is an array", CBOR::encode(std::vector<uint8_t>{1, 200}, false), "82 01 18c8"},
      {"one-byte elements", CBOR::encode(std::vector<uint8_t>{1, 2, 200}, true), "43 0102c8"},
      {"wider elements count bytes", CBOR::encode(std::vector<uint16_t>{1, 0x0203}, true), "44 0001 0203"},
      {"empty", CBOR::encode(std::vector<uint8_t>{}, true), "40"},
  });
}

TEST(CBOREncoderTest, SortingMapOrdersByEncodedKey) {
  // b, a, aa go out as a, b, aa: 61 61 < 61 62 < 62 61 61.
  const std::map<std::string, std::any> letters{{"b", int64_t{2}}, {"a", int64_t{1}}, {"aa", int64_t{3}}};
  // The overload taking std::any values returns a result rather than bytes, and it sorts the
  // entries by the bytes of each encoded key.
  auto r = CBOR::encodeMap(letters);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(toHex(r.value()), toHex(hex("a3 6161 01 6162 02 626161 03")));

  // The same order from an unordered map, and for non-text keys (-1 encodes as 20, after 01).
  const std::unordered_map<std::string, std::any> unordered(letters.begin(), letters.end());
  // The sorted output does not depend on the source container's iteration order.
  EXPECT_EQ(CBOR::encodeMap(unordered).value(), r.value());
  const std::map<int64_t, std::any> ints{{-1, std::string("x")}, {1, std::string("y")}};
  // std::map iterates -1 first, but the encoded keys compare as 01 < 20, so 1 goes out first.
  EXPECT_EQ(toHex(CBOR::encodeMap(ints).value()), toHex(hex("a2 01 6179 20 6178")));
}

// std::map iterates attStmt, authData, fmt. Sorting by encoded key puts the shorter head first:
// fmt (63...), then attStmt (67...), then authData (68...). Inside attStmt, alg and sig share head
// 63 and compare on their letters. authData is 32+1+4 = 37 bytes, so it takes head 58 25.
TEST(CBOREncoderTest, AttestationObjectIsCanonical) {
  const Bytes sig = hex("304402010203");
  const Bytes authData =
      hex("49960de5880e8c687434170f6476605b8fe4aeb9a28632c7995cf3ba831d9763"
          "41"
          "00000001");
  const std::map<std::string, std::any> attStmt{{"sig", sig}, {"alg", int64_t{-7}}};
  const std::map<std::string, std::any> object{
      {"authData", authData}, {"attStmt", attStmt}, {"fmt", std::string("none")}};
  auto r = CBOR::encodeMap(object);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(toHex(r.value()), toHex(cbor_test::attestationObject()));
}

TEST(CBOREncoderTest, EncodeAnyFollowsTheTypeList) {
  using namespace std::chrono;
  struct Case {
    const char* name;
    std::any value;
    // A null expectation marks a row whose encoding must fail.
    const char* expected;  // nullptr: invalidType
  };
  const Case kCases[] = {
      {"absent", std::any(), "f6"},
      {"int64", int64_t{-7}, "26"},
      {"long long", 24LL, "1818"},
      {"uint64 shortest", uint64_t{24}, "1818"},
      {"uint8", uint8_t{200}, "18c8"},
      {"uint16 full width", uint16_t{5}, "190005"},
      {"uint32 full width", uint32_t{5}, "1a00000005"},
      {"UInt64 full width", CBOR::UInt64{5}, "1b0000000000000005"},
      {"string", std::string("fmt"), "63666d74"},
      {"string literal", "fmt", "63666d74"},
      {"float", 1.5f, "fa3fc00000"},
      {"double", 1.5, "fb3ff8000000000000"},
      {"bool", true, "f5"},
      {"bytes", Bytes{1, 2}, "420102"},
      {"date", system_clock::time_point(seconds(0)), "c100"},
      {"null object", nullptr, "f6"},
      {"unit", std::tuple<>(), "f7"},
      {"list", std::vector<std::any>{int64_t{1}, std::string("a"), std::any()}, "83 01 6161 f6"},
      {"nested text map sorts", std::map<std::string, std::any>{{"bb", true}, {"c", false}}, "a2 6163 f4 626262 f5"},
      {"int32 refused", int32_t{5}, nullptr},
      {"int16 refused", int16_t{5}, nullptr},
      {"int8 refused", int8_t{5}, nullptr},
      {"CBOR refused", CBOR(5), nullptr},
      {"map with int keys refused", std::map<int64_t, std::any>{{1, int64_t{1}}}, nullptr},
      {"list with one bad element fails whole", std::vector<std::any>{int64_t{1}, 5}, nullptr},
      {"map with a bad value deep down", std::map<std::string, std::any>{{"a", std::vector<std::any>{5}}}, nullptr},
      {"null C string", static_cast<const char*>(nullptr), nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Dispatches on the exact type the any holds. An empty any and nullptr give null (f6), an
    // empty tuple gives undefined (f7), and a time_point gives tag 1. int32_t, int16_t and int8_t
    // are refused despite their small values, as are a CBOR value, int64 keys and a null C string.
    // One refused element anywhere in a list or map fails the whole call.
    auto r = CBOR::encodeAny(c.value);
    if (c.expected == nullptr) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), CBOREncoderError::invalidType);
    } else {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(toHex(r.value()), toHex(hex(c.expected)));
    }
  }
}

TEST(CBOREncoderTest, SortingMapFailsWholeOnABadValue) {
  // 5 here is an int, which encodeAny refuses, so the map yields invalidType instead of a map that
  // leaves out the entry for "b".
  const std::map<std::string, std::any> m{{"a", int64_t{1}}, {"b", 5}};
  auto r = CBOR::encodeMap(m);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), CBOREncoderError::invalidType);
}

TEST(CBOREncoderTest, DatesAsIntegerOrDouble) {
  using namespace std::chrono;
  using TP = system_clock::time_point;
  // Tag 1 (c1) is followed by integer seconds when the time is whole and fits four bytes;
  // otherwise it is followed by a double. For example, 2^32-1 s gives 1a ffffffff, but 2^32 s
  // becomes a double. -2 s is the negative integer 21, and 1500 ms becomes 1.5.
  expectAll({
      {"epoch", CBOR::encodeDate(TP(seconds(0))), "c100"},
      {"1.5 s", CBOR::encodeDate(TP(milliseconds(1500))), "c1fb3ff8000000000000"},
      {"2^32 s", CBOR::encodeDate(TP(seconds(4294967296))), "c1fb41f0000000000000"},
      {"2^32-1 s", CBOR::encodeDate(TP(seconds(4294967295))), "c11affffffff"},
      {"-2 s", CBOR::encodeDate(TP(seconds(-2))), "c121"},
      {"RFC example", CBOR::encodeDate(TP(seconds(1363896240))), "c11a514b67b0"},
      {"RFC fractional example", CBOR::encodeDate(TP(milliseconds(1363896240500))), "c1fb41d452d9ec200000"},
      // Before 1970 with a fraction: truncating would move the date; a double keeps it.
      {"-1.5 s", CBOR::encodeDate(TP(milliseconds(-1500))), "c1fbbff8000000000000"},
  });
}

TEST(CBOREncoderTest, ValuesEncodeByCase) {
  // The NaN row expects the quiet NaN bits 7fc00000.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // -500 stores 499 = 0x1f3, which gives 39 01f3. A half 1+2^-11 lies exactly between 3c00 and
  // 3c01 and rounds to the even 3c00, while a little more rounds up to 3c01. -1e6 is beyond the
  // half range and becomes -infinity (fc00). 2^-24 is the smallest half subnormal, 0001. The
  // self-describe tag needs a two-byte extension (d9).
  expectAll({
      {"unsigned", CBOR(500).encode(), "1901f4"},
      {"negative", CBOR(-500).encode(), "3901f3"},
      {"bytes", CBOR::byteString(Bytes{1}).encode(), "4101"},
      {"text", CBOR("a").encode(), "6161"},
      {"array", CBOR::array({1, CBOR::array({})}).encode(), "820180"},
      {"map in insertion order", CBOR::map({{"b", 1}, {"a", 2}}).encode(), "a2 6162 01 6161 02"},
      {"epoch tag", CBOR::tagged(CBOR::Tag::epochBasedDateTime, 0).encode(), "c100"},
      {"self-describe tag", CBOR::tagged(CBOR::Tag::selfDescribeCBOR, nullptr).encode(), "d9d9f7f6"},
      {"simple 16", CBOR::simple(16).encode(), "f0"},
      {"simple 24 is written", CBOR::simple(24).encode(), "f818"},
      {"simple 255", CBOR::simple(255).encode(), "f8ff"},
      {"boolean", CBOR(false).encode(), "f4"},
      {"half", CBOR::half(1.0f).encode(), "f93c00"},
      {"half in a map", CBOR::map({{CBOR::undefined(), CBOR::half(58176.0f)}, {0, 0}}).encode(), "a2f7f97b1a0000"},
      {"half 1.5", CBOR::half(1.5f).encode(), "f93e00"},
      {"half rounds to nearest even", CBOR::half(1.0f + 0x1p-11f).encode(), "f93c00"},
      {"half rounds up past the tie", CBOR::half(1.0f + 0x1p-11f + 0x1p-20f).encode(), "f93c01"},
      {"half beyond range", CBOR::half(-1e6f).encode(), "f9fc00"},
      {"half subnormal", CBOR::half(0x1p-24f).encode(), "f90001"},
      {"float", CBOR::float_(100000.0f).encode(), "fa47c35000"},
      {"float NaN", CBOR::float_(nan).encode(), "fa7fc00000"},
      {"double", CBOR::double_(-4.1).encode(), "fbc010666666666666"},
      {"null", CBOR().encode(), "f6"},
      {"undefined", CBOR::undefined().encode(), "f7"},
      {"break", CBOR::break_().encode(), "ff"},
      {"static encode of a value", CBOR::encode(CBOR::array({1})), "8101"},
  });
}

// Small values are sized before they are written, large trees grow their output as they
// go: both must give the same bytes, at every size around the switch.
TEST(CBOREncoderTest, LargeTreesEncodeLikeTheirParts) {
  // Each item is encoded on its own and appended after the array head to build the expected bytes.
  // Because i%40 and i%300 vary the lengths, string heads cross from 6x to 78 xx and byte-string
  // heads cross from 58 to 59 within the larger n.
  for (const int n : {1, 10, 20, 21, 22, 100, 1000}) {
    SCOPED_TRACE(n);
    CBOR::Array items;
    Bytes expected = CBOR::encodeArrayHeader(static_cast<uint64_t>(n));
    for (int i = 0; i < n; ++i) {
      const CBOR item = CBOR::map({{"i", i},
                                   {"s", std::string(static_cast<size_t>(i % 40), 'x')},
                                   {"b", CBOR::byteString(Bytes(static_cast<size_t>(i % 300), 0xab))}});
      const Bytes part = item.encode();
      expected.insert(expected.end(), part.begin(), part.end());
      items.push_back(item);
    }
    const CBOR tree = CBOR::array(items);
    EXPECT_EQ(toHex(tree.encode()), toHex(expected));
    // Appending to existing bytes keeps them.
    Bytes prefixed{0x01};
    // append writes after the existing contents: the leading 01 must survive, and the size must
    // grow by exactly the tree's encoding.
    CBOREncoding<CBOR>::append(prefixed, tree);
    EXPECT_EQ(prefixed.size(), expected.size() + 1);
    EXPECT_EQ(prefixed[0], 0x01);
  }
}

// Few nodes holding long strings take a third path (no zero-filled output); the bytes must
// not depend on it.
TEST(CBOREncoderTest, LongStringsEncodeLikeTheirParts) {
  CBOR::Array numbers;
  // 62 entries are 60 integers, one blob and one text. 62 is above 23, so the head is 98 3e.
  Bytes expected = CBOR::encodeArrayHeader(62);
  for (uint64_t i = 0; i < 60; ++i) {
    // UINT64_MAX - i needs the full eight-byte form (1b plus 8 bytes), so sixty of them make 540
    // bytes before the long strings.
    numbers.push_back(CBOR::unsignedInt(UINT64_MAX - i));  // 9 bytes each: fills the staging
    const Bytes part = CBOR::encodeVarUInt(UINT64_MAX - i);
    expected.insert(expected.end(), part.begin(), part.end());
  }
  const Bytes blob(5000, 0x5a);
  const std::string text(65, 't');
  numbers.push_back(CBOR::byteString(blob));
  numbers.push_back(text);
  // The blob's head is 59 1388 for 5000 bytes, and the 65-byte text takes 78 41.
  for (const Bytes& part : {CBOR::encodeByteString(blob), CBOR::encodeString(text)}) {
    expected.insert(expected.end(), part.begin(), part.end());
  }
  EXPECT_EQ(toHex(CBOR::array(numbers).encode()), toHex(expected));

  const CBOR tagged = CBOR::tagged(CBOR::Tag::encodedCBORDataItem, CBOR::byteString(blob));
  // A tagged byte string built as a value must match the static encoder given the same tag and
  // bytes.
  EXPECT_EQ(toHex(tagged.encode()), toHex(CBOR::encodeTagged(CBOR::Tag::encodedCBORDataItem, blob)));
}

// Every half the decoder returns encodes back to bits that decode to the same value: the
// same bits for numbers, infinities and zeros; 7E00 for a NaN; a zero of its sign for a
// subnormal, which the decoder has already flushed.
TEST(CBOREncoderTest, EveryDecodedHalfRoundTrips) {
  // bits is 32-bit so that the loop can end: a uint16_t would wrap from 0xffff to 0 and never
  // exceed the bound.
  for (uint32_t bits = 0; bits <= 0xffff; ++bits) {
    const Bytes input{0xf9, static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)};
    const auto decoded = CBOR::decode(input);
    ASSERT_TRUE(decoded.ok() && decoded.value());
    const float widened = *decoded.value()->asHalf();
    const Bytes encoded = decoded.value()->encode();
    ASSERT_EQ(encoded.size(), 3u) << bits;
    ASSERT_EQ(encoded[0], 0xf9) << bits;
    const uint16_t out = static_cast<uint16_t>((encoded[1] << 8) | encoded[2]);
    // After the sign is masked off, an all-ones exponent with a nonzero mantissa exceeds 0x7c00,
    // which is exactly the set of NaNs. A subnormal has a zero exponent and a nonzero mantissa.
    const bool nan = (bits & 0x7fff) > 0x7c00;
    const bool subnormal = (bits & 0x7c00) == 0 && (bits & 0x03ff) != 0;
    const uint16_t expected = nan         ? 0x7e00
                              : subnormal ? static_cast<uint16_t>(bits & 0x8000)
                                          : static_cast<uint16_t>(bits);
    ASSERT_EQ(out, expected) << "half bits " << bits;
    const auto again = CBOR::decode(encoded);
    ASSERT_TRUE(again.ok() && again.value());
    const float back = *again.value()->asHalf();
    if (nan) {
      EXPECT_TRUE(std::isnan(back));
    } else {
      // Comparing bit patterns keeps +0 and -0 apart, which a float == would treat as equal.
      EXPECT_EQ(std::bit_cast<uint32_t>(back), std::bit_cast<uint32_t>(widened)) << bits;
    }
  }
}

// An empty byte string inside a value large enough for the staged writer: its data() may
// be null, which must not reach memcpy.
TEST(CBOREncoderTest, EmptyStringInsideALongValueReencodes) {
  // 82 is an array of two, 40 an empty byte string, and 59 0ffb a byte string of 0x0ffb = 4091
  // bytes, which the resize supplies as zeros. Re-encoding must reproduce the input exactly.
  Bytes input = hex("8240590ffb");
  input.resize(input.size() + 4091, 0x00);
  const auto decoded = CBOR::decode(input);
  ASSERT_TRUE(decoded.ok() && decoded.value());
  EXPECT_EQ(decoded.value()->encode(), input);
  const CBOR built = CBOR::array({CBOR::byteString(Bytes{}), CBOR(std::string()), CBOR::byteString(Bytes(5000, 1))});
  const Bytes encoded = built.encode();
  // Only the first six bytes are compared: 83, the empty byte string 40, the empty text 60, and
  // the head 59 1388 of the 5000-byte string.
  EXPECT_EQ(toHex(Bytes(encoded.begin(), encoded.begin() + 6)), "834060591388");
}

// rawBytes returns the value's bytes most significant first: the IEEE bits for 1.0f are 3f800000,
// and -2 is two's complement ff...fe.
TEST(CBOREncoderTest, RawBytesAreBigEndian) {
  EXPECT_EQ(rawBytes(uint16_t{0x0102}), (std::array<uint8_t, 2>{1, 2}));
  EXPECT_EQ(rawBytes(uint32_t{0x01020304}), (std::array<uint8_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ(rawBytes(1.0f), (std::array<uint8_t, 4>{0x3f, 0x80, 0, 0}));
  EXPECT_EQ(rawBytes(int64_t{-2}), (std::array<uint8_t, 8>{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe}));
}

}  // namespace
}  // namespace orvane
