// SPDX-License-Identifier: Apache-2.0
#pragma once
// Every diagnostic line of the library goes through logLine(), at a level, to the handler
// the application installed with setLogHandler() (<orvane/platform.h>). The default handler
// writes warnings and errors to standard error, prefixed "orvane: "; nothing ever goes to
// standard output, which belongs to the application.
//
// Lines never carry session ids, access tokens, access codes, challenges, PINs or key
// material: callers leave them out. Text that came from a server may be logged only through
// printableText(), so a hostile reply cannot drive the terminal of whoever reads the log.
//
// Thread safety: logLine may be called from any thread; the handler sees one line at a time.

#include <string>
#include <string_view>
#include <vector>

#include "orvane/export.h"
#include "orvane/platform.h"

namespace orvane {

// Exported for the screen library, which has no other way to the log.
ORVANE_EXPORT void logLine(LogLevel level, std::string_view line);
inline void logDebug(std::string_view line) { logLine(LogLevel::debug, line); }
inline void logInfo(std::string_view line) { logLine(LogLevel::info, line); }
// A local fault the application's operator should see (a store that cannot be read).
inline void platformLog(std::string_view line) { logLine(LogLevel::warning, line); }
inline void logError(std::string_view line) { logLine(LogLevel::error, line); }

// For tests: while a LogCapture is alive, every line is recorded by it instead of reaching
// the handler (or as well, with alsoWrite). Captures nest; the innermost one records. Lines
// from every thread are captured, so a test sees what its background work logged.
class LogCapture {
 public:
  explicit LogCapture(bool alsoWrite = false);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Lines at info level and above, as given.
  std::vector<std::string> platformLines() const;
  // Lines at debug level.
  std::vector<std::string> debugLines() const;
  // Every line, in the order written.
  std::vector<std::string> allLines() const;

 private:
  friend struct LogSink;
  LogCapture* previous_ = nullptr;
  bool alsoWrite_ = false;
  std::vector<std::string> platform_;
  std::vector<std::string> debug_;
  std::vector<std::string> all_;
};

}  // namespace orvane
