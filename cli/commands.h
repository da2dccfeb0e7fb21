// SPDX-License-Identifier: Apache-2.0
#pragma once
// The `orvane` command line: a small authenticator for terminals and scripts, written on the
// library's public interface only.

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "orvane/orvane.h"
#include "server/auth_server.h"

namespace orvane::cli {

// Exit statuses. A failure's status follows its kind (exitStatusFor), so a script can tell
// "try again later" from "this will never work" without reading the message; the table in
// commands.cc is the one place they are set, and --help and the manual page print it.
inline constexpr int kSuccess = 0;
inline constexpr int kFailed = 1;         // a failure no other status names
inline constexpr int kUsage = 2;          // the command line, the configuration file or an environment variable
inline constexpr int kUnreachable = 3;    // network, server_unavailable, rate_limited, bad_server_reply
inline constexpr int kRefused = 4;        // server_refused, credential_unknown
inline constexpr int kUserDeclined = 5;   // user_cancelled, user_check_unavailable
inline constexpr int kNoAccount = 6;      // no_account, key_missing, key_unavailable, counter_exhausted
inline constexpr int kTimedOut = 7;       // timeout: --timeout or a request's own bound passed
inline constexpr int kStorage = 8;        // storage: the account state or keys cannot be read or written
inline constexpr int kInterrupted = 130;  // Ctrl-C cancelled the command's operation, as a shell reports it

// The exit status of a failure of `kind`; kInterrupted only when Ctrl-C caused a cancel.
int exitStatusFor(ErrorKind kind, bool interrupted = false);
// The errorCode of a failure that is the command line's own, not the library's: a bad option,
// configuration file or environment variable (kUsage), and an unexpected exception (kFailed).
inline constexpr const char* kUsageErrorCode = "usage";
inline constexpr const char* kInternalErrorCode = "internal";
// The table as --help's footer and the manual page print it, one status a line.
std::string exitStatusTable();

enum class UserVerification { approve, deny, prompt, verified, pam };

struct GlobalOptions {
  std::string server;
  std::string user;  // the account to act on; for register, the name to register
  std::string clientId = "orvane-cli";
  std::string stateDir;
  std::string origin;
  std::optional<UserVerification> uv;  // absent: prompt on a terminal, otherwise refuse
  bool json = false;
  // 1 (-v): each step and each request on standard error; 2 (-vv): the library's debug lines too.
  int verbosity = 0;
  // Bounds each network command as a whole (--timeout); absent: only each request's own bound.
  std::optional<std::chrono::milliseconds> timeout;
  bool showToken = false;  // print the access token itself (status, register, login)
  std::string caFile;
  std::string pinnedKey;
  bool insecureHttp = false;
  std::string keys = "software";  // or a pkcs11: URI naming the token that keeps the keys
  std::string pinFile;            // the token's PIN; empty: asked on the terminal
};

// Puts the key choice of the options (--keys, --pin-file) into `platform`.
void chooseKeys(const GlobalOptions& options, Platform& platform);
// Where the keys are, for a person: "software (a file readable by this user)" or
// "pkcs11 token \"<label>\" (<model>, <manufacturer>)", control characters replaced.
std::string protectionText(const KeyProtection& protection);

// Installs the platform (state folder, user check) and configures the client.
void setUp(const GlobalOptions& options);
// The transport options of the command line, for every request a command makes.
TransportSecurity transportSecurity(const GlobalOptions& options);

// Runs an asynchronous operation of the client and waits for its one completion.
template <typename Record>
Record await(const std::function<void(std::function<void(Record)>)>& start);

// Ctrl-C (SIGINT) from now on no longer ends the process: it is kept for the operation that
// cancelOnInterrupt() names, which it cancels; report() then exits with kInterrupted.
void catchInterrupts();
void cancelOnInterrupt(const Operation& op);
// True once Ctrl-C came.
bool interrupted();
// The options every operation of a command takes: its --timeout.
OperationOptions operationOptions(const GlobalOptions& options);
// Starts the command's operation and waits for it; Ctrl-C meanwhile cancels it.
template <typename Start>
auto waitInterruptibly(Start start) {
  catchInterrupts();
  const auto op = start();
  cancelOnInterrupt(op);
  return op.wait();
}

// -v: one line on standard error for a step of the command ("orvane: signing the challenge").
// Never given a token, a code, a challenge or a session id.
void step(const GlobalOptions& options, const std::string& line);

// Prints a result record (JSON with --json, else a line) and gives the exit status (kFailed
// for a failure, kInterrupted for one that Ctrl-C caused). With --json, standard output
// carries exactly this one JSON object, on success and on failure.
// Text that came from a server is printed with its control characters replaced.
int report(const GlobalOptions& options, const BaseResponse& record, const char* productName,
           const std::string& product);
// register and login: the token goes to a script (--json) and to a person with --show-token;
// otherwise a person reads "signed in" and when it expires.
int reportSignedIn(const GlobalOptions& options, const BaseResponse& record, const std::string& jwt);
// A failure that is not a result record (a local fault, an exception), reported the same way;
// `code` is its errorCode, `status` its exit status.
int reportFailure(const GlobalOptions& options, const std::string& message, const std::string& code, int status);
// The same for an Error of the library.
int reportFailure(const GlobalOptions& options, const Error& error);
// The access token as a person sees it by default: "signed in (token expires <UTC time>)",
// the expiry read from the token's own "exp" claim, without verifying it, or "expiry unknown".
std::optional<std::chrono::system_clock::time_point> tokenExpiry(const std::string& token);
std::string utcText(std::chrono::system_clock::time_point when);
// The one JSON line a command prints: control characters and anything outside ASCII are
// escaped, and invalid UTF-8 is replaced, so the line is safe for a terminal and a parser.
std::string jsonLine(const nlohmann::json& value);

int status(const GlobalOptions& options);
// The account a command acts on: the one --user names, else the selected one; absent when
// there is none (or the state cannot be read: the command itself then says why).
std::optional<AccountInfo> actedOn(const GlobalOptions& options);
// logout and delete-account: what they changed, for the account they acted on.
int logout(const GlobalOptions& options);
int deleteAccount(const GlobalOptions& options);
int pushToken(const GlobalOptions& options, const std::string& token);
// Lists the accounts of the state folder: one line each, or one JSON object per line.
int accounts(const GlobalOptions& options);
int remoteLogin(const GlobalOptions& options, const std::string& session, const std::string& svgFile);
// Runs the reference server until SIGINT or SIGTERM, printing each push it would send. A set
// options.accessLog stands for "write the access log to standard error", as its other lines.
int serve(AuthServer::Options options);
int demo(const GlobalOptions& options);
// `orvane agent`: see agent.cc.
int agent(const GlobalOptions& options);

// `orvane webauthn create|get|list|delete`: see webauthn.cc.
struct WebAuthnArguments {
  std::string action;       // create, get, list or delete
  std::string optionsFile;  // create and get: the options JSON; empty: standard input
  std::string rpId;         // list: only this relying party's
  std::string id;           // delete: the credential id
};
int webauthnCommand(const GlobalOptions& options, const WebAuthnArguments& arguments);

}  // namespace orvane::cli

#include <future>

template <typename Record>
Record orvane::cli::await(const std::function<void(std::function<void(Record)>)>& start) {
  auto promise = std::make_shared<std::promise<Record>>();
  auto future = promise->get_future();
  start([promise](Record record) { promise->set_value(std::move(record)); });
  return future.get();
}
