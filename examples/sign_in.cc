// SPDX-License-Identifier: Apache-2.0
// A complete program on the public interface: it registers this device when it has no
// account yet, logs in within a deadline, tells failures apart by their kind, and cancels a
// remote approval that nobody wants any more.
//
//   sign_in BASE_URL STATE_DIR

#include <orvane/orvane.h>

#include <chrono>
#include <future>
#include <iostream>

namespace {

// Waits for an operation's one completion; real applications carry on instead.
template <typename Record, typename Start>
Record await(Start start) {
  std::promise<Record> promise;
  auto future = promise.get_future();
  start([&promise](Record record) { promise.set_value(std::move(record)); });
  return future.get();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: sign_in BASE_URL STATE_DIR\n";
    return 2;
  }
  // A script has nobody to ask: it approves every use of the key itself.
  orvane::Platform::install(
      {.stateDirectory = argv[2], .userCheck = orvane::makeFixedUserCheck(orvane::UserCheckOutcome::approved)});
  auto& api = orvane::OrvaneAPI::client();
  api.configure("example-app", argv[1]);
  const orvane::OperationOptions withinTenSeconds{.timeout = std::chrono::seconds(10)};

  const auto account = api.accountStatus();
  if (!account.ok()) {  // a damaged state folder is an error, never "no account"
    std::cerr << account.error().message << "\n";
    return 1;
  }
  if (!account.value().hasAccount) {
    const auto registered = await<orvane::RegisterResponse>([&](auto done) {
      api.registerUser(orvane::OrvaneAPI::RegisterOptions{.username = "example-user"}, std::move(done),
                       withinTenSeconds);
    });
    if (!registered.success) {
      std::cerr << "register: " << registered.errorCode << ": " << registered.errorMessage << "\n";
      return 1;
    }
  }

  const auto login = await<orvane::LoginResponse>([&](auto done) { api.login(std::move(done), withinTenSeconds); });
  switch (login.kind) {
    case orvane::ErrorKind::none:
      std::cout << "signed in as " << api.getCurrentUsername().value_or("?") << "\n";
      break;
    case orvane::ErrorKind::network:
    case orvane::ErrorKind::timeout:
      std::cerr << "the server cannot be reached now; try again later\n";
      return 1;
    case orvane::ErrorKind::userCancelled:
      std::cerr << "the owner declined\n";
      return 1;
    default:
      std::cerr << "login: " << login.errorCode << ": " << login.errorMessage << "\n";
      return 1;
  }

  // A sign-in the person walked away from: cancelling ends it with kind cancelled (unless
  // it had already ended), and nothing is signed or sent after the cancel.
  std::promise<orvane::RemoteLoginResponse> abandoned;
  const orvane::Operation approval =
      api.remoteLogin("a-session-nobody-wants", [&](orvane::RemoteLoginResponse r) { abandoned.set_value(r); });
  approval.cancel();
  const auto ended = abandoned.get_future().get();
  std::cout << "abandoned approval ended: " << (ended.success ? "approved" : ended.errorCode) << "\n";
  return 0;
}
