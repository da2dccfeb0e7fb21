// SPDX-License-Identifier: Apache-2.0
#include "orvane/printable_text.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

// The marker that each rejected character or byte is expected to become. Every case below builds
// its expected output from it.
constexpr const char* kR = "\xEF\xBF\xBD";

TEST(PrintableTextTest, ReplacesEveryControlCharacterAndInvalidByte) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // Invalid UTF-8 yields one marker per rejected byte: the two-byte cut sequence gives two, and
  // the four-byte sequence past the top gives four. A control character that is validly encoded in
  // two bytes gives a single marker, while the character just after that range passes.
  const Case cases[] = {
      {"plain", "key not found", "key not found"},
      {"non-Latin passes", "J\xC3\xBCrgen \xE2\x82\xAC \xF0\x9F\x94\x91",
       "J\xC3\xBCrgen \xE2\x82\xAC \xF0\x9F\x94\x91"},
      {"title change", "\x1B]0;owned\x07x", std::string(kR) + "]0;owned" + kR + "x"},
      {"clear screen", "\x1B[2J", std::string(kR) + "[2J"},
      {"carriage return", "ok\rfake", std::string("ok") + kR + "fake"},
      {"newline and tab", "a\nb\tc", std::string("a") + kR + "b" + kR + "c"},
      {"NUL", std::string("a\0b", 3), std::string("a") + kR + "b"},
      {"DEL", "a\x7F", std::string("a") + kR},
      {"C1 CSI as UTF-8",
       "\xC2\x9B"
       "31m",
       std::string(kR) + "31m"},
      {"C1 upper bound", "\xC2\x9F\xC2\xA0", std::string(kR) + "\xC2\xA0"},
      {"raw 8-bit CSI",
       "\x9B"
       "31m",
       std::string(kR) + "31m"},
      {"overlong ESC", "\xC0\x9B", std::string(kR) + kR},
      {"surrogate", "\xED\xA0\x80", std::string(kR) + kR + kR},
      {"cut sequence", "\xE2\x82", std::string(kR) + kR},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", std::string(kR) + kR + kR + kR},
  };
  // The case name is streamed into the failure message, so a mismatch names the input that failed.
  for (const auto& c : cases) EXPECT_EQ(printableText(c.in), c.out) << c.name;
}

}  // namespace
}  // namespace orvane
