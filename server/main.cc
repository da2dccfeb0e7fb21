// orvane-server: the reference authentication server as a program.
//   orvane-server --port N --db FILE [--host 127.0.0.1] [--origin O] [--rp-id ID]
// Serves until SIGINT or SIGTERM. Pushes it would send are printed, one line each.

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "server/auth_server.h"

namespace {

void usage() {
  std::cerr << "usage: orvane-server --port N --db FILE [--host ADDR] [--origin ORIGIN] [--rp-id ID]\n"
               "  --host    address to listen on (default 127.0.0.1)\n"
               "  --port    port, 0 for any free one (default 0)\n"
               "  --db      SQLite file holding the server's state (created when absent)\n"
               "  --origin  origin the client data must carry (default https://HOST)\n"
               "  --rp-id   relying-party identifier (default HOST)\n";
}

bool parsePort(const std::string& text, int& port) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  port = std::stoi(text);
  return port <= 65535;
}

}  // namespace

int main(int argc, char** argv) {
  orvane::AuthServer::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      usage();
      return 0;
    }
    if (i + 1 >= argc) {
      usage();
      return 2;
    }
    const std::string value = argv[++i];
    if (arg == "--port") {
      if (!parsePort(value, options.port)) {
        std::cerr << "orvane-server: bad port " << value << "\n";
        return 2;
      }
    } else if (arg == "--db") {
      options.database = value;
    } else if (arg == "--host") {
      options.host = value;
    } else if (arg == "--origin") {
      options.origin = value;
    } else if (arg == "--rp-id") {
      options.rpId = value;
    } else {
      usage();
      return 2;
    }
  }
  if (options.database.empty()) {
    usage();
    return 2;
  }
  options.onPush = [](const std::string& token, const std::string& payload) {
    // A device token is the bearer secret of a push stream: never printed.
    std::cout << "push " << (token.empty() ? "(no device token)" : "(to a device)") << " " << payload << std::endl;
  };

  // Block the signals before any thread starts, then wait for one on the main thread.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto server = orvane::AuthServer::start(options);
  if (!server.ok()) {
    std::cerr << "orvane-server: " << server.error().message << "\n";
    return 1;
  }
  std::cout << "listening on " << server.value()->baseURL() << " origin " << server.value()->origin() << " rpId "
            << server.value()->rpId() << std::endl;
  int signal = 0;
  sigwait(&signals, &signal);
  server.value()->stop();
  return 0;
}
