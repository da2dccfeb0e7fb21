// SPDX-License-Identifier: Apache-2.0
#pragma once
// The codec's text and half-precision conversions, shared by the encoder, the decoder and the
// HTTP layer (which checks a server's challenge text with the same UTF-8 rules). Internal:
// applications see only what the codec does with them, as <orvane/cbor.h> describes it.

#include <cstdint>
#include <string>

#include "orvane/bytes.h"
#include "orvane/cbor.h"

namespace orvane::cbor_internal {

class Util {
 public:
  // The bytes as text if they are well-formed UTF-8 (no stray continuation byte, truncated
  // sequence, overlong form, surrogate or value above U+10FFFF), else incorrectUTF8String.
  // The text is not normalised.
  static CBORResult<std::string, CBORError> decodeUtf8(ByteSpan bytes);
  // Widens half-precision bits: NaNs become a quiet NaN without sign, infinities keep
  // theirs, normal numbers are exact, and subnormals become a zero of their sign.
  static float readFloat16(uint16_t x);
  // Narrows to half-precision bits, rounding to nearest even: every value readFloat16
  // returns comes back to bits that read as the same value; a number beyond the half range
  // becomes an infinity of its sign, and NaN the quiet NaN 7E00.
  static uint16_t writeFloat16(float f);
};

}  // namespace orvane::cbor_internal
