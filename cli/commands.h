// SPDX-License-Identifier: Apache-2.0
#pragma once
// The `orvane` command line: a small authenticator for terminals and scripts, written on the
// library's public interface only.

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "orvane/orvane.h"
#include "server/auth_server.h"

namespace orvane::cli {

// Exit statuses.
inline constexpr int kSuccess = 0;
inline constexpr int kFailed = 1;
inline constexpr int kUsage = 2;
inline constexpr int kInterrupted = 130;  // Ctrl-C cancelled the command's operation, as a shell reports it

enum class UserVerification { approve, deny, prompt };

struct GlobalOptions {
  std::string server;
  std::string user;  // the account to act on; for register, the name to register
  std::string clientId = "orvane-cli";
  std::string stateDir;
  std::string origin;
  std::optional<UserVerification> uv;  // absent: prompt on a terminal, otherwise refuse
  bool json = false;
  bool verbose = false;  // every diagnostic line of the library on standard error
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
// Starts the command's operation and waits for it; Ctrl-C meanwhile cancels it.
template <typename Start>
auto waitInterruptibly(Start start) {
  catchInterrupts();
  const auto op = start();
  cancelOnInterrupt(op);
  return op.wait();
}

// Prints a result record (JSON with --json, else a line) and gives the exit status (kFailed
// for a failure, kInterrupted for one that Ctrl-C caused). With --json, standard output
// carries exactly this one JSON object, on success and on failure.
// Text that came from a server is printed with its control characters replaced.
int report(const GlobalOptions& options, const BaseResponse& record, const char* productName,
           const std::string& product);
// A failure that is not a result record (a local fault, an exception), reported the same way.
int reportFailure(const GlobalOptions& options, const std::string& message);
// The one JSON line a command prints: control characters and anything outside ASCII are
// escaped, and invalid UTF-8 is replaced, so the line is safe for a terminal and a parser.
std::string jsonLine(const nlohmann::json& value);

int status(const GlobalOptions& options);
// Lists the accounts of the state folder: one line each, or one JSON object per line.
int accounts(const GlobalOptions& options);
int remoteLogin(const GlobalOptions& options, const std::string& session, const std::string& svgFile);
// Runs the reference server until SIGINT or SIGTERM, printing each push it would send.
int serve(AuthServer::Options options);
int demo(const GlobalOptions& options);
// `orvane agent`: see agent.cc.
int agent(const GlobalOptions& options);

}  // namespace orvane::cli

#include <future>

template <typename Record>
Record orvane::cli::await(const std::function<void(std::function<void(Record)>)>& start) {
  auto promise = std::make_shared<std::promise<Record>>();
  auto future = promise->get_future();
  start([promise](Record record) { promise->set_value(std::move(record)); });
  return future.get();
}
