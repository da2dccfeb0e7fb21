// SPDX-License-Identifier: Apache-2.0
// orvane: sign in without passwords from a terminal or a script.

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>

#include "commands.h"
#include "server/auth_server.h"

namespace {

using namespace orvane;
using namespace orvane::cli;

void addGlobalOptions(CLI::App& app, GlobalOptions& options, std::string& uv) {
  app.add_option("--server", options.server,
                 "Base URL of the authentication server (default: the one the account was registered with)");
  app.add_option("--user", options.user,
                 "The account to act on, by user name (default: the selected one); register: the name to ask for");
  app.add_option("--client-id", options.clientId, "Client identifier sent with every request")->capture_default_str();
  app.add_option("--state-dir", options.stateDir, "Folder of the account state and keys");
  app.add_option("--origin", options.origin, "Origin written into client data (development)");
  app.add_option("--uv", uv, "User check: approve, deny or prompt (default: prompt on a terminal, else deny)")
      ->check(CLI::IsMember({"approve", "deny", "prompt"}));
  app.add_flag("--json", options.json, "Print one JSON object per result");
  app.add_option("--ca-file", options.caFile, "Trust the certificate authorities in this PEM file (not the system's)");
  app.add_option("--pin-key", options.pinnedKey, "Insist on the server's public key: sha256//BASE64[;sha256//...]");
  app.add_flag("--insecure-http", options.insecureHttp, "Allow plain http:// to a server that is not on this machine");
  app.add_flag("-v,--verbose", options.verbose, "Show the library's diagnostic lines on standard error");
  app.add_option("--keys", options.keys, "Where device keys are kept: software, or a pkcs11: URI naming the token")
      ->capture_default_str()
      ->check([](const std::string& v) {
        return v == "software" || v.starts_with("pkcs11:") ? std::string() : "must be software or a pkcs11: URI";
      });
  app.add_option("--pin-file", options.pinFile,
                 "File whose first line is the token's PIN (default: ask on the terminal)")
      ->check(CLI::ExistingFile);
}

// The reference server's options, all of them: `orvane serve` is its one program.
struct ServeFlags {
  AuthServer::Options options;
  std::string database = "orvane-server.sqlite3";
  std::string databaseLocation;  // --database, checked when parsed
  std::string secretFile;
  double headTimeout = 5, bodyTimeout = 10, idleTimeout = 2;
  int purgeInterval = 60, challengeLifetime = 300, codeLifetime = 600;
  int remoteSessionTtl = 120, remoteStartInterval = 10;
  std::string tlsCertificate, tlsKey;

  ServeFlags() { options.port = 8080; }

  void add(CLI::App& serve) {
    AuthServer::Options::Limits& l = options.limits;
    serve.add_option("--host", options.host, "Address to listen on")->capture_default_str();
    serve.add_option("--port", options.port, "Port to listen on, 0 for any free one")
        ->capture_default_str()
        ->check(CLI::Range(0, 65535));
    serve.add_option("--db", database, "Database file, created mode 0600 when absent")->capture_default_str();
    serve.add_option("--database", databaseLocation, "Where the state is kept: sqlite:PATH (the same as --db PATH)")
        ->excludes("--db")
        ->check([](const std::string& v) {
          const auto parsed = DatabaseLocation::parse(v);
          return parsed.ok() ? std::string() : parsed.error().message;
        });
    serve.add_option("--origin", options.origin, "Origin the client data must carry (default https://HOST)");
    serve.add_option("--rp-id", options.rpId, "Relying-party identifier (default HOST)");
    serve.add_option("--secret-file", secretFile,
                     "File holding the token secret (mode 0600, created when absent) instead of the database");
    const auto number = [&serve](const char* name, auto& value, const char* help, const CLI::Validator& check,
                                 const char* group = "Options") {
      serve.add_option(name, value, help)->capture_default_str()->check(check)->group(group);
    };
    number("--challenge-lifetime", challengeLifetime, "Seconds a challenge stays valid", CLI::PositiveNumber);
    number("--code-lifetime", codeLifetime, "Seconds a registration code stays valid", CLI::PositiveNumber);
    number("--remote-session-ttl", remoteSessionTtl, "Seconds a remote sign-in lives", CLI::PositiveNumber);
    number("--remote-start-interval", remoteStartInterval, "Seconds between two remote sign-ins for one user",
           CLI::NonNegativeNumber);
    serve.add_option("--tls-cert", tlsCertificate, "Serve HTTPS with this PEM certificate (chain)");
    serve.add_option("--tls-key", tlsKey, "The certificate's PEM private key");
    const char* limits = "Limits (server/README.md)";
    number("--head-timeout", headTimeout, "Seconds for a whole request head", CLI::PositiveNumber, limits);
    number("--body-timeout", bodyTimeout, "Seconds for a whole request body", CLI::PositiveNumber, limits);
    number("--idle-timeout", idleTimeout, "Seconds a kept-alive connection may wait idle", CLI::PositiveNumber, limits);
    number("--max-body-size", l.maxBodySize, "Bytes in a request body, whatever its encoding", CLI::PositiveNumber,
           limits);
    number("--max-workers", l.maxWorkers, "Threads serving connections", CLI::PositiveNumber, limits);
    number("--max-connections-per-address", l.maxConnectionsPerAddress, "Connections one client address may hold",
           CLI::PositiveNumber, limits);
    number("--code-guesses-per-minute", l.codeGuessesPerMinute,
           "Wrong registration codes per client address and minute (0: no limit)", CLI::NonNegativeNumber, limits);
    number("--code-attempts", l.codeAttempts, "Registrations one registration code may start (0: no limit)",
           CLI::NonNegativeNumber, limits);
    number("--starts-per-minute", l.startsPerMinute,
           "Registrations and remote sign-ins started per client address and minute (0: no limit)",
           CLI::NonNegativeNumber, limits);
    number("--max-challenges", l.maxChallenges, "Challenges kept at once; past it the oldest go", CLI::PositiveNumber,
           limits);
    number("--purge-interval", purgeInterval, "Seconds between purges of expired rows", CLI::PositiveNumber, limits);
  }

  AuthServer::Options finish() {
    using std::chrono::milliseconds;
    const auto ms = [](double seconds) { return milliseconds(static_cast<int64_t>(seconds * 1000)); };
    options.database =
        databaseLocation.empty() ? DatabaseLocation(database) : DatabaseLocation::parse(databaseLocation).value();
    options.secretFile = secretFile;
    options.limits.headTimeout = ms(headTimeout);
    options.limits.bodyTimeout = ms(bodyTimeout);
    options.limits.idleTimeout = ms(idleTimeout);
    options.limits.purgeInterval = std::chrono::seconds(purgeInterval);
    options.challengeLifetime = std::chrono::seconds(challengeLifetime);
    options.codeLifetime = std::chrono::seconds(codeLifetime);
    options.remoteSessionLifetime = std::chrono::seconds(remoteSessionTtl);
    options.remoteStartInterval = std::chrono::seconds(remoteStartInterval);
    options.tlsCertificate = tlsCertificate;
    options.tlsKey = tlsKey;
    return options;
  }
};

std::optional<UserVerification> parseUv(const std::string& uv) {
  if (uv == "approve") return UserVerification::approve;
  if (uv == "deny") return UserVerification::deny;
  if (uv == "prompt") return UserVerification::prompt;
  return std::nullopt;
}

int run(int argc, char** argv) {
  CLI::App app{"orvane: sign in without passwords"};
  app.require_subcommand(1);
  GlobalOptions options;
  std::string uv;
  addGlobalOptions(app, options, uv);

  // Global options may come after the subcommand too: `orvane register --user ann`.
  app.fallthrough();
  std::optional<std::string> code;
  bool replace = false;
  auto* registerCmd = app.add_subcommand("register", "Register this device for a user (adds an account)");
  registerCmd->add_option("--code", code, "Registration code from an already registered device");
  registerCmd->add_flag("--replace", replace,
                        "Replace this user's account on this device; the server keeps the old credential");
  auto* accountsCmd = app.add_subcommand("accounts", "List the accounts of the state folder");

  auto* loginCmd = app.add_subcommand("login", "Log in with the device key");
  auto* statusCmd = app.add_subcommand("status", "Show the stored account state");
  auto* logoutCmd = app.add_subcommand("logout", "Forget the access token");
  auto* deleteCmd = app.add_subcommand("delete-account", "Delete the device key and the account state");
  auto* codeCmd = app.add_subcommand("registration-code", "Obtain a code to register another device");

  std::string session, svgFile;
  auto* remoteCmd = app.add_subcommand("remote-login", "Approve a sign-in started elsewhere and show its access code");
  remoteCmd->add_option("SESSION", session, "Session identifier from the push notification")->required();
  remoteCmd->add_option("--svg", svgFile, "Also write the screen as an SVG file");

  std::string token;
  auto* pushCmd = app.add_subcommand("push-token", "Register this device's push token with the server");
  pushCmd->add_option("TOKEN", token, "The push token")->required();

  ServeFlags serveFlags;
  auto* serveCmd = app.add_subcommand("serve", "Run the reference authentication server until SIGINT or SIGTERM");
  serveFlags.add(*serveCmd);

  auto* agentCmd = app.add_subcommand("agent", "Wait for sign-in requests pushed to this device and approve them");
  auto* demoCmd = app.add_subcommand("demo", "Walk every ceremony against a local reference server");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int status = app.exit(e);
    return status == 0 ? kSuccess : kUsage;
  }
  options.uv = parseUv(uv);

  try {
    if (serveCmd->parsed()) return serve(serveFlags.finish());
    if (demoCmd->parsed()) return demo(options);
    if (agentCmd->parsed()) return agent(options);

    setUp(options);
    auto& api = OrvaneAPI::client();
    if (statusCmd->parsed()) return status(options);
    if (accountsCmd->parsed()) return accounts(options);
    if (registerCmd->parsed()) {
      const std::optional<std::string> user =
          options.user.empty() ? std::nullopt : std::optional<std::string>(options.user);
      if (replace) {
        const auto r = waitInterruptibly([&] { return api.replaceAccount(RegisterOptions{user, code}, nullptr); });
        return report(options, r, "jwt", r.jwt);
      }
      const auto r = waitInterruptibly([&] { return api.registerUser(code, user, nullptr); });
      return report(options, r, "jwt", r.jwt);
    }
    if (loginCmd->parsed()) {
      const auto r = waitInterruptibly([&] { return api.login(); });
      return report(options, r, "jwt", r.jwt);
    }
    if (codeCmd->parsed()) {
      const auto r = waitInterruptibly([&] { return api.registrationCodeRequest(); });
      return report(options, r, "registrationCode", r.registrationCode);
    }
    if (remoteCmd->parsed()) return remoteLogin(options, session, svgFile);
    if (logoutCmd->parsed()) {
      const auto done = api.logout();
      return done.ok() ? report(options, LoginResponse::buildSuccess(""), nullptr, "")
                       : reportFailure(options, done.error().message);
    }
    if (deleteCmd->parsed()) {
      const auto done = api.deleteAccount();
      return done.ok() ? report(options, LoginResponse::buildSuccess(""), nullptr, "")
                       : reportFailure(options, done.error().message);
    }
    if (pushCmd->parsed()) {
      const auto error =
          await<std::optional<std::string>>([&](auto done) { api.updateDeviceToken(token, std::move(done)); });
      return report(options, error ? LoginResponse::buildFailure(*error) : LoginResponse::buildSuccess(""), nullptr,
                    "");
    }
  } catch (const std::exception& e) {
    return reportFailure(options, e.what());
  }
  return kUsage;
}

}  // namespace

// Setting the command line up can throw too (out of memory, a clash of option names): it
// ends in a message and a failure status, never in std::terminate.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orvane: %s\n", e.what());
  } catch (...) {
    std::fputs("orvane: unexpected failure\n", stderr);
  }
  return 1;
}
