// SPDX-License-Identifier: Apache-2.0
// Drawing a solved view tree as terminal text.

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <string>
#include <vector>

#include "orvane/printable_text.h"
#include "orvane/screen.h"
#include "screen/text_metrics.h"

namespace orvane::screen {
namespace {

// Labels at least this large are the screen's headline (the access code) and are drawn in
// block letters, since a terminal has only one size of type.
constexpr double kLargePointSize = 32;
// Each row is five cells wide. drawLarge adds one blank column between glyphs, so n glyphs take
// 6n−1 columns.
constexpr int kGlyphRows = 5;

// Five rows of five cells per character; '#' is ink.
struct Glyph {
  char c;
  std::array<const char*, kGlyphRows> rows;
};

// Only the characters listed here have a block form. Any other character, including each byte of a
// multi-byte character, sends drawLarge to its spaced fallback.
constexpr Glyph kGlyphs[] = {
    {'0', {" ### ", "#  ##", "# # #", "##  #", " ### "}}, {'1', {"  #  ", " ##  ", "  #  ", "  #  ", " ### "}},
    {'2', {" ### ", "#   #", "  ## ", " #   ", "#####"}}, {'3', {"#### ", "    #", " ### ", "    #", "#### "}},
    {'4', {"#   #", "#   #", "#####", "    #", "    #"}}, {'5', {"#####", "#    ", "#### ", "    #", "#### "}},
    {'6', {" ### ", "#    ", "#### ", "#   #", " ### "}}, {'7', {"#####", "    #", "   # ", "  #  ", "  #  "}},
    {'8', {" ### ", "#   #", " ### ", "#   #", " ### "}}, {'9', {" ### ", "#   #", " ####", "    #", " ### "}},
    {'A', {" ### ", "#   #", "#####", "#   #", "#   #"}}, {'B', {"#### ", "#   #", "#### ", "#   #", "#### "}},
    {'C', {" ####", "#    ", "#    ", "#    ", " ####"}}, {'D', {"#### ", "#   #", "#   #", "#   #", "#### "}},
    {'E', {"#####", "#    ", "#### ", "#    ", "#####"}}, {'F', {"#####", "#    ", "#### ", "#    ", "#    "}},
    {'G', {" ####", "#    ", "#  ##", "#   #", " ### "}}, {'H', {"#   #", "#   #", "#####", "#   #", "#   #"}},
    {'I', {"#####", "  #  ", "  #  ", "  #  ", "#####"}}, {'J', {"#####", "   # ", "   # ", "#  # ", " ##  "}},
    {'K', {"#   #", "#  # ", "###  ", "#  # ", "#   #"}}, {'L', {"#    ", "#    ", "#    ", "#    ", "#####"}},
    {'M', {"#   #", "## ##", "# # #", "#   #", "#   #"}}, {'N', {"#   #", "##  #", "# # #", "#  ##", "#   #"}},
    {'O', {" ### ", "#   #", "#   #", "#   #", " ### "}}, {'P', {"#### ", "#   #", "#### ", "#    ", "#    "}},
    {'Q', {" ### ", "#   #", "# # #", "#  # ", " ## #"}}, {'R', {"#### ", "#   #", "#### ", "#  # ", "#   #"}},
    {'S', {" ####", "#    ", " ### ", "    #", "#### "}}, {'T', {"#####", "  #  ", "  #  ", "  #  ", "  #  "}},
    {'U', {"#   #", "#   #", "#   #", "#   #", " ### "}}, {'V', {"#   #", "#   #", "#   #", " # # ", "  #  "}},
    {'W', {"#   #", "#   #", "# # #", "## ##", "#   #"}}, {'X', {"#   #", " # # ", "  #  ", " # # ", "#   #"}},
    {'Y', {"#   #", " # # ", "  #  ", "  #  ", "  #  "}}, {'Z', {"#####", "   # ", "  #  ", " #   ", "#####"}},
    {'-', {"     ", "     ", " ### ", "     ", "     "}}, {' ', {"     ", "     ", "     ", "     ", "     "}},
};

// Upper-cases through unsigned char, since std::toupper needs a non-negative value. A linear
// search is enough for a table this small; unknown characters give nullptr.
const Glyph* glyphFor(char c) {
  const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const auto& g : kGlyphs) {
    if (g.c == upper) return &g;
  }
  return nullptr;
}

// Holds a reference, so a Style must not outlive the options it was built from. With ansi off,
// every helper returns the text unchanged.
struct Style {
  const TerminalOptions& options;
  std::string bold(const std::string& s) const { return options.ansi ? "\x1b[1m" + s + "\x1b[0m" : s; }
  std::string colored(const std::string& s, const UIColor& c) const {
    if (!options.ansi) return s;
    // Channels are clamped and scaled as in the SVG output, so 0.5 becomes 128.
    auto byte = [](double v) { return std::to_string(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
    return "\x1b[1;38;2;" + byte(c.red) + ";" + byte(c.green) + ";" + byte(c.blue) + "m" + s + "\x1b[0m";
  }
};

// Counts characters as text::characters splits them, not bytes, so a multi-byte character takes
// one cell.
std::size_t cells(std::string_view s) { return text::characters(s).size(); }

// width is passed apart from line because line may already hold escape sequences that take no
// cells. Left alignment, or a line as wide as the terminal, adds nothing. Centring 7 cells in 20
// columns adds 6 spaces.
std::string padded(const std::string& line, std::size_t width, NSTextAlignment alignment, std::size_t columns) {
  if (width >= columns) return line;
  std::size_t left = 0;
  if (alignment == NSTextAlignment::center) left = (columns - width) / 2;
  if (alignment == NSTextAlignment::right) left = columns - width;
  return std::string(left, ' ') + line;
}

// Breaks at spaces so that no line has more than `columns` characters (a longer word is cut).
std::vector<std::string> wrapCells(std::string_view text, std::size_t columns) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t lineCells = 0;
  auto flush = [&] {
    if (lineCells > 0) lines.push_back(line);
    line.clear();
    lineCells = 0;
  };
  std::size_t start = 0;
  // Splits at single spaces. A run of spaces yields empty words, which are skipped, so runs
  // collapse to one space.
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    const auto word = text::characters(text.substr(start, end - start));
    start = end + 1;
    if (word.empty()) continue;
    // A word that does not fit after the current text starts a new line. With 10 columns, "hello
    // world" gives 5 + 1 + 5 = 11 > 10, so "world" goes to line two.
    if (lineCells > 0 && lineCells + 1 + word.size() > columns) flush();
    if (lineCells > 0) {
      line += ' ';
      ++lineCells;
    }
    for (const auto piece : word) {
      // A word longer than the width is cut every `columns` characters.
      if (lineCells == columns) flush();
      line += piece;
      ++lineCells;
    }
  }
  // Writes the last partial line; text of only spaces gives no lines.
  flush();
  return lines;
}

void drawLarge(std::string& out, const std::string& text, NSTextAlignment alignment, const Style& style) {
  // At least one column, so a zero or negative setting cannot break the width test.
  const auto columns = static_cast<std::size_t>(std::max(style.options.columns, 1));
  std::vector<const Glyph*> glyphs;
  for (const char c : text) glyphs.push_back(glyphFor(c));
  // Six glyphs such as "483920" need 6 × 6 − 1 = 35 columns.
  const std::size_t width = glyphs.size() * 6 - 1;
  const bool drawable = std::none_of(glyphs.begin(), glyphs.end(), [](auto* g) { return g == nullptr; });
  if (!drawable || width > columns) {
    // Letters without a block form, or too many for the width: spaced out in bold instead.
    std::string spaced;
    // Characters are joined by single spaces, so "ab" becomes "a b" and the text is centred by its
    // visible width.
    for (const auto c : text::characters(text)) spaced += (spaced.empty() ? "" : " ") + std::string(c);
    out += padded(style.bold(spaced), cells(spaced), alignment, columns) + "\n";
    return;
  }
  for (int row = 0; row < kGlyphRows; ++row) {
    std::string line;
    for (std::size_t i = 0; i < glyphs.size(); ++i) {
      if (i > 0) line += ' ';
      for (const char* p = glyphs[i]->rows[static_cast<std::size_t>(row)]; *p != '\0'; ++p) {
        // Each '#' becomes one multi-byte ink character and each other cell becomes a space.
        line += *p == '#' ? "\xe2\x96\x88" : " ";
      }
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    // Every row is padded by the full glyph width rather than its trimmed length, so all five rows
    // share one left offset and the glyph columns stay aligned.
    out += padded(style.bold(line), width, alignment, columns) + "\n";
  }
}

// The frame is computed once here and used for sorting.
struct Drawable {
  CGRect frame;
  const UIView* view;
};

// Only labels and buttons produce output, but the children of every view, stacks included, are
// still walked.
void collect(const UIView& view, std::vector<Drawable>& out) {
  if (dynamic_cast<const UILabel*>(&view) != nullptr || dynamic_cast<const UIButton*>(&view) != nullptr) {
    out.push_back({view.frameInRoot(), &view});
  }
  for (const auto& child : view.subviews()) collect(*child, out);
}

}  // namespace

std::string renderTerminal(const UIView& root, const TerminalOptions& options) {
  const Style style{options};
  const auto columns = static_cast<std::size_t>(std::max(options.columns, 1));
  std::vector<Drawable> drawables;
  collect(root, drawables);
  // Reading order: top first, then left. stable_sort keeps tree order for views at the same
  // position.
  std::stable_sort(drawables.begin(), drawables.end(), [](const Drawable& a, const Drawable& b) {
    return a.frame.minY() != b.frame.minY() ? a.frame.minY() < b.frame.minY() : a.frame.minX() < b.frame.minX();
  });
  std::string out;
  for (const auto& d : drawables) {
    if (const auto* label = dynamic_cast<const UILabel*>(d.view)) {
      // A label may hold what a server sent (the access code): nothing in it may reach the
      // terminal as a control sequence.
      const std::string text = printableText(label->text());
      // An empty label, such as the access label before a code arrives, takes no line.
      if (text.empty()) continue;
      // A large label is always centred, whatever its own alignment, with a blank line above and
      // below it.
      if (label->font().pointSize >= kLargePointSize) {
        out += "\n";
        drawLarge(out, text, NSTextAlignment::center, style);
        out += "\n";
        continue;
      }
      for (const auto& line : wrapCells(text, columns)) {
        // Bold is applied after wrapping, and padding uses the unstyled line, so escape sequences
        // never count as width.
        const std::string shown = label->font().bold ? style.bold(line) : line;
        out += padded(shown, cells(line), label->textAlignment(), columns) + "\n";
      }
    } else if (const auto* button = dynamic_cast<const UIButton*>(d.view)) {
      // Bracketed, so "Close" shows as "[ Close ]".
      const std::string title = "[ " + printableText(button->title(UIControlState::normal)) + " ]";
      // A non-empty hint is followed by two spaces. The pair is right-aligned by the width of its
      // uncoloured text.
      const std::string hint = options.closeHint.empty() ? "" : options.closeHint + "  ";
      const std::size_t width = cells(hint) + cells(title);
      out += padded(hint + style.colored(title, button->titleColor(UIControlState::normal)), width,
                    NSTextAlignment::right, columns) +
             "\n";
    }
  }
  return out;
}

}  // namespace orvane::screen
