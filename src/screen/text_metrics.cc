// SPDX-License-Identifier: Apache-2.0
#include "screen/text_metrics.h"

#include <array>
#include <cstdint>

namespace orvane::screen::text {
namespace {

// Advance widths for ' ' to '~'. They come from the faces the renderers name, so text that the
// layout measured fits the frame it was given when an SVG viewer draws it.
constexpr std::array<std::uint16_t, 95> kRegular = {
    318, 401, 460, 838, 636, 950, 780, 275, 390, 390, 500, 838, 318, 361,  318, 337, 636, 636, 636,
    636, 636, 636, 636, 636, 636, 636, 337, 337, 838, 838, 838, 531, 1000, 684, 686, 698, 770, 632,
    575, 775, 752, 295, 295, 656, 557, 863, 748, 787, 603, 787, 695, 635,  611, 732, 684, 989, 685,
    611, 685, 390, 337, 390, 838, 500, 500, 613, 635, 550, 635, 615, 352,  635, 634, 278, 278, 579,
    278, 974, 634, 612, 635, 635, 411, 521, 392, 634, 592, 818, 592, 592,  525, 636, 337, 636, 838};
constexpr std::array<std::uint16_t, 95> kBold = {
    348, 456,  521, 838, 696, 1002, 872, 306, 457, 457, 523, 838, 380, 415,  380, 365, 696, 696,  696,
    696, 696,  696, 696, 696, 696,  696, 400, 400, 838, 838, 838, 580, 1000, 774, 762, 734, 830,  683,
    683, 821,  837, 372, 372, 775,  637, 995, 837, 850, 733, 850, 770, 720,  682, 812, 774, 1103, 771,
    724, 725,  457, 365, 457, 838,  500, 500, 675, 716, 593, 716, 678, 435,  716, 712, 343, 343,  665,
    343, 1042, 712, 687, 716, 716,  493, 595, 478, 712, 652, 924, 645, 652,  582, 712, 365, 712,  838};

double characterWidth(std::string_view character, const UIFont& font) {
  const auto& table = font.bold ? kBold : kRegular;
  unsigned em = table['0' - ' '];
  if (character.size() == 1 && character[0] >= ' ' && character[0] <= '~') em = table[character[0] - ' '];
  return em * font.pointSize / 1000.0;
}

// Spaces at a line break vanish, so a line is measured and kept without them.
std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

std::vector<std::string_view> characters(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    if (lead >= 0xf0 && lead < 0xf8)
      length = 4;
    else if (lead >= 0xe0)
      length = 3;
    else if (lead >= 0xc0)
      length = 2;
    if (lead >= 0xf8 || i + length > text.size()) length = 1;
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) {
        length = 1;
        break;
      }
    }
    out.push_back(text.substr(i, length));
    i += length;
  }
  return out;
}

double width(std::string_view text, const UIFont& font) {
  double total = 0;
  for (const auto c : characters(text)) total += characterWidth(c, font);
  return total;
}

std::vector<std::string> wrap(std::string_view text, const UIFont& font, double maxWidth) {
  std::vector<std::string> lines;
  std::string line;
  // Words are taken one at a time; a word that does not fit an empty line is split by
  // characters, so every character lands on some line and the loop always advances.
  auto flush = [&] {
    const auto kept = trimSpaces(line);
    if (!kept.empty()) lines.emplace_back(kept);
    line.clear();
  };
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    end = end == std::string_view::npos ? text.size() : end + 1;  // keep the space with its word
    const std::string_view word = text.substr(start, end - start);
    start = end;
    if (width(trimSpaces(line + std::string(word)), font) <= maxWidth) {
      line += word;
      continue;
    }
    flush();
    if (width(trimSpaces(word), font) <= maxWidth) {
      line = word;
      continue;
    }
    for (const auto c : characters(word)) {
      if (!line.empty() && width(trimSpaces(line + std::string(c)), font) > maxWidth) flush();
      line += c;
    }
  }
  flush();
  return lines;
}

std::string truncate(std::string_view text, const UIFont& font, double maxWidth) {
  if (width(text, font) <= maxWidth) return std::string(text);
  static constexpr std::string_view kEllipsis = "\xe2\x80\xa6";
  std::string out;
  for (const auto c : characters(text)) {
    if (width(out + std::string(c) + std::string(kEllipsis), font) > maxWidth) break;
    out += c;
  }
  return out + std::string(kEllipsis);
}

}  // namespace orvane::screen::text
