// SPDX-License-Identifier: Apache-2.0
// `orvane agent`: the device side of remote sign-in. Keeps the push stream open, and for each
// notification presents the remote-login screen (or, with --json, prints one line), runs the
// user check and shows the access code. Runs until SIGINT or SIGTERM.
//
// Start-up: the device token is kept in the state folder ("agent-device-token", mode 0600).
// Without one, or when the server no longer takes it, the agent obtains a new one with the
// stored access token (logging in first when that has expired) and registers it with
// updateDeviceToken. The token is never printed.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "commands.h"
#include "orvane/printable_text.h"
#include "orvane/push.h"
#include "orvane/screen.h"

namespace orvane::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kTokenFile = "agent-device-token";

std::optional<std::string> readToken(const fs::path& file) {
  std::ifstream in(file);
  std::string token;
  if (!std::getline(in, token) || token.empty()) return std::nullopt;
  return token;
}

bool writeToken(const fs::path& file, const std::string& token) {
  const fs::path temporary = file.string() + ".new";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string line = token + "\n";
  const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && ::fsync(fd) == 0;
  (void)::close(fd);  // after fsync() the line is on disk, whatever close() says
  return written && ::rename(temporary.c_str(), file.c_str()) == 0;
}

std::optional<std::string> registerToken(const std::string& token) {
  return await<std::optional<std::string>>(
      [&](auto done) { OrvaneAPI::client().updateDeviceToken(token, std::move(done)); });
}

Result<std::string> requestDeviceToken() {
  return await<Result<std::string>>([](auto done) { OrvaneAPI::client().requestPushDeviceToken(std::move(done)); });
}

// A device token the server takes for this device, or the reason there is none. Every
// request goes through the library, so the transport options of the command line (the CA
// file, the pinned key, plain http) hold for it as for every other command.
Result<std::string> deviceToken(bool reuse) {
  auto& api = OrvaneAPI::client();
  const fs::path file = Platform::current().stateDirectory / kTokenFile;
  if (reuse) {
    if (const auto saved = readToken(file); saved && !registerToken(*saved)) return *saved;
  }
  Result<std::string> minted = requestDeviceToken();
  if (!minted.ok() && (minted.error().kind == ErrorKind::noAccount || minted.error().httpStatus == 401)) {
    // The stored access token has expired (or there is none): a login brings a fresh one.
    const auto login = await<LoginResponse>([&](auto done) { api.login(std::move(done)); });
    if (!login.success) {
      return Error{"orvaneCli", 1, "cannot obtain a device token: " + printableText(login.errorMessage)};
    }
    minted = requestDeviceToken();
  }
  if (!minted.ok())
    return Error{"orvaneCli", 1, "cannot obtain a device token: " + printableText(minted.error().message)};
  if (const auto error = registerToken(minted.value())) {
    return Error{"orvaneCli", 1, "cannot register the device token: " + printableText(*error)};
  }
  if (!writeToken(file, minted.value()))
    std::cerr << "orvane agent: cannot save the device token in " << file << std::endl;
  return minted;
}

class Agent {
 public:
  explicit Agent(const GlobalOptions& options)
      : options_(options), root_(std::make_shared<screen::UIViewController>()) {}

  void onNotification(const UserInfo& info) {
    const auto found = info.find("session");
    const std::string* session = found == info.end() ? nullptr : std::any_cast<std::string>(&found->second);
    if (!session || session->empty())
      return printResult(nullptr, RemoteLoginResponse::buildFailure("notification has no session"));
    if (options_.json) {
      const std::string id = *session;
      OrvaneAPI::client().remoteLogin(id, [this, id](const RemoteLoginResponse& r) { printResult(&id, r); });
      return;
    }
    screen::presentRemoteLogin(
        *root_, info, [this](const std::string& s, const std::function<void(RemoteLoginResponse)>& onComplete) {
          OrvaneAPI::client().remoteLogin(s, [this, s, onComplete](RemoteLoginResponse r) {
            r.accessCode = printableText(r.accessCode);
            onComplete(r);  // posts the label's new text to the main queue
            mainQueue().async([this, s, r] { showScreen(s, r); });
          });
        });
  }

 private:
  void printResult(const std::string* session, const RemoteLoginResponse& r) {
    const std::lock_guard lock(printing_);
    if (options_.json) {
      nlohmann::ordered_json line{{"session", session ? json(*session) : json(nullptr)}};
      if (r.success) {
        line["accessCode"] = r.accessCode;
      } else {
        line["errorMessage"] = r.errorMessage;
      }
      // ASCII only: a C1 control character in a session id or a message is escaped like any
      // other character outside ASCII, so the line is safe for a terminal.
      std::cout << line.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace) << std::endl;
    } else {
      std::cout << "sign-in " << (session ? printableText(*session) : "?")
                << " not approved: " << printableText(r.errorMessage) << std::endl;
    }
  }

  // On the main queue, after the label has its text.
  void showScreen(const std::string& session, const RemoteLoginResponse& r) {
    if (!r.success) return printResult(&session, r);
    const auto shown = root_->presentedViewController();
    if (!shown || !screen::solveLayout(*shown->view(), screen::UIScreen::phone()).ok()) return printResult(&session, r);
    screen::TerminalOptions terminal;
    terminal.ansi = isatty(STDOUT_FILENO);
    terminal.closeHint = "the next request replaces it";
    const std::lock_guard lock(printing_);
    std::cout << screen::renderTerminal(*shown->view(), terminal) << std::flush;
  }

  const GlobalOptions& options_;
  std::shared_ptr<screen::UIViewController> root_;
  std::mutex printing_;
};

}  // namespace

int agent(const GlobalOptions& options) {
  // Blocked before any thread starts, so only the waiting thread below receives them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Fails only for an invalid first argument.
  (void)pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  setUp(options);

  // The push stream is at the account's server, which the account remembers.
  std::string server = options.server;
  if (server.empty()) {
    if (const auto account = actedOn(options)) server = account->baseURL;
  }
  if (server.empty()) {
    std::cerr << "orvane agent: --server is required (no account remembers its server)" << std::endl;
    return kUsage;
  }
  if (!OrvaneAPI::client().hasAccount()) {
    std::cerr << "orvane agent: no account on this device: register first" << std::endl;
    return kFailed;
  }
  auto token = deviceToken(/*reuse=*/true);
  if (!token.ok()) {
    std::cerr << "orvane agent: " << token.error().message << std::endl;
    return kFailed;
  }

  std::atomic<bool> quit{false};
  std::atomic<bool> refused{false};
  std::thread signalWaiter([&] {
    int received = 0;
    sigwait(&signals, &received);
    quit = true;
    mainQueue().async([] {});  // wakes the loop below
  });

  Agent agent(options);
  const auto listen = [&](const std::string& deviceToken) {
    PushListener::Options o;
    o.baseURL = server;
    o.deviceToken = deviceToken;
    o.security = transportSecurity(options);
    return std::make_unique<PushListener>(
        o, [&](const UserInfo& info) { agent.onNotification(info); },
        [&](const Error& e) {
          std::cerr << "orvane agent: " << printableText(e.message) << std::endl;
          if (e.code == 401 || e.code == 403) {
            refused = true;
            mainQueue().async([] {});
          }
        });
  };
  auto listener = listen(token.value());
  if (!options.json) std::cout << "waiting for sign-in requests; Ctrl-C stops" << std::endl;
  int status = kSuccess;
  while (!quit) {
    mainQueue().drainFor(std::chrono::milliseconds(500));
    if (refused.exchange(false)) {
      // The server no longer knows the token (its database was replaced, say): a new one.
      listener.reset();
      token = deviceToken(/*reuse=*/false);
      if (!token.ok()) {
        std::cerr << "orvane agent: " << token.error().message << std::endl;
        status = kFailed;
        break;
      }
      listener = listen(token.value());
    }
  }
  listener.reset();
  if (!quit) ::kill(::getpid(), SIGTERM);  // lets the waiting thread finish
  signalWaiter.join();
  mainQueue().drain();
  return status;
}

}  // namespace orvane::cli
