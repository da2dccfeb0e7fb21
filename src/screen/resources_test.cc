// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <string>

#include "orvane/screen.h"
#include "screen/testdata.h"
#include "screen/text_metrics.h"

namespace orvane::screen {
namespace {

using screen_testing::pngHeader;

TEST(UIImageTest, ReadsTheSizeOfAPNGAndRefusesAnythingElse) {
  const Bytes good = pngHeader(120, 160);
  const auto image = UIImage::fromPNG(good);
  // Asserted because the checks below dereference the image.
  ASSERT_TRUE(image);
  EXPECT_EQ(image->size(), (CGSize{120, 160}));
  // The image keeps the exact bytes it was read from.
  EXPECT_EQ(image->pngData(), good);

  struct Case {
    const char* name;
    Bytes png;
  };
  // Each damaged copy changes one byte of the good header: the 'P' of the signature, the 'I' of
  // the chunk type, or the IHDR length 13 lowered to 12.
  Bytes wrongSignature = good;
  wrongSignature[1] = 'Q';
  Bytes wrongChunk = good;
  wrongChunk[12] = 'i';
  Bytes wrongLength = good;
  wrongLength[11] = 12;
  // 0x80000000 exceeds the largest dimension PNG allows, 2^31 − 1.
  const Case kCases[] = {
      {"empty", {}},
      {"zero width", pngHeader(0, 10)},
      {"zero height", pngHeader(10, 0)},
      {"width beyond the format", pngHeader(0x80000000u, 10)},
      {"wrong signature", wrongSignature},
      {"first chunk not IHDR", wrongChunk},
      {"IHDR of the wrong length", wrongLength},
      {"text", bytesOf("this is not an image at all, honestly")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(UIImage::fromPNG(c.png));
  }
  // Every prefix shorter than 24 bytes (8 of signature, 8 of chunk length and type, 8 of width and
  // height) lacks a full size and must be refused.
  for (std::size_t n = 0; n < 24; ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(UIImage::fromPNG(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n))));
  }
}

TEST(BundleTest, FindsOnlyWhatExists) {
  EXPECT_FALSE(Bundle::withIdentifier("no.such.bundle"));
  // A registered folder that does not exist still yields no bundle.
  Bundle::registerBundle("test.missing", "/nonexistent/orvane-screen-test");
  EXPECT_FALSE(Bundle::withIdentifier("test.missing"));
  // Unregistered so the identifier does not reach later tests.
  Bundle::unregisterBundle("test.missing");

  // Registers the library identifier for this scope only, with a 10 by 20 watermark.
  const screen_testing::LibraryBundle bundle(10, 20);
  const auto found = Bundle::withIdentifier(Bundle::kLibraryIdentifier);
  ASSERT_TRUE(found);
  EXPECT_TRUE(UIImage::named("orvane_watermark", found));
  EXPECT_FALSE(UIImage::named("missing", found));
  // Names that climb out of the bundle folder, empty names and an absent bundle all give no image.
  EXPECT_FALSE(UIImage::named("../orvane_watermark", found));
  EXPECT_FALSE(UIImage::named("", found));
  EXPECT_FALSE(UIImage::named("orvane_watermark", std::nullopt));
}

TEST(TextWrapTest, EveryCharacterLandsOnALineThatFits) {
  const UIFont font = UIFont::systemFont(20);
  struct Case {
    const char* name;
    std::string text;
    double width;
    std::vector<std::string> lines;
  };
  // At 20 points "abc" measures 12.26 + 12.7 + 11 = 35.96 ≤ 40 while adding "d" gives 48.66, hence
  // the first break; "é" counts as a digit, 12.72, so two exceed 20.
  const Case kCases[] = {
      {"fits on one line", "ab cd", 100, {"ab cd"}},
      {"breaks at the space", "ab cd", 30, {"ab", "cd"}},
      {"long word broken between characters", "abcdefgh", 40, {"abc", "def", "gh"}},
      {"spaces at breaks vanish", "  ab   cd  ", 30, {"ab", "cd"}},
      {"narrower than one character still advances", "ab", 1, {"a", "b"}},
      {"multi-byte characters stay whole", "\xc3\xa9\xc3\xa9\xc3\xa9", 20, {"\xc3\xa9", "\xc3\xa9", "\xc3\xa9"}},
      {"empty text", "", 100, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::wrap(c.text, font, c.width), c.lines);
  }
}

}  // namespace
}  // namespace orvane::screen
