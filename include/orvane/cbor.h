// SPDX-License-Identifier: Apache-2.0
#pragma once
// The CBOR codec (RFC 7049 wire format): the value type CBOR, the encoders and the decoder.
//
// The codec knows nothing of the rest of the library. It reports with its own enums
// (CBORError, CBOREncoderError) because callers switch on the reason; turn them into an
// orvane::Error at your subsystem's edge with toString().
//
// Everything here is a pure function of its arguments except CBORDecoder and the input
// streams, which change as they read and belong to one thread at a time. CBOR values are
// plain values: copy them, compare them, hash them and share const ones between threads.
//
// Writing, the common cases:
//
//   // A text-keyed map of values of dynamic type, keys sorted bytewise by their encoding
//   // ("fmt" < "attStmt" < "authData", "alg" < "sig"). Integers must be int64_t (int is
//   // refused, see encodeAny), buffers Bytes, nested maps std::map<std::string, std::any>.
//   std::map<std::string, std::any> attStmt{{"alg", int64_t{-7}}, {"sig", signature}};
//   std::map<std::string, std::any> object{
//       {"fmt", std::string("none")}, {"attStmt", attStmt}, {"authData", authData}};
//   CBOREncodeResult r = CBOR::encodeMap(object);   // r.value() is the Bytes
//
//   // Map entries without a head, in the order the caller writes them (a COSE key). Keys
//   // and values may be int or int64_t (shortest form) or Bytes (byte string):
//   Bytes key = CBOR::encodeMapHeader(5);                                        // A5
//   const Bytes kty = CBOR::encodeMapChunk(std::map<int64_t, int64_t>{{1, 2}});  // 01 02
//   const Bytes x = CBOR::encodeMapChunk(std::map<int64_t, Bytes>{{-2, xBytes}}); // 21 58 20 ..
//   key.insert(key.end(), kty.begin(), kty.end());  // ... then alg, crv, x, y likewise
//
// Reading:
//
//   CBORDecodeResult r = CBOR::decode(bytes);       // first item; trailing bytes ignored
//   if (!r.ok()) ...r.error()...                    // a CBORError
//   if (!r.value()) ...                             // a reserved initial byte: no item
//   const CBOR& object = *r.value();
//   if (const CBOR* fmt = object["fmt"]; fmt && fmt->asText()) ...
//
// What the decoder accepts, refuses and tolerates, and why:
//   - accepts non-shortest heads (18 05 is 5): peers write them and the value is exact;
//   - accepts indefinite-length items and joins string chunks (a chunk may itself be an
//     indefinite string of the same kind): they are well-formed CBOR;
//   - accepts any simple value after F8, 24 to 31 included, as `simple`: the value is exact;
//   - keeps the last value of a repeated map key: the map is a mapping;
//   - returns a `break` found where a data item belongs in a definite array or map, or as a
//     tag's content, as a value: only indefinite containers give it meaning. Likewise a
//     lone `break` at the top level (FF) decodes as a `break` value, and so does a `break`
//     where an indefinite map's value belongs (BF 01 FF FF is the map {1: break}): only
//     the break in a key's place ends the map;
//   - returns "no item" for a reserved initial byte at the top level (no error), and
//     refuses it as unfinishedSequence inside a container or tag: there it leaves a hole;
//   - refuses input that ends inside an item (unfinishedSequence), a string chunk of the
//     wrong kind (wrongTypeInsideSequence), a length or count of 2^63 or more
//     (tooLongSequence), ill-formed UTF-8 in a text (incorrectUTF8String), and nesting of
//     arrays, maps, tags and indefinite items deeper than CBOR::kMaxNestingDepth
//     (tooDeeplyNested), which keeps both the decoder and everything that later walks the
//     value (copy, ==, hash, destruction, encode) within a bounded stack;
//   - never allocates for a length or count it has not seen the bytes for: a string's bytes
//     must all be there before anything is allocated, and room for array and map elements
//     is reserved from the bytes actually left, never from the count on the wire;
//   - widens half-precision numbers exactly, except that subnormals become a zero of their
//     sign and every NaN the one quiet NaN without sign.

#include <any>
#include <array>
#include <bit>
#include <cassert>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "orvane/bytes.h"
#include "orvane/export.h"

namespace orvane {

// ---------------------------------------------------------------------------------------
// Errors and results
// ---------------------------------------------------------------------------------------

// Why the decoder refused its input. The first four are in their historical order;
// tooDeeplyNested was added to refuse nesting that would exhaust the stack.
enum class CBORError {
  unfinishedSequence,       // input ends inside an item; an item inside a container or tag,
                            // or a map key or value, is missing (reserved initial byte)
  wrongTypeInsideSequence,  // a chunk of an indefinite byte/text string is of another kind
  tooLongSequence,          // a string length or container count is 2^63 or more
  incorrectUTF8String,      // a text string is not well-formed UTF-8
  tooDeeplyNested,          // containers and tags nest deeper than CBOR::kMaxNestingDepth
  // Refusals of the strict mode only (CBORDecodeMode::strict).
  duplicateMapKey,   // a map has the same key twice
  nonShortestHead,   // an argument, length, count, tag or F8 simple value that fits a shorter head
  indefiniteLength,  // an indefinite-length string, array or map
  unexpectedBreak,   // a `break` (FF), which only ends indefinite items, found as a data item
  trailingBytes,     // bytes left after the item
};

// How strictly CBOR::decode reads. `lenient` is the decoder described above and what the
// client uses. `strict` is for verifiers, which must accept exactly one spelling of each
// message so that no two parsers can read one message two ways: on top of everything
// lenient refuses, it refuses duplicate map keys, heads not in their shortest form (F8 with
// a value below 32 included), indefinite lengths, `break` as a value and trailing bytes.
// Floating-point numbers are taken at the width they are written.
//   lenient  what peers write, as described above; what the client uses
//   strict   exactly one spelling of each message, for verifiers
enum class CBORDecodeMode { lenient, strict };

// Why an encoder of values of dynamic type refused: a value, at any depth, of a type it
// does not write.
//   invalidType  a value of a type the encoder does not write
enum class CBOREncoderError { invalidType };

// Stable English texts for logs and for wrapping into an orvane::Error.
ORVANE_EXPORT const char* toString(CBORError error);
// Stable English text of an encoder's refusal.
ORVANE_EXPORT const char* toString(CBOREncoderError error);

// A value or the error that kept it from being made. The codec's counterpart of
// orvane::Result, over its own error enums.
template <typename T, typename E>
class [[nodiscard]] CBORResult {
 public:
  // A result holding `value`.
  CBORResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit
  // A result holding the refusal `error`.
  CBORResult(E error) : v_(std::in_place_index<1>, error) {}  // NOLINT: implicit

  // True when a value is held, false when an error is.
  bool ok() const { return v_.index() == 0; }
  // ok(), for `if (result)`.
  explicit operator bool() const { return ok(); }
  // REQUIRES: ok()
  const T& value() const& {
    assert(ok());
    return *std::get_if<0>(&v_);
  }
  // REQUIRES: ok(). The value, to change in place.
  T& value() & {
    assert(ok());
    return *std::get_if<0>(&v_);
  }
  // REQUIRES: ok(). The value, moved out of a result that is going away.
  T&& value() && {
    assert(ok());
    return std::move(*std::get_if<0>(&v_));
  }
  // REQUIRES: !ok()
  E error() const {
    assert(!ok());
    return *std::get_if<1>(&v_);
  }

 private:
  std::variant<T, E> v_;
};

class CBOR;
class CBORMap;
// What decoding answers: a value, no value (a reserved initial byte), or the refusal.
using CBORDecodeResult = CBORResult<std::optional<CBOR>, CBORError>;
// What an encoder of values of dynamic type answers: the bytes, or the refusal.
using CBOREncodeResult = CBORResult<Bytes, CBOREncoderError>;

// ---------------------------------------------------------------------------------------
// Byte order
// ---------------------------------------------------------------------------------------

// The bytes of a fixed-width number (16-, 32- or 64-bit integer, float, double), most
// significant byte first on every host.
template <typename T>
requires((std::is_integral_v<T> && (sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8)) || std::is_same_v<T, float> ||
         std::is_same_v<T, double>) constexpr std::array<uint8_t, sizeof(T)> rawBytes(T value) {
  using U = std::conditional_t<sizeof(T) == 2, uint16_t, std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>;
  const U bits = std::bit_cast<U>(value);
  std::array<uint8_t, sizeof(T)> out{};
  for (size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<uint8_t>(bits >> (8 * (sizeof(T) - 1 - i)));
  return out;
}

// ---------------------------------------------------------------------------------------
// Encodable types
// ---------------------------------------------------------------------------------------

// `CBOREncoding<T>::append(Bytes& out, const T& value)` appends the encoding of value. A type
// is CBOREncodable when such a specialization exists; specialize it for your own types.
// The library's specializations follow the CBOR class:
//   CBOR                          by case (see CBOR::encode())
//   int, long, long long          shortest head; negative numbers as major type 1
//   unsigned long (uint64_t, size_t), unsigned long long   shortest head
//   uint8_t                       x <= 23: x; otherwise 18 x
//   uint16_t / uint32_t           always 19 + 2 bytes / 1A + 4 bytes, never shorter
//   CBOR::UInt64                  always 1B + 8 bytes, never shorter
//   std::string, std::string_view, const char*   text string, UTF-8 bytes unchanged
//   float / double                FA + 4 bytes / FB + 8 bytes, never narrowed
//   bool                          F5 / F4
//   Bytes, ByteSpan               byte string
//   std::vector<T> (T != uint8_t) array of the elements
//   std::map, std::unordered_map, std::vector<std::pair<K, V>>   map, in iteration order
template <typename T>
struct CBOREncoding;

template <typename T>
// A type CBOREncoding is specialized for: one the encoders can write.
concept CBOREncodable = requires(Bytes& out, const T& value) {
  CBOREncoding<std::remove_cvref_t<T>>::append(out, value);
};

// ---------------------------------------------------------------------------------------
// The value type
// ---------------------------------------------------------------------------------------

// A map of CBOR keys to CBOR values. Keys are unique under CBOR equality; entries keep the
// order in which their keys were first inserted, and the encoders of a `map` value follow
// that order. Lookups compare keys one by one, which is the fast choice for the small maps
// CBOR carries (COSE keys, attestation objects); equality of large maps goes through hashes.
class ORVANE_EXPORT CBORMap {
 public:
  // One key and its value.
  using Entry = std::pair<CBOR, CBOR>;
  // Walks the entries in insertion order.
  using const_iterator = std::vector<Entry>::const_iterator;

  // An empty map.
  CBORMap() = default;
  // When a key repeats, the later value replaces the earlier one.
  CBORMap(std::initializer_list<Entry> entries);

  // The value stored under key, or nullptr.
  const CBOR* find(const CBOR& key) const;
  // The value stored under key, to change in place, or nullptr.
  CBOR* find(const CBOR& key);
  // Inserts the entry, or replaces the value of an existing key (keeping its position).
  void insertOrAssign(CBOR key, CBOR value);

  // (Defined after CBOR, which the entries need complete.)
  // The number of entries.
  size_t size() const;
  // True when there is no entry.
  bool empty() const;
  // The first entry, in insertion order.
  const_iterator begin() const;
  // Past the last entry.
  const_iterator end() const;
  // Every entry, in insertion order.
  const std::vector<Entry>& entries() const { return entries_; }

  // Same keys with equal values, whatever the order.
  ORVANE_EXPORT friend bool operator==(const CBORMap& a, const CBORMap& b);

 private:
  friend class CBOR;
  template <typename>
  friend class CBORDecoderCore;
  friend struct CBORWriter;
  std::vector<Entry> entries_;
};

// CBOR's recursive value. A value owns its children; its case never changes after it is
// built, except by assignment of a whole new value. It is CBOREncodable.
class ORVANE_EXPORT CBOR {
 public:
  // The fifteen cases, in declaration order. `float`, `double` and `break` carry a trailing
  // underscore because the plain words are C++ keywords.
  enum class Kind : uint8_t {
    unsignedInt,  // major type 0; payload the number
    negativeInt,  // major type 1; payload the wire argument n, the number being -1 - n
    // major type 2; payload the bytes
    byteString,
    // major type 3; payload the text
    utf8String,
    // major type 4; payload the elements
    array,
    // major type 5; payload the entries
    map,
    // major type 6; payload the tag and the value under it
    tagged,
    simple,  // major type 7 simple value (0..255)
    // major type 7, F4 or F5: false or true
    boolean,
    half,  // half precision (F9), held widened to float
    // single precision (FA)
    float_,
    // double precision (FB)
    double_,
    // F6
    null,
    // F7
    undefined,
    break_,  // the stop code of indefinite-length items
  };

  // A tag number. Equal, and hashing alike, when the raw values are.
  struct Tag {
    // The tag number.
    uint64_t rawValue = 0;

    // 0: a date and time as text (RFC 3339).
    static const Tag standardDateTimeString;
    // 1: seconds since 1970-01-01 UTC (encodeDate()).
    static const Tag epochBasedDateTime;
    // 2: an unsigned number of any size, as a byte string.
    static const Tag positiveBignum;
    // 3: a negative number of any size, as a byte string.
    static const Tag negativeBignum;
    // 4: a decimal fraction (exponent and mantissa).
    static const Tag decimalFraction;
    // 5: a binary fraction (exponent and mantissa).
    static const Tag bigfloat;
    // 21: bytes to be shown in base64url.
    static const Tag expectedConversionToBase64URLEncoding;
    // 22: bytes to be shown in base64.
    static const Tag expectedConversionToBase64Encoding;
    // 23: bytes to be shown in hexadecimal.
    static const Tag expectedConversionToBase16Encoding;
    // 24: a byte string holding an encoded CBOR item.
    static const Tag encodedCBORDataItem;
    // 32: a URI as text.
    static const Tag uri;
    // 33: base64url text.
    static const Tag base64Url;
    // 34: base64 text.
    static const Tag base64;
    // 35: a regular expression as text.
    static const Tag regularExpression;
    // 36: a MIME message as text.
    static const Tag mimeMessage;
    // 37: a UUID as a byte string.
    static const Tag uuid;
    // 55799: marks what follows as CBOR.
    static const Tag selfDescribeCBOR;

    // Equal when the tag numbers are.
    friend constexpr bool operator==(Tag a, Tag b) { return a.rawValue == b.rawValue; }
  };

  // The elements of an `array` value.
  using Array = std::vector<CBOR>;
  // The entries of a `map` value.
  using Map = CBORMap;

  // Marks an unsigned number to be written at the full 8-byte width (1B and 8 bytes);
  // plain uint64_t gets the shortest head. Accepted by the encoders and by encodeAny.
  struct UInt64 {
    // The number.
    uint64_t value = 0;
  };

  // The decoder refuses containers, tags and indefinite items nested deeper than this.
  // Values built by hand deeper than this are fine to hold, but copying, comparing,
  // hashing, encoding and destroying them recurse once per level.
  static constexpr unsigned kMaxNestingDepth = 512;

  // --- Literal-style construction --------------------------------------------------------
  // CBOR() and CBOR(nullptr) are null; an integer is unsignedInt (i >= 0) or negativeInt of
  // -1 - i; a boolean is boolean; a text or single character is utf8String; a floating-
  // point number is `float` (32-bit), as a floating-point literal is. Use the factories
  // below for every other case (CBOR::double_(x) keeps 64 bits).
  //
  // null.
  CBOR() noexcept : kind_(Kind::null), u_(0) {}
  // null.
  CBOR(std::nullptr_t) noexcept : CBOR() {}  // NOLINT: literal-style
  // unsignedInt of `i` when i >= 0, otherwise negativeInt of -1 - i.
  template <std::integral T>
  requires(!std::is_same_v<T, bool> && !std::is_same_v<T, char> && !std::is_same_v<T, wchar_t> &&
           !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t>) CBOR(T i)
  noexcept {  // NOLINT: literal-style
    if constexpr (std::is_signed_v<T>) {
      if (i < 0) {
        kind_ = Kind::negativeInt;
        u_ = ~static_cast<uint64_t>(static_cast<int64_t>(i));
        return;
      }
    }
    kind_ = Kind::unsignedInt;
    u_ = static_cast<uint64_t>(i);
  }
  // boolean.
  CBOR(bool b) noexcept : kind_(Kind::boolean), u_(0) { b_ = b; }  // NOLINT: literal-style
  // utf8String of the one character.
  CBOR(char c) : kind_(Kind::utf8String), text_(1, c) {}  // NOLINT: literal-style
  // utf8String of `text`.
  CBOR(const char* text) : kind_(Kind::utf8String), text_(text) {}  // NOLINT: literal-style
  // utf8String of `text`.
  CBOR(std::string text) noexcept : kind_(Kind::utf8String), text_(std::move(text)) {}  // NOLINT
  // utf8String of `text`.
  CBOR(std::string_view text) : kind_(Kind::utf8String), text_(text) {}  // NOLINT: literal-style
  // `float` (32-bit).
  CBOR(float f) noexcept : kind_(Kind::float_), u_(0) { f_ = f; }  // NOLINT: literal-style
  // `float`, narrowed to 32 bits as a floating-point literal is; CBOR::double_(d) keeps 64.
  CBOR(double d) noexcept : kind_(Kind::float_), u_(0) { f_ = static_cast<float>(d); }  // NOLINT

  // --- Factories, one per case -----------------------------------------------------------
  // The number `n` (major type 0).
  static CBOR unsignedInt(uint64_t n) { return CBOR(Kind::unsignedInt, n); }
  // The number -1 - `argument` (major type 1).
  static CBOR negativeInt(uint64_t argument) { return CBOR(Kind::negativeInt, argument); }
  // A byte string of `bytes`.
  static CBOR byteString(Bytes bytes);
  // A byte string of a copy of `bytes`.
  static CBOR byteString(ByteSpan bytes) { return byteString(Bytes(bytes.begin(), bytes.end())); }
  // A text string of `text` (not checked to be UTF-8).
  static CBOR utf8String(std::string text) { return CBOR(std::move(text)); }
  // An array of `items`.
  static CBOR array(Array items);
  // A map of `entries`.
  static CBOR map(Map entries);
  // `value` under `tag`.
  static CBOR tagged(Tag tag, CBOR value);
  // The simple value `value` (major type 7).
  static CBOR simple(uint8_t value) { return CBOR(Kind::simple, value); }
  // true or false.
  static CBOR boolean(bool b) { return CBOR(b); }
  // A half-precision number (written as F9 and two bytes), held as a float.
  static CBOR half(float f) {
    CBOR v(f);
    v.kind_ = Kind::half;
    return v;
  }
  // A single-precision number.
  static CBOR float_(float f) { return CBOR(f); }
  // A double-precision number.
  static CBOR double_(double d) {
    CBOR v(Kind::double_, 0);
    v.d_ = d;
    return v;
  }
  // null (F6).
  static CBOR null() { return CBOR(); }
  // undefined (F7).
  static CBOR undefined() { return CBOR(Kind::undefined, 0); }
  // The stop code (FF), as a value.
  static CBOR break_() { return CBOR(Kind::break_, 0); }

  // A deep copy.
  CBOR(const CBOR& other);
  // Takes other's value, leaving other valid but unspecified.
  CBOR(CBOR&& other) noexcept;
  // Replaces the value by a deep copy of other's.
  CBOR& operator=(const CBOR& other);
  // Replaces the value by other's, leaving other valid but unspecified.
  CBOR& operator=(CBOR&& other) noexcept;
  // Destroys the value and its children.
  ~CBOR() { destroy(); }

  // --- Reading ---------------------------------------------------------------------------
  // The value's case.
  Kind kind() const { return kind_; }

  // Each accessor answers for its own case only, and is empty (or nullptr) for any other.
  std::optional<uint64_t> asUnsignedInt() const;  // unsignedInt's number
  std::optional<uint64_t> asNegativeInt() const;  // negativeInt's wire argument n (-1 - n)
  // unsignedInt or negativeInt whose number fits int64_t.
  std::optional<int64_t> asInt64() const;
  // byteString's bytes.
  const Bytes* asBytes() const { return kind_ == Kind::byteString ? &bytes_ : nullptr; }
  // utf8String's text.
  const std::string* asText() const { return kind_ == Kind::utf8String ? &text_ : nullptr; }
  // array's elements.
  const Array* asArray() const { return kind_ == Kind::array ? &array_ : nullptr; }
  // map's entries.
  const Map* asMap() const { return kind_ == Kind::map ? &map_ : nullptr; }
  // tagged's tag.
  std::optional<Tag> tag() const;
  // tagged's value.
  const CBOR* taggedValue() const { return kind_ == Kind::tagged ? tagged_.inner : nullptr; }
  // simple's value.
  std::optional<uint8_t> asSimple() const;
  // boolean's value.
  std::optional<bool> asBool() const;
  // half's value, widened to float.
  std::optional<float> asHalf() const;
  // `float`'s value.
  std::optional<float> asFloat() const;
  // `double`'s value.
  std::optional<double> asDouble() const;

  // Lookup: on a map, the value under key; on an array with key unsignedInt(i), element i
  // (nullptr when i is past the end); nullptr for any other combination.
  const CBOR* operator[](const CBOR& key) const;
  // Replace: on an array with unsignedInt(i) below its size, replaces element i; on a map,
  // inserts the entry or replaces the value of an existing key. Any other combination (an
  // index at or past the end included) changes nothing. Returns whether it changed.
  bool update(const CBOR& key, CBOR value);

  // Same case and equal payloads. NaN is not equal to itself, 0.0 equals -0.0, and
  // unsignedInt(1), float(1) and double(1) are three different values.
  ORVANE_EXPORT friend bool operator==(const CBOR& a, const CBOR& b);

  // Agrees with ==; a map's hash does not depend on the order of its entries.
  size_t hash() const;

  // --- Encoding a value ------------------------------------------------------------------
  // By case: shortest heads; a `map` in its entries' order; `half` as F9 and the two bytes
  // of the value rounded to half precision (nearest even; beyond the half range an infinity,
  // NaN as 7E00); `simple(x)` as E0|x for x <= 23, else F8 x.
  Bytes encode() const;

  // --- Encoders (each returns a new byte array) -----------------------------------------
  static Bytes encodeVarUInt(uint64_t n);     // shortest head, major type 0
  static Bytes encodeNegativeInt(int64_t x);  // REQUIRES: x < 0; head of -1 - x, type 1
  // A byte string of `bytes`: head and bytes.
  static Bytes encodeByteString(ByteSpan bytes);
  static Bytes encodeString(std::string_view text);  // UTF-8 bytes unchanged
  // An array of the encodings of `items`, under a definite head.
  template <CBOREncodable T>
  static Bytes encodeArray(const std::vector<T>& items);
  // A map of encodables in its own iteration order (no sorting).
  template <typename M>
  requires CBOREncodable<M>
  static Bytes encodeMap(const M& map) { return encode(map); }
  // A map whose values are of dynamic type (std::any; empty means absent). Entries are
  // written sorted by the bytewise order of their encoded keys (stable); values through
  // encodeAny. Fails with invalidType, and returns no bytes, at the first value encodeAny
  // refuses.
  template <CBOREncodable K>
  static CBOREncodeResult encodeMap(const std::map<K, std::any>& map);
  // The same for an unordered map: entries are sorted alike, so the order of iteration does not
  // matter.
  template <CBOREncodable K>
  static CBOREncodeResult encodeMap(const std::unordered_map<K, std::any>& map);
  // `value` under `tag`: the tag's head (major type 6), then the value's encoding.
  template <CBOREncodable T>
  static Bytes encodeTagged(Tag tag, const T& value);
  // The simple value `x`: E0|x for x <= 23, else F8 x.
  static Bytes encodeSimpleValue(uint8_t x);
  // null: F6.
  static Bytes encodeNull() { return {0xf6}; }
  // undefined: F7.
  static Bytes encodeUndefined() { return {0xf7}; }
  // The stop code: FF.
  static Bytes encodeBreak() { return {0xff}; }
  // true F5, false F4.
  static Bytes encodeBool(bool b) { return {static_cast<uint8_t>(b ? 0xf5 : 0xf4)}; }
  // `x` as an unsigned number: x itself when x <= 23, otherwise 18 x.
  static Bytes encodeUInt8(uint8_t x);
  // `x` as an unsigned number, always 19 and 2 bytes.
  static Bytes encodeUInt16(uint16_t x);
  // `x` as an unsigned number, always 1A and 4 bytes.
  static Bytes encodeUInt32(uint32_t x);
  // `x` as an unsigned number, always 1B and 8 bytes.
  static Bytes encodeUInt64(uint64_t x);
  // `x` in single precision: FA and 4 bytes.
  static Bytes encodeFloat(float x);
  // `x` in double precision: FB and 8 bytes.
  static Bytes encodeDouble(double x);
  // Tag 1 and the seconds since 1970-01-01 UTC: a whole number of seconds in [-2^63, 2^32)
  // as an integer (shortest head), anything else (a fraction, 2^32 s or later) as a double.
  static Bytes encodeDate(std::chrono::system_clock::time_point date);
  // Writes a value of dynamic type. The type is tested in this order, first match wins:
  //   empty std::any (absent) F6; int64_t / long long: Int row; uint64_t / unsigned long
  //   long: shortest head; uint8_t; uint16_t (19+2); uint32_t (1A+4); CBOR::UInt64 (1B+8);
  //   std::string / std::string_view / const char*: text; float (FA); double (FB); bool;
  //   Bytes; ByteSpan; std::chrono::system_clock::time_point: encodeDate; std::nullptr_t F6;
  //   std::vector<std::any>: array of encodeAny; std::map / std::unordered_map of
  //   std::string to std::any: sorted map; std::tuple<> or std::monostate (unit) F7.
  // Anything else fails with invalidType -- int, short and signed char (use int64_t), maps
  // with keys that are not text, and CBOR values included. The first failure at any depth
  // ends the whole operation.
  static CBOREncodeResult encodeAny(const std::any& value);
  // One encodable: its encoding.
  template <CBOREncodable T>
  static Bytes encode(const T& value) {
    Bytes out;
    CBOREncoding<std::remove_cvref_t<T>>::append(out, value);
    return out;
  }
  // asByteString false: encodeArray. True: a byte string holding the elements' bytes in
  // order -- for uint8_t each byte itself; for wider numbers their big-endian raw bytes;
  // for anything else its encoding -- under a head that counts those bytes.
  template <CBOREncodable T>
  static Bytes encode(const std::vector<T>& items, bool asByteString);
  // Indefinite-length items: a start byte, any number of chunks, then encodeStreamEnd().
  // Nothing checks that the caller pairs them or that the chunks fit the container.
  static Bytes encodeArrayStreamStart() { return {0x9f}; }
  // The start of an indefinite-length map: BF.
  static Bytes encodeMapStreamStart() { return {0xbf}; }
  // The start of an indefinite-length text string: 7F.
  static Bytes encodeStringStreamStart() { return {0x7f}; }
  // The start of an indefinite-length byte string: 5F.
  static Bytes encodeByteStringStreamStart() { return {0x5f}; }
  // The end of an indefinite-length item: FF.
  static Bytes encodeStreamEnd() { return {0xff}; }
  // The elements' encodings, concatenated, without a head.
  template <CBOREncodable T>
  static Bytes encodeArrayChunk(const std::vector<T>& items);
  // Key and value encodings per entry, concatenated, without a head, in the map's own
  // iteration order. Takes std::map, std::unordered_map or std::vector<std::pair<K, V>>.
  template <typename M>
  static Bytes encodeMapChunk(const M& map);
  // The head of a definite map of n entries (A0|n), for use with encodeMapChunk().
  static Bytes encodeMapHeader(uint64_t n);
  // The head of a definite array of n elements (80|n), for use with encodeArrayChunk().
  static Bytes encodeArrayHeader(uint64_t n);

  // --- Decoding --------------------------------------------------------------------------
  // The first data item of bytes (trailing bytes are not read), no value for a reserved
  // initial byte, or the CBORError that refused it. Reads bytes in place, without copying
  // the input; usable from several threads at once.
  static CBORDecodeResult decode(ByteSpan bytes);
  // The same in the given mode; in strict mode the item must fill `bytes` exactly.
  static CBORDecodeResult decode(ByteSpan bytes, CBORDecodeMode mode);

 private:
  friend class CBORMap;
  template <typename>
  friend class CBORDecoderCore;
  friend struct CBORWriter;

  struct TaggedPayload {
    uint64_t tag;
    CBOR* inner;  // owned
  };

  CBOR(Kind kind, uint64_t u) noexcept : kind_(kind), u_(u) {}
  void destroy() noexcept;
  void copyFrom(const CBOR& other);
  void moveFrom(CBOR&& other) noexcept;

  Kind kind_;
  union {
    uint64_t u_;
    float f_;
    double d_;
    bool b_;
    Bytes bytes_;
    std::string text_;
    Array array_;
    CBORMap map_;
    TaggedPayload tagged_;
  };
};

inline size_t CBORMap::size() const { return entries_.size(); }
inline bool CBORMap::empty() const { return entries_.empty(); }
inline CBORMap::const_iterator CBORMap::begin() const { return entries_.begin(); }
inline CBORMap::const_iterator CBORMap::end() const { return entries_.end(); }

inline constexpr CBOR::Tag CBOR::Tag::standardDateTimeString{0};
inline constexpr CBOR::Tag CBOR::Tag::epochBasedDateTime{1};
inline constexpr CBOR::Tag CBOR::Tag::positiveBignum{2};
inline constexpr CBOR::Tag CBOR::Tag::negativeBignum{3};
inline constexpr CBOR::Tag CBOR::Tag::decimalFraction{4};
inline constexpr CBOR::Tag CBOR::Tag::bigfloat{5};
inline constexpr CBOR::Tag CBOR::Tag::expectedConversionToBase64URLEncoding{21};
inline constexpr CBOR::Tag CBOR::Tag::expectedConversionToBase64Encoding{22};
inline constexpr CBOR::Tag CBOR::Tag::expectedConversionToBase16Encoding{23};
inline constexpr CBOR::Tag CBOR::Tag::encodedCBORDataItem{24};
inline constexpr CBOR::Tag CBOR::Tag::uri{32};
inline constexpr CBOR::Tag CBOR::Tag::base64Url{33};
inline constexpr CBOR::Tag CBOR::Tag::base64{34};
inline constexpr CBOR::Tag CBOR::Tag::regularExpression{35};
inline constexpr CBOR::Tag CBOR::Tag::mimeMessage{36};
inline constexpr CBOR::Tag CBOR::Tag::uuid{37};
inline constexpr CBOR::Tag CBOR::Tag::selfDescribeCBOR{55799};

// ---------------------------------------------------------------------------------------
// Input streams and the decoder
// ---------------------------------------------------------------------------------------

// A source of bytes for the decoder. popBytes hands out a view that must stay valid until
// the stream is next changed or destroyed.
class ORVANE_EXPORT CBORInputStream {
 public:
  virtual ~CBORInputStream() = default;
  // The next byte, removed from the source; unfinishedSequence when none is left.
  virtual CBORResult<uint8_t, CBORError> popByte() = 0;
  // The next n bytes, removed from the source; unfinishedSequence, removing nothing, when
  // fewer than n are left.
  virtual CBORResult<ByteSpan, CBORError> popBytes(size_t n) = 0;

  // Streams that hold their bytes in memory show them here, so the decoder can read them
  // without a virtual call per byte, and then skip what it read with advance(). The
  // default shows nothing and the decoder goes through popByte/popBytes.
  virtual std::optional<ByteSpan> remaining() const { return std::nullopt; }
  // REQUIRES: remaining() has a value of at least n bytes.
  virtual void advance(size_t /*n*/) {}
};

// Owns its byte array and reads it from the front. Bytes read are dropped by moving a
// start offset rather than by moving the rest up, which would make decoding quadratic.
class ORVANE_EXPORT ArrayUInt8 final : public CBORInputStream {
 public:
  // Reads `array`, which it keeps.
  explicit ArrayUInt8(Bytes array) : array_(std::move(array)) {}
  CBORResult<uint8_t, CBORError> popByte() override;
  CBORResult<ByteSpan, CBORError> popBytes(size_t n) override;
  std::optional<ByteSpan> remaining() const override { return array(); }
  void advance(size_t n) override { start_ += n; }
  // The bytes not yet read.
  ByteSpan array() const { return ByteSpan(array_).subspan(start_); }

 private:
  Bytes array_;
  size_t start_ = 0;
};

// Reads a view of bytes that the caller keeps alive, by moving the view's start. Never
// copies the input; popBytes hands out the leading part of the view.
class ORVANE_EXPORT ArraySliceUInt8 final : public CBORInputStream {
 public:
  // Reads `slice`, which the caller keeps alive.
  explicit ArraySliceUInt8(ByteSpan slice) : slice_(slice) {}
  CBORResult<uint8_t, CBORError> popByte() override;
  CBORResult<ByteSpan, CBORError> popBytes(size_t n) override;
  std::optional<ByteSpan> remaining() const override { return slice_; }
  void advance(size_t n) override { slice_ = slice_.subspan(n); }
  // The bytes not yet read.
  ByteSpan slice() const { return slice_; }

 private:
  ByteSpan slice_;
};

// Reads one data item after another from the stream it owns. Each decodeItem() consumes
// exactly the bytes of the item it returns; after a failure the stream is wherever the
// failure left it, so start a new decoder to go on. One thread at a time.
class ORVANE_EXPORT CBORDecoder {
 public:
  // Reads from `stream`, which it keeps.
  explicit CBORDecoder(std::unique_ptr<CBORInputStream> stream);
  // Over a view (ArraySliceUInt8): the caller keeps input alive while decoding.
  explicit CBORDecoder(ByteSpan input);
  // Over an owned copy (ArrayUInt8).
  explicit CBORDecoder(Bytes input);

  // The next data item; no value for a reserved initial byte; or the CBORError.
  CBORDecodeResult decodeItem();

  // The stream it reads, where the last item read left it.
  CBORInputStream& istream() { return *istream_; }

 private:
  std::unique_ptr<CBORInputStream> istream_;
};

// ---------------------------------------------------------------------------------------
// Implementation of the templates
// ---------------------------------------------------------------------------------------

namespace cbor_detail {

// Writes the head of major type `major` (0x00, 0x20, ... 0xC0) with the shortest argument
// at p, which has room for 9 bytes, and returns the end of what it wrote.
inline uint8_t* writeHeadAt(uint8_t* p, uint8_t major, uint64_t n) {
  if (n < 24) {
    *p = static_cast<uint8_t>(major | n);
    return p + 1;
  }
  const int len = n <= 0xff ? 1 : n <= 0xffff ? 2 : n <= 0xffffffffu ? 4 : 8;
  p[0] = static_cast<uint8_t>(major | (len == 1 ? 24 : len == 2 ? 25 : len == 4 ? 26 : 27));
  for (int i = 1; i <= len; ++i) p[i] = static_cast<uint8_t>(n >> (8 * (len - i)));
  return p + 1 + len;
}

// Appends n bytes. (Written with resize and a copy: GCC 12 warns falsely on the inlined
// vector::insert paths at -O3.)
inline void appendRaw(Bytes& out, const void* bytes, size_t n) {
  if (n == 0) return;
  const size_t at = out.size();
  out.resize(at + n);
  std::memcpy(out.data() + at, bytes, n);
}

// Appends the head of major type `major` with the shortest argument.
inline void appendHead(Bytes& out, uint8_t major, uint64_t n) {
  uint8_t head[9];
  appendRaw(out, head, static_cast<size_t>(writeHeadAt(head, major, n) - head));
}

template <size_t N>
inline void appendFixed(Bytes& out, uint8_t first, const std::array<uint8_t, N>& bytes) {
  std::array<uint8_t, N + 1> all;
  all[0] = first;
  for (size_t i = 0; i < N; ++i) all[i + 1] = bytes[i];
  appendRaw(out, all.data(), all.size());
}

inline void appendInt(Bytes& out, int64_t x) {
  if (x >= 0) {
    appendHead(out, 0x00, static_cast<uint64_t>(x));
  } else {
    appendHead(out, 0x20, ~static_cast<uint64_t>(x));
  }
}

inline void appendText(Bytes& out, std::string_view text) {
  appendHead(out, 0x60, text.size());
  appendRaw(out, text.data(), text.size());
}

inline void appendByteString(Bytes& out, ByteSpan bytes) {
  appendHead(out, 0x40, bytes.size());
  appendRaw(out, bytes.data(), bytes.size());
}

ORVANE_EXPORT void appendValue(Bytes& out, const CBOR& value);

template <typename T>
struct IsPairVector : std::false_type {};
template <typename K, typename V>
struct IsPairVector<std::vector<std::pair<K, V>>> : std::true_type {};

// The entries of a map-like container, each key then value.
template <typename M>
void appendEntries(Bytes& out, const M& map) {
  for (const auto& [key, value] : map) {
    CBOREncoding<std::remove_cvref_t<decltype(key)>>::append(out, key);
    CBOREncoding<std::remove_cvref_t<decltype(value)>>::append(out, value);
  }
}

// Encodes the sorted entries of a map of dynamic values (keys already encoded).
ORVANE_EXPORT CBOREncodeResult encodeSortedAnyMap(std::vector<std::pair<Bytes, const std::any*>> entries);

}  // namespace cbor_detail

template <>
struct CBOREncoding<CBOR> {
  static void append(Bytes& out, const CBOR& v) { cbor_detail::appendValue(out, v); }
};
template <>
struct CBOREncoding<int> {
  static void append(Bytes& out, int x) { cbor_detail::appendInt(out, x); }
};
template <>
struct CBOREncoding<long> {
  static void append(Bytes& out, long x) { cbor_detail::appendInt(out, x); }
};
template <>
struct CBOREncoding<long long> {
  static void append(Bytes& out, long long x) { cbor_detail::appendInt(out, x); }
};
template <>
struct CBOREncoding<unsigned long> {
  static void append(Bytes& out, unsigned long x) { cbor_detail::appendHead(out, 0x00, x); }
};
template <>
struct CBOREncoding<unsigned long long> {
  static void append(Bytes& out, unsigned long long x) { cbor_detail::appendHead(out, 0x00, x); }
};
template <>
struct CBOREncoding<uint8_t> {
  static void append(Bytes& out, uint8_t x) { cbor_detail::appendHead(out, 0x00, x); }
};
template <>
struct CBOREncoding<uint16_t> {
  static void append(Bytes& out, uint16_t x) { cbor_detail::appendFixed(out, 0x19, rawBytes(x)); }
};
template <>
struct CBOREncoding<uint32_t> {
  static void append(Bytes& out, uint32_t x) { cbor_detail::appendFixed(out, 0x1a, rawBytes(x)); }
};
template <>
struct CBOREncoding<CBOR::UInt64> {
  static void append(Bytes& out, CBOR::UInt64 x) { cbor_detail::appendFixed(out, 0x1b, rawBytes(x.value)); }
};
template <>
struct CBOREncoding<std::string> {
  static void append(Bytes& out, const std::string& s) { cbor_detail::appendText(out, s); }
};
template <>
struct CBOREncoding<std::string_view> {
  static void append(Bytes& out, std::string_view s) { cbor_detail::appendText(out, s); }
};
template <>
struct CBOREncoding<const char*> {
  static void append(Bytes& out, const char* s) { cbor_detail::appendText(out, s); }
};
template <>
struct CBOREncoding<float> {
  static void append(Bytes& out, float x) { cbor_detail::appendFixed(out, 0xfa, rawBytes(x)); }
};
template <>
struct CBOREncoding<double> {
  static void append(Bytes& out, double x) { cbor_detail::appendFixed(out, 0xfb, rawBytes(x)); }
};
template <>
struct CBOREncoding<bool> {
  static void append(Bytes& out, bool b) { out.push_back(b ? 0xf5 : 0xf4); }
};
template <>
struct CBOREncoding<Bytes> {
  static void append(Bytes& out, const Bytes& b) { cbor_detail::appendByteString(out, b); }
};
template <>
struct CBOREncoding<ByteSpan> {
  static void append(Bytes& out, ByteSpan b) { cbor_detail::appendByteString(out, b); }
};
template <CBOREncodable T>
requires(!std::is_same_v<T, uint8_t>) struct CBOREncoding<std::vector<T>> {
  static void append(Bytes& out, const std::vector<T>& items) {
    cbor_detail::appendHead(out, 0x80, items.size());
    for (const T& item : items) CBOREncoding<T>::append(out, item);
  }
};
template <CBOREncodable K, CBOREncodable V>
struct CBOREncoding<std::vector<std::pair<K, V>>> {
  static void append(Bytes& out, const std::vector<std::pair<K, V>>& map) {
    cbor_detail::appendHead(out, 0xa0, map.size());
    cbor_detail::appendEntries(out, map);
  }
};
template <CBOREncodable K, CBOREncodable V, typename C, typename A>
struct CBOREncoding<std::map<K, V, C, A>> {
  static void append(Bytes& out, const std::map<K, V, C, A>& map) {
    cbor_detail::appendHead(out, 0xa0, map.size());
    cbor_detail::appendEntries(out, map);
  }
};
template <CBOREncodable K, CBOREncodable V, typename H, typename E, typename A>
struct CBOREncoding<std::unordered_map<K, V, H, E, A>> {
  static void append(Bytes& out, const std::unordered_map<K, V, H, E, A>& map) {
    cbor_detail::appendHead(out, 0xa0, map.size());
    cbor_detail::appendEntries(out, map);
  }
};

template <CBOREncodable T>
Bytes CBOR::encodeArray(const std::vector<T>& items) {
  Bytes out;
  cbor_detail::appendHead(out, 0x80, items.size());
  for (const T& item : items) CBOREncoding<T>::append(out, item);
  return out;
}

template <CBOREncodable K>
CBOREncodeResult CBOR::encodeMap(const std::map<K, std::any>& map) {
  std::vector<std::pair<Bytes, const std::any*>> entries;
  entries.reserve(map.size());
  for (const auto& [key, value] : map) entries.emplace_back(encode(key), &value);
  return cbor_detail::encodeSortedAnyMap(std::move(entries));
}

template <CBOREncodable K>
CBOREncodeResult CBOR::encodeMap(const std::unordered_map<K, std::any>& map) {
  std::vector<std::pair<Bytes, const std::any*>> entries;
  entries.reserve(map.size());
  for (const auto& [key, value] : map) entries.emplace_back(encode(key), &value);
  return cbor_detail::encodeSortedAnyMap(std::move(entries));
}

template <CBOREncodable T>
Bytes CBOR::encodeTagged(Tag tag, const T& value) {
  Bytes out;
  cbor_detail::appendHead(out, 0xc0, tag.rawValue);
  CBOREncoding<std::remove_cvref_t<T>>::append(out, value);
  return out;
}

template <CBOREncodable T>
Bytes CBOR::encode(const std::vector<T>& items, bool asByteString) {
  if (!asByteString) return encodeArray(items);
  Bytes content;
  for (const T& item : items) {
    if constexpr (std::is_same_v<T, uint8_t>) {
      content.push_back(item);
    } else if constexpr (requires { rawBytes(item); }) {
      const auto raw = rawBytes(item);
      cbor_detail::appendRaw(content, raw.data(), raw.size());
    } else {
      CBOREncoding<T>::append(content, item);
    }
  }
  Bytes out;
  cbor_detail::appendByteString(out, content);
  return out;
}

template <CBOREncodable T>
Bytes CBOR::encodeArrayChunk(const std::vector<T>& items) {
  Bytes out;
  for (const T& item : items) CBOREncoding<T>::append(out, item);
  return out;
}

template <typename M>
Bytes CBOR::encodeMapChunk(const M& map) {
  Bytes out;
  cbor_detail::appendEntries(out, map);
  return out;
}

}  // namespace orvane

namespace std {
template <>
struct hash<orvane::CBOR> {
  size_t operator()(const orvane::CBOR& v) const { return v.hash(); }
};
template <>
struct hash<orvane::CBOR::Tag> {
  size_t operator()(orvane::CBOR::Tag t) const { return std::hash<uint64_t>{}(t.rawValue); }
};
}  // namespace std
