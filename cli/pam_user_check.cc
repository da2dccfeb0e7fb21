// SPDX-License-Identifier: Apache-2.0
#include "pam_user_check.h"

#include <fcntl.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace orvane::cli {
namespace {

// The controlling terminal, with echo off while a secret is typed.
std::optional<std::string> askTerminal(const std::string& prompt, bool echo) {
  // Uses /dev/tty rather than stdin, so the question reaches the user even when stdin or stdout
  // are redirected; with no terminal the answer is absent.
  const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (tty < 0) return std::nullopt;
  termios saved{};
  const bool isTerminal = ::tcgetattr(tty, &saved) == 0;
  // Echo is turned off only when the descriptor really is a terminal; TCSAFLUSH also drops input
  // typed before the prompt, so it cannot end up in the secret.
  if (isTerminal && !echo) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    (void)::tcsetattr(tty, TCSAFLUSH, &quiet);
  }
  (void)!::write(tty, prompt.data(), prompt.size());
  std::string line;
  bool ended = false;
  // Reads one byte at a time, up to 4096 bytes; if input ends or the limit is reached before a
  // newline, ended stays false and there is no answer.
  for (char c = 0; line.size() < 4096;) {
    const ssize_t n = ::read(tty, &c, 1);
    if (n <= 0) break;
    if (c == '\n') {
      ended = true;
      break;
    }
    line.push_back(c);
  }
  // The saved settings come back before the descriptor closes, and a newline is written because
  // the Enter that ended the secret was not echoed.
  if (isTerminal && !echo) {
    (void)::tcsetattr(tty, TCSAFLUSH, &saved);
    (void)!::write(tty, "\n", 1);
  }
  ::close(tty);
  if (!ended) return std::nullopt;
  return line;
}

void tell(const char* text) {
  if (text == nullptr) return;
  const int tty = ::open("/dev/tty", O_WRONLY | O_CLOEXEC | O_NOCTTY);
  const int fd = tty >= 0 ? tty : STDERR_FILENO;
  (void)!::write(fd, text, std::strlen(text));
  (void)!::write(fd, "\n", 1);
  if (tty >= 0) ::close(tty);
}

// Reaches converse through pam_conv's data pointer; unanswered is set whenever converse gives up,
// which is how evaluate tells a cancelled check from a refused one.
struct Conversation {
  const PamCheckSettings* settings;
  std::stop_token stop;
  bool unanswered = false;
};

// PAM frees each answer it gets: they are made with malloc, and a secret is wiped before ours
// go. Every question unanswered ends the conversation (PAM_CONV_ERR).
int converse(int count, const pam_message** messages, pam_response** responses, void* data) {
  auto* conversation = static_cast<Conversation*>(data);
  if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  // calloc leaves every resp null, so informational messages keep a null answer and the cleanup in
  // fail frees only the answers already made.
  auto* answers = static_cast<pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
  if (answers == nullptr) return PAM_BUF_ERR;
  const auto fail = [&] {
    for (int i = 0; i < count; ++i) {
      if (answers[i].resp != nullptr) {
        explicit_bzero(answers[i].resp, std::strlen(answers[i].resp));
        std::free(answers[i].resp);
      }
    }
    std::free(answers);
    conversation->unanswered = true;
    return PAM_CONV_ERR;
  };
  for (int i = 0; i < count; ++i) {
    // Checked before each question, so a stop ends the check at the next prompt but does not
    // interrupt a terminal read already waiting.
    if (conversation->stop.stop_requested()) return fail();
    const pam_message* m = messages[i];
    const std::string prompt = m->msg ? m->msg : "";
    std::optional<std::string> answer;
    switch (m->msg_style) {
      case PAM_PROMPT_ECHO_OFF:
        answer = conversation->settings->secret ? conversation->settings->secret(prompt) : askTerminal(prompt, false);
        break;
      case PAM_PROMPT_ECHO_ON:
        answer = askTerminal(prompt, true);
        break;
      case PAM_ERROR_MSG:
      case PAM_TEXT_INFO:
        tell(m->msg);
        continue;
      default:
        return fail();
    }
    if (!answer) return fail();
    answers[i].resp = ::strdup(answer->c_str());
    // The C copy now holds the secret, so the std::string's bytes are wiped before it is
    // destroyed.
    explicit_bzero(answer->data(), answer->size());
    if (answers[i].resp == nullptr) return fail();
  }
  *responses = answers;
  return PAM_SUCCESS;
}

std::string currentUser() {
  const passwd* entry = ::getpwuid(::geteuid());
  return entry != nullptr && entry->pw_name != nullptr ? entry->pw_name : "";
}

class PamUserCheck final : public UserCheck {
 public:
  explicit PamUserCheck(PamCheckSettings settings) : settings_(std::move(settings)) {}

  UserCheckAnswer evaluate(std::string_view prompt) override { return evaluate(prompt, {}); }

  UserCheckAnswer evaluate(std::string_view prompt, std::stop_token stop) override {
    // One conversation on the terminal at a time.
    const std::lock_guard lock(mutex_);
    const std::string user = settings_.user.empty() ? currentUser() : settings_.user;
    if (user.empty()) return {UserCheckOutcome::unavailable, "The user this process runs as has no name"};
    // The caller's prompt is printed only when questions will be asked on the terminal, that is,
    // without a secret provider.
    if (!prompt.empty() && !settings_.secret) tell(std::string(prompt).c_str());
    // PAM keeps this frame's address through conv until pam_end, which runs before every later
    // return.
    Conversation conversation{&settings_, std::move(stop)};
    const pam_conv conv{converse, &conversation};
    pam_handle_t* handle = nullptr;
    const int started = settings_.configFolder.empty()
                            ? ::pam_start(settings_.service.c_str(), user.c_str(), &conv, &handle)
                            : ::pam_start_confdir(settings_.service.c_str(), user.c_str(), &conv,
                                                  settings_.configFolder.c_str(), &handle);
    if (started != PAM_SUCCESS) {
      if (handle) ::pam_end(handle, started);
      return {UserCheckOutcome::unavailable, "PAM cannot start the service " + settings_.service};
    }
    // PAM_DISALLOW_NULL_AUTHTOK makes a user with an empty password fail instead of passing.
    int status = ::pam_authenticate(handle, PAM_DISALLOW_NULL_AUTHTOK);
    // An account that is locked or expired is not verified, whatever the password.
    if (status == PAM_SUCCESS) status = ::pam_acct_mgmt(handle, PAM_DISALLOW_NULL_AUTHTOK);
    // pam_strerror needs the handle, so the reason is read before pam_end frees it.
    const std::string reason = status == PAM_SUCCESS ? "" : ::pam_strerror(handle, status);
    ::pam_end(handle, status);
    if (status == PAM_SUCCESS) return {UserCheckOutcome::verified, ""};
    // Counts as cancelled even when PAM reported an authentication error, if the conversation gave
    // up or a stop was requested.
    if (conversation.unanswered || conversation.stop.stop_requested()) {
      return {UserCheckOutcome::cancelled, "The check was cancelled"};
    }
    return {UserCheckOutcome::failed, "PAM refused: " + reason};
  }

 private:
  const PamCheckSettings settings_;
  std::mutex mutex_;
};

}  // namespace

std::shared_ptr<UserCheck> makePamUserCheck(PamCheckSettings settings) {
  return std::make_shared<PamUserCheck>(std::move(settings));
}

}  // namespace orvane::cli
