// SPDX-License-Identifier: Apache-2.0
// Drawing a solved view tree as SVG.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "encoding/base64url.h"
#include "orvane/screen.h"
#include "screen/text_metrics.h"

namespace orvane::screen {
namespace {

// Written on every text element, so viewers without the first font can fall back to the others.
constexpr std::string_view kFontFamily = "DejaVu Sans, Verdana, sans-serif";

// Whole numbers print bare, others with two decimals at most, so the document is stable and
// easy to read.
std::string number(double v) {
  // Values within 0.005 of a whole number print as integers, so 12.003 gives "12". Otherwise
  // "%.2f" is used and trailing zeros are dropped, so 3.5 becomes "3.50" and then "3.5".
  if (std::abs(v - std::round(v)) < 0.005) return std::to_string(static_cast<long long>(std::round(v)));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  std::string s = buf;
  while (s.back() == '0') s.pop_back();
  return s;
}

// Replaces the five XML special characters, so label text can neither close an attribute nor open
// an element: "a<b" becomes "a&lt;b". Tab and newline are kept; every other byte below 0x20 is
// dropped.
std::string escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        // Control characters are not allowed in XML 1.0 at all.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n') break;
        out += c;
    }
  }
  return out;
}

// Clamps to 0..1 before scaling: 0.5 gives lround(127.5) = 128, and 1.2 gives 255.
int byteOf(double channel) { return static_cast<int>(std::lround(std::clamp(channel, 0.0, 1.0) * 255)); }

// Eight bytes hold "#", six hex digits and the terminator. Since byteOf clamps, each channel
// always fits in two digits.
std::string hexColor(const UIColor& c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", byteOf(c.red), byteOf(c.green), byteOf(c.blue));
  return buf;
}

// fill="#rrggbb" plus an opacity when the colour is not opaque.
std::string paint(std::string_view attribute, const UIColor& c) {
  std::string out = std::string(attribute) + "=\"" + hexColor(c) + "\"";
  // Opacity is written only below 1 and is clamped to 0..1. Alpha 0.5 adds fill-opacity="0.5".
  if (c.alpha < 1) out += " " + std::string(attribute) + "-opacity=\"" + number(std::clamp(c.alpha, 0.0, 1.0)) + "\"";
  return out;
}

// Maps the URL-safe alphabet back to the standard one and pads to a multiple of four for the data:
// URI. If the encoder left padding off, 5 bytes give 7 characters and then one '='.
std::string base64(const Bytes& data) {
  std::string s = base64urlEncodedString(data);
  for (char& c : s) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (s.size() % 4 != 0) s += '=';
  return s;
}

std::string rectAttributes(const CGRect& r) {
  return "x=\"" + number(r.minX()) + "\" y=\"" + number(r.minY()) + "\" width=\"" + number(r.size.width) +
         "\" height=\"" + number(r.size.height) + "\"";
}

// Lines are centred vertically in the frame, as a label draws them.
void drawText(std::string& out, std::string_view kind, const std::vector<std::string>& lines, const UIFont& font,
              NSTextAlignment alignment, const UIColor& color, const CGRect& frame) {
  // No lines produce no <text> element at all.
  if (lines.empty()) return;
  std::string anchor = "start";
  double x = frame.minX();
  // The anchor and x move together: centre uses the frame's midpoint, right uses its right edge,
  // and any other alignment starts at the left.
  if (alignment == NSTextAlignment::center) {
    anchor = "middle";
    x = frame.minX() + frame.size.width / 2;
  } else if (alignment == NSTextAlignment::right) {
    anchor = "end";
    x = frame.maxX();
  }
  // The block is centred in the frame. With height 100, lineHeight 20 and 2 lines, the block is
  // 40, so the first baseline is minY + 30 + ascender, and each next line sits 20 lower.
  const double block = font.lineHeight() * static_cast<double>(lines.size());
  double baseline = frame.minY() + (frame.size.height - block) / 2 + font.ascender();
  out += "  <text class=\"" + std::string(kind) + "\" font-family=\"" + std::string(kFontFamily) + "\" font-size=\"" +
         number(font.pointSize) + "\" font-weight=\"" + (font.bold ? "bold" : "normal") + "\" text-anchor=\"" + anchor +
         "\" " + paint("fill", color) + ">";
  for (const auto& line : lines) {
    out += "<tspan x=\"" + number(x) + "\" y=\"" + number(baseline) + "\">" + escaped(line) + "</tspan>";
    baseline += font.lineHeight();
  }
  out += "</text>\n";
}

// Frames are taken in root coordinates, so nested views need no group transforms. A parent is
// written before its children, so the children paint over it.
void drawView(std::string& out, const UIView& view) {
  const CGRect frame = view.frameInRoot();
  // A missing or fully transparent background adds no rect.
  if (const auto& bg = view.backgroundColor(); bg && bg->alpha > 0) {
    out += "  <rect " + rectAttributes(frame) + " " + paint("fill", *bg) + "/>\n";
  }
  // An image view with an image is drawn as an embedded PNG stretched to its frame; a label or
  // button check is never reached for it.
  if (const auto* imageView = dynamic_cast<const UIImageView*>(&view); imageView && imageView->image()) {
    out += "  <image class=\"UIImageView\" " + rectAttributes(frame) +
           " preserveAspectRatio=\"none\" xlink:href=\"data:image/png;base64," + base64(imageView->image()->pngData()) +
           "\"/>\n";
  } else if (const auto* label = dynamic_cast<const UILabel*>(&view)) {
    drawText(out, "UILabel", label->displayedLines(frame.size.width), label->font(), label->textAlignment(),
             label->textColor(), frame);
  } else if (const auto* button = dynamic_cast<const UIButton*>(&view)) {
    // Uses the title label's wrapped lines but always centres them, in the colour for the normal
    // state.
    const auto& title = *button->titleLabel();
    drawText(out, "UIButton", title.displayedLines(frame.size.width), title.font(), NSTextAlignment::center,
             button->titleColor(UIControlState::normal), frame);
  }
  for (const auto& child : view.subviews()) drawView(out, *child);
}

}  // namespace

std::string renderSVG(const UIView& root) {
  // The viewBox equals the root's size, so one SVG unit is one point of the layout.
  const CGSize size = root.frame().size;
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"" +
         number(size.width) + "\" height=\"" + number(size.height) + "\" viewBox=\"0 0 " + number(size.width) + " " +
         number(size.height) + "\">\n";
  drawView(out, root);
  // A hairline at the screen's edge, so that a white screen shows on a white page.
  out += "  <rect class=\"outline\" x=\"0.5\" y=\"0.5\" width=\"" + number(size.width - 1) + "\" height=\"" +
         number(size.height - 1) + "\" fill=\"none\" stroke=\"#c8ced6\"/>\n";
  out += "</svg>\n";
  return out;
}

}  // namespace orvane::screen
