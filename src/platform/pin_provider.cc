// SPDX-License-Identifier: Apache-2.0
// The PIN providers of <orvane/platform.h>. None of them keeps the PIN: each reads it afresh
// when the token layer asks, and the layer clears its copy once the token has taken it.

#include <fcntl.h>
#include <openssl/crypto.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <string>

#include "orvane/platform.h"

namespace orvane {
namespace {

// Longer than any PIN a token takes; a longer line is not a PIN.
constexpr size_t kLongestPin = 256;

class CallbackPinProvider final : public PinProvider {
 public:
  explicit CallbackPinProvider(std::function<std::optional<std::string>(std::string_view)> callback)
      : callback_(std::move(callback)) {}
  std::optional<std::string> pin(std::string_view tokenLabel) override {
    if (!callback_) return std::nullopt;
    try {
      return callback_(tokenLabel);
    } catch (...) {
      return std::nullopt;
    }
  }

 private:
  const std::function<std::optional<std::string>(std::string_view)> callback_;
};

class FilePinProvider final : public PinProvider {
 public:
  explicit FilePinProvider(std::filesystem::path file) : file_(std::move(file)) {}
  std::optional<std::string> pin(std::string_view) override {
    std::ifstream in(file_);
    std::string line;
    if (!in || !std::getline(in, line) || line.size() > kLongestPin) {
      OPENSSL_cleanse(line.data(), line.size());
      return std::nullopt;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }

 private:
  const std::filesystem::path file_;
};

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads one line; absent at end of input or on a read error.
std::optional<std::string> readLine(int fd) {
  std::string line;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      OPENSSL_cleanse(line.data(), line.size());
      return std::nullopt;
    }
    if (c == '\n') return line;
    if (line.size() < kLongestPin) line.push_back(c);
  }
}

class TerminalPinProvider final : public PinProvider {
 public:
  std::optional<std::string> pin(std::string_view tokenLabel) override {
    const std::lock_guard lock(mutex_);
    const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (tty < 0) return std::nullopt;
    // The label is the token's own text; only printable characters reach the terminal.
    std::string prompt = "PIN for key token \"";
    for (const char c : tokenLabel) prompt.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c);
    prompt += "\": ";
    std::optional<std::string> answer;
    termios saved{};
    const bool isTerminal = ::tcgetattr(tty, &saved) == 0;
    if (isTerminal) {
      termios quiet = saved;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      quiet.c_lflag |= ECHONL;
      (void)::tcsetattr(tty, TCSAFLUSH, &quiet);
    }
    if (writeAll(tty, prompt)) answer = readLine(tty);
    if (isTerminal) (void)::tcsetattr(tty, TCSAFLUSH, &saved);
    (void)::close(tty);  // a terminal: nothing is lost if closing fails
    return answer;
  }

 private:
  std::mutex mutex_;
};

}  // namespace

std::shared_ptr<PinProvider> makeCallbackPinProvider(
    std::function<std::optional<std::string>(std::string_view tokenLabel)> callback) {
  return std::make_shared<CallbackPinProvider>(std::move(callback));
}

std::shared_ptr<PinProvider> makeFilePinProvider(const std::filesystem::path& file) {
  return std::make_shared<FilePinProvider>(file);
}

std::shared_ptr<PinProvider> makeTerminalPinProvider() { return std::make_shared<TerminalPinProvider>(); }

}  // namespace orvane
