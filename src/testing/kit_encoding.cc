// SPDX-License-Identifier: Apache-2.0
#include "testing/kit_encoding.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace orvane::testing::kit {
namespace {

// The index of each character is its 6-bit value; '-' and '_' at 62 and 63 make this the URL-safe
// alphabet.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Inverse of kAlphabet; -1 for any other character, including '=', '+' and '/'.
int valueOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

std::string base64url(ByteSpan bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form one 24-bit group, emitted as four 6-bit indexes from the high end down.
    const uint32_t n = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(n >> shift) & 63]);
  }
  // One leftover byte gives two characters and two give three, with no padding; e.g. the single
  // byte 0x4d makes n = 0x4d0000, indexes 19 and 16, so "TQ".
  const size_t left = bytes.size() - i;
  if (left > 0) {
    uint32_t n = uint32_t{bytes[i]} << 16;
    if (left == 2) n |= uint32_t{bytes[i + 1]} << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    if (left == 2) out.push_back(kAlphabet[(n >> 6) & 63]);
  }
  return out;
}

std::optional<Bytes> base64urlDecode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // A length of 1 mod 4 leaves 6 bits, too few to make a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  Bytes out;
  out.reserve(text.size() * 3 / 4);
  uint32_t buffer = 0;
  int bits = 0;
  for (const char c : text) {
    const int v = valueOf(c);
    if (v < 0) return std::nullopt;
    // Bits collect in buffer and each full byte is taken from just above the leftover bits; e.g.
    // "TQ" gives 19<<6|16, 12 bits, one byte 0x4d, and the last 4 zero bits are dropped.
    buffer = (buffer << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>((buffer >> bits) & 0xff));
    }
  }
  return out;
}

Digest sha256(ByteSpan data) {
  Digest digest{};
  unsigned int size = 0;
  // The kit has no error path for a digest, so a failing hash aborts the test process.
  if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) std::abort();
  return digest;
}

}  // namespace orvane::testing::kit
