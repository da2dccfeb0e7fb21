// SPDX-License-Identifier: Apache-2.0
#include "http/line_reader.h"

#include <utility>

namespace orvane {

LineReader::LineReader(size_t maxLineBytes, std::function<bool(std::string_view line)> onLine,
                       std::function<void()> onTooLong)
    : max_(maxLineBytes), onLine_(std::move(onLine)), onTooLong_(std::move(onTooLong)) {}

bool LineReader::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const size_t newline = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, newline);
    if (!skipping_) {
      // line_ never exceeds max_, so the subtraction cannot wrap. With a cap of 8 and 5 bytes
      // held, a piece of 4 crosses it, and the bytes held so far are dropped too.
      if (piece.size() > max_ - line_.size()) {
        line_.clear();
        skipping_ = true;
        if (onTooLong_) onTooLong_();
      } else {
        line_.append(piece);
      }
    }
    // Without a newline the line goes on in the next feed, so line_ and skipping_ are kept.
    if (newline == std::string_view::npos) return true;
    bytes.remove_prefix(newline + 1);
    // A skipped line ends at its newline without reaching onLine, and the next line is read
    // normally.
    if (skipping_) {
      skipping_ = false;
      continue;
    }
    std::string line = std::exchange(line_, {});
    // Only one "\r" right before "\n" is dropped.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (onLine_ && !onLine_(line)) return false;
  }
  return true;
}

}  // namespace orvane
