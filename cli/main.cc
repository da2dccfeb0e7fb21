// orvane: sign in without passwords from a terminal or a script.

#include <CLI/CLI.hpp>

#include <iostream>

#include "commands.h"

namespace {

using namespace orvane;
using namespace orvane::cli;

void addGlobalOptions(CLI::App& app, GlobalOptions& options, std::string& uv) {
  app.add_option("--server", options.server, "Base URL of the authentication server");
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
  app.add_option("--pin-file", options.pinFile, "File whose first line is the token's PIN (default: ask on the terminal)")
      ->check(CLI::ExistingFile);
}

std::optional<UserVerification> parseUv(const std::string& uv) {
  if (uv == "approve") return UserVerification::approve;
  if (uv == "deny") return UserVerification::deny;
  if (uv == "prompt") return UserVerification::prompt;
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"orvane: sign in without passwords"};
  app.require_subcommand(1);
  GlobalOptions options;
  std::string uv;
  addGlobalOptions(app, options, uv);

  std::optional<std::string> user, code;
  auto* registerCmd = app.add_subcommand("register", "Register this device for a user");
  registerCmd->add_option("--user", user, "User name to register");
  registerCmd->add_option("--code", code, "Registration code from an already registered device");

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

  int port = 8080;
  std::string database = "orvane-server.sqlite3", host = "127.0.0.1";
  auto* serveCmd = app.add_subcommand("serve", "Run the reference authentication server");
  serveCmd->add_option("--port", port, "Port to listen on")->capture_default_str();
  serveCmd->add_option("--db", database, "Database file")->capture_default_str();
  serveCmd->add_option("--host", host, "Address to listen on")->capture_default_str();
  ServeOptions serveOptions;
  serveCmd->add_option("--remote-session-ttl", serveOptions.remoteSessionTtl, "Seconds a remote sign-in lives")
      ->capture_default_str();
  serveCmd->add_option("--remote-start-interval", serveOptions.remoteStartInterval,
                       "Seconds between two remote sign-ins for one user")
      ->capture_default_str();
  serveCmd->add_option("--tls-cert", serveOptions.tlsCert, "Serve HTTPS with this PEM certificate (chain)");
  serveCmd->add_option("--tls-key", serveOptions.tlsKey, "The certificate's PEM private key");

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
    if (serveCmd->parsed()) return serve(port, database, host, serveOptions);
    if (demoCmd->parsed()) return demo(options);
    if (agentCmd->parsed()) return agent(options);

    setUp(options);
    auto& api = OrvaneAPI::client();
    if (statusCmd->parsed()) return status(options);
    if (registerCmd->parsed()) {
      const auto r = await<RegisterResponse>([&](auto done) { api.registerUser(code, user, std::move(done)); });
      return report(options, r, "jwt", r.jwt);
    }
    if (loginCmd->parsed()) {
      const auto r = await<LoginResponse>([&](auto done) { api.login(std::move(done)); });
      return report(options, r, "jwt", r.jwt);
    }
    if (codeCmd->parsed()) {
      const auto r = await<RegistrationCodeResponse>([&](auto done) { api.registrationCodeRequest(std::move(done)); });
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
      const auto error = await<std::optional<std::string>>(
          [&](auto done) { api.updateDeviceToken(token, std::move(done)); });
      return report(options, error ? LoginResponse::buildFailure(*error) : LoginResponse::buildSuccess(""), nullptr,
                    "");
    }
  } catch (const std::exception& e) {
    return reportFailure(options, e.what());
  }
  return kUsage;
}
