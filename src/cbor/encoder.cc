// SPDX-License-Identifier: Apache-2.0
// Encoders: CBOR values, the typed static encoders, values of dynamic type and dates.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <tuple>
#include <typeinfo>
#include <variant>

#include "cbor/util.h"
#include "orvane/cbor.h"

namespace orvane {

// Writes a CBOR value through a raw pointer into the output; appending through push_back
// would check capacity per byte. The output is sized up front by a walk of at most
// kSizingNodes nodes: that sizes small and byte-heavy values (keys, attestation objects,
// long strings) exactly, in one allocation, while trees of many small nodes, where an
// exact sizing walk costs a third of the time, grow geometrically from the size seen.
struct CBORWriter {
  static constexpr int kSizingNodes = 64;

  Bytes& out;
  size_t pos;

  static size_t headSize(uint64_t n) {
    if (n < 24) return 1;
    if (n <= 0xff) return 2;
    if (n <= 0xffff) return 3;
    if (n <= 0xffffffffu) return 5;
    return 9;
  }

  // Adds the encoded size of v to total; false once more than `budget` nodes were seen.
  static bool size(const CBOR& v, size_t& total, int& budget) {
    using K = CBOR::Kind;
    if (--budget < 0) return false;
    switch (v.kind_) {
      case K::unsignedInt:
      case K::negativeInt:
        total += headSize(v.u_);
        return true;
      case K::byteString:
        total += headSize(v.bytes_.size()) + v.bytes_.size();
        return true;
      case K::utf8String:
        total += headSize(v.text_.size()) + v.text_.size();
        return true;
      case K::array:
        total += headSize(v.array_.size());
        for (const CBOR& item : v.array_) {
          if (!size(item, total, budget)) return false;
        }
        return true;
      case K::map:
        total += headSize(v.map_.size());
        for (const auto& [key, value] : v.map_.entries_) {
          if (!size(key, total, budget) || !size(value, total, budget)) return false;
        }
        return true;
      case K::tagged:
        total += headSize(v.tagged_.tag);
        return size(*v.tagged_.inner, total, budget);
      case K::simple:
        total += static_cast<uint8_t>(v.u_) <= 23 ? 1 : 2;
        return true;
      case K::half:
        total += 3;
        return true;
      case K::float_:
        total += 5;
        return true;
      case K::double_:
        total += 9;
        return true;
      default:
        total += 1;
        return true;
    }
  }

  // --- Sized exactly: no checks at all -------------------------------------------------

  static uint8_t* headAt(uint8_t* p, uint8_t major, uint64_t n) { return cbor_detail::writeHeadAt(p, major, n); }

  template <size_t N>
  static uint8_t* fixedAt(uint8_t* p, uint8_t first, const std::array<uint8_t, N>& bytes) {
    *p++ = first;
    std::copy(bytes.begin(), bytes.end(), p);
    return p + N;
  }

  static uint8_t* writeAt(uint8_t* p, const CBOR& v) {
    using K = CBOR::Kind;
    switch (v.kind_) {
      case K::unsignedInt:
        return headAt(p, 0x00, v.u_);
      case K::negativeInt:
        return headAt(p, 0x20, v.u_);
      case K::byteString:
        p = headAt(p, 0x40, v.bytes_.size());
        return std::copy(v.bytes_.begin(), v.bytes_.end(), p);
      case K::utf8String:
        p = headAt(p, 0x60, v.text_.size());
        return std::copy(v.text_.begin(), v.text_.end(), p);
      case K::array:
        p = headAt(p, 0x80, v.array_.size());
        for (const CBOR& item : v.array_) p = writeAt(p, item);
        return p;
      case K::map:
        p = headAt(p, 0xa0, v.map_.size());
        for (const auto& [key, value] : v.map_.entries_) p = writeAt(writeAt(p, key), value);
        return p;
      case K::tagged:
        return writeAt(headAt(p, 0xc0, v.tagged_.tag), *v.tagged_.inner);
      case K::simple: {
        const auto x = static_cast<uint8_t>(v.u_);
        if (x <= 23) {
          *p = 0xe0 | x;
          return p + 1;
        }
        p[0] = 0xf8;
        p[1] = x;
        return p + 2;
      }
      case K::boolean:
        *p = v.b_ ? 0xf5 : 0xf4;
        return p + 1;
      case K::half: {
        const uint16_t h = cbor_internal::Util::writeFloat16(v.f_);
        p[0] = 0xf9;
        p[1] = static_cast<uint8_t>(h >> 8);
        p[2] = static_cast<uint8_t>(h);
        return p + 3;
      }
      case K::float_:
        return fixedAt(p, 0xfa, rawBytes(v.f_));
      case K::double_:
        return fixedAt(p, 0xfb, rawBytes(v.d_));
      case K::null:
        *p = 0xf6;
        return p + 1;
      case K::undefined:
        *p = 0xf7;
        return p + 1;
      case K::break_:
        *p = 0xff;
        return p + 1;
    }
    return p;
  }

  // --- Growing: a check per node ------------------------------------------------------

  // Room for k more bytes at pos.
  uint8_t* room(size_t k) {
    if (out.size() - pos < k) out.resize(std::max(out.size() * 2, pos + k + 256));
    return out.data() + pos;
  }

  void head(uint8_t major, uint64_t n) { pos = static_cast<size_t>(headAt(room(9), major, n) - out.data()); }

  void raw(const void* bytes, size_t n) {
    if (n == 0) return;
    std::memcpy(room(n), bytes, n);
    pos += n;
  }

  void scalar(const CBOR& v) { pos = static_cast<size_t>(writeAt(room(9), v) - out.data()); }

  // Walks the tree for a writer that takes heads, string bytes and scalars: the growing
  // writer above and the staged writer below share it.
  template <typename Writer>
  static void walk(Writer& w, const CBOR& v) {
    using K = CBOR::Kind;
    switch (v.kind_) {
      case K::byteString:
        w.head(0x40, v.bytes_.size());
        return w.raw(v.bytes_.data(), v.bytes_.size());
      case K::utf8String:
        w.head(0x60, v.text_.size());
        return w.raw(v.text_.data(), v.text_.size());
      case K::array:
        w.head(0x80, v.array_.size());
        for (const CBOR& item : v.array_) walk(w, item);
        return;
      case K::map:
        w.head(0xa0, v.map_.size());
        for (const auto& [key, value] : v.map_.entries_) {
          walk(w, key);
          walk(w, value);
        }
        return;
      case K::tagged:
        w.head(0xc0, v.tagged_.tag);
        return walk(w, *v.tagged_.inner);
      default:
        return w.scalar(v);  // at most 9 bytes
    }
  }
};

// Writes a value of few nodes that holds long strings, into reserved room: heads and short
// strings gather in a small buffer and each long string is copied once, so the output is
// not zero-filled first (which, for long strings, costs as much as the copy).
struct StagedWriter {
  Bytes& out;
  uint8_t buf[256];
  size_t n = 0;

  void flush() {
    out.insert(out.end(), buf, buf + n);
    n = 0;
  }
  uint8_t* room() {  // for one head or scalar
    if (n + 9 > sizeof buf) flush();
    return buf + n;
  }
  void head(uint8_t major, uint64_t count) { n = static_cast<size_t>(CBORWriter::headAt(room(), major, count) - buf); }
  void raw(const void* p, size_t len) {
    if (len == 0) return;  // an empty string's data() may be null, which memcpy must not see
    if (len <= 64) {
      if (n + len > sizeof buf) flush();
      std::memcpy(buf + n, p, len);
      n += len;
      return;
    }
    flush();
    const auto* b = static_cast<const uint8_t*>(p);
    out.insert(out.end(), b, b + len);
  }

  void scalar(const CBOR& v) { n = static_cast<size_t>(CBORWriter::writeAt(room(), v) - buf); }
};

namespace cbor_detail {

void appendValue(Bytes& out, const CBOR& value) {
  const size_t start = out.size();
  size_t size = 0;
  int budget = CBORWriter::kSizingNodes;
  if (CBORWriter::size(value, size, budget)) {
    if (size >= 4096) {
      out.reserve(start + size);
      StagedWriter writer{out, {}, 0};
      CBORWriter::walk(writer, value);
      writer.flush();
      return;
    }
    out.resize(start + size);
    CBORWriter::writeAt(out.data() + start, value);
    return;
  }
  out.resize(start + 2 * size);
  CBORWriter writer{out, start};
  CBORWriter::walk(writer, value);
  out.resize(writer.pos);
}

namespace {

bool appendAny(Bytes& out, const std::any& value);

// Steps 2 to 4 of the sorting map encoder: order the entries by their encoded keys
// (bytewise, shorter first on a common prefix, stable), then write key and value.
bool appendSortedEntries(Bytes& out, std::vector<std::pair<Bytes, const std::any*>>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const size_t common = std::min(a.first.size(), b.first.size());
    if (common != 0) {
      if (const int c = std::memcmp(a.first.data(), b.first.data(), common); c != 0) return c < 0;
    }
    return a.first.size() < b.first.size();
  });
  appendHead(out, 0xa0, entries.size());
  for (const auto& [key, value] : entries) {
    appendRaw(out, key.data(), key.size());
    if (!appendAny(out, *value)) return false;
  }
  return true;
}

template <typename M>
bool appendTextMap(Bytes& out, const M& map) {
  std::vector<std::pair<Bytes, const std::any*>> entries;
  entries.reserve(map.size());
  for (const auto& [key, value] : map) entries.emplace_back(CBOR::encode(key), &value);
  return appendSortedEntries(out, entries);
}

template <typename T>
const T* as(const std::any& value) {
  return std::any_cast<T>(&value);
}

bool appendAny(Bytes& out, const std::any& value) {
  if (!value.has_value()) {
    out.push_back(0xf6);
    return true;
  }
  // Each test is one type_info comparison; the order is the documented order.
  if (auto* v = as<long>(value)) return appendInt(out, *v), true;
  if (auto* v = as<long long>(value)) return appendInt(out, *v), true;
  if (auto* v = as<unsigned long>(value)) return appendHead(out, 0x00, *v), true;
  if (auto* v = as<unsigned long long>(value)) return appendHead(out, 0x00, *v), true;
  if (auto* v = as<uint8_t>(value)) return appendHead(out, 0x00, *v), true;
  if (auto* v = as<uint16_t>(value)) return CBOREncoding<uint16_t>::append(out, *v), true;
  if (auto* v = as<uint32_t>(value)) return CBOREncoding<uint32_t>::append(out, *v), true;
  if (auto* v = as<CBOR::UInt64>(value)) return CBOREncoding<CBOR::UInt64>::append(out, *v), true;
  if (auto* v = as<std::string>(value)) return appendText(out, *v), true;
  if (auto* v = as<std::string_view>(value)) return appendText(out, *v), true;
  if (auto* v = as<const char*>(value)) {
    if (*v == nullptr) return false;
    return appendText(out, *v), true;
  }
  if (auto* v = as<float>(value)) return CBOREncoding<float>::append(out, *v), true;
  if (auto* v = as<double>(value)) return CBOREncoding<double>::append(out, *v), true;
  if (auto* v = as<bool>(value)) return out.push_back(*v ? 0xf5 : 0xf4), true;
  if (auto* v = as<Bytes>(value)) return appendByteString(out, *v), true;
  if (auto* v = as<ByteSpan>(value)) return appendByteString(out, *v), true;
  if (auto* v = as<std::chrono::system_clock::time_point>(value)) {
    const Bytes date = CBOR::encodeDate(*v);
    appendRaw(out, date.data(), date.size());
    return true;
  }
  if (as<std::nullptr_t>(value)) return out.push_back(0xf6), true;
  if (auto* v = as<std::vector<std::any>>(value)) {
    appendHead(out, 0x80, v->size());
    for (const std::any& item : *v) {
      if (!appendAny(out, item)) return false;
    }
    return true;
  }
  if (auto* v = as<std::map<std::string, std::any>>(value)) return appendTextMap(out, *v);
  if (auto* v = as<std::unordered_map<std::string, std::any>>(value)) return appendTextMap(out, *v);
  if (as<std::tuple<>>(value) || as<std::monostate>(value)) return out.push_back(0xf7), true;
  return false;
}

}  // namespace

CBOREncodeResult encodeSortedAnyMap(std::vector<std::pair<Bytes, const std::any*>> entries) {
  Bytes out;
  if (!appendSortedEntries(out, entries)) return CBOREncoderError::invalidType;
  return out;
}

}  // namespace cbor_detail

Bytes CBOR::encode() const {
  Bytes out;
  cbor_detail::appendValue(out, *this);
  return out;
}

Bytes CBOR::encodeVarUInt(uint64_t n) {
  Bytes out;
  cbor_detail::appendHead(out, 0x00, n);
  return out;
}

// Meant for negative numbers; zero and positive ones get the Int row rather than the
// complement of a non-negative number, which would write a different number.
Bytes CBOR::encodeNegativeInt(int64_t x) {
  Bytes out;
  cbor_detail::appendInt(out, x);
  return out;
}

Bytes CBOR::encodeByteString(ByteSpan bytes) {
  Bytes out;
  out.reserve(bytes.size() + 9);
  cbor_detail::appendByteString(out, bytes);
  return out;
}

Bytes CBOR::encodeString(std::string_view text) {
  Bytes out;
  out.reserve(text.size() + 9);
  cbor_detail::appendText(out, text);
  return out;
}

Bytes CBOR::encodeSimpleValue(uint8_t x) {
  if (x <= 23) return {static_cast<uint8_t>(0xe0 | x)};
  return {0xf8, x};
}

Bytes CBOR::encodeUInt8(uint8_t x) { return encode(x); }
Bytes CBOR::encodeUInt16(uint16_t x) { return encode(x); }
Bytes CBOR::encodeUInt32(uint32_t x) { return encode(x); }
Bytes CBOR::encodeUInt64(uint64_t x) { return encode(UInt64{x}); }
Bytes CBOR::encodeFloat(float x) { return encode(x); }
Bytes CBOR::encodeDouble(double x) { return encode(x); }

Bytes CBOR::encodeMapHeader(uint64_t n) {
  Bytes out;
  cbor_detail::appendHead(out, 0xa0, n);
  return out;
}

Bytes CBOR::encodeArrayHeader(uint64_t n) {
  Bytes out;
  cbor_detail::appendHead(out, 0x80, n);
  return out;
}

// Whole seconds are exact as an integer and shortest that way; anything with a fraction,
// or at 2^32 s and later, goes as a double. A time before 1970 with a fraction is written
// as a double too: truncating it to whole seconds would move it by up to a second.
Bytes CBOR::encodeDate(std::chrono::system_clock::time_point date) {
  using namespace std::chrono;
  const auto sinceEpoch = date.time_since_epoch();
  const auto whole = duration_cast<seconds>(sinceEpoch);  // truncates toward zero
  const bool hasFraction = (sinceEpoch - whole).count() != 0;
  const double t = duration<double>(sinceEpoch).count();
  const int64_t s = whole.count();
  Bytes out{0xc1};
  if (hasFraction || s >= (int64_t{1} << 32)) {
    CBOREncoding<double>::append(out, t);
  } else {
    cbor_detail::appendInt(out, s);
  }
  return out;
}

CBOREncodeResult CBOR::encodeAny(const std::any& value) {
  Bytes out;
  if (!cbor_detail::appendAny(out, value)) return CBOREncoderError::invalidType;
  return out;
}

}  // namespace orvane
