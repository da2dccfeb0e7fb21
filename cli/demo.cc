// SPDX-License-Identifier: Apache-2.0
// `orvane demo`: every ceremony, end to end, against a reference server on loopback.
// Two devices with their own state folders share one process: the demo installs each
// device's platform before the steps it runs for that device.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <iostream>

#include "commands.h"
#include "orvane/push.h"
#include "platform/settings_keys.h"
#include "server/auth_server.h"

namespace orvane::cli {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Keeps a token short enough for the step's line: up to 24 characters it is shown whole; a
// 100-character token becomes its first 12 characters, "…" and its last 8.
std::string shortened(const std::string& token) {
  return token.size() <= 24 ? token : token.substr(0, 12) + "…" + token.substr(token.size() - 8);
}

// Reads the key counter from the settings of whichever platform is installed, so it reports the
// device the demo last switched to: "none" when no value is stored, the number when it is an
// int64_t, and "?" for a value of another type. The register and login steps compare this text
// with "1", "2" and "3".
std::string counterText() {
  const auto value = Platform::current().settings->valueForKey(keys::kKeyCounter);
  if (!value) return "none";
  if (const auto* n = std::get_if<int64_t>(&*value)) return std::to_string(*n);
  return "?";
}

// Collects the demo's results: each step adds one to the step count, one to the failures when it
// did not succeed, and its time to the total; summary() turns the failure count into the exit
// status.
class Walk {
 public:
  // Runs one step, printing its line; `step` answers whether it did what it should, and
  // fills in what a person wants to see.
  void step(const char* name, const std::function<bool(std::string& details)>& body) {
    // The time covers the whole body, including any await on the client or the server, so a step's
    // figure is its full round trip.
    const auto start = Clock::now();
    std::string details;
    bool ok = false;
    try {
      // A body that throws leaves ok false, and the exception's message becomes the step's
      // details.
      ok = body(details);
    } catch (const std::exception& e) {
      details = e.what();
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // "ok  " is padded to the width of "FAIL" and the name to 34 columns, so times and details
    // line up in columns.
    std::printf("%s %-34s %8.1f ms  %s\n", ok ? "ok  " : "FAIL", name, ms, details.c_str());
    // Flushed at once so each line appears when its step ends, even when a later step blocks, as
    // the approval does for up to 30 seconds while it waits for a push.
    std::fflush(stdout);
    ++steps_;
    if (!ok) ++failures_;
    total_ += ms;
  }

  // Gives kSuccess only when no step failed, else kFailed.
  int summary() const {
    std::printf("\n%d steps, %d failed, %.1f ms in all\n", steps_, failures_, total_);
    return failures_ == 0 ? kSuccess : kFailed;
  }

 private:
  int steps_ = 0;
  int failures_ = 0;
  double total_ = 0;
};

// The process has one client, so switching devices means installing a fresh Platform for that
// device's folder, with a user check that always approves and the key choice of --keys and
// --pin-file, and then configuring the client again under the id "orvane-demo" against the same
// server.
void useDevice(const GlobalOptions& options, const fs::path& folder, const std::string& baseURL) {
  Platform platform;
  platform.stateDirectory = folder;
  platform.userCheck = makeFixedUserCheck(UserCheckOutcome::approved);
  chooseKeys(options, platform);
  Platform::install(platform);
  OrvaneAPI::client().configure("orvane-demo", baseURL);
}

}  // namespace

// Each step runs only after the ones before it, and later steps read what earlier ones stored in
// the shared variables (firstCode, session, accessCode).
int demo(const GlobalOptions& options) {
  auto& api = OrvaneAPI::client();
  // The process id in the folder name keeps two demos that run at the same time from sharing state
  // folders.
  const fs::path root = fs::temp_directory_path() / ("orvane-demo-" + std::to_string(::getpid()));
  fs::create_directories(root);
  Walk walk;
  std::unique_ptr<AuthServer> server;
  std::string firstCode, session, accessCode;
  // Device A's push stream: the first notification it receives.
  std::unique_ptr<PushListener> listener;
  // Held through a shared_ptr because the listener's callback keeps its own copy, so the promise
  // lives as long as either of them.
  auto pushed = std::make_shared<std::promise<UserInfo>>();
  auto pushedFuture = pushed->get_future();

  walk.step("start reference server", [&](std::string& d) {
    AuthServer::Options o;
    o.database = root / "server.sqlite3";
    auto started = AuthServer::start(o);
    // The comma expression stores the server's message as the details, then makes the step fail.
    if (!started.ok()) return d = started.error().message, false;
    server = std::move(started).value();
    d = server->baseURL();
    return true;
  });
  // Without a server no later step can run, so the demo stops here and reports this one failure.
  if (!server) return walk.summary();
  const fs::path deviceA = root / "device-a", deviceB = root / "device-b";

  useDevice(options, deviceA, server->baseURL());
  walk.step("key layer", [&](std::string& d) {
    const KeyProtection p = Platform::current().keys->protection();
    d = protectionText(p);
    // Passes for software keys, or for a PKCS#11 token that is present.
    return p.kind == KeyProtection::Kind::software || p.tokenPresent;
  });
  walk.step("register device A as alice", [&](std::string& d) {
    const auto r = await<RegisterResponse>([&](auto done) { api.registerUser(std::string("alice"), std::move(done)); });
    d = r.success ? "user " + api.getCurrentUsername().value_or("?") + ", counter " + counterText() + ", token " +
                        shortened(r.jwt)
                  : r.errorMessage;
    // A new account is expected to stand at counter 1 after registration.
    return r.success && api.getCurrentUsername() == "alice" && counterText() == "1";
  });
  // Two sign-ins in a row: each must move the counter on by one, from registration's 1 to 2 and
  // then 3, and must leave the returned token as the client's current access token.
  for (const char* expected : {"2", "3"}) {
    walk.step("log in", [&](std::string& d) {
      const auto r = await<LoginResponse>([&](auto done) { api.login(std::move(done)); });
      d = r.success ? "counter " + counterText() + ", token " + shortened(r.jwt) : r.errorMessage;
      return r.success && counterText() == expected && api.getCurrentAccessToken() == r.jwt;
    });
  }
  walk.step("device A listens for pushes", [&](std::string& d) {
    // The server issues a device token for device A's current access token; the client then
    // registers it, and a listener opens the stream that token names.
    const auto token = server->issueDeviceToken(api.getCurrentAccessToken().value_or(""));
    if (!token.ok()) return d = token.error().message, false;
    const auto error =
        await<std::optional<std::string>>([&](auto done) { api.updateDeviceToken(token.value(), std::move(done)); });
    if (error) return d = *error, false;
    PushListener::Options o;
    o.baseURL = server->baseURL();
    o.deviceToken = token.value();
    listener = std::make_unique<PushListener>(
        o,
        [pushed, once = std::make_shared<std::once_flag>()](const UserInfo& info) {
          // Only the first notification fulfils the promise: set_value on a promise that already
          // has a value throws std::future_error, which call_once keeps later pushes from
          // reaching.
          std::call_once(*once, [&] { pushed->set_value(info); });
        },
        nullptr);
    d = "device token registered, stream " + server->baseURL() + "/push/stream";
    return true;
  });
  walk.step("registration code", [&](std::string& d) {
    const auto r = await<RegistrationCodeResponse>([&](auto done) { api.registrationCodeRequest(std::move(done)); });
    // Kept for device B, which registers with it after the switch below.
    firstCode = r.registrationCode;
    d = r.success ? "code " + r.registrationCode + ", counter " + counterText() : r.errorMessage;
    return r.success && !r.registrationCode.empty();
  });

  // From here the client acts for device B, with its own empty state folder.
  useDevice(options, deviceB, server->baseURL());
  walk.step("register device B with the code", [&](std::string& d) {
    // Registers with device A's code and no name; the step passes only when the account comes out
    // as alice, the account the code was issued for.
    const auto r =
        await<RegisterResponse>([&](auto done) { api.registerUser(firstCode, std::nullopt, std::move(done)); });
    d = r.success ? "user " + api.getCurrentUsername().value_or("?") + ", counter " + counterText() : r.errorMessage;
    return r.success && api.getCurrentUsername() == "alice";
  });

  walk.step("remote sign-in started on server", [&](std::string& d) {
    const auto s = server->startRemoteSession("alice");
    if (!s.ok()) return d = s.error().message, false;
    session = s.value();
    // The server keeps the payload of the push it sent for alice, shown here beside the one device
    // A's listener should receive.
    d = "push " + server->lastPushPayload("alice").value_or("none");
    return true;
  });
  // Back to device A, whose state folder holds the account that must approve the remote sign-in.
  useDevice(options, deviceA, server->baseURL());
  walk.step("approve on device A", [&](std::string& d) {
    // The session comes by push, as it would to a phone.
    if (pushedFuture.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
      return d = "no push arrived", false;
    const UserInfo info = pushedFuture.get();
    const auto found = info.find("session");
    // The pointer form of any_cast yields nullptr when the entry is not a std::string, so a
    // payload of another type fails the step instead of throwing.
    const auto* pushedSession = found == info.end() ? nullptr : std::any_cast<std::string>(&found->second);
    if (!pushedSession || *pushedSession != session) return d = "the push named another session", false;
    const auto r = await<RemoteLoginResponse>([&](auto done) { api.remoteLogin(session, std::move(done)); });
    accessCode = r.accessCode;
    d = r.success ? "pushed session, access code " + r.accessCode + ", counter " + counterText() : r.errorMessage;
    return r.success && !r.accessCode.empty();
  });
  walk.step("finish sign-in with the code", [&](std::string& d) {
    // The server completes the session with the access code device A returned, as the place that
    // started the remote sign-in would.
    const auto signIn = server->finishRemoteSession(session, accessCode);
    if (!signIn.ok()) return d = signIn.error().message, false;
    d = "user " + signIn.value().username + ", token " + shortened(signIn.value().jwt);
    return signIn.value().username == "alice";
  });
  walk.step("log out device A", [&](std::string& d) {
    if (const auto done = api.logout(); !done.ok()) return d = done.error().message, false;
    d = std::string("logged in: ") + (api.isLoggedIn() ? "yes" : "no") +
        ", account: " + (api.hasAccount() ? "yes" : "no");
    // Logging out must end the signed-in state but keep the account on the device.
    return !api.isLoggedIn() && api.hasAccount();
  });
  walk.step("delete account on device A", [&](std::string& d) {
    if (const auto done = api.deleteAccount(); !done.ok()) return d = done.error().message, false;
    d = std::string("account: ") + (api.hasAccount() ? "yes" : "no");
    return !api.hasAccount();
  });

  // Closes device A's push stream before the server it listens to is stopped.
  listener.reset();
  // Device B's key goes too: on a token it would outlive the demo's folder.
  useDevice(options, deviceB, server->baseURL());
  (void)api.deleteAccount();
  // An empty Platform is installed, so no device's platform stays current once its folder is
  // removed.
  Platform::install(Platform{});
  server->stop();
  std::error_code ignored;
  // The error_code overload keeps a folder that cannot be removed from throwing or changing the
  // exit status.
  fs::remove_all(root, ignored);
  return walk.summary();
}

}  // namespace orvane::cli
