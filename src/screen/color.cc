// SPDX-License-Identifier: Apache-2.0
// Colours, the hexadecimal scanner, font metrics and the system version.

#include <atomic>
#include <cstdint>
#include <limits>

#include "orvane/screen.h"
#include "screen/scanner.h"
#include "screen/text_metrics.h"

namespace orvane::screen {
namespace {

std::atomic<int> gSystemMajorVersion{17};

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

double channel(std::uint64_t value, int shift) { return static_cast<double>((value >> shift) & 0xff) / 255.0; }

// DejaVu Sans: ascender 1901 and descender 483 in a 2048 em.
constexpr double kAscender = 1901.0 / 2048.0;
constexpr double kDescender = 483.0 / 2048.0;

}  // namespace

int UIDevice::systemMajorVersion() { return gSystemMajorVersion.load(); }
void UIDevice::setSystemMajorVersion(int version) { gSystemMajorVersion.store(version); }

bool Scanner::scanHexLongLong(std::uint64_t& value) {
  std::size_t i = location_;
  std::uint64_t v = 0;
  bool overflow = false;
  while (i < text_.size() && hexDigit(text_[i]) >= 0) {
    // A number too large for 64 bits reads as the largest one, as the platform scanner does,
    // rather than wrapping to whatever its low digits say.
    if (v > (std::numeric_limits<std::uint64_t>::max() >> 4)) overflow = true;
    v = (v << 4) | static_cast<std::uint64_t>(hexDigit(text_[i]));
    ++i;
  }
  if (i == location_) return false;
  location_ = i;
  value = overflow ? std::numeric_limits<std::uint64_t>::max() : v;
  return true;
}

UIColor UIColor::fromHex(std::string_view text) {
  if (text.empty() || text.front() != '#') return {0, 0, 0, 0};
  const std::string_view digits = text.substr(1);
  // The eight-digit form is chosen by the number of characters, as typed, not by the digits
  // the scanner reads.
  const std::size_t count = text::characters(digits).size();
  Scanner scanner{std::string(digits)};
  std::uint64_t v = 0;
  if (!scanner.scanHexLongLong(v)) return {0, 0, 0, 0};
  if (count == 8) return {channel(v, 24), channel(v, 16), channel(v, 8), channel(v, 0)};
  return {channel(v, 16), channel(v, 8), channel(v, 0), 1.0};
}

double UIFont::ascender() const { return pointSize * kAscender; }
double UIFont::descender() const { return pointSize * kDescender; }
double UIFont::lineHeight() const { return pointSize * (kAscender + kDescender); }

}  // namespace orvane::screen
