// SPDX-License-Identifier: Apache-2.0
#include "commands.h"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <future>
#include <iostream>
#include <nlohmann/json.hpp>

#include "keystore/account_directory.h"
#include "orvane/screen.h"
#include "platform/settings_keys.h"
#include "platform/url.h"
#include "server/auth_server.h"
#include "server/system_service.h"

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
    case UserVerification::approve:
      return makeFixedUserCheck(UserCheckOutcome::approved);
    case UserVerification::deny:
      return makeFixedUserCheck(UserCheckOutcome::failed);
    case UserVerification::prompt:
      return makeTerminalUserCheck();
  }
  return nullptr;
}

// The operation Ctrl-C cancels. Never freed: a handler running on another thread must never
// find it gone, and a command runs one operation.
std::atomic<const Operation*> gInterruptible{nullptr};
std::atomic<bool> gInterrupted{false};

void onInterrupt(int) {
  gInterrupted = true;
  if (const Operation* op = gInterruptible.load()) op->cancel();
}

}  // namespace

void catchInterrupts() {
  struct sigaction action = {};
  action.sa_handler = onInterrupt;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  (void)sigaction(SIGINT, &action, nullptr);  // fails only for an invalid signal
}

void cancelOnInterrupt(const Operation& op) {
  gInterruptible = new Operation(op);
  // A Ctrl-C that came while the operation started found nothing to cancel yet.
  if (gInterrupted) op.cancel();
}

std::string jsonLine(const nlohmann::json& value) {
  return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

void chooseKeys(const GlobalOptions& options, Platform& platform) {
  if (options.keys.empty() || options.keys == "software") return;
  platform.keyToken = options.keys;
  platform.pinProvider = options.pinFile.empty() ? makeTerminalPinProvider() : makeFilePinProvider(options.pinFile);
}

std::string protectionText(const KeyProtection& p) {
  if (p.kind == KeyProtection::Kind::software) return "software (a file readable by this user)";
  // The token's texts come from the token; they reach the terminal as printable text.
  std::string text = "pkcs11 token \"" + printableText(p.tokenLabel) + "\"";
  if (!p.tokenPresent) return text + " (not present)";
  return text + " (" + printableText(p.model) + ", " + printableText(p.manufacturer) + ")";
}

void setUp(const GlobalOptions& options) {
  if (options.verbose) {
    setLogHandler([](LogLevel level, std::string_view line) {
      static constexpr const char* kNames[] = {"debug", "info", "warning", "error"};
      std::cerr << "orvane: " << kNames[static_cast<int>(level)] << ": " << line << std::endl;
    });
  }
  Platform platform;
  if (!options.stateDir.empty()) platform.stateDirectory = options.stateDir;
  platform.userCheck = userCheckFor(options.uv);
  chooseKeys(options, platform);
  Platform::install(platform);
  auto& api = OrvaneAPI::client();
  if (!options.server.empty()) api.configure(options.clientId, options.server);
  if (!options.user.empty()) api.useAccount(options.user);
  if (!options.origin.empty()) api.setDevOrigin(options.origin);
  api.setTransportSecurity(transportSecurity(options));
}

TransportSecurity transportSecurity(const GlobalOptions& options) {
  return {.caFile = options.caFile, .pinnedPublicKey = options.pinnedKey, .allowInsecureHttp = options.insecureHttp};
}

int report(const GlobalOptions& options, const BaseResponse& record, const char* productName,
           const std::string& product) {
  if (options.json) {
    nlohmann::json out{
        {"success", record.success}, {"errorCode", record.errorCode}, {"errorMessage", record.errorMessage}};
    if (productName) out[productName] = product;
    std::cout << jsonLine(out) << std::endl;
  } else if (record.success && productName) {
    std::cout << printableText(product) << std::endl;
  }
  if (!record.success) {
    std::cerr << printableText(record.errorMessage) << std::endl;
    return record.kind == ErrorKind::cancelled && gInterrupted ? kInterrupted : kFailed;
  }
  return kSuccess;
}

int reportFailure(const GlobalOptions& options, const std::string& message) {
  return report(options, LoginResponse::buildFailure(message), nullptr, "");
}

int status(const GlobalOptions& options) {
  auto& api = OrvaneAPI::client();
  // An account state that cannot be read is a failure that names its cause, never "no account".
  const auto account = api.accountStatus();
  if (!account.ok()) return reportFailure(options, account.error().message);
  // The selected account's own keys: the folder keeps one set per account.
  const auto folder = Platform::current().settings;
  const AccountDirectory directory(folder);
  const auto found = directory.resolve(urlOrigin(options.server).value_or(""), options.user);
  if (!found.ok()) return reportFailure(options, found.error().message);
  const auto settings = directory.scope(found.value() ? found.value()->slot : "none");
  nlohmann::json out{
      {"hasAccount", account.value().hasAccount},
      {"isLoggedIn", account.value().isLoggedIn},
      {"username", jsonOf(settings->valueForKey(keys::kUsername))},
      {"accessToken", jsonOf(settings->valueForKey(keys::kAccessToken))},
      {"credentialId", jsonOf(settings->valueForKey(keys::kCredentialId))},
      {"keyHandle", jsonOf(settings->valueForKey(keys::kKeyHandle))},
      {"counter", jsonOf(settings->valueForKey(keys::kKeyCounter))},
      {"keyLayer", jsonOf(settings->valueForKey(keys::kKeyLayer))},
  };
  const KeyProtection protection = Platform::current().keys->protection();
  if (options.json) {
    out["keyProtection"] = protection.kind == KeyProtection::Kind::software
                               ? nlohmann::json{{"kind", "software"}}
                               : nlohmann::json{{"kind", "pkcs11"},
                                                {"tokenLabel", protection.tokenLabel},
                                                {"model", protection.model},
                                                {"manufacturer", protection.manufacturer},
                                                {"tokenPresent", protection.tokenPresent}};
    std::cout << jsonLine(out) << std::endl;
    return kSuccess;
  }
  for (const auto& [name, value] : out.items()) {
    std::cout << name << ": " << printableText(value.is_string() ? value.get<std::string>() : jsonLine(value)) << "\n";
  }
  std::cout << "keyProtection: " << protectionText(protection) << "\n";
  return kSuccess;
}

int accounts(const GlobalOptions& options) {
  const auto listed = OrvaneAPI::client().accounts();
  if (!listed.ok()) return reportFailure(options, listed.error().message);
  for (const AccountInfo& a : listed.value()) {
    if (options.json) {
      std::cout << jsonLine(nlohmann::json{{"username", a.username},
                                           {"origin", a.origin},
                                           {"baseURL", a.baseURL},
                                           {"clientId", a.clientId},
                                           {"selected", a.selected},
                                           {"loggedIn", a.loggedIn}})
                << std::endl;
      continue;
    }
    std::cout << (a.selected ? "* " : "  ") << printableText(a.username) << " at "
              << printableText(a.origin.empty() ? std::string("(server not yet recorded)") : a.origin)
              << (a.loggedIn ? " (logged in)" : "") << "\n";
  }
  return kSuccess;
}

int remoteLogin(const GlobalOptions& options, const std::string& session, const std::string& svgFile) {
  // The screen runs the approval itself; this thread drains the main queue as an
  // application's interface thread would, and watches for the answer so it knows when to draw.
  auto answer = std::make_shared<std::promise<RemoteLoginResponse>>();
  auto answered = answer->get_future();
  auto shown = std::make_shared<screen::OrvaneRemoteLoginViewController>(
      [answer](const std::string& s, const std::function<void(RemoteLoginResponse)>& onComplete) {
        OrvaneAPI::client().remoteLogin(s, [answer, onComplete](RemoteLoginResponse r) {
          answer->set_value(r);
          onComplete(std::move(r));
        });
      });
  shown->setSession(session);
  shown->view();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
  while (answered.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > deadline) return reportFailure(options, "the screen never ran the approval");
    mainQueue().drainFor(std::chrono::milliseconds(20));
  }
  mainQueue().drain();  // the label changes on the main queue, after the answer
  const RemoteLoginResponse r = answered.get();

  if (const auto laidOut = screen::solveLayout(*shown->view(), screen::UIScreen::phone()); !laidOut.ok()) {
    return reportFailure(options, laidOut.error().message);
  }
  if (!svgFile.empty()) {
    std::ofstream out(svgFile, std::ios::binary);
    out << screen::renderSVG(*shown->view());
    if (!out.good()) return reportFailure(options, "cannot write " + svgFile);
  }
  if (options.json || !r.success) return report(options, r, "accessCode", r.accessCode);
  screen::TerminalOptions terminal;
  terminal.ansi = isatty(STDOUT_FILENO);
  std::cout << screen::renderTerminal(*shown->view(), terminal) << std::flush;
  if (isatty(STDIN_FILENO)) {
    std::string line;
    std::getline(std::cin, line);
  }
  return kSuccess;
}

namespace {

// An address that stands for every interface: nothing a browser or a client could name as
// the site, so the origin and relying-party id cannot be made from it.
bool isEveryAddress(const std::string& host) { return host == "0.0.0.0" || host == "::"; }

}  // namespace

int serve(AuthServer::Options options) {
  // Standard error, in the form journald keeps when it is journald's stream.
  const server::ServiceLog log;
  // An IPv6 address may come as it is written in a URL.
  if (options.host.size() > 2 && options.host.front() == '[' && options.host.back() == ']') {
    options.host = options.host.substr(1, options.host.size() - 2);
  }
  if (options.host.empty()) {
    log.write(server::LogPriority::error,
              "orvane serve: --host is empty: give the address to listen on, such as 127.0.0.1, or 0.0.0.0 or :: "
              "for every address");
    return kUsage;
  }
  if (isEveryAddress(options.host) && (options.origin.empty() || options.rpId.empty())) {
    log.write(server::LogPriority::error,
              "orvane serve: --host " + options.host +
                  " listens on every address, so the origin and relying-party id cannot be derived from it: give "
                  "--origin and --rp-id (ORVANE_ORIGIN, ORVANE_RP_ID), for example --origin https://auth.example.com "
                  "--rp-id auth.example.com");
    return kUsage;
  }

  // Blocked before the server starts its threads, so that only sigwait below receives them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Fails only for an invalid first argument.
  (void)pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  options.onPush = [](const std::string& token, const std::string& payload) {
    // The device token opens that device's push stream: it is never printed.
    std::cout << "push " << (token.empty() ? "(no device token)" : "(to a device)") << " " << payload << std::endl;
  };
  // What the server keeps from clients is the text of its own faults.
  options.log = [log](const std::string& line) { log.write(server::LogPriority::error, "orvane server: " + line); };
  auto server = AuthServer::start(options);
  if (!server.ok()) {
    log.write(orvane::server::LogPriority::error, "orvane serve: " + server.error().message);
    return kFailed;
  }
  std::cout << "serving " << server.value()->baseURL() << " (origin " << server.value()->origin() << ", rpId "
            << server.value()->rpId() << "); Ctrl-C stops" << std::endl;
  // The socket listens already: a client that connects now is served.
  orvane::server::notifyReady("serving " + server.value()->baseURL() + " (origin " + server.value()->origin() + ")");
  int received = 0;
  sigwait(&signals, &received);
  orvane::server::notifyStopping();
  server.value()->stop();
  return kSuccess;
}

}  // namespace orvane::cli
