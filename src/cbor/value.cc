// SPDX-License-Identifier: Apache-2.0
// The CBOR value: lifetime, equality, hashing, lookup.
//
// A value is a one-byte case and a union. Strings, arrays and maps live in the union
// itself, so a text of up to 15 bytes and an empty container cost no allocation, and an
// array of values is one allocation for all its elements. Only a tag's content is boxed.

#include <cmath>
#include <cstring>
#include <functional>
#include <new>
#include <unordered_map>

#include "cbor/key_hash.h"
#include "orvane/cbor.h"

namespace orvane {

namespace {

// Above this many entries, comparing maps key by key would be quadratic; go through hashes.
constexpr size_t kLinearMapLimit = 16;

size_t hashFloat(float f) { return std::hash<float>{}(f); }  // hashes 0.0 and -0.0 alike

}  // namespace

// Maps each decoding error to a fixed message. The return after the switch is reached only for a
// value outside the listed enumerators, such as one cast from an integer.
const char* toString(CBORError error) {
  switch (error) {
    case CBORError::unfinishedSequence:
      return "CBOR input ended before the item was complete";
    case CBORError::wrongTypeInsideSequence:
      return "CBOR indefinite-length string has a chunk of the wrong type";
    case CBORError::tooLongSequence:
      return "CBOR length or count is too large";
    case CBORError::incorrectUTF8String:
      return "CBOR text string is not valid UTF-8";
    case CBORError::tooDeeplyNested:
      return "CBOR items are nested too deeply";
    case CBORError::duplicateMapKey:
      return "CBOR map has a repeated key";
    case CBORError::nonShortestHead:
      return "CBOR head is not in its shortest form";
    case CBORError::indefiniteLength:
      return "CBOR item has an indefinite length";
    case CBORError::unexpectedBreak:
      return "CBOR break found where a data item belongs";
    case CBORError::trailingBytes:
      return "CBOR input has bytes after the item";
  }
  return "CBOR decoding failed";
}

// This has the same shape as the decoder's messages: one listed enumerator, and a generic message
// for any other value.
const char* toString(CBOREncoderError error) {
  switch (error) {
    case CBOREncoderError::invalidType:
      return "CBOR encoder cannot write a value of this type";
  }
  return "CBOR encoding failed";
}

// --- Lifetime -----------------------------------------------------------------------------

CBOR CBOR::byteString(Bytes bytes) {
  // v starts with its case already set but with no Bytes object in the union. Placement new builds
  // one there, because assigning to the inactive member would act on storage that holds no object.
  CBOR v(Kind::byteString, 0);
  new (&v.bytes_) Bytes(std::move(bytes));
  return v;
}

CBOR CBOR::array(Array items) {
  CBOR v(Kind::array, 0);
  new (&v.array_) Array(std::move(items));
  return v;
}

CBOR CBOR::map(Map entries) {
  CBOR v(Kind::map, 0);
  new (&v.map_) Map(std::move(entries));
  return v;
}

// The content is the only payload kept outside the value. It is moved into a heap CBOR owned
// through tagged_.inner, which destroy() deletes and copyFrom() deep-copies.
CBOR CBOR::tagged(Tag tag, CBOR value) {
  CBOR v(Kind::tagged, 0);
  v.tagged_ = TaggedPayload{tag.rawValue, new CBOR(std::move(value))};
  return v;
}

// Ends the lifetime of whichever union member kind_ names, and scalar cases own nothing. kind_ is
// left unchanged, so a caller that keeps using the object must set it to a case with no owned
// payload, as move assignment does.
void CBOR::destroy() noexcept {
  switch (kind_) {
    case Kind::byteString:
      bytes_.~Bytes();
      break;
    case Kind::utf8String:
      text_.~basic_string();
      break;
    case Kind::array:
      array_.~Array();
      break;
    case Kind::map:
      map_.~Map();
      break;
    case Kind::tagged:
      // Deleting the box runs the inner value's own destruction, so a chain of tags is freed one
      // nested level per call.
      delete tagged_.inner;
      break;
    default:
      break;
  }
}

// Builds a copy of other's payload in this object and assumes no member here is live, which holds
// in the copy constructor where kind_ starts as null. kind_ is written last, once the payload
// exists.
void CBOR::copyFrom(const CBOR& other) {
  switch (other.kind_) {
    case Kind::byteString:
      new (&bytes_) Bytes(other.bytes_);
      break;
    case Kind::utf8String:
      new (&text_) std::string(other.text_);
      break;
    case Kind::array:
      new (&array_) Array(other.array_);
      break;
    case Kind::map:
      new (&map_) Map(other.map_);
      break;
    case Kind::tagged:
      // A deep copy: the new box gets its own copy of the content, so two values never share one
      // inner value.
      tagged_ = TaggedPayload{other.tagged_.tag, new CBOR(*other.tagged_.inner)};
      break;
    default:
      // Scalar cases are copied as the raw u_ word.
      u_ = other.u_;
      break;
  }
  kind_ = other.kind_;
}

// Works like copyFrom but moves. Containers are left moved-from in other with other's case
// unchanged, so other's own destruction still frees whatever they keep.
void CBOR::moveFrom(CBOR&& other) noexcept {
  switch (other.kind_) {
    case Kind::byteString:
      new (&bytes_) Bytes(std::move(other.bytes_));
      break;
    case Kind::utf8String:
      new (&text_) std::string(std::move(other.text_));
      break;
    case Kind::array:
      new (&array_) Array(std::move(other.array_));
      break;
    case Kind::map:
      new (&map_) Map(std::move(other.map_));
      break;
    case Kind::tagged:
      // Steal the box and leave the source null, so its content is freed once.
      tagged_ = other.tagged_;
      // Null owns nothing, so other's later destruction or reassignment skips the box now owned
      // here. Returning early skips the kind_ copy at the end, which would otherwise read the null
      // just written.
      other.kind_ = Kind::null;
      other.u_ = 0;
      kind_ = Kind::tagged;
      return;
    default:
      u_ = other.u_;
      break;
  }
  kind_ = other.kind_;
}

// Starts as null with a zero word, so copyFrom writes into an object whose union holds no live
// member.
CBOR::CBOR(const CBOR& other) : kind_(Kind::null), u_(0) { copyFrom(other); }

CBOR::CBOR(CBOR&& other) noexcept : kind_(Kind::null), u_(0) { moveFrom(std::move(other)); }

// Copy first, then move: the copy is complete before anything in this object is destroyed, so a
// throwing copy leaves the old value untouched.
CBOR& CBOR::operator=(const CBOR& other) {
  if (this == &other) return *this;
  CBOR copy(other);  // built before the old value goes, so other may be one of our children
  *this = std::move(copy);
  return *this;
}

CBOR& CBOR::operator=(CBOR&& other) noexcept {
  if (this == &other) return *this;
  // other may live inside this value (v = std::move(v.array_[0])): take it out first.
  CBOR taken(std::move(other));
  // Only now is the old payload freed, since taken no longer lives inside it. For v =
  // std::move(v.array_[0]), the element is first moved into taken, then the array that held it is
  // destroyed.
  destroy();
  // destroy() leaves kind_ alone, so the case is reset before moveFrom writes the new one.
  kind_ = Kind::null;
  u_ = 0;
  moveFrom(std::move(taken));
  return *this;
}

// --- Reading ------------------------------------------------------------------------------

std::optional<uint64_t> CBOR::asUnsignedInt() const {
  if (kind_ != Kind::unsignedInt) return std::nullopt;
  return u_;
}

std::optional<uint64_t> CBOR::asNegativeInt() const {
  if (kind_ != Kind::negativeInt) return std::nullopt;
  return u_;
}

// A negative int stands for -1 - u_: u_ = 24 gives -25, and u_ = INT64_MAX gives INT64_MIN. Words
// above INT64_MAX fit neither sign of int64_t and give nullopt.
std::optional<int64_t> CBOR::asInt64() const {
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  if (kind_ == Kind::unsignedInt && u_ <= kMax) return static_cast<int64_t>(u_);
  if (kind_ == Kind::negativeInt && u_ <= kMax) return -1 - static_cast<int64_t>(u_);
  return std::nullopt;
}

std::optional<CBOR::Tag> CBOR::tag() const {
  if (kind_ != Kind::tagged) return std::nullopt;
  return Tag{tagged_.tag};
}

// Only the low byte of u_ counts, as in equality and hashing.
std::optional<uint8_t> CBOR::asSimple() const {
  if (kind_ != Kind::simple) return std::nullopt;
  return static_cast<uint8_t>(u_);
}

std::optional<bool> CBOR::asBool() const {
  if (kind_ != Kind::boolean) return std::nullopt;
  return b_;
}

// Half values are read back as float, the type f_ stores them in.
std::optional<float> CBOR::asHalf() const {
  if (kind_ != Kind::half) return std::nullopt;
  return f_;
}

std::optional<float> CBOR::asFloat() const {
  if (kind_ != Kind::float_) return std::nullopt;
  return f_;
}

std::optional<double> CBOR::asDouble() const {
  if (kind_ != Kind::double_) return std::nullopt;
  return d_;
}

// Maps look up any key by equality. Arrays accept only an unsignedInt key below the size, so a
// negativeInt, float or text key gives nullptr.
const CBOR* CBOR::operator[](const CBOR& key) const {
  if (kind_ == Kind::map) return map_.find(key);
  if (kind_ == Kind::array && key.kind_ == Kind::unsignedInt && key.u_ < array_.size()) {
    return &array_[key.u_];
  }
  return nullptr;
}

// Maps replace an existing key's value or append a new entry. Arrays only replace an element in
// range and never grow. Any other case, or an array key out of range, returns false and drops
// value.
bool CBOR::update(const CBOR& key, CBOR value) {
  if (kind_ == Kind::map) {
    map_.insertOrAssign(key, std::move(value));
    return true;
  }
  if (kind_ == Kind::array && key.kind_ == Kind::unsignedInt && key.u_ < array_.size()) {
    array_[key.u_] = std::move(value);
    return true;
  }
  return false;
}

// --- Equality and hashing -----------------------------------------------------------------

bool operator==(const CBOR& a, const CBOR& b) {
  // Values of different cases are never equal, even with the same number: unsigned 1 differs from
  // float 1, and half 1 from float 1.
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case CBOR::Kind::unsignedInt:
    case CBOR::Kind::negativeInt:
      return a.u_ == b.u_;
    case CBOR::Kind::byteString:
      return a.bytes_ == b.bytes_;
    case CBOR::Kind::utf8String:
      return a.text_ == b.text_;
    case CBOR::Kind::array:
      return a.array_ == b.array_;
    case CBOR::Kind::map:
      return a.map_ == b.map_;
    case CBOR::Kind::tagged:
      return a.tagged_.tag == b.tagged_.tag && *a.tagged_.inner == *b.tagged_.inner;
    case CBOR::Kind::simple:
      return static_cast<uint8_t>(a.u_) == static_cast<uint8_t>(b.u_);
    case CBOR::Kind::boolean:
      return a.b_ == b.b_;
    case CBOR::Kind::half:
    case CBOR::Kind::float_:
      // Floating cases use the built-in ==, so a NaN is unequal even to itself, while 0.0 equals
      // -0.0.
      return a.f_ == b.f_;
    case CBOR::Kind::double_:
      return a.d_ == b.d_;
    case CBOR::Kind::null:
    case CBOR::Kind::undefined:
    case CBOR::Kind::break_:
      // Cases with no payload are equal whenever their case matches.
      return true;
  }
  return false;
}

// Each case hashes only what its equality compares, and a map's hash ignores entry order just as
// map equality does, so values can key hashed containers.
size_t CBOR::hash() const {
  switch (kind_) {
    case Kind::unsignedInt:
    case Kind::negativeInt:
      return std::hash<uint64_t>{}(u_);
    case Kind::byteString: {
      uint64_t h = 5381;
      // This is the same 5381 times-33 fold as for arrays, over raw bytes: Bytes{1, 2} gives (5381
      // * 33 + 1) * 33 + 2 = 5859944.
      for (const uint8_t byte : bytes_) h = 33 * h + byte;
      return static_cast<size_t>(h);
    }
    case Kind::utf8String:
      return std::hash<std::string>{}(text_);
    case Kind::array: {
      uint64_t h = 5381;
      // Each step multiplies the running hash, so element order changes the result, as it does for
      // array equality.
      for (const CBOR& item : array_) h = 33 * h + item.hash();
      return static_cast<size_t>(h);
    }
    case Kind::map: {
      // A sum of mixed per-entry hashes: independent of order, and the mixing keeps
      // {a: b} and {b: a} from colliding as a plain key + value sum would.
      uint64_t h = 0;
      for (const auto& [key, value] : map_.entries_) {
        uint64_t e = key.hash() * 0x9e3779b97f4a7c15ull + value.hash();
        e ^= e >> 29;
        e *= 0xbf58476d1ce4e5b9ull;
        e ^= e >> 32;
        // Addition commutes, so any entry order gives the same sum, which wraps modulo 2^64.
        h += e;
      }
      return static_cast<size_t>(h);
    }
    case Kind::tagged:
      return std::hash<uint64_t>{}(tagged_.tag) + tagged_.inner->hash();
    case Kind::simple:
      return std::hash<uint8_t>{}(static_cast<uint8_t>(u_));
    case Kind::boolean:
      return std::hash<bool>{}(b_);
    case Kind::half:
    case Kind::float_:
      return hashFloat(f_);
    case Kind::double_:
      return std::hash<double>{}(d_);
    case Kind::null:
      // Payload-free cases get fixed words: null and undefined are -1 and -2 converted to size_t,
      // and break is INT64_MIN converted.
      return static_cast<size_t>(int64_t{-1});
    case Kind::undefined:
      return static_cast<size_t>(int64_t{-2});
    case Kind::break_:
      return static_cast<size_t>(INT64_MIN);
  }
  return 0;
}

// --- Map ----------------------------------------------------------------------------------

CBORMap::CBORMap(std::initializer_list<Entry> entries) {
  // Each literal entry goes through insertOrAssign, so a repeated key keeps its first position and
  // its last value. {a:1, b:2, a:3} holds two entries, a:3 then b:2.
  entries_.reserve(entries.size());
  for (const Entry& e : entries) insertOrAssign(e.first, e.second);
}

// A linear scan by CBOR equality that returns the first match. A key of another case, such as
// float 2 against unsigned 2, is not found.
const CBOR* CBORMap::find(const CBOR& key) const {
  for (const Entry& e : entries_) {
    if (e.first == key) return &e.second;
  }
  return nullptr;
}

// The mutable twin of the const lookup, used by insertOrAssign to replace a value in place.
CBOR* CBORMap::find(const CBOR& key) {
  for (Entry& e : entries_) {
    if (e.first == key) return &e.second;
  }
  return nullptr;
}

// An existing key keeps its position and gets the new value. Only a new key is appended, so
// entries stay in first-insertion order.
void CBORMap::insertOrAssign(CBOR key, CBOR value) {
  if (CBOR* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

bool operator==(const CBORMap& a, const CBORMap& b) {
  // Different entry counts can never match. With equal counts and unique keys, finding every key
  // of a in b with an equal value shows b has no other keys.
  if (a.size() != b.size()) return false;
  // Up to kLinearMapLimit entries, scanning b for each key of a costs at most 16 * 16 key
  // comparisons.
  if (a.size() <= kLinearMapLimit) {
    for (const auto& [key, value] : a.entries_) {
      const CBOR* other = b.find(key);
      if (other == nullptr || !(*other == value)) return false;
    }
    return true;
  }
  // Larger maps index b by keyHash once. The multimap keeps entries whose keys share a hash, and
  // each candidate is confirmed with full key equality, which relies on equal keys giving equal
  // keyHash values.
  std::unordered_multimap<uint64_t, const CBORMap::Entry*> index;
  index.reserve(b.size());
  for (const auto& entry : b.entries_) index.emplace(cbor_internal::keyHash(entry.first), &entry);
  for (const auto& [key, value] : a.entries_) {
    bool found = false;
    const auto [first, last] = index.equal_range(cbor_internal::keyHash(key));
    for (auto it = first; it != last; ++it) {
      if (it->second->first == key) {
        // A matching key with a different value ends the comparison at once. Only the first
        // matching key is checked.
        if (!(it->second->second == value)) return false;
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

}  // namespace orvane
