#pragma once
// The two places a line can go:
//   platformLog(): the platform log (standard error, each line prefixed "orvane: "), for
//                  the library's own record ("store key success") and for faults such as a
//                  settings file that cannot be read.
//   printLine():   a diagnostic line on standard output, flushed at once ("key query failed ").
// Neither ever receives key material or tokens.
//
// Thread safety: both may be called from any thread; whole lines never interleave.

#include <string>
#include <string_view>
#include <vector>

#include "orvane/export.h"

namespace orvane {

ORVANE_EXPORT void platformLog(std::string_view line);
void printLine(std::string_view line);

// For tests: while a LogCapture is alive, lines of both kinds are recorded by it instead
// of being written (or as well, with alsoWrite). Captures nest; the innermost one records.
// Lines from every thread are captured, so a test sees what its background work logged.
class LogCapture {
 public:
  explicit LogCapture(bool alsoWrite = false);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Lines as given, without the "orvane: " prefix or the line break.
  std::vector<std::string> platformLines() const;
  std::vector<std::string> stdoutLines() const;
  // Every line of both kinds, in the order written.
  std::vector<std::string> allLines() const;

 private:
  friend struct LogSink;
  LogCapture* previous_ = nullptr;
  bool alsoWrite_ = false;
  std::vector<std::string> platform_;
  std::vector<std::string> stdout_;
  std::vector<std::string> all_;
};

}  // namespace orvane
