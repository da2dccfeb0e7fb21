#include "platform/log.h"

#include <cstdio>
#include <mutex>

namespace orvane {

// One lock guards the capture chain, the recorded lines and the writes themselves, so a
// line is never half-captured or interleaved with another thread's line.
struct LogSink {
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static LogCapture*& current() {
    static LogCapture* capture = nullptr;
    return capture;
  }

  static void write(std::string_view line, bool toStdout) {
    const std::lock_guard lock(mutex());
    LogCapture* capture = current();
    if (capture != nullptr) {
      (toStdout ? capture->stdout_ : capture->platform_).emplace_back(line);
      capture->all_.emplace_back(line);
      if (!capture->alsoWrite_) return;
    }
    if (toStdout) {
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fputc('\n', stdout);
      std::fflush(stdout);
    } else {
      std::fputs("orvane: ", stderr);
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fputc('\n', stderr);
      std::fflush(stderr);
    }
  }
};

void platformLog(std::string_view line) { LogSink::write(line, false); }
void printLine(std::string_view line) { LogSink::write(line, true); }

LogCapture::LogCapture(bool alsoWrite) : alsoWrite_(alsoWrite) {
  const std::lock_guard lock(LogSink::mutex());
  previous_ = LogSink::current();
  LogSink::current() = this;
}

LogCapture::~LogCapture() {
  const std::lock_guard lock(LogSink::mutex());
  // Captures are scoped, so the innermost one is the one that ends; guard anyway so an
  // out-of-order end cannot leave a dangling pointer behind.
  LogCapture** link = &LogSink::current();
  while (*link != nullptr && *link != this) link = &(*link)->previous_;
  if (*link == this) *link = previous_;
}

std::vector<std::string> LogCapture::platformLines() const {
  const std::lock_guard lock(LogSink::mutex());
  return platform_;
}

std::vector<std::string> LogCapture::stdoutLines() const {
  const std::lock_guard lock(LogSink::mutex());
  return stdout_;
}

std::vector<std::string> LogCapture::allLines() const {
  const std::lock_guard lock(LogSink::mutex());
  return all_;
}

}  // namespace orvane
