// SPDX-License-Identifier: Apache-2.0
// A program that returns control to the C library's exit() while an operation of the
// library is still running; process_exit_test runs it. usage: exit_child STATE_DIR
//
// It logs in, with an account on file, against a server of its own that takes the request
// and never answers, and calls std::exit(0) while the request waits. An application that
// does this leaves the library's threads running while the process's static objects are
// destroyed, and they may be anywhere at that moment. To make "anywhere" the worst place
// every time, the server hangs up from an exit handler registered before the library was
// first used: exit handlers and static destructors run in the reverse order of their
// registration, so it runs after every static object the library made on the way was
// destroyed. The worker then logs the failed request, cancels its deadline and completes,
// and the completion reads the account, all after that point.
//
// Exit code 0: the login ended, reported its failure, and the account was still there. 2: bad
// usage or setup. 3: the login never completed. 4: it reported success or lost the account.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "orvane/orvane.h"
#include "platform/settings_keys.h"

namespace {

using namespace std::chrono_literals;

// Only trivially destructible state here: it is read after static destructors ran.
int gListener = -1;
int gConnection = -1;
int gCompleted[2] = {-1, -1};  // the completion writes '0' when all went as it should
std::atomic<size_t> gLogged{0};

constexpr int kWaitMs = 30'000;  // a bound for a broken build, never reached when it works

void fail(const char* what, int code) {
  std::fprintf(stderr, "exit_child: %s\n", what);
  std::_Exit(code);
}

// Runs after the library's static objects were destroyed (see above).
void hangUpAndWaitForTheOperation() {
  ::close(gConnection);
  ::close(gListener);  // a retry is refused at once
  pollfd completed{gCompleted[0], POLLIN, 0};
  if (::poll(&completed, 1, kWaitMs) != 1) fail("the operation never completed", 3);
  char outcome = 0;
  if (::read(gCompleted[0], &outcome, 1) != 1 || outcome != '0') fail("the login succeeded or lost the account", 4);
}

// Waits for the login's request to arrive, and reads its head.
void takeTheRequest() {
  pollfd pending{gListener, POLLIN, 0};
  if (::poll(&pending, 1, kWaitMs) != 1) fail("no request arrived", 2);
  gConnection = ::accept(gListener, nullptr, nullptr);
  if (gConnection < 0) fail("accept failed", 2);
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd readable{gConnection, POLLIN, 0};
    char buffer[4096];
    if (::poll(&readable, 1, kWaitMs) != 1) fail("the request head never arrived", 2);
    const ssize_t n = ::read(gConnection, buffer, sizeof buffer);
    if (n <= 0) fail("the request ended early", 2);
    head.append(buffer, static_cast<size_t>(n));
  }
}

int listenOnLoopback() {
  gListener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (gListener < 0 || ::bind(gListener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(gListener, 8) != 0 || ::getsockname(gListener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    fail("cannot listen on loopback", 2);
  }
  return ntohs(address.sin_port);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) fail("usage: exit_child STATE_DIR", 2);
  // Before anything of the library exists, so that it runs after all of it is destroyed.
  if (std::atexit(hangUpAndWaitForTheOperation) != 0 || ::pipe(gCompleted) != 0) fail("setup failed", 2);
  const int port = listenOnLoopback();

  orvane::Platform platform;
  platform.stateDirectory = argv[1];
  platform.userCheck = orvane::makeFixedUserCheck(orvane::UserCheckOutcome::approved);
  orvane::Platform::install(platform);
  // An account on file: the login asks the server for a challenge before it needs the key.
  const auto settings = orvane::Platform::current().settings;
  if (!settings->setValue(orvane::keys::kCredentialId, std::string("exit-child-credential")).ok() ||
      !settings->setValue(orvane::keys::kKeyHandle, std::string("exit-child-key")).ok()) {
    fail("cannot write the account", 2);
  }
  // A handler too big for std::function's inline buffer, as most real ones are.
  orvane::setLogHandler([prefix = std::string("exit_child log: ")](orvane::LogLevel, std::string_view line) {
    gLogged += prefix.size() + line.size();
  });
  auto& api = orvane::OrvaneAPI::client();
  api.configure("exit-child", "http://127.0.0.1:" + std::to_string(port));
  api.login(
      [](const orvane::LoginResponse& r) {
        // What an application may well do on completion: look at the account it has.
        const char outcome = !r.success && orvane::OrvaneAPI::client().hasAccount() ? '0' : '1';
        (void)!::write(gCompleted[1], &outcome, 1);
      },
      {.timeout = 60s});
  takeTheRequest();
  std::exit(0);
}
