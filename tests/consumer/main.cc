// usage: consumer STATE_DIR write|read
// `write` leaves an account behind as a registration would; `read`, in a later process,
// configures the client and reads it back.
#include <orvane/orvane.h>

#include <cstring>
#include <iostream>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  orvane::Platform::install({.stateDirectory = argv[1]});
  auto& api = orvane::OrvaneAPI::client();
  api.configure("consumer", "https://auth.example.com/api");
  if (std::strcmp(argv[2], "write") == 0) {
    const auto settings = orvane::Platform::current().settings;
    const bool ok = settings->setValue(orvane::keys::kCredentialId, std::string("cred-1")).ok() &&
                    settings->setValue(orvane::keys::kUsername, std::string("alice")).ok();
    return ok ? 0 : 1;
  }
  std::cout << "hasAccount=" << api.hasAccount() << " username=" << api.getCurrentUsername().value_or("-")
            << " origin=" << orvane::OrvaneAPI::origin() << "\n";
  return api.hasAccount() && api.getCurrentUsername() == "alice" ? 0 : 1;
}
