// SPDX-License-Identifier: Apache-2.0
#include "encoding/base64url.h"

#include <array>
#include <cstring>

namespace orvane {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Twelve bits of input become two output characters in one lookup: half the table reads
// of a per-sextet encoder, and the 8 KiB table stays in L1.
struct PairTable {
  std::array<std::array<char, 2>, 4096> pairs{};
  constexpr PairTable() {
    for (unsigned i = 0; i < 4096; ++i) pairs[i] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
  }
};
constexpr PairTable kPairs;

constexpr uint8_t kInvalid = 0xff;

// Both alphabets decode: "+" and "-" to 62, "/" and "_" to 63.
struct DecodeTable {
  std::array<uint8_t, 256> value{};
  constexpr DecodeTable() {
    for (auto& v : value) v = kInvalid;
    for (unsigned i = 0; i < 64; ++i) value[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
    value['+'] = 62;
    value['/'] = 63;
  }
};
constexpr DecodeTable kDecode;

inline void putPair(char* out, uint32_t twelveBits) { std::memcpy(out, kPairs.pairs[twelveBits].data(), 2); }

}  // namespace

std::string base64urlEncodedString(ByteSpan data) {
  const size_t full = data.size() / 3;
  const size_t rest = data.size() % 3;
  std::string out(full * 4 + (rest == 0 ? 0 : rest + 1), '\0');
  const uint8_t* in = data.data();
  char* o = out.data();
  for (size_t i = 0; i < full; ++i, in += 3, o += 4) {
    const uint32_t v = (uint32_t{in[0]} << 16) | (uint32_t{in[1]} << 8) | in[2];
    putPair(o, v >> 12);
    putPair(o + 2, v & 0xfff);
  }
  if (rest == 1) {
    putPair(o, uint32_t{in[0]} << 4);
  } else if (rest == 2) {
    const uint32_t v = (uint32_t{in[0]} << 10) | (uint32_t{in[1]} << 2);
    putPair(o, v >> 6);
    o[2] = kAlphabet[v & 63];
  }
  return out;
}

std::optional<Bytes> base64urlDecoded(std::string_view text) {
  // Padding that is already there is accepted; what is missing is implied. So strip up to
  // two trailing "=" once the padded length is a multiple of four, and refuse any other "=".
  size_t len = text.size();
  if (len % 4 == 0 && len > 0 && text[len - 1] == '=') {
    --len;
    if (text[len - 1] == '=') --len;
  } else if (len % 4 == 3 && text[len - 1] == '=') {
    --len;  // "YQ=" pads to "YQ=="
  }
  if (len % 4 == 1) return std::nullopt;

  const size_t full = len / 4;
  const size_t rest = len % 4;  // 0, 2 or 3 characters left
  Bytes out(full * 3 + (rest == 0 ? 0 : rest - 1));
  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  uint8_t* o = out.data();
  for (size_t i = 0; i < full; ++i, in += 4, o += 3) {
    const uint32_t a = kDecode.value[in[0]], b = kDecode.value[in[1]];
    const uint32_t c = kDecode.value[in[2]], d = kDecode.value[in[3]];
    if ((a | b | c | d) & 0x80) return std::nullopt;
    const uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
    o[0] = static_cast<uint8_t>(v >> 16);
    o[1] = static_cast<uint8_t>(v >> 8);
    o[2] = static_cast<uint8_t>(v);
  }
  if (rest >= 2) {
    const uint32_t a = kDecode.value[in[0]], b = kDecode.value[in[1]];
    const uint32_t c = rest == 3 ? kDecode.value[in[2]] : 0;
    if ((a | b | c) & 0x80) return std::nullopt;
    const uint32_t v = (a << 18) | (b << 12) | (c << 6);
    o[0] = static_cast<uint8_t>(v >> 16);
    if (rest == 3) o[1] = static_cast<uint8_t>(v >> 8);
  }
  return out;
}

std::string hexEncodedString(ByteSpan data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(data.size() * 2, '\0');
  for (size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0f];
  }
  return out;
}

}  // namespace orvane
