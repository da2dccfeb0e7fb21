// SPDX-License-Identifier: Apache-2.0
// orvane: sign in without passwords from a terminal or a script.

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "commands.h"
#include "docs.h"
#include "orvane_version.h"
#include "presets.h"
#include "server/auth_server.h"

namespace {

using namespace orvane;
using namespace orvane::cli;

// "500ms", "30s", "2m": a positive duration; absent for anything else.
std::optional<std::chrono::milliseconds> parseDuration(const std::string& text) {
  // Counts the leading decimal digits; a sign, a space or a unit with no number before it leaves
  // the count at 0.
  size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  // The nine-digit cap keeps n below 10^9, so even the hour factor (n * 3,600,000, under 3.6e15)
  // fits in a long long. Empty text and text with no leading digit are rejected here.
  if (digits == 0 || digits > 9) return std::nullopt;
  // Only digits reach std::stoll, and there are at most nine of them, so it cannot throw for a bad
  // format or an out-of-range value.
  const long long n = std::stoll(text.substr(0, digits));
  // Whatever follows the digits must be exactly one of the known units; "30 s" or "2min" fall
  // through to the final else.
  const std::string unit = text.substr(digits);
  long long ms;
  if (unit == "ms") {
    ms = n;
  } else if (unit == "s" || unit.empty()) {
    ms = n * 1000;
  } else if (unit == "m") {
    ms = n * 60'000;
  } else if (unit == "h") {
    ms = n * 3'600'000;
  } else {
    return std::nullopt;
  }
  // Zero is refused whatever the unit ("0ms", "0h"), so only positive durations pass.
  if (ms <= 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

// Builds the global options on any App. run() calls it for the real command tree, and checkGlobal
// calls it for a throwaway probe, so the config file, the environment and the command line share
// one set of names and validators. --uv, --timeout and --config are bound to plain strings, and
// run() converts them after parsing.
void addGlobalOptions(CLI::App& app, GlobalOptions& options, std::string& uv, std::string& timeout,
                      std::string& config) {
  // The later of two values wins: a flag over its environment variable over the file, which
  // go before the flags (presets.h).
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_option("--server", options.server,
                 "Base URL of the authentication server (default: the one the account was registered with)");
  app.add_option("--user", options.user,
                 "The account to act on, by user name (default: the selected one); register: the name to ask for");
  app.add_option("--client-id", options.clientId, "Client identifier sent with every request")->capture_default_str();
  app.add_option("--state-dir", options.stateDir, "Folder of the account state and keys");
  app.add_option("--origin", options.origin,
                 "Origin written into client data (development); webauthn create and get: the caller's origin");
  // The five accepted words are the same five that parseUv maps. A value outside this list never
  // reaches it.
  app.add_option("--uv", uv,
                 "User check: approve, deny or prompt (default: prompt on a terminal, else deny); pam verifies the "
                 "user through PAM (service orvane); verified approves as a verified owner, for automation and "
                 "tests only, like a browser's virtual authenticator")
      ->check(CLI::IsMember({"approve", "deny", "prompt", "verified", "pam"}));
  app.add_flag("--json", options.json, "Print one JSON object per result");
  app.add_option("--ca-file", options.caFile, "Trust the certificate authorities in this PEM file (not the system's)");
  app.add_option("--pin-key", options.pinnedKey, "Insist on the server's public key: sha256//BASE64[;sha256//...]");
  app.add_flag("--insecure-http", options.insecureHttp, "Allow plain http:// to a server that is not on this machine");
  // A flag bound to an integer counts how often it appears, so -vv gives 2. run() caps the count
  // at 2.
  app.add_flag("-v,--verbose", options.verbosity,
               "Show each step and each request on standard error; -vv adds the library's debug lines");
  app.add_option("--keys", options.keys, "Where device keys are kept: software, or a pkcs11: URI naming the token")
      ->capture_default_str()
      ->check([](const std::string& v) {
        // A CLI11 validator passes when it returns an empty string. Any other string is the error
        // message shown.
        return v == "software" || v.starts_with("pkcs11:") ? std::string() : "must be software or a pkcs11: URI";
      });
  app.add_option("--pin-file", options.pinFile,
                 "File whose first line is the token's PIN (default: ask on the terminal)")
      ->check(CLI::ExistingFile);
  // Stored as text and checked with parseDuration here. run() converts it again after the parse,
  // so that conversion cannot fail.
  app.add_option("--timeout", timeout, "Give up a network command after DURATION (500ms, 30s, 2m): kind timeout")
      ->type_name("DURATION")
      ->check([](const std::string& v) {
        return parseDuration(v) ? std::string() : "must be a positive duration such as 500ms, 30s or 2m";
      });
  // The name "config" is not in run()'s list of preset variables, and checkGlobal rejects it, so a
  // config file cannot point to another file.
  app.add_option("--config", config, "Read global options from FILE (default: ~/.config/orvane/config)")
      ->type_name("FILE");
}

// Whether `--name=value` is a good global option: parsed by a tree of the global options
// alone, so the file and the environment are checked by the same rules as the command line.
std::optional<std::string> checkGlobal(const std::string& name, const std::string& value) {
  // A new App for each call, bound to locals that are thrown away. Only the parse result matters,
  // and run()'s options are left untouched.
  CLI::App probe;
  GlobalOptions options;
  std::string uv, timeout, config;
  addGlobalOptions(probe, options, uv, timeout, config);
  const CLI::Option* option = probe.get_option_no_throw("--" + name);
  // The lookup comes before the parse, so an unknown name gets this message instead of CLI11's. An
  // empty name is rejected too, because "--" on its own is not an option.
  if (name.empty() || option == nullptr || name == "config") return "unknown option \"" + name + "\"";
  try {
    // One "--name=value" argument. A validator failure or a value of the wrong type throws a
    // ParseError, which is turned into the message below.
    probe.parse(std::vector<std::string>{"--" + name + "=" + value});
  } catch (const CLI::ParseError& e) {
    return std::string("bad value for ") + name + ": " + e.what();
  }
  return std::nullopt;
}

// The reference server's options, all of them: `orvane serve` is its one program.
struct ServeFlags {
  AuthServer::Options options;
  std::string database = "orvane-server.sqlite3";
  // Checked by the validator in add(), so finish() can call value() on its parse without failing.
  std::string databaseLocation;  // --database, checked when parsed
  std::string secretFile;
  // Seconds, and fractions are allowed. finish() turns them into milliseconds.
  double headTimeout = 5, bodyTimeout = 10, idleTimeout = 2;
  int purgeInterval = 60, challengeLifetime = 300, codeLifetime = 600;
  int remoteSessionTtl = 120, remoteStartInterval = 10;
  std::string tlsCertificate, tlsKey;
  std::string accessLog = "stderr", metricsFrom = "loopback";
  // Kept so that finish() can tell whether --db, --database or --secret-file were given before it
  // applies the $STATE_DIRECTORY defaults.
  CLI::Option* databaseOption = nullptr;
  CLI::Option* secretOption = nullptr;
  CLI::Option* databaseLocationOption = nullptr;

  // Set before add() runs, so capture_default_str shows 8080 in the help.
  ServeFlags() { options.port = 8080; }

  void add(CLI::App& serve) {
    AuthServer::Options::Limits& l = options.limits;
    // The settings a service sets in its environment file (server/orvane-server.default); an
    // option on the command line wins over its variable.
    serve
        .add_option("--host", options.host,
                    "Address to listen on; 0.0.0.0 or :: (every address) needs --origin and --rp-id")
        ->capture_default_str()
        ->envname("ORVANE_HOST");
    serve.add_option("--port", options.port, "Port to listen on, 0 for any free one")
        ->capture_default_str()
        ->check(CLI::Range(0, 65535))
        ->envname("ORVANE_PORT");
    // The pointer is stored first because --database, added next, needs it for excludes().
    databaseOption = serve
                         .add_option("--db", database,
                                     "Database file, created mode 0600 when absent (default under $STATE_DIRECTORY "
                                     "when the service manager sets it)")
                         ->capture_default_str()
                         ->envname("ORVANE_DB");
    databaseLocationOption =
        serve
            .add_option("--database", databaseLocation,
                        "Where the state is kept: sqlite:PATH (the same as --db PATH), or a PostgreSQL "
                        "database, postgresql://USER@HOST/DATABASE (any libpq URI)")
            ->excludes(databaseOption)
            ->envname("ORVANE_DATABASE")
            ->check([](const std::string& v) {
              // Rejects a malformed location at parse time with the parser's own message, whether
              // the value comes from the flag or from ORVANE_DATABASE.
              const auto parsed = DatabaseLocation::parse(v);
              return parsed.ok() ? std::string() : parsed.error().message;
            });
    serve
        .add_option("--database-pool", options.databasePool,
                    "Connections to a PostgreSQL database the server may hold at once; a request that finds "
                    "them all in use waits a few seconds, then gets 503")
        ->capture_default_str()
        ->check(CLI::Range(1, 1000))
        ->envname("ORVANE_DATABASE_POOL");
    serve.add_option("--origin", options.origin, "Origin the client data must carry (default https://HOST)")
        ->envname("ORVANE_ORIGIN");
    serve.add_option("--rp-id", options.rpId, "Relying-party identifier (default HOST)")->envname("ORVANE_RP_ID");
    secretOption = serve
                       .add_option("--secret-file", secretFile,
                                   "File holding the token secret (mode 0600, created when absent) instead of the "
                                   "database (default $STATE_DIRECTORY/secret when the service manager sets it)")
                       ->envname("ORVANE_SECRET_FILE");
    serve.add_flag("--rotate-token-secret", options.rotateTokenSecret,
                   "Add a new token secret to the database before serving; tokens signed under the one before stay "
                   "valid until they expire (not with --secret-file)");
    // Adds a numeric option with its default shown and a validator, in the "Options" group unless
    // a group is given. `auto&` lets the same helper bind int and double fields.
    const auto number = [&serve](const char* name, auto& value, const char* help, const CLI::Validator& check,
                                 const char* group = "Options") {
      serve.add_option(name, value, help)->capture_default_str()->check(check)->group(group);
    };
    number("--challenge-lifetime", challengeLifetime, "Seconds a challenge stays valid", CLI::PositiveNumber);
    number("--code-lifetime", codeLifetime, "Seconds a registration code stays valid", CLI::PositiveNumber);
    number("--remote-session-ttl", remoteSessionTtl, "Seconds a remote sign-in lives", CLI::PositiveNumber);
    // Unlike the lifetimes, 0 is allowed here.
    number("--remote-start-interval", remoteStartInterval, "Seconds between two remote sign-ins for one user",
           CLI::NonNegativeNumber);
    serve.add_option("--tls-cert", tlsCertificate, "Serve HTTPS with this PEM certificate (chain)")
        ->envname("ORVANE_TLS_CERT");
    serve.add_option("--tls-key", tlsKey, "The certificate's PEM private key")->envname("ORVANE_TLS_KEY");
    serve.add_option("--access-log", accessLog, "One line per request: stderr or off")
        ->capture_default_str()
        ->check(CLI::IsMember({"stderr", "off"}))
        ->envname("ORVANE_ACCESS_LOG");
    serve
        .add_option("--metrics-from", metricsFrom,
                    "Who may read /metrics: loopback (not through a proxy), anyone, or none")
        ->capture_default_str()
        ->check(CLI::IsMember({"loopback", "anyone", "none"}))
        ->envname("ORVANE_METRICS_FROM");
    // A separate help group, so the limit options are listed apart from the main ones.
    const char* limits = "Limits (server/README.md)";
    number("--head-timeout", headTimeout, "Seconds for a whole request head", CLI::PositiveNumber, limits);
    number("--body-timeout", bodyTimeout, "Seconds for a whole request body", CLI::PositiveNumber, limits);
    number("--idle-timeout", idleTimeout, "Seconds a kept-alive connection may wait idle", CLI::PositiveNumber, limits);
    // `l` refers to options.limits, so these options write straight into the Options that finish()
    // returns.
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
    number("--max-challenges", l.maxChallenges, "Challenges kept at once; past it spent ones go first, then the oldest",
           CLI::PositiveNumber, limits);
    number("--purge-interval", purgeInterval, "Seconds between purges of expired rows", CLI::PositiveNumber, limits);
    // Benchmarks time one bare exchange with a server process; not for deployments, so unlisted.
    serve.add_flag("--noop-endpoint", options.noopEndpoint, "Also answer POST /noop with {}")->group("");
  }

  // Turns the parsed values into AuthServer::Options. It must run after the parse, since it reads
  // each option's count().
  AuthServer::Options finish() {
    using std::chrono::milliseconds;
    // Under a service manager, the state folder it made for the service (the first of
    // $STATE_DIRECTORY's) keeps the database and the secret unless told otherwise, so the
    // unit names no path and a restart finds what the last run kept.
    if (const char* state = std::getenv("STATE_DIRECTORY"); state != nullptr && *state != '\0') {
      // Only the first folder in the list is used: "/var/lib/a:/var/lib/b" gives "/var/lib/a". A
      // value without ':' is taken whole.
      const std::string folder = std::string(state).substr(0, std::string(state).find(':'));
      // The state folder replaces the built-in database default only when neither --db nor
      // --database was given, so an explicit choice always wins.
      if (databaseOption->count() == 0 && databaseLocationOption->count() == 0) database = folder + "/server.sqlite3";
      if (secretOption->count() == 0) secretFile = folder + "/secret";
    }
    // Truncates toward zero: 2.5 s gives 2500 ms, and 0.0004 s gives 0 ms.
    const auto ms = [](double seconds) { return milliseconds(static_cast<int64_t>(seconds * 1000)); };
    // --database wins when given; otherwise the --db path (or the state-folder default) is used.
    // The two cannot both be given because of excludes().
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
    // serve() writes it, in the form journald keeps.
    if (accessLog == "stderr") options.accessLog = [](const std::string&) {};
    using Access = AuthServer::Options::MetricsAccess;
    // Any word other than "anyone" or "none" maps to loopback. The IsMember check in add() allows
    // only these three.
    options.metricsFrom = metricsFrom == "anyone" ? Access::anyone
                          : metricsFrom == "none" ? Access::none
                                                  : Access::loopback;
    return options;
  }
};

// An empty string (no --uv given) gives nullopt, so the choice is left to the code that reads
// options.uv.
std::optional<UserVerification> parseUv(const std::string& uv) {
  if (uv == "approve") return UserVerification::approve;
  if (uv == "deny") return UserVerification::deny;
  if (uv == "prompt") return UserVerification::prompt;
  if (uv == "verified") return UserVerification::verified;
  if (uv == "pam") return UserVerification::pam;
  return std::nullopt;
}

// A usage error: with --json, its one JSON line too, so a script always finds one.
int usageError(bool json, const std::string& message) {
  GlobalOptions options;
  options.json = json;
  return reportFailure(options, "orvane: " + message, kUsageErrorCode, kUsage);
}

int run(int argc, char** argv) {
  CLI::App app{"orvane: sign in without passwords"};
  // Exactly one subcommand is required. A bare `orvane` is a parse error and shows the usage.
  app.require_subcommand(1);
  GlobalOptions options;
  std::string uv, timeout, config;
  addGlobalOptions(app, options, uv, timeout, config);
  app.set_version_flag("--version", std::string("orvane ") + kOrvaneVersion + " (commit " + kOrvaneCommit + ")");
  app.footer(exitStatusTable());
  // Not for people: the build writes the manual pages and completions with them.
  std::string manPageName;
  // The empty group hides it from --help while it still parses.
  app.add_option("--man", manPageName, "Print a manual page (orvane or orvane-serve) in roff")->group("");

  // Global options may come after the subcommand too: `orvane register --user ann`.
  app.fallthrough();
  // An optional, so a missing --code can be told apart from an empty one.
  std::optional<std::string> code;
  bool replace = false;
  auto* registerCmd = app.add_subcommand("register", "Register this device for a user (adds an account)");
  registerCmd->add_option("--code", code, "Registration code from an already registered device");
  registerCmd->add_flag("--replace", replace,
                        "Replace this user's account on this device; the server keeps the old credential");
  auto* accountsCmd = app.add_subcommand("accounts", "List the accounts of the state folder");

  auto* loginCmd = app.add_subcommand("login", "Log in with the device key");
  auto* statusCmd = app.add_subcommand("status", "Show the stored account state (whether a token is held)");
  // All three subcommands bind the same options.showToken, so a single field is read whichever of
  // them ran.
  for (CLI::App* shows : {registerCmd, loginCmd, statusCmd}) {
    shows->add_flag("--show-token", options.showToken, "Print the access token itself");
  }
  auto* logoutCmd = app.add_subcommand("logout", "Forget the access token (the device key stays)");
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

  WebAuthnArguments webauthnArguments;
  auto* webauthnCmd =
      app.add_subcommand("webauthn", "Act as a standard WebAuthn platform authenticator for any relying party's JSON");
  webauthnCmd->require_subcommand(1);
  auto* webauthnCreate = webauthnCmd->add_subcommand(
      "create", "Make a credential: creation options JSON in, RegistrationResponseJSON out (needs --origin)");
  auto* webauthnGet = webauthnCmd->add_subcommand(
      "get", "Sign in: request options JSON in, AuthenticationResponseJSON out (needs --origin)");
  for (CLI::App* reads : {webauthnCreate, webauthnGet}) {
    reads->add_option("--options", webauthnArguments.optionsFile,
                      "File holding the options JSON (default: standard input)");
  }
  auto* webauthnList = webauthnCmd->add_subcommand("list", "List the credentials kept, newest first");
  webauthnList->add_option("--rp-id", webauthnArguments.rpId, "Only the credentials of this relying party");
  auto* webauthnDelete = webauthnCmd->add_subcommand("delete", "Delete a credential and its key");
  webauthnDelete->add_option("ID", webauthnArguments.id, "The credential id (base64url)")->required();

  std::string shell;
  auto* completionCmd = app.add_subcommand("completion", "Print the completion script of a shell");
  completionCmd->add_option("SHELL", shell, "bash, zsh or fish")
      ->required()
      ->check(CLI::IsMember({"bash", "zsh", "fish"}));
  // Hidden from the help, like --man.
  completionCmd->group("");

  // The arguments without the program name, in the order they were typed.
  std::vector<std::string> arguments(argv + 1, argv + argc);
  // Looked for in the raw arguments, so that a parse error that happens before --json is bound can
  // still be reported as JSON. Only the exact token "--json" counts here.
  const bool jsonWanted = std::find(arguments.begin(), arguments.end(), "--json") != arguments.end();
  // The manual page and --version do not depend on the file and the environment.
  if (argc == 3 && arguments[0] == "--man") {
    const std::string page = manPage(app, arguments[1], kOrvaneVersion);
    if (page.empty()) return usageError(false, "no manual page " + arguments[1]);
    std::cout << page;
    return kSuccess;
  }
  bool given = false;
  const auto file = configPath(arguments, given);
  // The global options a config file or the environment may set; --config itself is not among
  // them.
  const std::vector<std::string> variables = {"server",  "user", "client-id", "state-dir", "origin",
                                              "uv",      "json", "ca-file",   "pin-key",   "insecure-http",
                                              "verbose", "keys", "pin-file",  "timeout"};
  // Each preset value is checked with checkGlobal. The first error stops the run before the
  // command line is parsed.
  const Preset preset = presetArguments(file, given, variables, checkGlobal);
  if (!preset.error.empty()) return usageError(jsonWanted, preset.error);
  // Reversed: CLI11 parses a vector from its back.
  std::vector<std::string> all = preset.arguments;
  all.insert(all.end(), arguments.begin(), arguments.end());
  std::reverse(all.begin(), all.end());
  try {
    app.parse(all);
  } catch (const CLI::ParseError& e) {
    // An exit code of 0 means --help or --version. app.exit prints it, and the status is then
    // mapped to the program's own codes.
    if (e.get_exit_code() == 0) return app.exit(e) == 0 ? kSuccess : kUsage;  // --help, --version
    // options.json covers --json set through a preset, which the raw scan of the arguments cannot
    // see.
    if (options.json || jsonWanted) return usageError(true, e.what());
    app.exit(e);
    return kUsage;
  }
  // Handled before verbosity, the timeout and setUp, since printing the script needs none of them.
  if (completionCmd->parsed()) {
    std::cout << completionScript(app, shell);
    return kSuccess;
  }
  // Extra v's add nothing: -vvv gives 3, which is capped to 2.
  options.verbosity = std::min(options.verbosity, 2);
  // The validator has already accepted the text, so parseDuration returns a value here. Without
  // --timeout, options.timeout keeps its default.
  if (!timeout.empty()) options.timeout = parseDuration(timeout);
  options.uv = parseUv(uv);

  try {
    // serve, demo and agent run before setUp() and take only their own inputs.
    if (serveCmd->parsed()) return serve(serveFlags.finish());
    if (demoCmd->parsed()) return demo(options);
    if (agentCmd->parsed()) return agent(options);

    setUp(options);
    if (webauthnCmd->parsed()) {
      // Records the name of the webauthn subcommand that was parsed. require_subcommand(1) on
      // webauthn ensures that one was.
      for (CLI::App* action : {webauthnCreate, webauthnGet, webauthnList, webauthnDelete}) {
        if (action->parsed()) webauthnArguments.action = action->get_name();
      }
      return webauthnCommand(options, webauthnArguments);
    }
    auto& api = OrvaneAPI::client();
    if (statusCmd->parsed()) return status(options);
    if (accountsCmd->parsed()) return accounts(options);
    // Used only in the progress messages printed by step().
    const std::string at = options.server.empty() ? "the account's server" : options.server;
    if (registerCmd->parsed()) {
      // With no --user, nullopt is passed on, and the progress message says the server names the
      // user.
      const std::optional<std::string> user =
          options.user.empty() ? std::nullopt : std::optional<std::string>(options.user);
      step(options, (replace ? "replacing the account of " : "registering ") +
                        (user ? "user " + *user : std::string("a user the server names")) + " at " + at +
                        (code ? " with a registration code" : ""));
      // --replace takes a separate API call, which also receives the code and the user.
      if (replace) {
        const auto r = waitInterruptibly([&] {
          return api.replaceAccount(RegisterOptions{user, code}, nullptr, operationOptions(options));
        });
        if (r.success) step(options, "stored the account");
        return reportSignedIn(options, r, r.jwt);
      }
      const auto r =
          waitInterruptibly([&] { return api.registerUser(code, user, nullptr, operationOptions(options)); });
      if (r.success) step(options, "stored the account");
      return reportSignedIn(options, r, r.jwt);
    }
    if (loginCmd->parsed()) {
      step(options, "signing in at " + at + ": asking for a challenge, signing it with the device key");
      const auto r = waitInterruptibly([&] { return api.login(operationOptions(options)); });
      if (r.success) step(options, "stored the access token");
      return reportSignedIn(options, r, r.jwt);
    }
    if (codeCmd->parsed()) {
      step(options, "asking " + at + " for a registration code, signing its challenge");
      const auto r = waitInterruptibly([&] { return api.registrationCodeRequest(operationOptions(options)); });
      return report(options, r, "registrationCode", r.registrationCode);
    }
    if (remoteCmd->parsed()) return remoteLogin(options, session, svgFile);
    if (logoutCmd->parsed()) return logout(options);
    if (deleteCmd->parsed()) return deleteAccount(options);
    if (pushCmd->parsed()) return pushToken(options, token);
  } catch (const std::exception& e) {
    return reportFailure(options, e.what(), kInternalErrorCode, kFailed);
  }
  // Reached only if none of the branches above took the parsed subcommand.
  return kUsage;
}

}  // namespace

// Setting the command line up can throw too (out of memory, a clash of option names): it
// ends in a message and a failure status, never in std::terminate.
int main(int argc, char** argv) {
  // Catches exceptions thrown while the tree is being set up, outside run()'s own try block.
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    // Every failure that reaches main() exits with status 1, whatever kind of exception it was.
    std::fprintf(stderr, "orvane: %s\n", e.what());
  } catch (...) {
    std::fputs("orvane: unexpected failure\n", stderr);
  }
  return 1;
}
