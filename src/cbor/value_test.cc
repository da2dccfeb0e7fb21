// SPDX-License-Identifier: Apache-2.0
// The CBOR value: literal construction, equality, hashing, lookup and replace, and walking
// the deepest value the decoder can return.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <unordered_set>

#include "cbor/testdata.h"
#include "orvane/cbor.h"

namespace orvane {
namespace {

using K = CBOR::Kind;

// Each case builds a value through an implicit conversion and checks it against the named factory.
// Negatives are stored as -1 - n: -1 becomes negativeInt(0), -25 becomes negativeInt(24), and
// INT64_MIN becomes negativeInt(INT64_MAX). A char becomes text, and a double literal becomes a
// 32-bit float_.
TEST(CBORValueTest, LiteralsBuildTheDocumentedCases) {
  struct Case {
    const char* name;
    CBOR value;
    CBOR expected;
  };
  const Case kCases[] = {
      {"nil", nullptr, CBOR::null()},
      {"default", CBOR(), CBOR::null()},
      {"zero", 0, CBOR::unsignedInt(0)},
      {"positive", 1000, CBOR::unsignedInt(1000)},
      {"largest unsigned", UINT64_MAX, CBOR::unsignedInt(UINT64_MAX)},
      {"minus one", -1, CBOR::negativeInt(0)},
      {"minus 25", -25, CBOR::negativeInt(24)},
      {"most negative", INT64_MIN, CBOR::negativeInt(uint64_t{INT64_MAX})},
      {"text", "fmt", CBOR::utf8String("fmt")},
      {"character", 'a', CBOR::utf8String("a")},
      {"std::string", std::string("x"), CBOR::utf8String("x")},
      {"true", true, CBOR::boolean(true)},
      {"floating literal is 32-bit", 1.5, CBOR::float_(1.5f)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value, c.expected);
    // == already fails on different cases; this second check reports the case itself when it
    // differs.
    EXPECT_EQ(c.value.kind(), c.expected.kind());
  }
}

// Map literals go through insertOrAssign, so the repeated key a keeps its first place and takes 3,
// leaving two entries.
TEST(CBORValueTest, MapLiteralKeepsTheLastValueOfARepeatedKey) {
  const CBOR m = CBOR::map({{"a", 1}, {"b", 2}, {"a", 3}});
  ASSERT_EQ(m.asMap()->size(), 2u);
  EXPECT_EQ(*m["a"], CBOR(3));
  EXPECT_EQ(*m["b"], CBOR(2));
}

TEST(CBORValueTest, EqualityNeedsTheSameCaseAndPayload) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    CBOR a, b;
    bool equal;
  };
  const Case kCases[] = {
      {"unsigned vs float", 1, CBOR::float_(1), false},
      {"float vs double", CBOR::float_(1), CBOR::double_(1), false},
      {"half vs float", CBOR::half(1), CBOR::float_(1), false},
      {"unsigned vs negative payload", CBOR::unsignedInt(0), CBOR::negativeInt(0), false},
      {"simple 20 vs false", CBOR::simple(20), false, false},
      {"null vs undefined", CBOR::null(), CBOR::undefined(), false},
      {"break vs break", CBOR::break_(), CBOR::break_(), true},
      {"NaN float vs itself", CBOR::float_(nan), CBOR::float_(nan), false},
      {"NaN double vs itself", CBOR::double_(std::nan("")), CBOR::double_(std::nan("")), false},
      {"zero vs minus zero", CBOR::double_(0.0), CBOR::double_(-0.0), true},
      {"bytes", CBOR::byteString(Bytes{1, 2}), CBOR::byteString(Bytes{1, 2}), true},
      {"bytes vs text", CBOR::byteString(bytesOf("a")), "a", false},
      {"arrays by element", CBOR::array({1, "a"}), CBOR::array({1, "a"}), true},
      {"arrays in order", CBOR::array({1, 2}), CBOR::array({2, 1}), false},
      {"maps whatever the order", CBOR::map({{1, 2}, {3, 4}}), CBOR::map({{3, 4}, {1, 2}}), true},
      {"maps by value", CBOR::map({{1, 2}}), CBOR::map({{1, 3}}), false},
      {"tags by number", CBOR::tagged(CBOR::Tag{1}, 0), CBOR::tagged(CBOR::Tag{2}, 0), false},
      {"tags by content", CBOR::tagged(CBOR::Tag{1}, 0), CBOR::tagged(CBOR::Tag::epochBasedDateTime, 0), true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a == c.b, c.equal);
    // Only equal pairs are checked for equal hashes, since unequal values may still collide.
    if (c.equal) {
      EXPECT_EQ(c.a.hash(), c.b.hash());
    }
  }
}

// 100 entries exceed kLinearMapLimit, so equality takes the hash-indexed path. The two maps hold
// the same pairs in opposite insertion order.
TEST(CBORValueTest, LargeMapsCompareAndHashWhateverTheOrder) {
  CBOR::Map forward, backward;
  for (int i = 0; i < 100; ++i) forward.insertOrAssign(i, std::to_string(i));
  for (int i = 99; i >= 0; --i) backward.insertOrAssign(i, std::to_string(i));
  // CBOR::map takes its Map by value, so a and b hold copies that later changes to backward leave
  // alone.
  const CBOR a = CBOR::map(forward), b = CBOR::map(backward);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hash(), b.hash());
  // 50 is an existing key, so insertOrAssign replaces its value and the count stays at 100. Only
  // the value check can then tell the maps apart.
  backward.insertOrAssign(50, "changed");
  EXPECT_NE(a, CBOR::map(backward));
}

// Pins exact hash values, so a change to any of these folds shows up here.
TEST(CBORValueTest, HashFollowsTheDocumentedFolds) {
  // 5381 * 33 + 1, then * 33 + 2: the byte string fold.
  EXPECT_EQ(CBOR::byteString(Bytes{1, 2}).hash(), (size_t{5381} * 33 + 1) * 33 + 2);
  // These are -1, -2 and INT64_MIN converted to size_t, the fixed words for null, undefined and
  // break.
  EXPECT_EQ(CBOR::null().hash(), static_cast<size_t>(-1));
  EXPECT_EQ(CBOR::undefined().hash(), static_cast<size_t>(-2));
  EXPECT_EQ(CBOR::break_().hash(), static_cast<size_t>(INT64_MIN));
  // Swapped keys and values must not collide as they would under a plain sum.
  EXPECT_NE(CBOR::map({{1, 2}}).hash(), CBOR::map({{2, 1}}).hash());
  // Values serve as keys of standard containers.
  std::unordered_set<CBOR> set{CBOR(1), CBOR::float_(1), CBOR::double_(1), CBOR(1)};
  // Unsigned, float and double 1 differ in case, so they stay apart. The second CBOR(1) equals the
  // first, leaving 3 elements.
  EXPECT_EQ(set.size(), 3u);
}

// Only maps and arrays answer; any other value gives nullptr for every key.
TEST(CBORValueTest, SubscriptReadsMapsAndArraysOnly) {
  const CBOR array = CBOR::array({"a", "b"});
  const CBOR map = CBOR::map({{"k", 1}, {2, "two"}});
  struct Case {
    const char* name;
    const CBOR& on;
    CBOR key;
    const CBOR* expected;  // nullptr: no value
  };
  const CBOR b("b"), one(1), two("two");
  // -1 is a negativeInt rather than an unsignedInt, so arrays reject it. Float 2 is a different
  // case from the int key 2. Text abc has no elements to index.
  const Case kCases[] = {
      {"array index", array, 1, &b},
      {"array index past end", array, 2, nullptr},
      {"array with negative index", array, -1, nullptr},
      {"array with text key", array, "a", nullptr},
      {"map text key", map, "k", &one},
      {"map int key", map, 2, &two},
      {"map missing key", map, "x", nullptr},
      {"map key of other case", map, CBOR::float_(2), nullptr},
      {"text", CBOR("abc"), 0, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const CBOR* got = c.on[c.key];
    if (c.expected == nullptr) {
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(*got, *c.expected);
    }
  }
}

// Arrays replace within range and refuse to grow, maps also insert new keys, and other cases
// refuse. A refused update leaves the value as it was.
TEST(CBORValueTest, UpdateReplacesOrInsertsAndIgnoresTheRest) {
  CBOR array = CBOR::array({1, 2});
  EXPECT_TRUE(array.update(1, "x"));
  EXPECT_EQ(array, CBOR::array({1, "x"}));
  EXPECT_FALSE(array.update(2, "past end"));
  EXPECT_EQ(array, CBOR::array({1, "x"}));

  CBOR map = CBOR::map({{"a", 1}});
  EXPECT_TRUE(map.update("a", 2));
  EXPECT_TRUE(map.update("b", 3));
  EXPECT_EQ(map, CBOR::map({{"a", 2}, {"b", 3}}));

  CBOR text("t");
  EXPECT_FALSE(text.update(0, 1));
  EXPECT_EQ(text, CBOR("t"));
}

// Copy assignment builds its copy before the old array is destroyed. Move assignment takes the
// tagged content out before deleting its box. Doing either step after the destruction would read
// freed memory.
TEST(CBORValueTest, SelfAssignmentFromAChildKeepsTheChild) {
  CBOR v = CBOR::array({CBOR::array({1, 2}), 3});
  v = (*v.asArray())[0];  // copy from inside the value being replaced
  EXPECT_EQ(v, CBOR::array({1, 2}));
  CBOR t = CBOR::tagged(CBOR::Tag::uri, CBOR::array({"x"}));
  // taggedValue gives a const pointer, and the cast lets the content be moved from.
  t = std::move(*const_cast<CBOR*>(t.taggedValue()));
  EXPECT_EQ(t, CBOR::array({"x"}));
}

// Moving a tagged value takes its box and leaves the source null, so the source can be assigned
// again.
TEST(CBORValueTest, MovedFromTaggedValueIsSafeToUse) {
  CBOR a = CBOR::tagged(CBOR::Tag::uuid, "x");
  CBOR b = std::move(a);
  EXPECT_EQ(b, CBOR::tagged(CBOR::Tag::uuid, "x"));
  a = b;  // reusable after the move
  EXPECT_EQ(a, b);
}

// The deepest value the decoder accepts, of every nesting kind, survives copying,
// comparing, hashing, encoding and destruction (run under ASan to see the stack).
TEST(CBORValueTest, DeepestDecodableValueWalksSafely) {
  // kMaxNestingDepth is the deepest nesting the decoder accepts, so each input is as deep as
  // decoding allows.
  const unsigned depth = CBOR::kMaxNestingDepth;
  struct Case {
    const char* name;
    Bytes prefix;  // opens one level
  };
  // In standard CBOR, 0x81 opens an array of one item, and 0xa1 0x00 a one-pair map with key 0
  // whose value is the next level. 0xc1 is tag 1, and 0x9f opens an indefinite-length array.
  const Case kCases[] = {
      {"arrays", {0x81}},
      {"maps as values", {0xa1, 0x00}},
      {"tags", {0xc1}},
      {"indefinite arrays", {0x9f}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Bytes input;
    for (unsigned i = 0; i < depth; ++i) input.insert(input.end(), c.prefix.begin(), c.prefix.end());
    // The innermost item is the unsigned integer 0.
    input.push_back(0x00);
    // Indefinite arrays stay open until a break byte 0xff, so one is appended for each level
    // opened.
    if (c.prefix[0] == 0x9f) input.insert(input.end(), depth, 0xff);
    auto decoded = CBOR::decode(input);
    ASSERT_TRUE(decoded.ok());
    // decode succeeds with an optional value, and the item must be present.
    ASSERT_TRUE(decoded.value().has_value());
    const CBOR& value = *decoded.value();
    const CBOR copy = value;
    EXPECT_EQ(copy, value);
    EXPECT_EQ(copy.hash(), value.hash());
    const Bytes encoded = value.encode();
    // The re-encoded bytes must decode to a value equal to the original, and equality compares
    // only cases and payloads.
    EXPECT_EQ(CBOR::decode(encoded).value(), value);
  }
}

}  // namespace
}  // namespace orvane
