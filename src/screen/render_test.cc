// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "orvane/screen.h"
#include "platform/log.h"
#include "screen/testdata.h"

namespace orvane::screen {
namespace {

// True when `part` occurs anywhere in `text`; the tests check fragments of the output, not all of
// it.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class ScreenRenderTest : public testing::Test {
 protected:
  void SetUp() override {
    // Loading the view builds the controller's hierarchy, so the access label exists before its
    // text is set.
    screen->view();
    screen->accessLabel()->setText("483920");
    // Layout must succeed on the phone screen, whose 375 by 812 point size the SVG header is
    // checked against.
    ASSERT_TRUE(solveLayout(*screen->view(), UIScreen::phone()).ok());
  }

  // Declared before `screen`, so the bundle with a 120 by 160 watermark is registered before the
  // controller is made.
  screen_testing::LibraryBundle bundle{120, 160};
  LogCapture quiet;
  // The login callback does nothing, so the shown code is only what a test writes into the label.
  std::shared_ptr<OrvaneRemoteLoginViewController> screen =
      std::make_shared<OrvaneRemoteLoginViewController>([](std::string, auto) {});
};

TEST_F(ScreenRenderTest, SVGCarriesLayoutFontsColoursAndTexts) {
  const std::string svg = renderSVG(*screen->view());
  // The watermark keeps its 120:160 shape at height 367, so its width is 367 × 0.75 = 275.25,
  // centred at (375 − 275.25) / 2 ≈ 49.88; centred texts anchor at 187.5.
  const char* kParts[] = {
      R"(width="375" height="812" viewBox="0 0 375 812")",
      R"(<rect x="0" y="0" width="375" height="812" fill="#ffffff"/>)",
      R"(<image class="UIImageView" x="49.88" y="44" width="275.25" height="367")",
      "data:image/png;base64,iVBORw0KGgo",
      R"(font-size="24" font-weight="normal" text-anchor="start" fill="#000000")",
      R"(<tspan x="8" y="441.34">Please signin to obtain your</tspan>)",
      ">latest access code:</tspan>",
      R"(font-size="40" font-weight="bold" text-anchor="middle")",
      R"(<tspan x="187.5" y="520.35">483920</tspan>)",
      R"(font-size="20" font-weight="bold" text-anchor="middle" fill="#2196f3")",
      ">Close</tspan>",
  };
  for (const char* part : kParts) {
    SCOPED_TRACE(part);
    EXPECT_TRUE(contains(svg, part)) << svg.substr(0, 2000);
  }
}

TEST_F(ScreenRenderTest, SVGEscapesText) {
  screen->accessLabel()->setText("<&>\"'\x01");
  const std::string svg = renderSVG(*screen->view());
  // The control character 0x01 is dropped: the escaped quote is followed straight by the closing
  // tag.
  EXPECT_TRUE(contains(svg, "&lt;&amp;&gt;&quot;&apos;</tspan>"));
}

TEST_F(ScreenRenderTest, TerminalShowsPromptCodeAndCloseHint) {
  // Forty columns break the prompt after "latest", and with ANSI off no escape sequence may
  // appear.
  const std::string out = renderTerminal(*screen->view(), {.columns = 40, .ansi = false, .closeHint = "press Enter"});
  EXPECT_TRUE(contains(out, "Please signin to obtain your latest\naccess code:\n"));
  // The first row of "4", "8" and "3" in block letters.
  EXPECT_TRUE(contains(out, "█   █  ███  ████"));
  EXPECT_TRUE(contains(out, "press Enter  [ Close ]\n"));
  EXPECT_FALSE(contains(out, "\x1b["));
  // The prompt comes first, the button last.
  EXPECT_LT(out.find("Please"), out.find("█"));
  EXPECT_LT(out.find("█"), out.find("[ Close ]"));
}

TEST_F(ScreenRenderTest, TerminalCodeWithoutBlockLettersIsSpacedBold) {
  screen->accessLabel()->setText("ab!c");
  // With ANSI on, this code is expected as bold characters separated by spaces, with no block
  // letters.
  const std::string out = renderTerminal(*screen->view(), {.columns = 40, .ansi = true, .closeHint = ""});
  EXPECT_TRUE(contains(out, "\x1b[1ma b ! c\x1b[0m"));
  EXPECT_FALSE(contains(out, "█"));
}

}  // namespace
}  // namespace orvane::screen
