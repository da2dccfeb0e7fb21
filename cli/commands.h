#pragma once
// The `orvane` command line: a small authenticator for terminals and scripts, written on the
// library's public interface only.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "orvane/orvane.h"
#include "server/auth_server.h"

namespace orvane::cli {

// Exit statuses.
inline constexpr int kSuccess = 0;
inline constexpr int kFailed = 1;
inline constexpr int kUsage = 2;

enum class UserVerification { approve, deny, prompt };

struct GlobalOptions {
  std::string server;
  std::string clientId = "orvane-cli";
  std::string stateDir;
  std::string origin;
  std::optional<UserVerification> uv;  // absent: prompt on a terminal, otherwise refuse
  bool json = false;
};

// Installs the platform (state folder, user check) and configures the client.
void setUp(const GlobalOptions& options);

// Runs an asynchronous operation of the client and waits for its one completion.
template <typename Record>
Record await(const std::function<void(std::function<void(Record)>)>& start);

// Prints a result record (JSON with --json, else a line) and gives the exit status.
int report(const GlobalOptions& options, const BaseResponse& record, const char* productName,
           const std::string& product);

int status(const GlobalOptions& options);
int remoteLogin(const GlobalOptions& options, const std::string& session, const std::string& svgFile);
// Runs the reference server until SIGINT or SIGTERM, printing each push it would send.
int serve(AuthServer::Options options);
int demo(const GlobalOptions& options);

}  // namespace orvane::cli

#include <future>

template <typename Record>
Record orvane::cli::await(const std::function<void(std::function<void(Record)>)>& start) {
  auto promise = std::make_shared<std::promise<Record>>();
  auto future = promise->get_future();
  start([promise](Record record) { promise->set_value(std::move(record)); });
  return future.get();
}
