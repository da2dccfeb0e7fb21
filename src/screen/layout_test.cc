// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>

#include "orvane/dispatch.h"
#include "orvane/screen.h"
#include "platform/log.h"
#include "screen/testdata.h"

namespace orvane::screen {
namespace {

using screen_testing::LibraryBundle;
using screen_testing::SystemVersion;

// Checks each component separately, so a failure shows which value differs under the given label.
void expectRect(const CGRect& got, const CGRect& want, const char* what) {
  SCOPED_TRACE(what);
  EXPECT_DOUBLE_EQ(got.origin.x, want.origin.x);
  EXPECT_DOUBLE_EQ(got.origin.y, want.origin.y);
  EXPECT_DOUBLE_EQ(got.size.width, want.size.width);
  EXPECT_DOUBLE_EQ(got.size.height, want.size.height);
}

// The screen's parts, found by where setupView puts them.
struct Parts {
  std::shared_ptr<UIStackView> stack;
  std::shared_ptr<UIImageView> image;
  std::shared_ptr<UILabel> prompt;
  std::shared_ptr<UILabel> access;
  std::shared_ptr<UIButton> close;
};

// The root must hold the stack and then the close button. In the stack an image may come first;
// when it is absent the cast gives null and the prompt sits at index 0.
Parts partsOf(UIView& root) {
  Parts p;
  EXPECT_EQ(root.subviews().size(), 2u);
  p.stack = std::dynamic_pointer_cast<UIStackView>(root.subviews().at(0));
  p.close = std::dynamic_pointer_cast<UIButton>(root.subviews().at(1));
  const auto arranged = p.stack->arrangedSubviews();
  std::size_t i = 0;
  p.image = std::dynamic_pointer_cast<UIImageView>(arranged.at(0));
  if (p.image) ++i;
  p.prompt = std::dynamic_pointer_cast<UILabel>(arranged.at(i));
  p.access = std::dynamic_pointer_cast<UILabel>(arranged.at(i + 1));
  EXPECT_EQ(arranged.size(), i + 2);
  return p;
}

// The handler ignores its arguments; view() is called here only for its effect, so the tree exists
// before a test reads it.
std::shared_ptr<OrvaneRemoteLoginViewController> loadedScreen() {
  auto screen = std::make_shared<OrvaneRemoteLoginViewController>([](std::string, auto) {});
  screen->view();
  return screen;
}

// Worked by hand from the rules of the screen: a 120 x 160 watermark (ratio 0.75), the prompt
// in two lines of 24-point type (ceil(2 * 27.94) = 56), the empty access label 0 high, and
// "Close" in 20-point bold (61 x 24).
struct GeometryCase {
  const char* name;
  UIScreen screen;
  int systemVersion;
  CGRect stack, image, prompt, access, close;
};

// Notched: image 734 / 2 = 367 high and 0.75 * 367 = 275.25 wide, at (375 - 275.25) / 2 = 49.875.
// The prompt is at 44 + 367 + 8 = 419, the access label at 419 + 56 + 8 = 483, and the stack is
// 439 high. Close is 375 - 24 - 61 = 290. Small: image 284 by 213 at 53.5, prompt at 292, access
// at 356; close at 235, 568 - 24 - 24 = 520.
TEST(RemoteLoginLayoutTest, PlacesEveryElementOnTwoScreens) {
  const GeometryCase kCases[] = {
      // Safe area 0,44 375x734: H = 734, image 367 high and 275.25 wide.
      {"notched phone, system 17",
       UIScreen::phone(),
       17,
       {{0, 44}, {375, 439}},
       {{49.875, 44}, {275.25, 367}},
       {{8, 419}, {359, 56}},
       {{87.5, 483}, {200, 0}},
       {{290, 764}, {61, 24}}},
      // Before system 11 the stack follows the whole view, whatever the insets: H = 568.
      {"small phone, system 10",
       {{320, 568}, {20, 0, 0, 0}},
       10,
       {{0, 0}, {320, 356}},
       {{53.5, 0}, {213, 284}},
       {{8, 292}, {304, 56}},
       {{60, 356}, {200, 0}},
       {{235, 520}, {61, 24}}},
  };
  const LibraryBundle bundle(120, 160);
  const LogCapture quiet;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const SystemVersion version(c.systemVersion);
    const auto screen = loadedScreen();
    ASSERT_TRUE(solveLayout(*screen->view(), c.screen).ok());
    const Parts p = partsOf(*screen->view());
    ASSERT_TRUE(p.image);
    // The root's frame must be the whole screen.
    expectRect(screen->view()->frame(), {{0, 0}, c.screen.size}, "root");
    expectRect(p.stack->frameInRoot(), c.stack, "stack");
    expectRect(p.image->frameInRoot(), c.image, "image");
    expectRect(p.prompt->frameInRoot(), c.prompt, "prompt");
    expectRect(p.access->frameInRoot(), c.access, "access label");
    expectRect(p.close->frameInRoot(), c.close, "close button");
  }
}

// The stack grows by exactly the label's new height: 439 + 47 = 486.
TEST(RemoteLoginLayoutTest, AccessCodeTakesItsLineOnceSet) {
  const LibraryBundle bundle(120, 160);
  const LogCapture quiet;
  const auto screen = loadedScreen();
  screen->accessLabel()->setText("483920");
  ASSERT_TRUE(solveLayout(*screen->view(), UIScreen::phone()).ok());
  const Parts p = partsOf(*screen->view());
  // 40-point bold: ceil(46.56) = 47 high, still 200 wide and centred.
  expectRect(p.access->frameInRoot(), {{87.5, 483}, {200, 47}}, "access label");
  expectRect(p.stack->frameInRoot(), {{0, 44}, {375, 486}}, "stack");
}

// With no image the prompt starts at the stack top, 44, and the access label at 44 + 56 + 8 = 108.
TEST(RemoteLoginLayoutTest, WithoutWatermarkTheStackHoldsPromptAndCode) {
  const LibraryBundle emptyBundle;
  const LogCapture quiet;
  const auto screen = loadedScreen();
  ASSERT_TRUE(solveLayout(*screen->view(), UIScreen::phone()).ok());
  const Parts p = partsOf(*screen->view());
  EXPECT_FALSE(p.image);
  expectRect(p.prompt->frameInRoot(), {{8, 44}, {359, 56}}, "prompt");
  expectRect(p.access->frameInRoot(), {{87.5, 108}, {200, 0}}, "access label");
}

TEST(RemoteLoginLayoutTest, ShipsItsWatermark) {
  // The real bundle: compiled in, no folder, the bytes of resources/orvane_watermark.png.
  const auto bundle = Bundle::withIdentifier(Bundle::kLibraryIdentifier);
  ASSERT_TRUE(bundle.has_value());
  // The compiled-in bundle has no folder, so named reads the embedded bytes, which must equal the
  // file's.
  EXPECT_TRUE(bundle->resourcePath().empty());
  const auto image = UIImage::named(OrvaneRemoteLoginViewController::kWatermarkName, bundle);
  ASSERT_TRUE(image);
  std::ifstream in(std::string(ORVANE_TESTDATA) + "/../../resources/orvane_watermark.png", std::ios::binary);
  ASSERT_TRUE(in);
  const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(image->pngData(), file);
  // A name with no embedded resource gives null rather than an empty image.
  EXPECT_FALSE(UIImage::named("orvane_watermark_missing", bundle));
}

TEST(RemoteLoginLayoutTest, BuildsWhatTheScreenShows) {
  const LibraryBundle bundle(120, 160);
  const LogCapture capture;
  const auto screen = loadedScreen();
  const Parts p = partsOf(*screen->view());
  // What a person sees, read from the drawing rather than from the setup calls.
  ASSERT_TRUE(solveLayout(*screen->view(), {{375, 667}, {}}).ok());
  const std::string svg = renderSVG(*screen->view());
  EXPECT_NE(svg.find(">Please signin"), std::string::npos);
  EXPECT_NE(svg.find(">Close</tspan>"), std::string::npos);
  EXPECT_NE(svg.find("#2196f3"), std::string::npos);
  EXPECT_NE(svg.find("data:image/png;base64,"), std::string::npos);
  EXPECT_EQ(p.prompt->font(), UIFont::systemFont(24));
  EXPECT_EQ(p.access->font(), UIFont::boldSystemFont(40));
  EXPECT_EQ(p.access->textAlignment(), NSTextAlignment::center);
  EXPECT_EQ(p.access.get(), screen->accessLabel().get());
  EXPECT_EQ(p.close->title(UIControlState::normal), "Close");
  EXPECT_EQ(p.close->titleColor(UIControlState::normal), UIColor::fromHex("#2196f3"));
  EXPECT_EQ(p.close->titleLabel()->font(), UIFont::boldSystemFont(20));
  EXPECT_TRUE(screen->definesPresentationContext());
  // Building, layout and drawing must have logged nothing.
  EXPECT_TRUE(capture.allLines().empty());
}

// The toolkit's own rules, apart from the screen.
TEST(LayoutSolverTest, EqualSpacingSharesALengthThatIsDecided) {
  // Constraints make the stack 10..190, 180 high, and the boxes take 60. The summed equation sets
  // the gap to (180 - 60) / 2 = 60 before the spacing wish of 8 is reached, putting the boxes at
  // 10, 90 and 170. Fill gives each box the stack's width of 100.
  auto root = std::make_shared<UIView>();
  auto stack = std::make_shared<UIStackView>();
  stack->setAxis(UILayoutConstraintAxis::vertical);
  stack->setDistribution(UIStackViewDistribution::equalSpacing);
  stack->setAlignment(UIStackViewAlignment::fill);
  stack->setSpacing(8);
  stack->setTranslatesAutoresizingMaskIntoConstraints(false);
  root->addSubview(stack);
  stack->topAnchor().constraintEqualTo(root->topAnchor(), 10)->setActive(true);
  stack->bottomAnchor().constraintEqualTo(root->bottomAnchor(), -10)->setActive(true);
  stack->leadingAnchor().constraintEqualTo(root->leadingAnchor())->setActive(true);
  stack->trailingAnchor().constraintEqualTo(root->trailingAnchor())->setActive(true);
  std::vector<std::shared_ptr<UIView>> boxes;
  for (int i = 0; i < 3; ++i) {
    auto box = std::make_shared<UIView>();
    stack->addArrangedSubview(box);
    box->heightAnchor().constraintEqualToConstant(20)->setActive(true);
    boxes.push_back(box);
  }
  ASSERT_TRUE(solveLayout(*root, {{100, 200}, {}}).ok());
  // 180 high, 60 of boxes: two gaps of 60.
  expectRect(boxes[0]->frameInRoot(), {{0, 10}, {100, 20}}, "first");
  expectRect(boxes[1]->frameInRoot(), {{0, 90}, {100, 20}}, "second");
  expectRect(boxes[2]->frameInRoot(), {{0, 170}, {100, 20}}, "third");
  // In stack coordinates the second box sits 90 - 10 = 80 down.
  expectRect(boxes[1]->frame(), {{0, 80}, {100, 20}}, "second, in the stack");
}

// With only a width, the box's x is the first unsettled value, hence leading. With two widths,
// whichever settles first (5 or 50) leaves the other off by 45; both equations start with the
// box's width, so the message names width.
TEST(LayoutSolverTest, ReportsWhatItCannotDecide) {
  struct Case {
    const char* name;
    std::function<void(UIView& root, const std::shared_ptr<UIView>& box)> constrain;
    const char* message;
  };
  const Case kCases[] = {
      {"no position",
       [](UIView&, const auto& box) { box->widthAnchor().constraintEqualToConstant(5)->setActive(true); },
       "ambiguous layout: UIView leading"},
      {"two widths",
       [](UIView& root, const auto& box) {
         box->leadingAnchor().constraintEqualTo(root.leadingAnchor())->setActive(true);
         box->topAnchor().constraintEqualTo(root.topAnchor())->setActive(true);
         box->heightAnchor().constraintEqualToConstant(5)->setActive(true);
         box->widthAnchor().constraintEqualToConstant(5)->setActive(true);
         box->widthAnchor().constraintEqualTo(root.widthAnchor(), 0.5, 0)->setActive(true);
       },
       "conflicting constraints: UIView width"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto root = std::make_shared<UIView>();
    auto box = std::make_shared<UIView>();
    box->setTranslatesAutoresizingMaskIntoConstraints(false);
    root->addSubview(box);
    c.constrain(*root, box);
    const auto r = solveLayout(*root, {{100, 100}, {}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.message);
  }
}

// Without the stale constraint the box would have to be 99 wider than a view that no longer
// exists. Removal and release drop that constraint, so the box keeps 3,4 and 5 x 6.
TEST(LayoutSolverTest, ConstraintToARemovedViewIsIgnored) {
  auto root = std::make_shared<UIView>();
  auto box = std::make_shared<UIView>();
  auto gone = std::make_shared<UIView>();
  box->setTranslatesAutoresizingMaskIntoConstraints(false);
  root->addSubview(box);
  root->addSubview(gone);
  box->leadingAnchor().constraintEqualTo(root->leadingAnchor(), 3)->setActive(true);
  box->topAnchor().constraintEqualTo(root->topAnchor(), 4)->setActive(true);
  box->widthAnchor().constraintEqualToConstant(5)->setActive(true);
  box->heightAnchor().constraintEqualToConstant(6)->setActive(true);
  box->widthAnchor().constraintEqualTo(gone->widthAnchor(), 1, 99)->setActive(true);
  gone->removeFromSuperview();
  gone.reset();
  ASSERT_TRUE(solveLayout(*root, {{100, 100}, {}}).ok());
  expectRect(box->frame(), {{3, 4}, {5, 6}}, "box");
}

}  // namespace
}  // namespace orvane::screen
