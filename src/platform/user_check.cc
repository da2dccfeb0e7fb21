// SPDX-License-Identifier: Apache-2.0
#include "platform/user_check.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <string>

#include "platform/log.h"
#include "platform/p256.h"

namespace orvane {
namespace {

// These texts double as markers. refusalDetail compares reasons against kDeclined, kNoTerminal and
// kNotInstalled, so rewording one changes which detail a refusal gets.
constexpr char kDeclined[] = "The owner declined";
constexpr char kCancelled[] = "The check was cancelled";
constexpr char kStopped[] = "The operation was cancelled";
constexpr char kNoTerminal[] = "No terminal to ask on";
constexpr char kNotInstalled[] = "No user check is installed";

// The three refusals a developer must tell apart, for the detail: the person said no, there
// was nowhere to ask, or nothing was installed to ask with. The reason is the check's own
// text (this library's, or the application's code), never a server's.
std::string refusalDetail(const std::shared_ptr<UserCheck>& check, const UserCheckAnswer& answer) {
  const std::string& reason = answer.reason;
  switch (answer.outcome) {
    case UserCheckOutcome::approved:
    case UserCheckOutcome::verified:
      return {};
    case UserCheckOutcome::cancelled:
      return "the person cancelled the user check: " + reason;
    case UserCheckOutcome::unavailable:
      // A null check reaches here through consentReportingVerification's default answer.
      // makeRefusingUserCheck reaches it through the same kNotInstalled reason.
      if (!check || answer.reason == kNotInstalled) {
        return "no user check is installed, so no signature can be approved: install one with "
               "Platform::install (makeTerminalUserCheck() or the application's own)";
      }
      if (answer.reason == kNoTerminal) {
        return "no terminal to ask the person on: the process has no controlling terminal (/dev/tty); run it "
               "from a terminal, or install a user check that asks another way";
      }
      // Every other unavailable reason lands here, for example makeFixedUserCheck's "No user check
      // is available".
      return "the user check could not ask the person: " + reason;
    case UserCheckOutcome::failed:
      // failed, and any value outside the listed enumerators, continue below the switch.
      break;
  }
  // kDeclined is what askOnTerminal answers for any line that is not a yes.
  if (answer.reason == kDeclined) return "the person declined the user check";
  return "the user check did not approve: " + reason;
}

// Returns the same stored answer to every request and ignores the prompt. The answer is const, so
// concurrent calls all see the same value.
class FixedUserCheck final : public UserCheck {
 public:
  explicit FixedUserCheck(UserCheckAnswer answer) : answer_(std::move(answer)) {}
  UserCheckAnswer evaluate(std::string_view) override { return answer_; }

 private:
  const UserCheckAnswer answer_;
};

// Loops over short writes and retries on EINTR. A write that reports zero bytes or an error ends
// the loop with false.
bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Trims whitespace at both ends, then lowercases. For example, "  YES \r" becomes "yes", because
// isspace counts the carriage return as blank.
std::string trimmedLower(std::string text) {
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  text.erase(text.begin(), std::find_if_not(text.begin(), text.end(), blank));
  // The reverse iterator's base() points just past the last non-blank character, so everything
  // from there to the end is erased.
  text.erase(std::find_if_not(text.rbegin(), text.rend(), blank).base(), text.end());
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

class TerminalUserCheck final : public UserCheck {
 public:
  // A default stop_token has no stop possible, so askOnTerminal blocks straight in read with no
  // polling.
  UserCheckAnswer evaluate(std::string_view prompt) override { return evaluate(prompt, std::stop_token()); }

  UserCheckAnswer evaluate(std::string_view prompt, std::stop_token stop) override {
    // Two signatures may be asked for at once; their questions must not interleave.
    const std::lock_guard lock(mutex_);
    // /dev/tty is opened for each question. O_NOCTTY keeps the open from acquiring a controlling
    // terminal, and O_CLOEXEC keeps the descriptor out of child processes. Failure gives the
    // kNoTerminal reason, which refusalDetail recognises.
    const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (tty < 0) return {UserCheckOutcome::unavailable, kNoTerminal};
    // One descriptor serves as both input and output.
    UserCheckAnswer answer = askOnTerminal(tty, tty, prompt, std::move(stop));
    (void)::close(tty);  // a terminal: nothing is lost if closing fails
    return answer;
  }

 private:
  // Held for the whole question, waiting included, so a second caller blocks until the first is
  // answered or stopped.
  std::mutex mutex_;
};

}  // namespace

UserCheckAnswer askOnTerminal(int input, int output, std::string_view prompt, std::stop_token stop) {
  // When the prompt cannot be written, nobody was asked, so the answer is cancelled rather than
  // declined.
  if (!writeAll(output, std::string(prompt) + " [y/N] ")) return {UserCheckOutcome::cancelled, kCancelled};
  // The wait for an answer also watches an event that a stop request fires, so a cancelled
  // operation takes its question back at once instead of holding a worker until the owner
  // types something.
  const int stopped = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // If stop was already requested, std::stop_callback runs the lambda during construction. The
  // eventfd is then readable before the first poll.
  const std::stop_callback onStop(stop, [stopped] {
    const uint64_t one = 1;
    // If eventfd failed, stopped is negative and the callback writes nothing. The loop below then
    // polls input alone every 100 ms and rechecks stop_requested.
    if (stopped >= 0) (void)!::write(stopped, &one, sizeof one);
  });
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{stopped};
  std::string line;
  // A generous limit: a line longer than any answer is not an approval.
  constexpr size_t kLongest = 256;
  for (;;) {
    // Without a stop source there is nothing to watch, so the loop goes straight to a blocking
    // read.
    if (stop.stop_possible()) {
      pollfd fds[] = {{input, POLLIN, 0}, {stopped, POLLIN, 0}};
      // With the eventfd, poll waits without limit for either descriptor. Without it, poll watches
      // input only, with a 100 ms timeout.
      const int ready = ::poll(fds, stopped >= 0 ? 2 : 1, stopped >= 0 ? -1 : 100);
      if (ready < 0 && errno == EINTR) continue;
      // Checked before the timeout test and before reading, so a stop wins even when input is
      // ready, and both polling modes notice it.
      if (stop.stop_requested()) {
        (void)writeAll(output, "\n");
        return {UserCheckOutcome::cancelled, kStopped};
      }
      // Only reached in the 100 ms fallback, when the timeout passed with no input.
      if (ready == 0) continue;
    }
    char c = 0;
    // Reads one byte at a time, so bytes after the line break stay in the descriptor for the next
    // reader.
    const ssize_t n = ::read(input, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // End of input or a read error means cancelled. For example, "y" with no line break ends here.
    if (n <= 0) return {UserCheckOutcome::cancelled, kCancelled};
    if (c == '\n') break;
    // Bytes past 256 are read and dropped until the line break. For example, 10000 'y' keep only
    // 256 'y', which is neither "y" nor "yes".
    if (line.size() < kLongest) line.push_back(c);
  }
  const std::string word = trimmedLower(std::move(line));
  if (word == "y" || word == "yes") return {UserCheckOutcome::approved, ""};
  return {UserCheckOutcome::failed, kDeclined};
}

// failed, and any value not listed, produce failed with the reason "The check failed".
std::shared_ptr<UserCheck> makeFixedUserCheck(UserCheckOutcome outcome) {
  switch (outcome) {
    case UserCheckOutcome::approved:
    case UserCheckOutcome::verified:
      return std::make_shared<FixedUserCheck>(UserCheckAnswer{outcome, ""});
    case UserCheckOutcome::cancelled:
      return std::make_shared<FixedUserCheck>(UserCheckAnswer{outcome, kCancelled});
    case UserCheckOutcome::unavailable:
      // This reason differs from kNotInstalled, so refusalDetail reports that the check could not
      // ask rather than the install hint.
      return std::make_shared<FixedUserCheck>(UserCheckAnswer{outcome, "No user check is available"});
    case UserCheckOutcome::failed:
      break;
  }
  return std::make_shared<FixedUserCheck>(UserCheckAnswer{UserCheckOutcome::failed, "The check failed"});
}

Result<void> readyToSign(const SecKey& key, KeyAlgorithm algorithm, ByteSpan digest,
                         const std::shared_ptr<UserCheck>& check, std::string_view prompt, std::stop_token stop) {
  // Both request checks run before consent, so a request that cannot succeed never prompts the
  // owner.
  if (!key.isAlgorithmSupported(KeyOperationType::sign, algorithm)) {
    return Error{"KeyLayer", errSecParam, "This key cannot make that signature"};
  }
  if (digest.size() != p256::kDigestSize) return Error{"KeyLayer", errSecParam, "The digest to sign must be 32 bytes"};
  return consentToSign(check, prompt, std::move(stop));
}

Result<void> consentToSign(const std::shared_ptr<UserCheck>& check, std::string_view prompt, std::stop_token stop) {
  // Drops the verified flag and keeps only whether consent was given.
  Result<bool> consent = consentReportingVerification(check, prompt, std::move(stop));
  if (!consent.ok()) return consent.error();
  return {};
}

Result<bool> consentReportingVerification(const std::shared_ptr<UserCheck>& check, std::string_view prompt,
                                          std::stop_token stop) {
  constexpr char kStoppedMessage[] = "The operation was cancelled before the key signed";
  // A stop requested beforehand returns before the check is asked, with no detail and no log line.
  if (stop.stop_requested()) return Error{"KeyLayer", errSecUserCanceled, kStoppedMessage};
  // This answer stands when check is null, and it leads to the install hint in the detail.
  UserCheckAnswer answer{UserCheckOutcome::unavailable, kNotInstalled};
  if (check) {
    // The check is the application's code: whatever it throws must not escape a signing call.
    try {
      answer = check->evaluate(prompt, stop);
    } catch (const std::exception& e) {
      // A thrown exception becomes a failed answer whose reason is what(), so it maps to
      // errSecAuthFailed.
      answer = {UserCheckOutcome::failed, e.what()};
    } catch (...) {
      answer = {UserCheckOutcome::failed, "The user check stopped with an unknown error"};
    }
  }
  // Builds a refusal whose detail comes from the final answer. Unavailable is logged as a warning
  // and every other refusal as info.
  const auto refusal = [&check, &answer](OSStatus status, std::string message) {
    Error error{"KeyLayer", status, std::move(message)};
    error.detail = refusalDetail(check, answer);
    // Where the refusal happens, once: the layers above only change the message.
    logLine(answer.outcome == UserCheckOutcome::unavailable ? LogLevel::warning : LogLevel::info, error.detail);
    return error;
  };
  switch (answer.outcome) {
    case UserCheckOutcome::approved:
    case UserCheckOutcome::verified:
      // An approval that arrives after the operation was cancelled signs nothing.
      if (stop.stop_requested()) return Error{"KeyLayer", errSecUserCanceled, kStoppedMessage};
      // true only for verified. approved gives false.
      return answer.outcome == UserCheckOutcome::verified;
    case UserCheckOutcome::cancelled:
      return refusal(errSecUserCanceled, "The user check was cancelled: " + answer.reason);
    case UserCheckOutcome::unavailable:
      return refusal(errSecInteractionNotAllowed, "The user check is unavailable: " + answer.reason);
    case UserCheckOutcome::failed:
      break;
  }
  // failed, and any out-of-range outcome, end here.
  return refusal(errSecAuthFailed, "The user check failed: " + answer.reason);
}

bool approves(UserCheckOutcome outcome) {
  return outcome == UserCheckOutcome::approved || outcome == UserCheckOutcome::verified;
}

std::shared_ptr<UserCheck> makeTerminalUserCheck() { return std::make_shared<TerminalUserCheck>(); }

// Uses the kNotInstalled reason so refusalDetail gives the same install hint as a null check.
std::shared_ptr<UserCheck> makeRefusingUserCheck() {
  return std::make_shared<FixedUserCheck>(UserCheckAnswer{UserCheckOutcome::unavailable, kNotInstalled});
}

}  // namespace orvane
