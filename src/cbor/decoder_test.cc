// SPDX-License-Identifier: Apache-2.0
// The decoder: every row of the initial-byte table, what it refuses and why, hostile
// lengths and nesting, half-precision widening, UTF-8, and the input streams.

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <optional>

#include "cbor/testdata.h"
#include "cbor/util.h"
#include "orvane/cbor.h"

// Counts the bytes this program asks operator new for, to hold the decoder to allocations
// in proportion to its input.
namespace {
// Sum of every size passed to the operator new below. Nothing subtracts from it, so it counts
// bytes requested rather than bytes live, and a test reads its rise across one call. It is atomic
// so allocations from any thread add without a data race.
std::atomic<size_t> gAllocated{0};
}  // namespace

// This replaces the global operator new for the whole program, so gtest and the decoder are
// counted alike. A zero-byte request adds nothing to the count but still asks malloc for one byte,
// so a usable pointer comes back instead of a null that would be taken for failure.
void* operator new(size_t n) {
  gAllocated += n;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  // Plain operator new must report failure by throwing std::bad_alloc, never by returning null.
  throw std::bad_alloc();
}
// GCC sees free() given what operator new returned and warns, not knowing that this
// operator new is the malloc above.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// Memory from the operator new above came from malloc, so it goes back through free; the counter
// is left as it is.
void operator delete(void* p) noexcept { std::free(p); }
// The sized form gets the same treatment, since free needs no size.
void operator delete(void* p, size_t) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace orvane {
namespace {

using cbor_test::hex;
using cbor_test::nestedArrays;
using cbor_test::toHex;

// One decoding row: the hex input and the CBOR value it must decode to.
struct ValueCase {
  const char* name;
  const char* input;  // hex
  CBOR expected;
};

// Items that decode, in initial-byte order. Each is also checked with a stray byte after
// it (ignored) and cut at every prefix (unfinished).
const ValueCase kValues[] = {
    {"small unsigned", "17", 23},
    {"non-shortest unsigned", "1805", 5},
    {"8-byte unsigned", "1bffffffffffffffff", CBOR::unsignedInt(UINT64_MAX)},
    {"negative", "20", -1},
    {"negative 1-byte argument", "3818", CBOR::negativeInt(24)},
    {"most negative", "3bffffffffffffffff", CBOR::negativeInt(UINT64_MAX)},
    {"empty bytes", "40", CBOR::byteString(Bytes{})},
    {"bytes", "4401020304", CBOR::byteString(Bytes{1, 2, 3, 4})},
    {"indefinite bytes", "5f41014202 03ff", CBOR::byteString(Bytes{1, 2, 3})},
    {"indefinite bytes, no chunks", "5fff", CBOR::byteString(Bytes{})},
    {"indefinite bytes, nested indefinite chunk", "5f 5f4101ff 4102 ff", CBOR::byteString(Bytes{1, 2})},
    {"text", "6449455446", "IETF"},
    {"text, 4-byte UTF-8", "64f0908591", "\xf0\x90\x85\x91"},
    {"indefinite text", "7f61616162ff", "ab"},
    {"empty array", "80", CBOR::array({})},
    {"array", "83010203", CBOR::array({1, 2, 3})},
    {"break in definite array is a value", "8201ff", CBOR::array({1, CBOR::break_()})},
    {"indefinite array", "9f0102ff", CBOR::array({1, 2})},
    {"empty map", "a0", CBOR::map({})},
    {"repeated key keeps the last value", "a201020103", CBOR::map({{1, 3}})},
    {"break as value in indefinite map", "bf01ffff", CBOR::map({{1, CBOR::break_()}})},
    {"break as key in definite map", "a1ff01", CBOR::map({{CBOR::break_(), 1}})},
    {"indefinite map", "bf616101ff", CBOR::map({{"a", 1}})},
    {"epoch date", "c11a00000000", CBOR::tagged(CBOR::Tag::epochBasedDateTime, 0)},
    {"8-byte tag", "db000000000000d9f7f6", CBOR::tagged(CBOR::Tag::selfDescribeCBOR, nullptr)},
    {"break as tag content", "c0ff", CBOR::tagged(CBOR::Tag{0}, CBOR::break_())},
    {"simple 0", "e0", CBOR::simple(0)},
    {"simple 19", "f3", CBOR::simple(19)},
    {"false", "f4", false},
    {"true", "f5", true},
    {"null", "f6", nullptr},
    {"undefined", "f7", CBOR::undefined()},
    {"two-byte simple below 32 is taken", "f818", CBOR::simple(24)},
    {"two-byte simple", "f8ff", CBOR::simple(255)},
    {"half", "f93c00", CBOR::half(1.0f)},
    {"half subnormal flushes to zero", "f90001", CBOR::half(0.0f)},
    {"float", "fa47c35000", CBOR::float_(100000.0f)},
    {"double", "fbc010666666666666", CBOR::double_(-4.1)},
    {"break", "ff", CBOR::break_()},
};

// Each row must decode to an item that compares equal to the expected value and also has the same
// kind, so a value equal under == but of another kind still fails.
TEST(CBORDecoderTest, DecodesEveryKindOfItem) {
  for (const auto& c : kValues) {
    SCOPED_TRACE(c.name);
    const auto r = CBOR::decode(hex(c.input));
    // On failure the error enum is printed as its number.
    ASSERT_TRUE(r.ok()) << static_cast<int>(r.error());
    // An ok result with no value is how the decoder reports a reserved initial byte; every row
    // here names a real item, so none may come back empty.
    ASSERT_TRUE(r.value().has_value());
    EXPECT_EQ(*r.value(), c.expected);
    EXPECT_EQ(r.value()->kind(), c.expected.kind());
  }
}

// Appending a byte shows that the decoder stops exactly at the end of the first item.
TEST(CBORDecoderTest, TrailingByteLeavesTheFirstItemUnchanged) {
  for (const auto& c : kValues) {
    SCOPED_TRACE(c.name);
    Bytes input = hex(c.input);
    input.push_back(0x1c);  // a reserved byte: it would fail if it were read as part of the item
    const auto r = CBOR::decode(input);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r.value(), c.expected);
  }
}

// n runs from 0, the empty input, up to one byte short of the whole row. Each cut must say
// unfinishedSequence, never another error or a value; for example "1805" cut to "18" has the head
// but not its one-byte argument.
TEST(CBORDecoderTest, EveryStrictPrefixIsUnfinished) {
  for (const auto& c : kValues) {
    SCOPED_TRACE(c.name);
    const Bytes input = hex(c.input);
    for (size_t n = 0; n < input.size(); ++n) {
      SCOPED_TRACE(n);
      const auto r = CBOR::decode(ByteSpan(input).first(n));
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), CBORError::unfinishedSequence);
    }
  }
}

// The list holds additional-information values 28 to 30 of every major type. It also holds 31 for
// unsigned, negative and tag, where 31 cannot mean an indefinite length. Each byte is followed by
// 0x00, so the second call shows the decoder took only the reserved byte.
TEST(CBORDecoderTest, ReservedInitialBytesAreNoItemAtTopLevel) {
  for (const uint8_t b : hex("1c1d1e1f 3c3d3e3f 5c5d5e 7c7d7e 9c9d9e bcbdbe dcdddedf fcfdfe")) {
    SCOPED_TRACE(static_cast<int>(b));
    const Bytes input{b, 0x00};
    // The decoder is built directly so that decodeItem can be called twice on one stream.
    CBORDecoder decoder(ByteSpan{input});
    const auto r = decoder.decodeItem();
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r.value().has_value());
    // Nothing after the reserved byte was read.
    const auto next = decoder.decodeItem();
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(*next.value(), CBOR(0));
  }
}

// One refusal row: the input bytes and the error that decode must report.
struct BrokenCase {
  const char* name;
  Bytes input;
  CBORError error;
};

TEST(CBORDecoderTest, RefusesBrokenInput) {
  // A reserved byte inside an item leaves its container short of an element, so it reports
  // unfinishedSequence. A length or count of 2^63 or more is tooLongSequence however much input
  // follows, while a smaller claim the input cannot meet is unfinishedSequence. After a chunk of
  // the wrong type the decoder keeps reading, so running out of input, or a bad text later in the
  // stream, is what gets reported. kMaxNestingDepth + 1 levels of arrays, tags, indefinite strings
  // or map keys each give tooDeeplyNested.
  const BrokenCase kBroken[] = {
      {"empty input", {}, CBORError::unfinishedSequence},
      {"reserved byte inside array", hex("811c"), CBORError::unfinishedSequence},
      {"reserved byte as map key", hex("a11c01"), CBORError::unfinishedSequence},
      {"reserved byte as map value", hex("a1011c"), CBORError::unfinishedSequence},
      {"reserved byte as indefinite map key", hex("bf1cff"), CBORError::unfinishedSequence},
      {"reserved byte as tag content", hex("c11c"), CBORError::unfinishedSequence},
      {"reserved byte as string chunk", hex("5f1cff"), CBORError::unfinishedSequence},
      {"tag without content", hex("c1"), CBORError::unfinishedSequence},
      {"indefinite array without break", hex("9f0102"), CBORError::unfinishedSequence},
      {"indefinite map, break for a value, then no break", hex("bf01ff"), CBORError::unfinishedSequence},
      {"text chunk in byte stream", hex("5f6161ff"), CBORError::wrongTypeInsideSequence},
      {"byte chunk in text stream", hex("7f4161ff"), CBORError::wrongTypeInsideSequence},
      {"integer chunk", hex("5f01ff"), CBORError::wrongTypeInsideSequence},
      {"wrong chunk, then input ends", hex("5f6161"), CBORError::unfinishedSequence},
      {"wrong chunk, then a bad text", hex("7f01 62c328 ff"), CBORError::incorrectUTF8String},
      {"byte length 2^63", hex("5b8000000000000000"), CBORError::tooLongSequence},
      {"text length 2^64-1", hex("7bffffffffffffffff"), CBORError::tooLongSequence},
      {"array count 2^63", hex("9b8000000000000000"), CBORError::tooLongSequence},
      {"map count 2^63", hex("bb8000000000000000"), CBORError::tooLongSequence},
      {"byte length beyond input", hex("5a00000005010203"), CBORError::unfinishedSequence},
      {"text length 2^63-1 beyond input", hex("7b7fffffffffffffff00"), CBORError::unfinishedSequence},
      {"array count beyond input", hex("9b7fffffffffffffff00"), CBORError::unfinishedSequence},
      {"map count beyond input", hex("ba7fffffff0000"), CBORError::unfinishedSequence},
      {"invalid UTF-8", hex("62c328"), CBORError::incorrectUTF8String},
      {"surrogate", hex("63eda080"), CBORError::incorrectUTF8String},
      {"invalid UTF-8 in a chunk", hex("7f62c328ff"), CBORError::incorrectUTF8String},
      {"too deep", nestedArrays(CBOR::kMaxNestingDepth + 1, {0x00}), CBORError::tooDeeplyNested},
      {"too deep, tags", Bytes(CBOR::kMaxNestingDepth + 1, 0xc1), CBORError::tooDeeplyNested},
      {"too deep, indefinite strings", Bytes(CBOR::kMaxNestingDepth + 1, 0x5f), CBORError::tooDeeplyNested},
      {"too deep, map keys", Bytes(CBOR::kMaxNestingDepth + 1, 0xa1), CBORError::tooDeeplyNested},
  };
  for (const auto& c : kBroken) {
    SCOPED_TRACE(c.name);
    const auto r = CBOR::decode(c.input);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
}

// Exactly kMaxNestingDepth arrays around a 0 must decode, so the limit counts allowed levels and
// refusal starts one level later.
TEST(CBORDecoderTest, NestingUpToTheLimitDecodes) {
  const auto r = CBOR::decode(nestedArrays(CBOR::kMaxNestingDepth, {0x00}));
  ASSERT_TRUE(r.ok());
  const CBOR* v = &*r.value();
  unsigned depth = 0;
  // asArray yields null for anything but an array, so the walk follows first elements down and
  // stops at the innermost 0 after counting every array.
  while (const CBOR::Array* a = v->asArray()) {
    v = &(*a)[0];
    ++depth;
  }
  EXPECT_EQ(depth, CBOR::kMaxNestingDepth);
}

// Nested containers that each claim 2^31 elements over a little input: the decoder must
// fail having allocated in proportion to the input, not to the claims (reserving from
// each count, capped by the input left, would take 400 times the room).
TEST(CBORDecoderTest, WireCountsDoNotDriveAllocation) {
  struct Case {
    const char* name;
    Bytes level;  // opens one container that claims many elements
  };
  // 0x9a opens an array and 0xba a map, each with a four-byte count of 0x7fffffff. In the map row
  // the trailing 0x00 is the first key, so the next level opens as that key's value.
  const Case kCases[] = {
      {"arrays", {0x9a, 0x7f, 0xff, 0xff, 0xff}},
      {"maps", {0xba, 0x7f, 0xff, 0xff, 0xff, 0x00}},  // each map's first key is 0
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Bytes input;
    // 400 levels give 2000 bytes of heads for the arrays and 2400 for the maps, ahead of the
    // zeros.
    for (int i = 0; i < 400; ++i) input.insert(input.end(), c.level.begin(), c.level.end());
    // Each 0x00 is a whole item, unsigned 0, so the innermost container takes one element per byte
    // until the input runs out inside it. In the maps row the zeros pair up as key 0 and value 0
    // again and again.
    input.insert(input.end(), 100000, 0x00);
    // Only the growth of the counter across the single decode call is measured.
    const size_t before = gAllocated;
    const auto r = CBOR::decode(input);
    const size_t used = gAllocated - before;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), CBORError::unfinishedSequence);
    // For arrays the input is 400 × 5 + 100000 = 102000 bytes, so the bound is 20,400,000
    // requested bytes, however much the 400 counts of 0x7fffffff claim.
    EXPECT_LT(used, 200 * input.size());  // a 40-byte value per 1-byte item, grown by doubling
  }
}

TEST(CBORDecoderTest, LargeMapsKeepKeysUnique) {
  // 1000 entries whose keys repeat every 100: the last value of each key wins.
  Bytes input = hex("b903e8");
  // b9 03e8 above is a map head with a two-byte count of 1000, which matches the 1000 key-value
  // pairs appended here.
  for (int i = 0; i < 1000; ++i) {
    const Bytes key = CBOR::encode(int64_t{i % 100});
    const Bytes value = CBOR::encode(int64_t{i});
    input.insert(input.end(), key.begin(), key.end());
    input.insert(input.end(), value.begin(), value.end());
  }
  const auto r = CBOR::decode(input);
  ASSERT_TRUE(r.ok());
  const CBOR::Map& map = *r.value()->asMap();
  ASSERT_EQ(map.size(), 100u);
  // Key k is last written at i = 900 + k, which is the value each lookup expects. Exactly 100 keys
  // must remain, so repeats replace earlier values rather than sit beside them.
  for (int k = 0; k < 100; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(*map.find(k), CBOR(900 + k));
  }
}

// Keys [i, 33 * (n - i)] all share one CBOR::hash() (the array fold is 33 * h + item);
// the map must still keep every one of them apart.
TEST(CBORDecoderTest, LargeMapsKeepKeysWithEqualHashesApart) {
  // With n = 2000, i = 0 gives key [0, 66000] and i = 1 gives [1, 65967]. In 33 × (33 × h0 + i) +
  // 33 × (n − i) the i cancels, so all 2000 keys hash alike.
  const int n = 2000;
  Bytes input = CBOR::encodeMapHeader(n);
  for (int i = 0; i < n; ++i) {
    const CBOR key = CBOR::array({i, 33 * (n - i)});
    // This confirms that every key really collides; without it the map checks below could pass on
    // distinct hashes.
    ASSERT_EQ(key.hash(), CBOR::array({0, 33 * n}).hash());
    const Bytes k = key.encode();
    input.insert(input.end(), k.begin(), k.end());
    // 0xf6 is null, the value of every entry.
    input.push_back(0xf6);
  }
  const auto r = CBOR::decode(input);
  ASSERT_TRUE(r.ok());
  // All 2000 entries must survive, none merged with another of the same hash.
  EXPECT_EQ(r.value()->asMap()->size(), static_cast<size_t>(n));
  // Comparing the map with itself walks every colliding entry; it must finish and find them equal.
  EXPECT_EQ(*r.value(), *r.value());
}

// The counter is 32-bit because a uint16_t counter would wrap from 0xffff to 0 and the loop would
// never end; all 65536 patterns are checked.
TEST(CBORDecoderTest, HalfPrecisionWidensByTheFormula) {
  for (uint32_t x = 0; x <= 0xffff; ++x) {
    const auto bits = static_cast<uint16_t>(x);
    const float got = cbor_internal::Util::readFloat16(bits);
    // The half's sign bit 15 is moved to bit 31, where a float keeps its sign.
    const uint32_t sign = (bits & 0x8000u) << 16;
    // An exponent of all ones with a nonzero mantissa is NaN. Any such input, of either sign (e.g.
    // 0xfe00), must widen to a NaN with the sign bit clear.
    if ((bits & 0x7fff) > 0x7c00) {
      ASSERT_TRUE(std::isnan(got)) << x;
      ASSERT_FALSE(std::signbit(got)) << x;
    } else if (bits == 0x7c00 || bits == 0xfc00) {
      ASSERT_TRUE(std::isinf(got)) << x;
      ASSERT_EQ(std::signbit(got), bits == 0xfc00) << x;
    } else if ((bits & 0x7c00) != 0) {
      // Exact: the number is (-1)^s * 2^(e-15) * (1 + m/1024).
      const int e = (bits >> 10) & 0x1f;
      // Worked example: 0xc000 has s = 1, e = 16 and m = 0, giving −1 × 2^1 × 1 = −2, as checked
      // further down.
      const int m = bits & 0x3ff;
      const double expected = (sign ? -1.0 : 1.0) * std::ldexp(1.0 + m / 1024.0, e - 15);
      ASSERT_EQ(static_cast<double>(got), expected) << x;
      // Shifting left by 13 lines the 10-bit mantissa up with the float's 23-bit one and the
      // exponent with its field. Adding 0x38000000, which is 112 << 23, moves the bias from 15 to
      // 127. For 0x3c00 this gives 0x07800000 + 0x38000000 = 0x3f800000, which is 1.0f.
      ASSERT_EQ(std::bit_cast<uint32_t>(got), (((bits & 0x7fffu) << 13) + 0x38000000u) | sign) << x;
    } else {
      // Exponent zero covers both zeros and every subnormal, and all of them widen to a zero of
      // the input's sign; the "half subnormal flushes to zero" decoding row rests on this.
      ASSERT_EQ(std::bit_cast<uint32_t>(got), sign) << x;  // a zero of x's sign
    }
  }
  // 0x7bff is the largest finite half.
  EXPECT_EQ(cbor_internal::Util::readFloat16(0x7bff), 65504.0f);
  EXPECT_EQ(cbor_internal::Util::readFloat16(0xc000), -2.0f);
  // The same widening through the full decoder: f9 is a half head, 0x7e00 a NaN pattern, read back
  // with asHalf.
  const auto nan = CBOR::decode(hex("f97e00"));
  EXPECT_TRUE(std::isnan(*nan.value()->asHalf()));
}

// Each row goes to decodeUtf8 directly, with no CBOR head in front.
TEST(CBORDecoderTest, Utf8AcceptsOnlyWellFormedSequences) {
  struct Case {
    const char* name;
    const char* bytes;  // hex
    bool ok;
  };
  // The valid rows sit on edges: U+D7FF just before the surrogates, U+E000 just after, and
  // U+10FFFF as the largest scalar. The invalid ones cover stray and missing continuation bytes,
  // overlong forms, surrogates, values above U+10FFFF, and the lead bytes F5 and FF. "continuation
  // after ASCII word" puts 0x80 after eight ASCII bytes, so a bad byte after a long ASCII run must
  // still be caught.
  const Case kCases[] = {
      {"empty", "", true},
      {"ASCII run longer than a word", "41424344454647484950", true},
      {"two-byte", "c3bc", true},
      {"three-byte", "e6b0b4", true},
      {"four-byte", "f0908591", true},
      {"largest scalar", "f48fbfbf", true},
      {"last before surrogates", "ed9fbf", true},
      {"first after surrogates", "ee8080", true},
      {"stray continuation", "80", false},
      {"continuation after ASCII word", "414243444546474880", false},
      {"truncated two-byte", "c3", false},
      {"truncated four-byte", "f09085", false},
      {"overlong C0", "c0af", false},
      {"overlong C1", "c1bf", false},
      {"overlong three-byte", "e08080", false},
      {"overlong four-byte", "f08fbfbf", false},
      {"surrogate low end", "eda080", false},
      {"surrogate high end", "edbfbf", false},
      {"above U+10FFFF", "f4908080", false},
      {"F5 lead", "f5808080", false},
      {"FF", "ff", false},
      {"bad second continuation", "e6b041", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = hex(c.bytes);
    const auto r = cbor_internal::Util::decodeUtf8(bytes);
    // The ok flag must match exactly: valid bytes come back as the same text, and invalid ones
    // always as incorrectUTF8String.
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r.value(), textOf(bytes));
    } else {
      EXPECT_EQ(r.error(), CBORError::incorrectUTF8String);
    }
  }
}

// In the default lenient mode the 02 after the first item is left unread and raises no error;
// strict mode refuses it as trailingBytes further down.
TEST(CBORDecoderTest, DecodeReadsOnlyTheFirstItem) {
  const auto r = CBOR::decode(hex("0102"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r.value(), CBOR(1));
}

// A stream that exposes nothing in memory, so the decoder goes through popByte/popBytes.
class OpaqueStream : public CBORInputStream {
 public:
  // Both pops forward to an inner ArrayUInt8 that holds the bytes, so data and errors match that
  // built-in stream.
  explicit OpaqueStream(Bytes bytes) : inner_(std::move(bytes)) {}
  CBORResult<uint8_t, CBORError> popByte() override { return inner_.popByte(); }
  CBORResult<ByteSpan, CBORError> popBytes(size_t n) override { return inner_.popBytes(n); }

 private:
  ArrayUInt8 inner_;
};

// The input holds four things in a row: the array [1, 2, 3]; the text "a"; the reserved byte 1c,
// which yields ok with no item; and 5a 00000005, a byte string claiming 5 bytes with none left,
// which fails as unfinished.
TEST(CBORDecoderTest, EveryStreamReadsItemAfterItem) {
  const Bytes input = hex("83010203 6161 1c 5a00000005");
  // The same four calls run against each kind of stream, so every kind must stop after each item
  // and carry on from there.
  auto check = [](CBORDecoder& decoder) {
    auto r = decoder.decodeItem();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r.value(), CBOR::array({1, 2, 3}));
    r = decoder.decodeItem();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r.value(), CBOR("a"));
    r = decoder.decodeItem();
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r.value().has_value());
    r = decoder.decodeItem();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), CBORError::unfinishedSequence);
  };
  {
    SCOPED_TRACE("ArrayUInt8");
    CBORDecoder decoder(input);
    check(decoder);
  }
  {
    SCOPED_TRACE("ArraySliceUInt8");
    CBORDecoder decoder{ByteSpan(input)};
    check(decoder);
  }
  {
    SCOPED_TRACE("caller's stream");
    // The decoder takes the stream by unique_ptr, so it owns it.
    CBORDecoder decoder(std::make_unique<OpaqueStream>(input));
    check(decoder);
  }
}

// Every decoding row runs again through the stream that only pops, and must give the same values
// as the in-memory paths.
TEST(CBORDecoderTest, CallersStreamGivesTheSameResults) {
  for (const auto& c : kValues) {
    SCOPED_TRACE(c.name);
    CBORDecoder decoder(std::make_unique<OpaqueStream>(hex(c.input)));
    const auto r = decoder.decodeItem();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r.value(), c.expected);
  }
}

// The slice gives 1 byte, then 2, then is asked for 2 with only 1 left.
TEST(CBORDecoderTest, StreamsPopWithoutCopying) {
  const Bytes input = hex("01020304");
  ArraySliceUInt8 slice{ByteSpan(input)};
  EXPECT_EQ(slice.popByte().value(), 1);
  const auto two = slice.popBytes(2);
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two.value().data(), input.data() + 1);  // a view into the caller's bytes
  EXPECT_EQ(slice.popBytes(2).error(), CBORError::unfinishedSequence);
  EXPECT_EQ(slice.slice().size(), 1u);  // the failed pop took nothing
  EXPECT_EQ(slice.popByte().value(), 4);
  EXPECT_EQ(slice.popByte().error(), CBORError::unfinishedSequence);

  ArrayUInt8 array(input);
  // A pop longer than what is left fails, and the next call shows it took nothing: all 4 bytes
  // still come back.
  EXPECT_EQ(array.popBytes(5).error(), CBORError::unfinishedSequence);
  EXPECT_EQ(toHex(array.popBytes(4).value()), "01020304");
  EXPECT_EQ(array.popByte().error(), CBORError::unfinishedSequence);
}

TEST(CBORDecoderTest, FailureLeavesTheStreamWhereItStopped) {
  // 82 opens a 2-element array and 01 is its first element. 5a 00000005 claims 5 bytes where only
  // 01 02 remain.
  const Bytes input = hex("82 01 5a00000005 0102");
  CBORDecoder decoder{ByteSpan(input)};
  // The array head, the 01 and the 5-byte string head take 1 + 1 + 5 = 7 bytes, leaving the 2
  // checked below.
  const auto r = decoder.decodeItem();
  ASSERT_FALSE(r.ok());
  // The head of the byte string was read; its missing bytes were not taken.
  EXPECT_EQ(static_cast<ArraySliceUInt8&>(decoder.istream()).slice().size(), 2u);
}

// The object decodes to a map with text keys whose values are checked below. Encoding it again
// must give back the input.
TEST(CBORDecoderTest, AttestationObjectReadsBack) {
  const auto r = CBOR::decode(cbor_test::attestationObject());
  ASSERT_TRUE(r.ok());
  const CBOR& object = *r.value();
  ASSERT_NE(object["fmt"], nullptr);
  EXPECT_EQ(*object["fmt"]->asText(), "none");
  const CBOR* attStmt = object["attStmt"];
  ASSERT_NE(attStmt, nullptr);
  EXPECT_EQ((*attStmt)["alg"]->asInt64(), -7);
  EXPECT_EQ(toHex(*(*attStmt)["sig"]->asBytes()), "304402010203");
  EXPECT_EQ((*object["authData"]->asBytes()).size(), 37u);
  // The bytes match only if the encoder writes every item exactly as the input spelled it, map key
  // order included.
  EXPECT_EQ(object.encode(), cbor_test::attestationObject());
}

// The strict mode of verifiers: one spelling per message. Each row is read in both modes;
// lenient keeps its documented tolerance (the item decodes), strict refuses it for the
// reason given, or decodes it to the same value when the error is absent.
struct StrictCase {
  const char* name;
  // A null input stands for cbor_test::attestationObject().
  const char* input;  // hex
  // When empty, strict must accept the input and give the lenient value; otherwise it holds the
  // error strict must report.
  std::optional<CBORError> strictError;
};

TEST(CBORDecoderTest, StrictModeAcceptsOneSpellingOnly) {
  // Accepted and refused rows sit on each width edge: 23 fits the initial byte and 24 needs one
  // more, while 255 in two bytes is refused because one suffices. Simple values below 32 written
  // after F8 are refused here, although lenient mode takes them. The b2 row is a map of 18 entries
  // whose keys 0 to 16 are distinct and whose 18th key repeats 0.
  const StrictCase kCases[] = {
      // Shortest forms pass, at every width boundary.
      {"unsigned 23 in the initial byte", "17", std::nullopt},
      {"unsigned 24 in one byte", "1818", std::nullopt},
      {"unsigned 256 in two bytes", "190100", std::nullopt},
      {"unsigned 65536 in four bytes", "1a00010000", std::nullopt},
      {"unsigned 2^32 in eight bytes", "1b0000000100000000", std::nullopt},
      {"negative -25 in one byte", "3818", std::nullopt},
      {"text of 24 bytes", "7818 414141414141414141414141414141414141414141414141", std::nullopt},
      {"tag 24 in one byte", "d818 40", std::nullopt},
      {"simple 32 after F8", "f820", std::nullopt},
      {"map with distinct keys", "a2 01 02 20 03", std::nullopt},
      {"the attestation object of the tests", nullptr, std::nullopt},
      {"half, single and double floats as written", "83 f93c00 fa3f800000 fb3ff0000000000000", std::nullopt},
      // Not the shortest head.
      {"unsigned 5 in one byte", "1805", CBORError::nonShortestHead},
      {"unsigned 255 in two bytes", "1900ff", CBORError::nonShortestHead},
      {"unsigned 65535 in four bytes", "1a0000ffff", CBORError::nonShortestHead},
      {"unsigned 2^32-1 in eight bytes", "1b00000000ffffffff", CBORError::nonShortestHead},
      {"negative -1 in one byte", "3800", CBORError::nonShortestHead},
      {"byte string length in one byte", "5801 00", CBORError::nonShortestHead},
      {"text length in two bytes", "790001 61", CBORError::nonShortestHead},
      {"array count in one byte", "9801 00", CBORError::nonShortestHead},
      {"map count in one byte", "b801 0102", CBORError::nonShortestHead},
      {"tag number in one byte", "d801 00", CBORError::nonShortestHead},
      {"long head nested in a map value", "a1 01 1817", CBORError::nonShortestHead},
      {"simple 24 after F8", "f818", CBORError::nonShortestHead},
      {"simple 0 after F8", "f800", CBORError::nonShortestHead},
      // Indefinite lengths.
      {"indefinite byte string", "5f 4101 ff", CBORError::indefiniteLength},
      {"indefinite text", "7f 6161 ff", CBORError::indefiniteLength},
      {"indefinite array", "9f 01 ff", CBORError::indefiniteLength},
      {"indefinite map", "bf 01 02 ff", CBORError::indefiniteLength},
      {"indefinite array inside a definite one", "81 9f ff", CBORError::indefiniteLength},
      // Duplicate keys.
      {"repeated integer key", "a2 01 02 01 03", CBORError::duplicateMapKey},
      {"repeated text key", "a2 6161 01 6161 02", CBORError::duplicateMapKey},
      {"repeated key past the hashed size",
       "b2 00 00 01 00 02 00 03 00 04 00 05 00 06 00 07 00 08 00 09 00 0a 00 0b 00 0c 00 0d 00 0e 00 0f 00 10 00"
       " 00 00",
       CBORError::duplicateMapKey},
      {"repeated key in a nested map", "a1 01 a2 02 00 02 01", CBORError::duplicateMapKey},
      // Break as a value.
      {"break in a definite array", "82 01 ff", CBORError::unexpectedBreak},
      {"break as a map key", "a1 ff 01", CBORError::unexpectedBreak},
      {"break as a map value", "a1 01 ff", CBORError::unexpectedBreak},
      {"break as tag content", "c0 ff", CBORError::unexpectedBreak},
      // Trailing bytes.
      {"a second item", "01 02", CBORError::trailingBytes},
      {"a stray zero after a map", "a1 01 02 00", CBORError::trailingBytes},
  };
  // Every row, even one that strict refuses, must first decode in lenient mode. Lenient is the
  // default, and passing it explicitly must agree.
  for (const StrictCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const Bytes input = c.input ? hex(c.input) : cbor_test::attestationObject();
    const auto lenient = CBOR::decode(input);
    ASSERT_TRUE(lenient.ok()) << toString(lenient.error());
    ASSERT_TRUE(lenient.value().has_value());
    EXPECT_EQ(CBOR::decode(input, CBORDecodeMode::lenient).ok(), true);
    const auto strict = CBOR::decode(input, CBORDecodeMode::strict);
    if (c.strictError) {
      ASSERT_FALSE(strict.ok());
      EXPECT_EQ(strict.error(), *c.strictError) << toString(strict.error());
    } else {
      ASSERT_TRUE(strict.ok()) << toString(strict.error());
      // When strict accepts, its value must equal the lenient one, so strictness changes only what
      // is refused.
      EXPECT_EQ(*strict.value(), *lenient.value());
    }
  }
}

// A bare ff decodes leniently as a break value (see kValues) but strict refuses it. The other
// inputs fail in both modes with the same error.
TEST(CBORDecoderTest, StrictModeStillRefusesWhatLenientRefuses) {
  EXPECT_EQ(CBOR::decode(Bytes{}, CBORDecodeMode::strict).error(), CBORError::unfinishedSequence);
  EXPECT_EQ(CBOR::decode(hex("ff"), CBORDecodeMode::strict).error(), CBORError::unexpectedBreak);
  EXPECT_EQ(CBOR::decode(hex("62c328"), CBORDecodeMode::strict).error(), CBORError::incorrectUTF8String);
  // a2 01 is a map of two entries with one key and no value, so the input ends first.
  EXPECT_EQ(CBOR::decode(hex("a2 01"), CBORDecodeMode::strict).error(), CBORError::unfinishedSequence);
  EXPECT_EQ(CBOR::decode(nestedArrays(CBOR::kMaxNestingDepth + 1, {0x00}), CBORDecodeMode::strict).error(),
            CBORError::tooDeeplyNested);
  // A reserved initial byte alone is still "no item", as in lenient mode.
  const auto reserved = CBOR::decode(hex("1c"), CBORDecodeMode::strict);
  ASSERT_TRUE(reserved.ok());
  EXPECT_FALSE(reserved.value().has_value());
}

}  // namespace
}  // namespace orvane
