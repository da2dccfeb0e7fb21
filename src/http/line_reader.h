// SPDX-License-Identifier: Apache-2.0
#pragma once
// Splits a byte stream into lines without ever holding more than one line's cap: the bytes
// of a line longer than the cap are skipped up to its end, and the reader says so once for
// that line. Lines end at "\n"; a "\r" before it is dropped, so "\r\n" ends a line too.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace orvane {

class LineReader {
 public:
  // `onLine` gets each complete line (without its ending) and answers false to stop reading;
  // `onTooLong` is told once for each line that crossed `maxLineBytes`.
  LineReader(size_t maxLineBytes, std::function<bool(std::string_view line)> onLine, std::function<void()> onTooLong);

  // Feeds the next bytes. False once `onLine` asked to stop; the rest is not read.
  bool feed(std::string_view bytes);

  // Bytes held for the line in progress; never more than the cap.
  size_t buffered() const { return line_.size(); }

 private:
  size_t max_;
  std::function<bool(std::string_view)> onLine_;
  std::function<void()> onTooLong_;
  std::string line_;
  bool skipping_ = false;
};

}  // namespace orvane
