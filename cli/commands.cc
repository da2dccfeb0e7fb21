#include "commands.h"

#include <unistd.h>

#include <csignal>
#include <fstream>
#include <future>
#include <iostream>
#include <nlohmann/json.hpp>

#include "orvane/screen.h"
#include "platform/settings_keys.h"
#include "server/auth_server.h"

namespace orvane::cli {
namespace {

nlohmann::json jsonOf(const std::optional<SettingValue>& value) {
  if (!value) return nullptr;
  return std::visit(
      [](const auto& v) -> nlohmann::json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Bytes>) {
          return nlohmann::json::binary(v);
        } else {
          return v;
        }
      },
      *value);
}

std::shared_ptr<UserCheck> userCheckFor(std::optional<UserVerification> uv) {
  if (!uv) uv = isatty(STDIN_FILENO) ? UserVerification::prompt : UserVerification::deny;
  switch (*uv) {
    case UserVerification::approve: return makeFixedUserCheck(UserCheckOutcome::approved);
    case UserVerification::deny: return makeFixedUserCheck(UserCheckOutcome::failed);
    case UserVerification::prompt: return makeTerminalUserCheck();
  }
  return nullptr;
}

}  // namespace

void setUp(const GlobalOptions& options) {
  Platform platform;
  if (!options.stateDir.empty()) platform.stateDirectory = options.stateDir;
  platform.userCheck = userCheckFor(options.uv);
  Platform::install(platform);
  auto& api = OrvaneAPI::client();
  if (!options.server.empty()) api.configure(options.clientId, options.server);
  if (!options.origin.empty()) api.setDevOrigin(options.origin);
}

int report(const GlobalOptions& options, const BaseResponse& record, const char* productName,
           const std::string& product) {
  if (options.json) {
    nlohmann::json out{{"success", record.success}, {"errorCode", record.errorCode}, {"errorMessage", record.errorMessage}};
    if (productName) out[productName] = product;
    std::cout << out.dump() << std::endl;
  } else if (record.success && productName) {
    std::cout << product << std::endl;
  }
  if (!record.success) {
    std::cerr << record.errorMessage << std::endl;
    return kFailed;
  }
  return kSuccess;
}

int status(const GlobalOptions& options) {
  auto& api = OrvaneAPI::client();
  const auto settings = Platform::current().settings;
  nlohmann::json out{
      {"hasAccount", api.hasAccount()},
      {"isLoggedIn", api.isLoggedIn()},
      {"username", jsonOf(settings->valueForKey(keys::kUsername))},
      {"accessToken", jsonOf(settings->valueForKey(keys::kAccessToken))},
      {"credentialId", jsonOf(settings->valueForKey(keys::kCredentialId))},
      {"keyHandle", jsonOf(settings->valueForKey(keys::kKeyHandle))},
      {"counter", jsonOf(settings->valueForKey(keys::kKeyCounter))},
  };
  if (options.json) {
    std::cout << out.dump() << std::endl;
    return kSuccess;
  }
  for (const auto& [name, value] : out.items()) {
    std::cout << name << ": " << (value.is_string() ? value.get<std::string>() : value.dump()) << "\n";
  }
  return kSuccess;
}

int remoteLogin(const GlobalOptions& options, const std::string& session, const std::string& svgFile) {
  // The screen runs the approval itself; this thread drains the main queue as an
  // application's interface thread would, and watches for the answer so it knows when to draw.
  auto answer = std::make_shared<std::promise<RemoteLoginResponse>>();
  auto answered = answer->get_future();
  auto screen = std::make_shared<OrvaneRemoteLoginViewController>(
      [answer](std::string s, std::function<void(RemoteLoginResponse)> onComplete) {
        OrvaneAPI::client().remoteLogin(s, [answer, onComplete](RemoteLoginResponse r) {
          answer->set_value(r);
          onComplete(std::move(r));
        });
      });
  screen->setSession(session);
  screen->view();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
  while (answered.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::cerr << "orvane: the screen never ran the approval" << std::endl;
      return kFailed;
    }
    mainQueue().drainFor(std::chrono::milliseconds(20));
  }
  mainQueue().drain();  // the label changes on the main queue, after the answer
  const RemoteLoginResponse r = answered.get();

  if (const auto laidOut = solveLayout(*screen->view(), UIScreen::phone()); !laidOut.ok()) {
    std::cerr << "orvane: " << laidOut.error().message << std::endl;
    return kFailed;
  }
  if (!svgFile.empty()) {
    std::ofstream out(svgFile, std::ios::binary);
    out << renderSVG(*screen->view());
    if (!out.good()) {
      std::cerr << "orvane: cannot write " << svgFile << std::endl;
      return kFailed;
    }
  }
  if (options.json || !r.success) return report(options, r, "accessCode", r.accessCode);
  TerminalOptions terminal;
  terminal.ansi = isatty(STDOUT_FILENO);
  std::cout << renderTerminal(*screen->view(), terminal) << std::flush;
  if (isatty(STDIN_FILENO)) {
    std::string line;
    std::getline(std::cin, line);
  }
  return kSuccess;
}

int serve(int port, const std::string& database, const std::string& host) {
  // Blocked before the server starts its threads, so that only sigwait below receives them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  AuthServer::Options options;
  options.host = host;
  options.port = port;
  options.database = database;
  auto server = AuthServer::start(options);
  if (!server.ok()) {
    std::cerr << "orvane serve: " << server.error().message << std::endl;
    return kFailed;
  }
  std::cout << "serving " << server.value()->baseURL() << " (origin " << server.value()->origin() << ", rpId "
            << server.value()->rpId() << "); Ctrl-C stops" << std::endl;
  int received = 0;
  sigwait(&signals, &received);
  server.value()->stop();
  return kSuccess;
}

}  // namespace orvane::cli
