// SPDX-License-Identifier: Apache-2.0
#pragma once
// Measuring and breaking text in the toolkit's one face.
//
// The widths are the advance widths of DejaVu Sans and DejaVu Sans Bold (in thousandths of an
// em) for printable ASCII; any other character counts as the width of a digit. Kerning is
// ignored, so a measured line is never narrower than the drawn one by more than a hair.

#include <string>
#include <string_view>
#include <vector>

#include "orvane/screen.h"

namespace orvane::screen::text {

// Width of `text` (UTF-8) set in `font`, in points, not rounded.
double width(std::string_view text, const UIFont& font);

// The lines of `text` broken at spaces so that each fits `maxWidth`; a word wider than
// `maxWidth` is broken between characters. Spaces at a break are dropped. Empty text gives no
// lines.
std::vector<std::string> wrap(std::string_view text, const UIFont& font, double maxWidth);

// `text` on one line cut to fit `maxWidth`, ending in "…" when cut.
std::string truncate(std::string_view text, const UIFont& font, double maxWidth);

// The UTF-8 characters of `text`, each as its bytes (a broken sequence yields its bytes one
// by one).
std::vector<std::string_view> characters(std::string_view text);

}  // namespace orvane::screen::text
