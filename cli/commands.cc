// SPDX-License-Identifier: Apache-2.0
#include "commands.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <fstream>
#include <future>
#include <iostream>
#include <nlohmann/json.hpp>

#include "encoding/base64url.h"
#include "http/transport.h"
#include "keystore/account_directory.h"
#include "orvane/screen.h"
#include "pam_user_check.h"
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
    case UserVerification::verified:
      return makeFixedUserCheck(UserCheckOutcome::verified);
    case UserVerification::pam:
      return makePamUserCheck();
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

// -v: each exchange with the server as one line on standard error: method, URL (without
// its query), status and time. Bodies and headers carry tokens and challenges: never shown.
class WatchedTransport : public Transport {
 public:
  explicit WatchedTransport(std::shared_ptr<Transport> inner) : inner_(std::move(inner)) {}

  Result<HttpResponse> exchange(const HttpRequest& request, const CallContext& context) override {
    const auto started = std::chrono::steady_clock::now();
    Result<HttpResponse> response = inner_->exchange(request, context);
    show(request, response, started);
    return response;
  }
  void send(HttpRequest request, CallContext context, TransportCompletion completion) override {
    const auto started = std::chrono::steady_clock::now();
    HttpRequest shown{request.method, request.url};
    inner_->send(std::move(request), std::move(context),
                 [shown = std::move(shown), started, completion = std::move(completion)](Result<HttpResponse> r) {
                   WatchedTransport::show(shown, r, started);
                   if (completion) completion(std::move(r));
                 });
  }
  Result<HttpResponse> stream(const HttpRequest& request, const CallContext& context, StreamSink& sink) override {
    const auto started = std::chrono::steady_clock::now();
    Result<HttpResponse> response = inner_->stream(request, context, sink);
    show(request, response, started);
    return response;
  }

 private:
  static void show(const HttpRequest& request, const Result<HttpResponse>& response,
                   std::chrono::steady_clock::time_point started) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    const std::string outcome =
        response.ok() ? std::to_string(response.value().status) : "failed (" + response.error().message + ")";
    std::cerr << "orvane: " << request.method << " " << printableText(shownURL(request.url, true)) << " -> "
              << printableText(outcome) << " in " << ms << " ms" << std::endl;
  }

  std::shared_ptr<Transport> inner_;
};

}  // namespace

bool interrupted() { return gInterrupted; }

OperationOptions operationOptions(const GlobalOptions& options) { return OperationOptions{options.timeout}; }

void step(const GlobalOptions& options, const std::string& line) {
  if (options.verbosity >= 1) std::cerr << "orvane: " << printableText(line) << std::endl;
}

// The one table of exit statuses. Kinds are grouped by what a script does next: fix the
// command (usage), retry later (unreachable, timed out), register again or ask the server's
// owner (refused, no account), ask the person (declined), repair the folder (storage).
int exitStatusFor(ErrorKind kind, bool interruptedByUser) {
  switch (kind) {
    case ErrorKind::none:
      return kSuccess;
    case ErrorKind::cancelled:
      return interruptedByUser ? kInterrupted : kFailed;
    case ErrorKind::network:
    case ErrorKind::serverUnavailable:
    case ErrorKind::rateLimited:
    case ErrorKind::badServerReply:
      return kUnreachable;
    case ErrorKind::serverRefused:
    case ErrorKind::credentialUnknown:
      return kRefused;
    case ErrorKind::userCancelled:
    case ErrorKind::userCheckUnavailable:
      return kUserDeclined;
    case ErrorKind::noAccount:
    case ErrorKind::keyMissing:
    case ErrorKind::keyUnavailable:
    case ErrorKind::counterExhausted:
      return kNoAccount;
    case ErrorKind::timeout:
      return kTimedOut;
    case ErrorKind::storage:
      return kStorage;
    case ErrorKind::invalidArgument:
      return kFailed;
  }
  return kFailed;  // a kind added later, before this table learns it
}

std::string exitStatusTable() {
  return "Exit status:\n"
         "  0    success\n"
         "  1    failure without a status of its own (invalid_argument, internal, cancelled)\n"
         "  2    usage: a bad option, configuration file or environment variable\n"
         "  3    the server cannot be reached or used (network, server_unavailable, rate_limited,\n"
         "       bad_server_reply)\n"
         "  4    the server refused (server_refused, credential_unknown)\n"
         "  5    the user check was declined or cannot be asked (user_cancelled, user_check_unavailable)\n"
         "  6    no usable account or key (no_account, key_missing, key_unavailable, counter_exhausted)\n"
         "  7    timeout: --timeout or a request's own bound passed\n"
         "  8    storage: the account state or the keys cannot be read or written\n"
         "  130  Ctrl-C cancelled the operation (errorCode cancelled)\n";
}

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
  // -v shows what the library reports (information, warnings, errors), -vv its debug lines
  // too; without -v, only what it would print anyway.
  if (options.verbosity >= 1) {
    const LogLevel lowest = options.verbosity >= 2 ? LogLevel::debug : LogLevel::info;
    setLogHandler([lowest](LogLevel level, std::string_view line) {
      static constexpr const char* kNames[] = {"debug", "info", "warning", "error"};
      if (level < lowest) return;
      std::cerr << "orvane: " << kNames[static_cast<int>(level)] << ": " << line << std::endl;
    });
    OrvaneAPI::client().setTransport(std::make_shared<WatchedTransport>(makeCurlTransport()));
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
    // Every failure names its kind; a record without one failed for a reason of its own.
    if (!record.success && record.errorCode.empty()) out["errorCode"] = kInternalErrorCode;
    if (productName) out[productName] = product;
    std::cout << jsonLine(out) << std::endl;
  } else if (record.success && productName) {
    std::cout << printableText(product) << std::endl;
  }
  if (!record.success) {
    std::cerr << printableText(record.errorMessage) << std::endl;
    // A failure without a kind is still a failure, never status 0.
    const int status = exitStatusFor(record.kind, gInterrupted);
    return status == kSuccess ? kFailed : status;
  }
  return kSuccess;
}

namespace {
std::string expiryText(const std::string& token) {
  const auto expiry = tokenExpiry(token);
  return expiry ? "expires " + utcText(*expiry) : "expiry unknown";
}
}  // namespace

int reportSignedIn(const GlobalOptions& options, const BaseResponse& record, const std::string& jwt) {
  // Scripts read the token from the JSON line, as they always did.
  if (options.json || !record.success || options.showToken) return report(options, record, "jwt", jwt);
  std::cout << "signed in (token " << expiryText(jwt) << "; --show-token prints it)" << std::endl;
  return kSuccess;
}

int reportFailure(const GlobalOptions& options, const std::string& message, const std::string& code, int status) {
  if (options.json) {
    std::cout << jsonLine(nlohmann::json{{"success", false}, {"errorCode", code}, {"errorMessage", message}})
              << std::endl;
  }
  std::cerr << printableText(message) << std::endl;
  return status;
}

int reportFailure(const GlobalOptions& options, const Error& error) {
  BaseResponse record;
  record.success = false;
  record.kind = error.kind;
  record.errorCode = std::string(errorKindName(error.kind));
  record.errorMessage = error.message;
  return report(options, record, nullptr, "");
}

std::optional<std::chrono::system_clock::time_point> tokenExpiry(const std::string& token) {
  // header.payload.signature; the payload is base64url JSON. Nothing here is verified: the
  // expiry is shown, never trusted.
  const size_t first = token.find('.');
  if (first == std::string::npos) return std::nullopt;
  const size_t second = token.find('.', first + 1);
  if (second == std::string::npos) return std::nullopt;
  // Padding is not part of a JWT's base64url; some issuers add it anyway, of any length.
  std::string_view encoded = std::string_view(token).substr(first + 1, second - first - 1);
  while (encoded.ends_with('=')) encoded.remove_suffix(1);
  const std::optional<Bytes> payload = base64urlDecoded(encoded);
  if (!payload) return std::nullopt;
  const nlohmann::json claims = nlohmann::json::parse(payload->begin(), payload->end(), nullptr, false);
  if (!claims.is_object() || !claims.contains("exp") || !claims["exp"].is_number()) return std::nullopt;
  const double exp = claims["exp"].get<double>();
  if (exp < 0 || exp > 253402300799.0) return std::nullopt;  // past year 9999: not a time
  return std::chrono::system_clock::time_point(std::chrono::seconds(static_cast<int64_t>(exp)));
}

std::string utcText(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

int status(const GlobalOptions& options) {
  auto& api = OrvaneAPI::client();
  // An account state that cannot be read is a failure that names its cause, never "no account".
  const auto account = api.accountStatus();
  if (!account.ok()) return reportFailure(options, account.error());
  // The selected account's own keys: the folder keeps one set per account.
  const auto folder = Platform::current().settings;
  const AccountDirectory directory(folder);
  const auto found = directory.resolve(urlOrigin(options.server).value_or(""), options.user);
  if (!found.ok()) return reportFailure(options, found.error());
  const auto settings = directory.scope(found.value() ? found.value()->slot : "none");
  nlohmann::json out{
      {"hasAccount", account.value().hasAccount},
      {"isLoggedIn", account.value().isLoggedIn},
      {"username", jsonOf(settings->valueForKey(keys::kUsername))},
      {"credentialId", jsonOf(settings->valueForKey(keys::kCredentialId))},
      {"keyHandle", jsonOf(settings->valueForKey(keys::kKeyHandle))},
      {"counter", jsonOf(settings->valueForKey(keys::kKeyCounter))},
      {"keyLayer", jsonOf(settings->valueForKey(keys::kKeyLayer))},
  };
  // The token opens the account at the server: it is shown only when asked for.
  const std::optional<SettingValue> stored = settings->valueForKey(keys::kAccessToken);
  const std::string* token = stored ? std::get_if<std::string>(&*stored) : nullptr;
  out["hasToken"] = stored.has_value();
  const auto expiry = token ? tokenExpiry(*token) : std::nullopt;
  out["expiresAt"] = expiry ? nlohmann::json(utcText(*expiry)) : nlohmann::json(nullptr);
  if (options.showToken) {
    out["accessToken"] = jsonOf(stored);
    out["jwt"] = jsonOf(stored);
  }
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
  if (!options.showToken) {
    out.erase("hasToken");
    out.erase("expiresAt");
    out["accessToken"] = !stored  ? "none"
                         : expiry ? "held, expires " + utcText(*expiry) + " (--show-token prints it)"
                                  : std::string("held, expiry unknown (--show-token prints it)");
  }
  for (const auto& [name, value] : out.items()) {
    std::cout << name << ": " << printableText(value.is_string() ? value.get<std::string>() : jsonLine(value)) << "\n";
  }
  std::cout << "keyProtection: " << protectionText(protection) << "\n";
  return kSuccess;
}

int accounts(const GlobalOptions& options) {
  const auto listed = OrvaneAPI::client().accounts();
  if (!listed.ok()) return reportFailure(options, listed.error());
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
      [answer, &options](const std::string& s, const std::function<void(RemoteLoginResponse)>& onComplete) {
        // Ctrl-C and --timeout reach the approval the screen started.
        catchInterrupts();
        const Operation op = OrvaneAPI::client().remoteLogin(
            s,
            [answer, onComplete](RemoteLoginResponse r) {
              answer->set_value(r);
              onComplete(std::move(r));
            },
            operationOptions(options));
        cancelOnInterrupt(op);
      });
  step(options, "approving a sign-in started elsewhere");
  shown->setSession(session);
  shown->view();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
  while (answered.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > deadline) {
      return reportFailure(options, Error{"Cli", 1, "the screen never ran the approval", ErrorKind::timeout});
    }
    mainQueue().drainFor(std::chrono::milliseconds(20));
  }
  mainQueue().drain();  // the label changes on the main queue, after the answer
  const RemoteLoginResponse r = answered.get();

  if (const auto laidOut = screen::solveLayout(*shown->view(), screen::UIScreen::phone()); !laidOut.ok()) {
    return reportFailure(options, laidOut.error().message, kInternalErrorCode, kFailed);
  }
  if (!svgFile.empty()) {
    std::ofstream out(svgFile, std::ios::binary);
    out << screen::renderSVG(*shown->view());
    if (!out.good()) return reportFailure(options, Error{"Cli", 1, "cannot write " + svgFile, ErrorKind::storage});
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

std::optional<AccountInfo> actedOn(const GlobalOptions& options) {
  const auto listed = OrvaneAPI::client().accounts();
  if (!listed.ok()) return std::nullopt;
  for (const AccountInfo& a : listed.value()) {
    if (options.user.empty() ? a.selected : a.username == options.user) return a;
  }
  return std::nullopt;
}

namespace {
int reportChange(const GlobalOptions& options, const std::optional<AccountInfo>& account, bool deleted) {
  const std::string user = account ? account->username : "";
  const std::string server = account ? (account->baseURL.empty() ? account->origin : account->baseURL) : "";
  if (options.json) {
    nlohmann::json out{{"success", true}, {"errorCode", ""}, {"errorMessage", ""}, {"user", user}, {"server", server}};
    if (deleted) {
      out["serverKeepsRecord"] = true;
    } else {
      out["deviceKeyKept"] = true;
    }
    std::cout << jsonLine(out) << std::endl;
    return kSuccess;
  }
  if (!account) {
    std::cout << "No account to change on this device." << std::endl;
  } else if (deleted) {
    std::cout << "Deleted the device key and account state of " << printableText(user) << " on this device; the server "
              << printableText(server) << " still holds the credential (remove it there)." << std::endl;
  } else {
    std::cout << "Forgot the access token of " << printableText(user) << " at " << printableText(server)
              << "; the device key stays." << std::endl;
  }
  return kSuccess;
}
}  // namespace

int logout(const GlobalOptions& options) {
  const auto account = actedOn(options);
  step(options, "forgetting the access token");
  const auto done = OrvaneAPI::client().logout();
  if (!done.ok()) return reportFailure(options, done.error());
  return reportChange(options, account, false);
}

int deleteAccount(const GlobalOptions& options) {
  const auto account = actedOn(options);
  step(options, "deleting the device key and the account state");
  const auto done = OrvaneAPI::client().deleteAccount();
  if (!done.ok()) return reportFailure(options, done.error());
  return reportChange(options, account, true);
}

int pushToken(const GlobalOptions& options, const std::string& token) {
  // The library gives this call no operation to cancel: Ctrl-C and --timeout end the wait,
  // and the process with it, which ends the exchange.
  catchInterrupts();
  if (const auto status = OrvaneAPI::client().accountStatus(); status.ok() && !status.value().hasAccount) {
    return reportFailure(options, Error{"Account", 1, "no account on this device", ErrorKind::noAccount});
  }
  step(options, "sending the push token to the server");
  auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
  auto answered = answer->get_future();
  OrvaneAPI::client().updateDeviceToken(
      token, [answer](std::optional<std::string> error) { answer->set_value(std::move(error)); });
  const auto deadline = options.timeout ? std::chrono::steady_clock::now() + *options.timeout
                                        : std::chrono::steady_clock::time_point::max();
  while (answered.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    if (gInterrupted) return reportFailure(options, cancelledError());
    if (std::chrono::steady_clock::now() > deadline) {
      return reportFailure(options, Error{"Cli", 1, "the command's time-out passed", ErrorKind::timeout});
    }
  }
  const std::optional<std::string> error = answered.get();
  if (!error) return report(options, LoginResponse::buildSuccess(""), nullptr, "");
  // The library tells this call's failure as text only; the server's answer is what failed.
  return reportFailure(options, Error{"Push", 1, *error, ErrorKind::serverRefused});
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
  // The access log, when asked for, beside it on standard error.
  if (options.accessLog) {
    options.accessLog = [log](const std::string& line) { log.write(server::LogPriority::info, line); };
  }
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
