// SPDX-License-Identifier: Apache-2.0
#include "platform/log.h"

#include <cstdio>
#include <mutex>

namespace orvane {
namespace {

void writeToStandardError(LogLevel level, std::string_view line) {
  if (level < LogLevel::warning) return;
  std::fputs("orvane: ", stderr);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace

// One lock guards the capture chain, the handler and the calls of it, so a line is never
// half-captured or interleaved with another thread's line, and a handler being replaced is
// never called after setLogHandler() returns.
//
// The lock and the handler are never destroyed: the library's threads may still log while
// the process exits, after static objects have been destroyed.
struct LogSink {
  static std::mutex& mutex() {
    static std::mutex& m = *new std::mutex;
    return m;
  }
  static LogCapture*& current() {
    static LogCapture* capture = nullptr;
    return capture;
  }
  static LogHandler& handler() {
    static LogHandler& h = *new LogHandler;
    return h;
  }

  static void write(LogLevel level, std::string_view line) {
    const std::lock_guard lock(mutex());
    if (LogCapture* capture = current(); capture != nullptr) {
      (level == LogLevel::debug ? capture->debug_ : capture->platform_).emplace_back(line);
      capture->all_.emplace_back(line);
      if (!capture->alsoWrite_) return;
    }
    if (const LogHandler& h = handler()) {
      // A handler that throws must not take the library's thread down with it.
      try {
        h(level, line);
      } catch (...) {
        writeToStandardError(LogLevel::error, "the log handler threw; the line is lost");
      }
      return;
    }
    writeToStandardError(level, line);
  }
};

void logLine(LogLevel level, std::string_view line) { LogSink::write(level, line); }

void setLogHandler(LogHandler handler) {
  const std::lock_guard lock(LogSink::mutex());
  LogSink::handler() = std::move(handler);
}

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

std::vector<std::string> LogCapture::debugLines() const {
  const std::lock_guard lock(LogSink::mutex());
  return debug_;
}

std::vector<std::string> LogCapture::allLines() const {
  const std::lock_guard lock(LogSink::mutex());
  return all_;
}

}  // namespace orvane
