// SPDX-License-Identifier: Apache-2.0
// The decoder, its input streams and the text and half-precision conversions (cbor/util.h).
//
// One recursive-descent core, templated on where the bytes come from: straight from memory
// (SpanReader, no call per byte) or through the virtual CBORInputStream of a caller's own
// stream. The streams of this library show their bytes in memory, so CBOR::decode and
// CBORDecoder over ArrayUInt8 or ArraySliceUInt8 take the fast path.

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "cbor/key_hash.h"
#include "cbor/util.h"
#include "orvane/cbor.h"

namespace orvane {

namespace {

constexpr uint64_t kMaxLength = uint64_t{1} << 63;

// Well-formed UTF-8 as in the Unicode Standard's table of well-formed byte sequences.
bool isWellFormedUtf8(const uint8_t* p, size_t n) {
  if (n < 16) {
    // Short texts (map keys, mostly) are usually ASCII: one branch for the lot.
    uint8_t any = 0;
    for (size_t i = 0; i < n; ++i) any |= p[i];
    if (any < 0x80) return true;
  }
  size_t i = 0;
  while (i < n) {
    // Runs of ASCII, the common case for map keys, eight bytes at a time. The word is only
    // masked, so host byte order does not matter.
    if (n - i >= 8) {
      uint64_t word;
      std::memcpy(&word, p + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const uint8_t c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t tail;
    uint8_t lo = 0x80, hi = 0xbf;  // range of the second byte
    if (c >= 0xc2 && c <= 0xdf) {
      tail = 1;
    } else if (c == 0xe0) {
      tail = 2, lo = 0xa0;
    } else if (c == 0xed) {
      tail = 2, hi = 0x9f;  // excludes the surrogates U+D800..U+DFFF
    } else if (c >= 0xe1 && c <= 0xef) {
      tail = 2;
    } else if (c == 0xf0) {
      tail = 3, lo = 0x90;
    } else if (c >= 0xf1 && c <= 0xf3) {
      tail = 3;
    } else if (c == 0xf4) {
      tail = 3, hi = 0x8f;  // nothing above U+10FFFF
    } else {
      return false;  // stray continuation byte, overlong lead C0/C1, or F5..FF
    }
    if (n - i <= tail) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (size_t k = 2; k <= tail; ++k) {
      if ((p[i + k] & 0xc0) != 0x80) return false;
    }
    i += tail + 1;
  }
  return true;
}

// Bytes straight from memory.
class SpanReader {
 public:
  explicit SpanReader(ByteSpan bytes) : start_(bytes.data()), p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  bool byte(uint8_t& b) {
    if (p_ == end_) return false;
    b = *p_++;
    return true;
  }
  // Takes nothing when fewer than n bytes are left.
  bool bytes(uint64_t n, const uint8_t*& out) {
    if (static_cast<uint64_t>(end_ - p_) < n) return false;
    out = p_;
    p_ += n;
    return true;
  }
  size_t remaining() const { return static_cast<size_t>(end_ - p_); }
  size_t consumed() const { return static_cast<size_t>(p_ - start_); }
  CBORError error() const { return CBORError::unfinishedSequence; }

 private:
  const uint8_t* start_;
  const uint8_t* p_;
  const uint8_t* end_;
};

// Bytes through a caller's CBORInputStream.
class StreamReader {
 public:
  explicit StreamReader(CBORInputStream& stream) : stream_(stream) {}

  bool byte(uint8_t& b) {
    auto r = stream_.popByte();
    if (!r.ok()) return fail(r.error());
    b = r.value();
    return true;
  }
  bool bytes(uint64_t n, const uint8_t*& out) {
    if (n > std::numeric_limits<size_t>::max()) return fail(CBORError::unfinishedSequence);
    auto r = stream_.popBytes(static_cast<size_t>(n));
    if (!r.ok()) return fail(r.error());
    if (r.value().size() != n) return fail(CBORError::unfinishedSequence);
    out = r.value().data();
    return true;
  }
  // The stream cannot say how much is left: reserve little and let vectors grow.
  size_t remaining() const { return 64; }
  CBORError error() const { return error_; }

 private:
  bool fail(CBORError e) {
    error_ = e;
    return false;
  }
  CBORInputStream& stream_;
  CBORError error_ = CBORError::unfinishedSequence;
};

}  // namespace

template <typename Reader>
class CBORDecoderCore {
 public:
  enum class Outcome { value, none, failed };

  explicit CBORDecoderCore(Reader& reader, bool strict = false) : r_(reader), strict_(strict) {}

  CBORDecodeResult run() {
    CBOR v;
    switch (item(v, 0)) {
      case Outcome::value:
        return std::optional<CBOR>(std::move(v));
      case Outcome::none:
        return std::optional<CBOR>();
      case Outcome::failed:
        break;
    }
    return error_;
  }

 private:
  using K = CBOR::Kind;

  Outcome fail(CBORError e) {
    error_ = e;
    return Outcome::failed;
  }
  Outcome failRead() { return fail(r_.error()); }

  // The argument of a head whose additional information is info (0..27).
  Outcome argument(uint8_t info, uint64_t& n) {
    if (info < 24) {
      n = info;
      return Outcome::value;
    }
    const unsigned len = 1u << (info - 24);  // 1, 2, 4, 8
    const uint8_t* p;
    if (!r_.bytes(len, p)) return failRead();
    uint64_t v = 0;
    for (unsigned i = 0; i < len; ++i) v = (v << 8) | p[i];
    n = v;
    // Shortest form: 24 and up in one byte, then each width only past the one before.
    if (strict_ && (len == 1 ? v < 24 : v >> (4 * len) == 0)) return fail(CBORError::nonShortestHead);
    return Outcome::value;
  }

  // Room for up to n elements that each take at least `width` input bytes, granted only
  // from bytes that are there and not yet promised to an enclosing container. A count on
  // the wire is a claim; the input left is a fact.
  size_t grant(uint64_t n, size_t width) {
    const size_t left = r_.remaining();
    const size_t avail = left > promised_ ? (left - promised_) / width : 0;
    const size_t k = n < avail ? static_cast<size_t>(n) : avail;
    promised_ += k * width;
    return k;
  }

  Outcome item(CBOR& out, unsigned depth) {
    uint8_t b;
    if (!r_.byte(b)) return failRead();
    const uint8_t info = b & 0x1f;
    if (strict_) {
      if (b == 0xff) return fail(CBORError::unexpectedBreak);
      if (info == 31 && b >> 5 >= 2 && b >> 5 <= 5) return fail(CBORError::indefiniteLength);
    }
    switch (b >> 5) {
      case 0:
        return integer(out, K::unsignedInt, info);
      case 1:
        return integer(out, K::negativeInt, info);
      case 2:
        return byteString(out, info, depth);
      case 3:
        return textString(out, info, depth);
      case 4:
        return array(out, info, depth);
      case 5:
        return map(out, info, depth);
      case 6:
        return tagged(out, info, depth);
      default:
        return simpleOrFloat(out, b);
    }
  }

  Outcome integer(CBOR& out, K kind, uint8_t info) {
    if (info > 27) return Outcome::none;  // reserved: no item, nothing more read
    uint64_t n;
    if (Outcome o = argument(info, n); o != Outcome::value) return o;
    out.kind_ = kind;
    out.u_ = n;
    return Outcome::value;
  }

  // The length of a definite string or the count of a container.
  Outcome length(uint8_t info, uint64_t& n) {
    if (Outcome o = argument(info, n); o != Outcome::value) return o;
    if (n >= kMaxLength) return fail(CBORError::tooLongSequence);
    return Outcome::value;
  }

  Outcome byteString(CBOR& out, uint8_t info, unsigned depth) {
    if (info == 31) return chunks(out, K::byteString, depth);
    if (info > 27) return Outcome::none;
    uint64_t n;
    if (Outcome o = length(info, n); o != Outcome::value) return o;
    const uint8_t* p;
    // All the bytes must be there before anything is allocated for them.
    if (!r_.bytes(n, p)) return failRead();
    new (&out.bytes_) Bytes(p, p + n);
    out.kind_ = K::byteString;
    return Outcome::value;
  }

  Outcome textString(CBOR& out, uint8_t info, unsigned depth) {
    if (info == 31) return chunks(out, K::utf8String, depth);
    if (info > 27) return Outcome::none;
    uint64_t n;
    if (Outcome o = length(info, n); o != Outcome::value) return o;
    const uint8_t* p;
    if (!r_.bytes(n, p)) return failRead();
    if (!isWellFormedUtf8(p, n)) return fail(CBORError::incorrectUTF8String);
    new (&out.text_) std::string(reinterpret_cast<const char*>(p), n);
    out.kind_ = K::utf8String;
    return Outcome::value;
  }

  // An indefinite byte or text string: chunks until break, joined. Every chunk is read
  // before a chunk of the wrong kind is reported, so a truncated stream reports as
  // unfinished whatever its chunks were.
  Outcome chunks(CBOR& out, K kind, unsigned depth) {
    if (depth >= CBOR::kMaxNestingDepth) return fail(CBORError::tooDeeplyNested);
    if (kind == K::byteString) {
      new (&out.bytes_) Bytes();
    } else {
      new (&out.text_) std::string();
    }
    out.kind_ = kind;
    bool wrongType = false;
    for (;;) {
      CBOR chunk;
      const Outcome o = item(chunk, depth + 1);
      if (o == Outcome::failed) return o;
      if (o == Outcome::none) return fail(CBORError::unfinishedSequence);
      if (chunk.kind_ == K::break_) break;
      if (chunk.kind_ != kind) {
        wrongType = true;
      } else if (!wrongType) {
        if (kind == K::byteString) {
          out.bytes_.insert(out.bytes_.end(), chunk.bytes_.begin(), chunk.bytes_.end());
        } else {
          out.text_ += chunk.text_;
        }
      }
    }
    if (wrongType) return fail(CBORError::wrongTypeInsideSequence);
    return Outcome::value;
  }

  Outcome array(CBOR& out, uint8_t info, unsigned depth) {
    if (info > 27 && info != 31) return Outcome::none;
    if (depth >= CBOR::kMaxNestingDepth) return fail(CBORError::tooDeeplyNested);
    new (&out.array_) CBOR::Array();
    out.kind_ = K::array;
    CBOR::Array& items = out.array_;
    if (info == 31) {
      for (;;) {
        CBOR& slot = items.emplace_back();
        const Outcome o = item(slot, depth + 1);
        if (o == Outcome::failed) return o;
        if (o == Outcome::none) return fail(CBORError::unfinishedSequence);
        if (slot.kind_ == K::break_) {
          items.pop_back();
          return Outcome::value;
        }
      }
    }
    uint64_t n;
    if (Outcome o = length(info, n); o != Outcome::value) return o;
    size_t granted = grant(n, 1);
    items.reserve(granted);
    for (uint64_t i = 0; i < n; ++i) {
      CBOR& slot = items.emplace_back();
      const Outcome o = item(slot, depth + 1);
      if (o == Outcome::failed) return o;
      if (o == Outcome::none) return fail(CBORError::unfinishedSequence);
      if (granted != 0) {
        --granted;
        --promised_;
      }
    }
    promised_ -= granted;
    return Outcome::value;
  }

  Outcome map(CBOR& out, uint8_t info, unsigned depth) {
    if (info > 27 && info != 31) return Outcome::none;
    if (depth >= CBOR::kMaxNestingDepth) return fail(CBORError::tooDeeplyNested);
    new (&out.map_) CBORMap();
    out.kind_ = K::map;
    std::vector<CBORMap::Entry>& entries = out.map_.entries_;
    KeyIndex index;
    if (info == 31) {
      for (;;) {
        CBORMap::Entry& entry = entries.emplace_back();
        Outcome o = item(entry.first, depth + 1);
        if (o == Outcome::failed) return o;
        if (o == Outcome::none) return fail(CBORError::unfinishedSequence);
        if (entry.first.kind_ == K::break_) {
          entries.pop_back();
          return Outcome::value;
        }
        o = item(entry.second, depth + 1);
        if (o == Outcome::failed) return o;
        if (o == Outcome::none) return fail(CBORError::unfinishedSequence);
        index.settle(entries);
      }
    }
    uint64_t n;
    if (Outcome o = length(info, n); o != Outcome::value) return o;
    size_t granted = grant(n, 2);
    entries.reserve(granted);
    for (uint64_t i = 0; i < n; ++i) {
      CBORMap::Entry& entry = entries.emplace_back();
      Outcome o = item(entry.first, depth + 1);
      if (o == Outcome::failed) return o;
      if (o == Outcome::none) return fail(CBORError::unfinishedSequence);
      o = item(entry.second, depth + 1);
      if (o == Outcome::failed) return o;
      if (o == Outcome::none) return fail(CBORError::unfinishedSequence);
      if (index.settle(entries) && strict_) return fail(CBORError::duplicateMapKey);
      if (granted != 0) {
        --granted;
        promised_ -= 2;
      }
    }
    promised_ -= 2 * granted;
    return Outcome::value;
  }

  Outcome tagged(CBOR& out, uint8_t info, unsigned depth) {
    if (info > 27) return Outcome::none;
    if (depth >= CBOR::kMaxNestingDepth) return fail(CBORError::tooDeeplyNested);
    uint64_t tag;
    if (Outcome o = argument(info, tag); o != Outcome::value) return o;
    out.tagged_ = CBOR::TaggedPayload{tag, new CBOR()};
    out.kind_ = K::tagged;
    const Outcome o = item(*out.tagged_.inner, depth + 1);
    if (o == Outcome::none) return fail(CBORError::unfinishedSequence);
    return o;
  }

  Outcome simpleOrFloat(CBOR& out, uint8_t b) {
    const uint8_t* p;
    switch (b) {
      case 0xf4:
      case 0xf5:
        out.kind_ = K::boolean;
        out.b_ = b == 0xf5;
        return Outcome::value;
      case 0xf6:
        out.kind_ = K::null;
        return Outcome::value;
      case 0xf7:
        out.kind_ = K::undefined;
        return Outcome::value;
      case 0xf8: {
        uint8_t x;
        if (!r_.byte(x)) return failRead();
        if (strict_ && x < 32) return fail(CBORError::nonShortestHead);
        out.kind_ = K::simple;
        out.u_ = x;
        return Outcome::value;
      }
      case 0xf9:
        if (!r_.bytes(2, p)) return failRead();
        out.kind_ = K::half;
        out.f_ = cbor_internal::Util::readFloat16(static_cast<uint16_t>((p[0] << 8) | p[1]));
        return Outcome::value;
      case 0xfa: {
        if (!r_.bytes(4, p)) return failRead();
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = (v << 8) | p[i];
        out.kind_ = K::float_;
        out.f_ = std::bit_cast<float>(v);
        return Outcome::value;
      }
      case 0xfb: {
        if (!r_.bytes(8, p)) return failRead();
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
        out.kind_ = K::double_;
        out.d_ = std::bit_cast<double>(v);
        return Outcome::value;
      }
      case 0xff:
        out.kind_ = K::break_;
        return Outcome::value;
      default:
        if (b <= 0xf3) {
          out.kind_ = K::simple;
          out.u_ = b - 0xe0;
          return Outcome::value;
        }
        return Outcome::none;  // FC..FE are reserved
    }
  }

  // Keeps keys unique as entries arrive: the newest entry either stays or, when its key is
  // already there, gives its value to the earlier entry and goes. Small maps compare keys
  // one by one; past kLinear entries a hash index keeps hostile maps from going quadratic.
  class KeyIndex {
   public:
    // True when the newest key was already there.
    bool settle(std::vector<CBORMap::Entry>& entries) {
      const size_t last = entries.size() - 1;
      CBORMap::Entry& entry = entries[last];
      if (!hashed_) {
        for (size_t i = 0; i < last; ++i) {
          if (sameKey(entries[i].first, entry.first)) return replace(entries, i);
        }
        if (entries.size() > kLinear) {
          hashed_ = true;
          for (size_t i = 0; i < entries.size(); ++i) index_.emplace(cbor_internal::keyHash(entries[i].first), i);
        }
        return false;
      }
      const uint64_t h = cbor_internal::keyHash(entry.first);
      const auto [first, end] = index_.equal_range(h);
      for (auto it = first; it != end; ++it) {
        if (entries[it->second].first == entry.first) return replace(entries, it->second);
      }
      index_.emplace(h, last);
      return false;
    }

   private:
    static constexpr size_t kLinear = 16;
    // ==, with the common key cases (texts, integers) inline.
    static bool sameKey(const CBOR& a, const CBOR& b) {
      if (a.kind_ != b.kind_) return false;
      switch (a.kind_) {
        case K::utf8String:
          return a.text_.size() == b.text_.size() && std::memcmp(a.text_.data(), b.text_.data(), a.text_.size()) == 0;
        case K::unsignedInt:
        case K::negativeInt:
          return a.u_ == b.u_;
        default:
          return a == b;
      }
    }
    static bool replace(std::vector<CBORMap::Entry>& entries, size_t i) {
      entries[i].second = std::move(entries.back().second);
      entries.pop_back();
      return true;
    }
    bool hashed_ = false;
    std::unordered_multimap<uint64_t, size_t> index_;
  };

  Reader& r_;
  const bool strict_;
  size_t promised_ = 0;  // input bytes promised to reserved, not yet read elements
  CBORError error_ = CBORError::unfinishedSequence;
};

CBORDecodeResult CBOR::decode(ByteSpan bytes) {
  SpanReader reader(bytes);
  return CBORDecoderCore<SpanReader>(reader).run();
}

CBORDecodeResult CBOR::decode(ByteSpan bytes, CBORDecodeMode mode) {
  const bool strict = mode == CBORDecodeMode::strict;
  SpanReader reader(bytes);
  CBORDecodeResult result = CBORDecoderCore<SpanReader>(reader, strict).run();
  if (strict && result.ok() && reader.remaining() != 0) return CBORError::trailingBytes;
  return result;
}

// --- Streams ------------------------------------------------------------------------------

CBORResult<uint8_t, CBORError> ArrayUInt8::popByte() {
  if (start_ >= array_.size()) return CBORError::unfinishedSequence;
  return array_[start_++];
}

CBORResult<ByteSpan, CBORError> ArrayUInt8::popBytes(size_t n) {
  if (array_.size() - start_ < n) return CBORError::unfinishedSequence;
  const ByteSpan out(array_.data() + start_, n);
  start_ += n;
  return out;
}

CBORResult<uint8_t, CBORError> ArraySliceUInt8::popByte() {
  if (slice_.empty()) return CBORError::unfinishedSequence;
  const uint8_t b = slice_.front();
  slice_ = slice_.subspan(1);
  return b;
}

CBORResult<ByteSpan, CBORError> ArraySliceUInt8::popBytes(size_t n) {
  if (slice_.size() < n) return CBORError::unfinishedSequence;
  const ByteSpan out = slice_.first(n);
  slice_ = slice_.subspan(n);
  return out;
}

// --- Decoder ------------------------------------------------------------------------------

CBORDecoder::CBORDecoder(std::unique_ptr<CBORInputStream> stream) : istream_(std::move(stream)) {}
CBORDecoder::CBORDecoder(ByteSpan input) : istream_(std::make_unique<ArraySliceUInt8>(input)) {}
CBORDecoder::CBORDecoder(Bytes input) : istream_(std::make_unique<ArrayUInt8>(std::move(input))) {}

CBORDecodeResult CBORDecoder::decodeItem() {
  if (!istream_) return CBORError::unfinishedSequence;
  if (const std::optional<ByteSpan> view = istream_->remaining()) {
    SpanReader reader(*view);
    CBORDecodeResult result = CBORDecoderCore<SpanReader>(reader).run();
    istream_->advance(reader.consumed());
    return result;
  }
  StreamReader reader(*istream_);
  return CBORDecoderCore<StreamReader>(reader).run();
}

// --- Text and half-precision conversions ----------------------------------------------------

CBORResult<std::string, CBORError> cbor_internal::Util::decodeUtf8(ByteSpan bytes) {
  if (!isWellFormedUtf8(bytes.data(), bytes.size())) return CBORError::incorrectUTF8String;
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Half precision as this codec has always widened it: normal numbers exactly, subnormals
// to a zero of their sign, every NaN to the one quiet NaN.
float cbor_internal::Util::readFloat16(uint16_t x) {
  if ((x & 0x7fff) > 0x7c00) return std::numeric_limits<float>::quiet_NaN();
  if (x == 0x7c00) return std::numeric_limits<float>::infinity();
  if (x == 0xfc00) return -std::numeric_limits<float>::infinity();
  const uint32_t sign = static_cast<uint32_t>(x & 0x8000) << 16;
  if ((x & 0x7c00) != 0) {
    return std::bit_cast<float>(((static_cast<uint32_t>(x & 0x7fff) << 13) + 0x38000000u) | sign);
  }
  return std::bit_cast<float>(sign);
}

uint16_t cbor_internal::Util::writeFloat16(float f) {
  const uint32_t bits = std::bit_cast<uint32_t>(f);
  const auto sign = static_cast<uint16_t>((bits >> 16) & 0x8000);
  if (std::isnan(f)) return 0x7e00;
  const uint32_t magnitude = bits & 0x7fffffffu;
  // 65520 and above round past the largest half, 65504.
  if (magnitude >= 0x477ff000u) return static_cast<uint16_t>(sign | 0x7c00u);
  // Below 2^-14 the half is subnormal: its unit is 2^-24, and the float is scaled onto it.
  if (magnitude < 0x38800000u) {
    const float scaled = std::fabs(f) * 16777216.0f;  // exact: a power of two
    return static_cast<uint16_t>(sign | static_cast<uint16_t>(std::nearbyint(scaled)));
  }
  // Normal: rebias the exponent, keep 10 of the 23 fraction bits, round to nearest even.
  const uint32_t rebiased = magnitude - 0x38000000u;
  const uint32_t rest = rebiased & 0x1fffu;
  uint32_t half = rebiased >> 13;
  if (rest > 0x1000u || (rest == 0x1000u && (half & 1u) != 0)) ++half;
  return static_cast<uint16_t>(sign | half);
}

}  // namespace orvane
