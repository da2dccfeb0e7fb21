// SPDX-License-Identifier: Apache-2.0
#pragma once
// Shared helpers and byte vectors of the CBOR codec's tests.

#include <cstdint>
#include <string>
#include <string_view>

#include "orvane/bytes.h"
#include "orvane/cbor.h"

namespace orvane::cbor_test {

// "1a 00 01" or "1a0001" to bytes; spaces are ignored.
inline Bytes hex(std::string_view text) {
  Bytes out;
  int high = -1;
  for (const char c : text) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

inline std::string toHex(ByteSpan bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (const uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Wraps `inner` in `depth` one-element arrays: 81 81 ... inner.
inline Bytes nestedArrays(unsigned depth, const Bytes& inner) {
  Bytes out(depth, 0x81);
  out.insert(out.end(), inner.begin(), inner.end());
  return out;
}

// An attestation object as a platform authenticator writes it ("none" format, packed
// statement with alg -7): {"fmt": "none", "attStmt": {"alg": -7, "sig": h'3045..'},
// "authData": h'49960de5..'} with keys in canonical order.
inline Bytes attestationObject() {
  return hex(
      "a3"                                                                // map of 3
      "63 666d74 64 6e6f6e65"                                             // "fmt": "none"
      "67 61747453746d74"                                                 // "attStmt":
      "a2 63 616c67 26"                                                   //   {"alg": -7,
      "63 736967 46 304402010203"                                         //  "sig": h'304402010203'}
      "68 6175746844617461"                                               // "authData":
      "58 25"                                                             //   37 bytes:
      "49960de5880e8c687434170f6476605b8fe4aeb9a28632c7995cf3ba831d9763"  // rpId hash
      "41"                                                                //   flags UP | AT
      "00000001");                                                        //   counter 1
}

}  // namespace orvane::cbor_test
