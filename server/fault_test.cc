// SPDX-License-Identifier: Apache-2.0
// Two `orvane serve` processes on one PostgreSQL database, under a steady login load from
// several devices, and one of them killed with SIGKILL mid-run, as a machine that loses its
// power would end it. What must hold:
//   - the other goes on serving: every request sent to it after the kill is answered;
//   - the clients' retries against it succeed: a signed assertion whose reply was lost with
//     the dead instance is sent again to the live one, and a login is never left undecided;
//   - no login is counted twice: one challenge gives at most one token, however many
//     instances it is sent to;
//   - at the end every credential's counter in the database equals its device's.
// The cluster (store/testing/postgres_fixture.h) and the servers are started here and
// stopped by their pids; a missing postgresql-15 fails the test with the package's name.

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "encoding/base64url.h"
#include "orvane/bytes.h"
#include "server/serve_process.h"
#include "server/store/testing/postgres_fixture.h"
#include "server/test_device.h"

namespace orvane::server::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kDevices = 4;
constexpr auto kBeforeKill = std::chrono::milliseconds(1500);
constexpr auto kAfterKill = std::chrono::milliseconds(2500);
const char* const kOrigin = "https://127.0.0.1";

std::string b64(ByteSpan bytes) { return base64urlEncodedString(bytes); }

struct Reply {
  int status = -1;  // -1: no answer (refused, reset, timed out)
  json body;
};

// One request on a connection of its own, as clients spread over a network arrive.
Reply post(int port, const std::string& path, const json& body) {
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(false);
  client.set_connection_timeout(2, 0);
  client.set_read_timeout(5, 0);
  const auto res = client.Post(path, body.dump(), "application/json");
  if (!res) return {};
  return {res->status, json::parse(res->body, nullptr, false)};
}

struct LoadDevice {
  TestDevice key;
  std::string uid;
  // What the device saw: every login completed, and those after the kill.
  int logins = 0;
  int loginsAfterKill = 0;
  // The counter of its last accepted signature, and those of signatures whose reply was lost
  // with the killed instance and that the survivor then found spent: the dead one may have
  // stored one of those before it died.
  uint32_t accepted = 0;
  std::vector<uint32_t> lost;
};

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("orvane-fault-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    auto cluster = PostgresCluster::start();
    ASSERT_TRUE(cluster.ok()) << cluster.error().message;
    cluster_ = std::move(cluster).value();
    uri_ = cluster_->uri();
    for (int i = 0; i < 2; ++i) {
      const fs::path log = dir_ / ("serve-" + std::to_string(i) + ".log");
      ASSERT_TRUE(servers_[i].start(
          {ORVANE_CLI, "serve", "--host", "127.0.0.1", "--port", "0", "--database", uri_, "--starts-per-minute", "0"},
          {}, log))
          << servers_[i].error() << "\n"
          << logOf(log);
    }
  }

  void TearDown() override {
    for (auto& s : servers_) s.stop();
    cluster_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  static std::string logOf(const fs::path& file) {
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  void registerDevice(LoadDevice& d, const std::string& name) {
    const int port = servers_[0].port();
    const Reply first = post(port, "/registerRequest", {{"clientId", "fault"}, {"udata", name}});
    ASSERT_EQ(first.status, 200) << first.body.dump();
    const std::string challenge = first.body["challenge"];
    const auto m = d.key.sign("webauthn.create", challenge, first.body["rp"]["id"], kOrigin);
    const Reply attest = post(port, "/registerAttest",
                              {{"clientId", "fault"},
                               {"uid", first.body["uid"]},
                               {"keyHandle", b64(bytesOf(d.key.keyHandle()))},
                               {"challenge", challenge},
                               {"clientData", b64(m.clientData)},
                               {"attestData", b64(d.key.attestationObject(m))}});
    ASSERT_EQ(attest.status, 200) << attest.body.dump();
    d.uid = first.body["uid"];
  }

  // The counter the database holds for `uid`, read beside the servers.
  std::optional<int64_t> storedCounter(const std::string& uid) {
    // The uid is base64url (no quote can be in it); checked before it goes into the SQL.
    if (uid.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") !=
        std::string::npos) {
      return std::nullopt;
    }
    const auto value = cluster_->query("postgres", "SELECT counter FROM credentials WHERE uid = '" + uid + "'");
    if (!value.ok() || value.value().empty()) return std::nullopt;
    return std::stoll(value.value());
  }

  fs::path dir_;
  std::unique_ptr<PostgresCluster> cluster_;
  std::string uri_;
  ServedProcess servers_[2];
};

TEST_F(FaultTest, KillingOneInstanceLosesNoLoginAndCountsNoneTwice) {
  std::vector<std::unique_ptr<LoadDevice>> devices;
  for (int i = 0; i < kDevices; ++i) {
    devices.push_back(std::make_unique<LoadDevice>());
    ASSERT_NO_FATAL_FAILURE(registerDevice(*devices.back(), "fault-" + std::to_string(i)));
  }
  const int ports[2] = {servers_[0].port(), servers_[1].port()};
  std::atomic<bool> killed{false}, stop{false};
  std::atomic<int> retries{0}, replays{0};

  // What every challenge got, from every instance it was sent to.
  std::mutex mutex;
  std::map<std::string, int> tokensPerChallenge;
  std::vector<std::string> problems;
  const auto problem = [&](std::string text) {
    const std::lock_guard lock(mutex);
    problems.push_back(std::move(text));
  };

  std::vector<std::thread> threads;
  for (int i = 0; i < kDevices; ++i) {
    threads.emplace_back([&, i] {
      LoadDevice& d = *devices[static_cast<size_t>(i)];
      int turn = i;
      while (!stop) {
        // Round-robin over both instances, as a client that knows nothing of the kill; a
        // request that gets no answer is sent again to the other instance.
        int at = turn++ % 2;
        const json ask = {{"clientId", "fault"}, {"uid", d.uid}};
        Reply challenge = post(ports[at], "/verifyRequest", ask);
        if (challenge.status == -1) {
          if (at == 0) problem("the surviving instance did not answer /verifyRequest");
          ++retries;
          at = 1 - at;
          challenge = post(ports[at], "/verifyRequest", ask);
        }
        if (challenge.status != 200) {
          problem("/verifyRequest answered " + std::to_string(challenge.status) + ": " + challenge.body.dump());
          continue;
        }
        const std::string text = challenge.body["challenge"];
        const auto m = d.key.sign("webauthn.get", text, challenge.body["rpId"], kOrigin);
        const json assertion = {{"clientId", "fault"},
                                {"uid", d.uid},
                                {"challenge", text},
                                {"keyHandle", b64(bytesOf(d.key.keyHandle()))},
                                {"clientData", b64(m.clientData)},
                                {"authData", b64(m.authData)},
                                {"signData", b64(m.signature)}};
        Reply sign = post(ports[at], "/verifySign", assertion);
        bool resent = false;
        if (sign.status == -1) {
          // No answer: the same assertion goes to the other instance, which must decide it,
          // whatever the dead one had done with it before it died.
          if (at == 0) problem("the surviving instance did not answer /verifySign");
          ++retries;
          resent = true;
          at = 1 - at;
          sign = post(ports[at], "/verifySign", assertion);
          if (sign.status == -1) {
            problem("no instance answered a resent /verifySign");
            continue;
          }
        }
        if (sign.status == 200) {
          {
            const std::lock_guard lock(mutex);
            if (++tokensPerChallenge[text] > 1) problems.push_back("challenge " + text + " gave two tokens");
            ++d.logins;
            if (killed) ++d.loginsAfterKill;
            d.accepted = d.key.counter();
          }
          // Now and then the accepted assertion is sent again, to the other instance: it was
          // counted once and must not be counted again anywhere.
          if (d.logins % 3 == 0) {
            const Reply again = post(ports[1 - at], "/verifySign", assertion);
            if (again.status == 200) problem("an accepted assertion was accepted again by the other instance");
            if (again.status != -1) ++replays;
          }
        } else if (resent && sign.status == 401) {
          // The dead instance spent the challenge (and maybe stored the counter) before it
          // died: the login starts over.
          const std::lock_guard lock(mutex);
          d.lost.push_back(d.key.counter());
        } else {
          problem("/verifySign answered " + std::to_string(sign.status) + ": " + sign.body.dump());
        }
      }
    });
  }

  std::this_thread::sleep_for(kBeforeKill);
  const int before = [&] {
    const std::lock_guard lock(mutex);
    int n = 0;
    for (const auto& d : devices) n += d->logins;
    return n;
  }();
  servers_[1].kill();
  killed = true;
  std::this_thread::sleep_for(kAfterKill);
  stop = true;
  for (auto& t : threads) t.join();

  EXPECT_GT(before, 0) << "no login completed before the kill";
  EXPECT_GT(retries.load(), 0) << "no request was sent again after the kill: the retry path was not exercised";
  EXPECT_GT(replays.load(), 0) << "no accepted assertion was sent again";
  for (const auto& p : problems) ADD_FAILURE() << p;
  for (int i = 0; i < kDevices; ++i) {
    const LoadDevice& d = *devices[static_cast<size_t>(i)];
    EXPECT_GT(d.loginsAfterKill, 0) << "device " << i << " could not log in once its instance was gone";
    // The database holds the counter of the device's last accepted login, or of a later one
    // whose reply died with its instance; nothing else.
    const auto stored = storedCounter(d.uid);
    ASSERT_TRUE(stored.has_value()) << "the credential's counter cannot be read";
    bool known = *stored == d.accepted;
    for (const uint32_t c : d.lost) known |= c > d.accepted && *stored == c;
    EXPECT_TRUE(known) << "device " << i << ": the database holds counter " << *stored
                       << ", the device's last accepted " << d.accepted;
    // One more login on the survivor, and both sides hold the device's newest counter.
    const Reply challenge = post(ports[0], "/verifyRequest", {{"clientId", "fault"}, {"uid", d.uid}});
    ASSERT_EQ(challenge.status, 200);
    auto& key = devices[static_cast<size_t>(i)]->key;
    const auto m = key.sign("webauthn.get", challenge.body["challenge"], challenge.body["rpId"], kOrigin);
    const Reply last = post(ports[0], "/verifySign",
                            {{"clientId", "fault"},
                             {"uid", d.uid},
                             {"challenge", challenge.body["challenge"]},
                             {"keyHandle", b64(bytesOf(key.keyHandle()))},
                             {"clientData", b64(m.clientData)},
                             {"authData", b64(m.authData)},
                             {"signData", b64(m.signature)}});
    EXPECT_EQ(last.status, 200) << last.body.dump();
    EXPECT_EQ(storedCounter(d.uid), std::optional<int64_t>(key.counter())) << "device " << i;
  }
}

}  // namespace
}  // namespace orvane::server::testing
