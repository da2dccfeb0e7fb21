// SPDX-License-Identifier: Apache-2.0
// Any bytes: the decoder never crashes, never reads outside its input, and decodes the same
// through memory and through a caller's stream. A value it returns can be copied, compared,
// hashed and encoded (the deepest it can return included).

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "orvane/cbor.h"

namespace {

using orvane::ByteSpan;
using orvane::CBOR;
using orvane::CBORError;
using orvane::CBORResult;

// Hands out bytes one call at a time, each view in a fresh heap copy, so that a read past
// what was handed out shows up under AddressSanitizer.
class CopyingStream : public orvane::CBORInputStream {
 public:
  explicit CopyingStream(ByteSpan bytes) : rest_(bytes) {}
  CBORResult<uint8_t, CBORError> popByte() override {
    if (rest_.empty()) return CBORError::unfinishedSequence;
    const uint8_t b = rest_[0];
    rest_ = rest_.subspan(1);
    return b;
  }
  CBORResult<ByteSpan, CBORError> popBytes(size_t n) override {
    if (rest_.size() < n) return CBORError::unfinishedSequence;
    last_.assign(rest_.begin(), rest_.begin() + static_cast<std::ptrdiff_t>(n));
    last_.shrink_to_fit();
    rest_ = rest_.subspan(n);
    return ByteSpan(last_);
  }
  size_t left() const { return rest_.size(); }

 private:
  ByteSpan rest_;
  orvane::Bytes last_;
};

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly `size` bytes, so any read past the end is caught.
  const orvane::Bytes input(data, data + size);
  orvane::CBORDecoder fast{ByteSpan(input)};
  const auto a = fast.decodeItem();

  auto stream = std::make_unique<CopyingStream>(ByteSpan(input));
  CopyingStream* raw = stream.get();
  orvane::CBORDecoder slow(std::move(stream));
  const auto b = slow.decodeItem();

  check(a.ok() == b.ok());
  // Both consumed the same bytes, failure or not.
  check(static_cast<orvane::ArraySliceUInt8&>(fast.istream()).slice().size() == raw->left());
  if (!a.ok()) {
    check(a.error() == b.error());
    return 0;
  }
  check(a.value().has_value() == b.value().has_value());
  if (!a.value()) return 0;

  const CBOR& v = *a.value();
  const orvane::Bytes encoded = v.encode();
  check(encoded == b.value()->encode());
  const CBOR copy = v;
  check(copy.hash() == v.hash());
  check(copy.encode() == encoded);
  // Equality is reflexive except through NaN, which equals nothing.
  (void)(copy == v);
  // The encoding re-decodes (values written lossily, like half, still decode).
  check(CBOR::decode(encoded).ok());
  return 0;
}
