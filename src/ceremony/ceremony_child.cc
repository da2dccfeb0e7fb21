// SPDX-License-Identifier: Apache-2.0
// A program the ceremonies' tests start and kill in the middle of a ceremony.
// usage: ceremony_child register|login|logins STATE_DIR BASE_URL
// register, login: runs the ceremony against the server at BASE_URL with a user check that
// creates the file STATE_DIR/asked and then never answers; the test kills it there, after the
// counter has advanced and before anything was signed.
// logins: eight logins at once, approved, beside other processes sharing STATE_DIR; exits 0
// when every one succeeded.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "orvane/orvane.h"

namespace {

using namespace std::chrono_literals;

class HangingUserCheck : public orvane::UserCheck {
 public:
  explicit HangingUserCheck(std::filesystem::path mark) : mark_(std::move(mark)) {}
  orvane::UserCheckAnswer evaluate(std::string_view) override {
    std::FILE* f = std::fopen(mark_.c_str(), "w");
    if (f) std::fclose(f);
    for (;;) std::this_thread::sleep_for(1s);
  }

 private:
  std::filesystem::path mark_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: ceremony_child register|login|logins STATE_DIR BASE_URL\n", stderr);
    return 2;
  }
  const std::string ceremony = argv[1];
  const std::filesystem::path state = argv[2];
  orvane::Platform platform;
  platform.stateDirectory = state;
  platform.userCheck = std::make_shared<HangingUserCheck>(state / "asked");
  orvane::Platform::install(platform);
  orvane::OrvaneAPI::client().configure("e2e-client", argv[3]);
  if (ceremony == "logins") {
    platform.userCheck = orvane::makeFixedUserCheck(orvane::UserCheckOutcome::approved);
    orvane::Platform::install(platform);
    constexpr int kLogins = 8;
    std::latch done(kLogins);
    std::atomic<int> failed{0};
    for (int i = 0; i < kLogins; ++i) {
      orvane::OrvaneAPI::client().login([&](orvane::LoginResponse r) {
        if (!r.success) ++failed;
        done.count_down();
      });
    }
    done.wait();
    std::_Exit(failed == 0 ? 0 : 1);
  }
  if (ceremony == "register") {
    orvane::OrvaneAPI::client().registerUser(std::string("killed"), [](orvane::RegisterResponse) {});
  } else if (ceremony == "login") {
    orvane::OrvaneAPI::client().login([](orvane::LoginResponse) {});
  } else {
    return 2;
  }
  std::this_thread::sleep_for(60s);  // the test kills us long before this
  std::fputs("ceremony_child: not killed\n", stderr);
  return 1;
}
