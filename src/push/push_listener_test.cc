// SPDX-License-Identifier: Apache-2.0
// PushListener against the reference server's own stream, and against a stub that sends
// what a broken or hostile server might.

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "encoding/base64url.h"
#include "http/testing/fake_transport.h"
#include "orvane/push.h"
#include "push/push_listener_through.h"
#include "server/auth_server.h"
#include "server/test_device.h"

namespace orvane {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using server::testing::TestDevice;

// What the handlers received, for a test to wait on.
class Recorder {
 public:
  PushListener::NotificationHandler notifications() {
    return [this](const UserInfo& info) {
      const std::lock_guard lock(mutex_);
      const auto it = info.find("session");
      sessions_.push_back(it == info.end() ? "<none>" : std::any_cast<std::string>(it->second));
      changed_.notify_all();
    };
  }
  // Every reported error is kept in order, so tests can check the first one while the listener
  // goes on retrying and adding more.
  PushListener::ErrorHandler errors() {
    return [this](const Error& e) {
      const std::lock_guard lock(mutex_);
      errors_.push_back(e);
      changed_.notify_all();
    };
  }
  // Waits (generously) until `done` holds; false if it never did.
  bool waitUntil(const std::function<bool(const std::vector<std::string>&, const std::vector<Error>&)>& done,
                 std::chrono::seconds limit = 20s) {
    // The predicate runs with the mutex held, so it sees both vectors as one handler left them. It
    // is checked again only when a handler notifies or the limit passes, so a condition that no
    // handler changes, such as stopped(), may be seen only at the limit.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(sessions_, errors_); });
  }
  // At least `count`, not exactly: a listener that reconnects may deliver the same event again.
  bool waitForSessions(size_t count) {
    return waitUntil([&](const auto& s, const auto&) { return s.size() >= count; });
  }
  // Returns a copy taken under the lock, so callers can read it while handler threads keep
  // appending.
  std::vector<std::string> sessions() const {
    const std::lock_guard lock(mutex_);
    return sessions_;
  }
  std::vector<Error> errorList() const {
    const std::lock_guard lock(mutex_);
    return errors_;
  }

 private:
  // Mutable so the const accessors can lock it.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> sessions_;
  std::vector<Error> errors_;
};

// With these values, the backoff ceiling is min(200, 20 << attempt) ms, and the jitter is drawn
// from its upper half. Attempt 0 waits 10–20 ms, attempt 1 waits 20–40 ms, and from attempt 4 on
// (320 capped to 200) it waits 100–200 ms. A reconnect therefore never takes more than 0.2 s
// unless the server asks for longer.
PushListener::Options quick(const std::string& baseURL, const std::string& token) {
  PushListener::Options o;
  o.baseURL = baseURL;
  o.deviceToken = token;
  o.initialBackoff = 20ms;
  o.maxBackoff = 200ms;
  return o;
}

class PushListenerServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix gives each run its own database, so runs in parallel do not share server
    // state.
    dir_ = std::filesystem::temp_directory_path() / ("orvane-push-test-" + std::to_string(std::random_device()()));
    std::filesystem::create_directories(dir_);
    start(0);
    // One registered device with a device token of its own, as the agent sets it up.
    http_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
    // The registration handshake: the server's challenge and rp id are signed by the test device
    // as "webauthn.create", then attested. The returned jwt is exchanged for a device token, and
    // that token is bound to the uid, so the push stream accepts it.
    const json first = post("/registerRequest", {{"clientId", "t"}, {"udata", "alice"}});
    const std::string challenge = first["challenge"];
    const auto m = device_.sign("webauthn.create", challenge, first["rp"]["id"], server_->origin());
    const json attested =
        post("/registerAttest", {{"clientId", "t"},
                                 {"uid", first["uid"]},
                                 {"udata", "alice"},
                                 {"keyHandle", base64urlEncodedString(bytesOf(device_.keyHandle()))},
                                 {"challenge", challenge},
                                 {"clientData", base64urlEncodedString(m.clientData)},
                                 {"attestData", base64urlEncodedString(device_.attestationObject(m))}});
    token_ = server_->issueDeviceToken(attested["jwt"].get<std::string>()).value();
    post("/registerDevice", {{"uid", attested["uid"]}, {"devicetoken", token_}, {"devicename", "ios"}});
  }

  // The client goes first, then the server, and only then the directory, since the server's
  // database file lives in dir_.
  void TearDown() override {
    http_.reset();
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  // pushHeartbeat at 200 ms means a 500 ms sleep in a test spans several heartbeat comment lines,
  // which the listener must ignore.
  void start(int port) {
    AuthServer::Options o;
    o.database = dir_ / "server.db";
    o.port = port;
    o.pushHeartbeat = 200ms;
    o.remoteStartInterval = 0s;
    o.maxPendingRemoteSessions = 100;
    auto started = AuthServer::start(o);
    // An ASSERT in a void helper returns only from start(), leaving server_ null; the test itself
    // goes on.
    ASSERT_TRUE(started.ok()) << started.error().message;
    server_ = std::move(started).value();
  }

  // EXPECT, not ASSERT, so a failed call is recorded and the caller still gets a value. A missing
  // reply or an unparsable body gives a null or discarded json rather than throwing.
  json post(const std::string& path, const json& body) {
    const auto res = http_->Post(path.c_str(), body.dump(), "application/json");
    EXPECT_TRUE(res && res->status == 200) << path << ": " << (res ? res->body : "no reply");
    return res ? json::parse(res->body, nullptr, false) : json();
  }

  // The id returned here is what the server puts in the event's "session" member, which is what
  // the Recorder keeps.
  std::string startSession() { return server_->startRemoteSession("alice").value(); }

  std::filesystem::path dir_;
  std::unique_ptr<AuthServer> server_;
  std::unique_ptr<httplib::Client> http_;
  TestDevice device_;
  std::string token_;
};

TEST_F(PushListenerServerTest, DeliversEachNotificationAsUserInfo) {
  Recorder recorder;
  PushListener listener(quick(server_->baseURL(), token_), recorder.notifications(), recorder.errors());
  // The server keeps this event until the stream opens, so it arrives even though the listener may
  // not have connected yet.
  const std::string first = startSession();  // may come before the stream opens: it waits
  std::this_thread::sleep_for(500ms);        // a few heartbeats go by
  const std::string second = startSession();
  ASSERT_TRUE(recorder.waitForSessions(2));
  EXPECT_EQ(recorder.sessions(), (std::vector<std::string>{first, second}));
  EXPECT_TRUE(recorder.errorList().empty());
  // Server events carry ids, so lastEventId() holds the latest one once anything was delivered.
  EXPECT_FALSE(listener.lastEventId().empty());
}

TEST_F(PushListenerServerTest, ResumesAfterTheLastEventItSaw) {
  std::string seen;
  const std::string first = startSession();
  {
    Recorder recorder;
    // Leaving this scope destroys the listener, which stops and joins its thread before `second`
    // is started.
    PushListener listener(quick(server_->baseURL(), token_), recorder.notifications(), recorder.errors());
    ASSERT_TRUE(recorder.waitForSessions(1));
    seen = listener.lastEventId();
  }
  const std::string second = startSession();
  Recorder resumed;
  auto options = quick(server_->baseURL(), token_);
  // The resumed listener sends this as Last-Event-ID, so the server skips `first`, which was
  // already seen.
  options.lastEventId = seen;
  PushListener listener(options, resumed.notifications(), resumed.errors());
  ASSERT_TRUE(resumed.waitForSessions(1));
  // The pause gives the server time to wrongly send `first` as well; the equality check below
  // would then fail.
  std::this_thread::sleep_for(300ms);  // nothing else may follow
  EXPECT_EQ(resumed.sessions(), std::vector<std::string>{second});

  // Without an id, whatever has not expired comes again.
  Recorder fresh;
  // No lastEventId, so no Last-Event-ID header: both events are sent again, in order.
  PushListener again(quick(server_->baseURL(), token_), fresh.notifications(), fresh.errors());
  ASSERT_TRUE(fresh.waitForSessions(2));
  EXPECT_EQ(fresh.sessions(), (std::vector<std::string>{first, second}));
}

TEST_F(PushListenerServerTest, ReconnectsAfterTheServerRestarts) {
  Recorder recorder;
  PushListener listener(quick(server_->baseURL(), token_), recorder.notifications(), recorder.errors());
  const std::string before = startSession();
  ASSERT_TRUE(recorder.waitForSessions(1));
  const int port = server_->port();
  http_.reset();
  // Destroying the server ends the open stream. Each reconnect then fails until start(port) brings
  // up a server on the same port the listener's baseURL names.
  server_.reset();
  ASSERT_TRUE(recorder.waitUntil([](const auto&, const auto& errors) { return !errors.empty(); }));
  // Refused while the server stops, or not reached once it has.
  const std::string down = recorder.errorList().front().message;
  EXPECT_TRUE(down.starts_with("push stream broken: ") || down == "push stream answered HTTP 503") << down;
  start(port);
  const std::string after = startSession();
  ASSERT_TRUE(recorder.waitForSessions(2));
  EXPECT_EQ(recorder.sessions(), (std::vector<std::string>{before, after}));
  // Neither a transport failure nor a 503 is a refusal of the token or of the URL, so the listener
  // never gives up.
  EXPECT_FALSE(listener.stopped());
}

TEST_F(PushListenerServerTest, RefusedTokenStopsTheListener) {
  Recorder recorder;
  // The server answers 401 to an unknown token. The listener reports it and sets stopped before
  // run() would loop again, so there is exactly one request.
  PushListener listener(quick(server_->baseURL(), "made-up-token"), recorder.notifications(), recorder.errors());
  ASSERT_TRUE(recorder.waitUntil([](const auto&, const auto& errors) { return !errors.empty(); }));
  const Error e = recorder.errorList().front();
  EXPECT_EQ(e.code, 401);
  EXPECT_EQ(e.message, "push stream refused the device token");
  ASSERT_TRUE(recorder.waitUntil([&](const auto&, const auto&) { return listener.stopped(); }, 5s) ||
              listener.stopped());
  // Were the listener retrying, the quick backoff would add several more errors within this time.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(recorder.errorList().size(), 1u);  // no retrying with a refused token
}

// With a listener's stream open, stop() must end that stream, not wait for the client to leave.
TEST_F(PushListenerServerTest, ServerStopEndsOpenStreamsPromptly) {
  Recorder recorder;
  PushListener listener(quick(server_->baseURL(), token_), recorder.notifications(), recorder.errors());
  startSession();
  ASSERT_TRUE(recorder.waitForSessions(1));
  const auto before = std::chrono::steady_clock::now();
  server_->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);  // behavioural bound, not a speed target
}

// A stub that answers the stream with whatever the case asks for.
class StubStream {
 public:
  using Body = std::function<void(httplib::Response&)>;
  // bind_to_any_port returns the chosen port before listening starts. The constructor then spins
  // until the server runs, so a listener made right after never meets a closed port.
  explicit StubStream(Body body) : body_(std::move(body)) {
    server_.Get("/push/stream", [this](const httplib::Request&, httplib::Response& res) { body_(res); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  // stopping_ is set before stop(), so an endless content provider that checks it returns false
  // and ends its response; listen can then return and join does not hang.
  ~StubStream() {
    stopping_ = true;
    server_.stop();
    thread_.join();
  }
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::atomic<bool>& stopping() const { return stopping_; }

 private:
  Body body_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
};

TEST(PushListenerStubTest, BrokenRepliesAreErrorsAndGoodEventsStillArrive) {
  struct Case {
    const char* name;
    int status;
    const char* type;
    std::string body;
    std::string error;
  };
  const std::string good = "data: {\"session\":\"s1\"}\n\n";
  // The listener reconnects after each response ends, and the stub answers every attempt alike.
  // Errors and sessions therefore repeat, and only the first of each is checked.
  const Case kCases[] = {
      {"not JSON", 200, "text/event-stream", "data: not json\n\n" + good, "push event is not a JSON object"},
      {"JSON but not an object", 200, "text/event-stream", "data: [1,2]\n\n" + good, "push event is not a JSON object"},
      {"event over the cap", 200, "text/event-stream",
       "data: {\"session\":\"" + std::string(5000, 'x') + "\"}\n\n" + good, "push event over 4096 bytes dropped"},
      {"many data lines over the cap", 200, "text/event-stream",
       [] {
         // Each line adds 100 bytes plus a line break. After 40 lines the event holds 4040 bytes;
         // the 41st would make 4141 > 4096, so the event is dropped once and its blank line
         // dispatches nothing.
         std::string s;
         for (int i = 0; i < 100; ++i) s += "data: " + std::string(100, 'y') + "\n";
         return s + "\n";
       }() +
           good,
       "push event over 4096 bytes dropped"},
      {"server error", 500, "application/json", "data: {\"session\":\"never\"}\n\n", "push stream answered HTTP 500"},
      {"not an event stream", 200, "text/html", good, "push stream is not an event stream"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    StubStream stub([&](httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, c.type);
    });
    // The recorder is declared before the listener, so the listener is destroyed, and its thread
    // joined, first; its handlers never outlive the recorder.
    Recorder recorder;
    auto options = quick(stub.baseURL(), "token");
    options.maxEventSize = 4096;
    PushListener listener(options, recorder.notifications(), recorder.errors());
    ASSERT_TRUE(recorder.waitUntil([](const auto&, const auto& errors) { return !errors.empty(); }));
    EXPECT_EQ(recorder.errorList().front().message, c.error);
    // Only a 200 event stream is read as events. For the 500, onHead refuses the body, so its
    // "never" session is never parsed.
    if (c.status == 200 && std::string_view(c.type) == "text/event-stream") {
      ASSERT_TRUE(recorder.waitForSessions(1));
      EXPECT_EQ(recorder.sessions().front(), "s1");
    } else {
      // Leaves time for anything wrongly delivered to arrive before checking that nothing did.
      std::this_thread::sleep_for(100ms);
      EXPECT_TRUE(recorder.sessions().empty());
    }
  }
}

TEST(PushListenerStubTest, PayloadMembersKeepTheirKinds) {
  StubStream stub([](httplib::Response& res) {
    // A comment line, an id and two data lines with CRLF ends, which the test expects to be read
    // like LF. The data lines are joined by a line break, which is whitespace inside the JSON, so
    // the parts form one object.
    res.set_content(
        ": hello\r\nid: 7\r\ndata: {\"session\":\"s\",\"n\":-5,\r\ndata: "
        "\"f\":1.5,\"b\":true,\"o\":{\"a\":[1]},\"z\":null}\r\n\r\n",
        "text/event-stream");
  });
  std::promise<UserInfo> received;
  // The stub serves the same event on every reconnect, and setting the promise twice would throw,
  // so only the first delivery counts.
  auto once = std::make_shared<std::once_flag>();
  PushListener listener(
      quick(stub.baseURL(), "token"),
      [&](const UserInfo& info) { std::call_once(*once, [&] { received.set_value(info); }); }, nullptr);
  auto future = received.get_future();
  ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
  const UserInfo info = future.get();
  EXPECT_EQ(std::any_cast<std::string>(info.at("session")), "s");
  EXPECT_EQ(std::any_cast<int64_t>(info.at("n")), -5);
  EXPECT_EQ(std::any_cast<double>(info.at("f")), 1.5);
  EXPECT_EQ(std::any_cast<bool>(info.at("b")), true);
  // An object member is kept as its compact JSON text, and a null member is left out entirely.
  EXPECT_EQ(std::any_cast<std::string>(info.at("o")), "{\"a\":[1]}");
  EXPECT_EQ(info.count("z"), 0u);
  EXPECT_EQ(listener.lastEventId(), "7");
}

// A server that sends one line without end: memory stays at the cap, and destroying the
// listener ends it at once.
TEST(PushListenerStubTest, EndlessEventIsBoundedAndStopIsPrompt) {
  std::atomic<size_t> sent{0};
  // The provider lambda cannot name `stub` while it is being built. The pointer is set just after,
  // and the null check covers calls before that.
  StubStream* stubPtr = nullptr;
  StubStream stub([&](httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [&](size_t, httplib::DataSink& sink) {
      if (stubPtr && stubPtr->stopping()) return false;
      // 64 KiB with no line break, sent again and again: one line that never ends.
      static const std::string chunk = "data: " + std::string(64 * 1024, 'z');
      sent += chunk.size();
      return sink.write(chunk.data(), chunk.size());
    });
  });
  stubPtr = &stub;
  Recorder recorder;
  auto options = quick(stub.baseURL(), "token");
  options.maxEventSize = 4096;
  auto listener = std::make_unique<PushListener>(options, recorder.notifications(), recorder.errors());
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (sent < (8u << 20) && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(20ms);
  // 8 MiB is 128 chunks, far beyond the 4096-byte cap that the line reader holds at most.
  ASSERT_GE(sent.load(), 8u << 20);
  // event.skipping is set by the first tooLarge() and lasts until a blank line that never comes,
  // so the report is made once.
  EXPECT_EQ(recorder.errorList().size(), 1u);  // said once, however long it goes on
  EXPECT_EQ(recorder.errorList().front().message, "push event over 4096 bytes dropped");
  const auto before = std::chrono::steady_clock::now();
  // Destruction calls stop(): request_stop() aborts the transfer in flight, and then the thread is
  // joined.
  listener.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);  // behavioural bound, not a speed target
  EXPECT_TRUE(recorder.sessions().empty());
}

// --- Faults, on the fake transport -----------------------------------------------------------

constexpr const char* kBase = "https://auth.example.com/api";

struct FaultCase {
  const char* name;
  // The attempt number lets a route fail first and succeed later, showing whether the listener
  // retried.
  std::function<FakeRoute(int attempt)> route;  // attempt counts from 0
  const char* firstError;
  int errorCode;
  bool stops;  // the listener gives up for good
};

// The listener's answer to each misbehaviour: which error it reports, and whether it goes on
// (a later attempt that succeeds delivers its event) or stops.
TEST(PushListenerFaultTest, EachFaultIsReportedAndOnlyARefusedTokenStops) {
  const std::string good = "data: {\"session\":\"s1\"}\n\n";
  const auto stream = [](std::string body) { return FakeReply{200, std::move(body), "text/event-stream"}; };
  // The first attempt misbehaves and every later one delivers `good`. Delivery therefore proves
  // the listener went on after the fault.
  const auto thenGood = [&](FakeRoute first) {
    return [first, good, stream](int attempt) { return attempt == 0 ? first : FakeRoute{stream(good)}; };
  };
  const FaultCase kCases[] = {
      {"refused connection", thenGood({.fault = FakeFault::refuseConnection}),
       "push stream broken: Couldn't connect to server", 0, false},
      {"silent past the idle time-out", thenGood({stream(""), FakeFault::none, 1ms, 1, true}),
       "push stream broken: Timeout was reached", 0, false},
      {"dropped mid-body", thenGood({stream(good + good), FakeFault::dropMidBody}),
       "push stream broken: Transferred a partial file", 0, false},
      {"storage fault behind the stream", thenGood({{503, R"({"message":"try later"})", "application/json"}}),
       "push stream answered HTTP 503", 503, false},
      {"rate limited", thenGood({{429, R"({"message":"slow"})", "application/json"}}), "push stream answered HTTP 429",
       429, false},
      {"wrong type", thenGood({{200, good, "text/html"}}), "push stream is not an event stream", 0, false},
      {"token refused",
       [](int) {
         // Every attempt is refused, so a second request would show up in attempts.
         return FakeRoute{{401, R"({"message":"unknown device token"})"}};
       },
       "push stream refused the device token", 401, true},
      {"token forbidden",
       [](int) {
         return FakeRoute{{403, R"({"message":"forbidden"})"}};
       },
       "push stream refused the device token", 403, true},
  };
  for (const FaultCase& c : kCases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<FakeTransport>();
    // Atomic because the route runs on the listener's thread while the test reads it.
    std::atomic<int> attempts{0};
    fake->route("GET", "/api/push/stream", [&](const HttpRequest&) { return c.route(attempts++); });
    Recorder recorder;
    auto options = quick(kBase, "token");
    options.idleTimeout = 1s;
    const auto listener = PushListenerThrough::make(options, recorder.notifications(), recorder.errors(), fake);
    ASSERT_TRUE(recorder.waitUntil([](const auto&, const auto& errors) { return !errors.empty(); }));
    EXPECT_EQ(recorder.errorList().front().message, c.firstError);
    EXPECT_EQ(recorder.errorList().front().code, c.errorCode);
    if (c.stops) {
      // stopped is set after the report that notified the recorder, so this wait may last until
      // its 5 s limit before seeing it.
      ASSERT_TRUE(recorder.waitUntil([&](const auto&, const auto&) { return listener->stopped(); }, 5s));
      // run() checks stopped right after streamOnce(), so a refused token never gets a second
      // request.
      EXPECT_EQ(attempts.load(), 1);
    } else {
      ASSERT_TRUE(recorder.waitForSessions(1));
      EXPECT_FALSE(listener->stopped());
    }
  }
}

// A server that says when to come back is not asked again sooner.
TEST(PushListenerFaultTest, RetryAfterIsHonoured) {
  auto fake = std::make_shared<FakeTransport>();
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> times;
  fake->route("GET", "/api/push/stream", [&](const HttpRequest&) {
    const std::lock_guard lock(mutex);
    times.push_back(std::chrono::steady_clock::now());
    // The fourth field gives this reply a one-second retry delay. waitBeforeRetry takes the larger
    // of that and its own jitter (at most 20 ms here), so the second request comes at least 1 s
    // later.
    if (times.size() == 1) return FakeRoute{{503, R"({"message":"later"})", "application/json", 1s}};
    return FakeRoute{{200, "data: {\"session\":\"s\"}\n\n", "text/event-stream"}};
  });
  Recorder recorder;
  const auto listener =
      PushListenerThrough::make(quick(kBase, "token"), recorder.notifications(), recorder.errors(), fake);
  ASSERT_TRUE(recorder.waitForSessions(1));
  // Taken only after the delivery, when the route has run at least twice.
  const std::lock_guard lock(mutex);
  ASSERT_GE(times.size(), 2u);
  EXPECT_GE(times[1] - times[0], 1s);  // quick() alone would retry within 20 ms
}

// The stream goes through the transport policy: the device token never leaves for a server
// that plain http would expose it to, and the listener does not retry what is refused.
TEST(PushListenerFaultTest, PlainHttpToAnotherMachineIsRefusedBeforeSending) {
  auto fake = std::make_shared<FakeTransport>();
  Recorder recorder;
  // Plain http to another host fails the transport's URL policy with invalidArgument. The listener
  // reports "refused" and stops for good instead of retrying.
  const auto listener = PushListenerThrough::make(quick("http://10.9.9.9/api", "device-token"),
                                                  recorder.notifications(), recorder.errors(), fake);
  ASSERT_TRUE(recorder.waitUntil([&](const auto&, const auto&) { return listener->stopped(); }, 5s));
  ASSERT_FALSE(recorder.errorList().empty());
  EXPECT_EQ(recorder.errorList().front().message, std::string("push stream refused: ") + kInsecureHttpRefused);
  // Nothing reached the fake, so the device token was never sent.
  EXPECT_TRUE(fake->sent().empty());
}

// An endless line over the fake: memory stays at the cap, and stop ends the stream at once.
TEST(PushListenerFaultTest, TrickledAndEndlessStreams) {
  auto fake = std::make_shared<FakeTransport>();
  fake->route("GET", "/api/push/stream", [](const HttpRequest&) {
    // The body arrives in small pieces, and the line reader must join them back into whole lines
    // and one event.
    return FakeRoute{{200, "id: 3\ndata: {\"session\":\"slow\"}\n\n", "text/event-stream"}, FakeFault::trickle, 0ms, 2};
  });
  Recorder recorder;
  {
    // The scope stops this listener before the route is replaced, so it never sees the endless
    // body.
    const auto listener =
        PushListenerThrough::make(quick(kBase, "token"), recorder.notifications(), recorder.errors(), fake);
    ASSERT_TRUE(recorder.waitForSessions(1));
    EXPECT_EQ(recorder.sessions().front(), "slow");
  }
  fake->route("GET", "/api/push/stream", [](const HttpRequest&) {
    // A body without end, as in the stub test, but from the fake transport.
    return FakeRoute{{200, "", "text/event-stream"}, FakeFault::oversizedBody};
  });
  Recorder endless;
  auto options = quick(kBase, "token");
  options.maxEventSize = 4096;
  const auto listener = PushListenerThrough::make(options, endless.notifications(), endless.errors(), fake);
  ASSERT_TRUE(endless.waitUntil([](const auto&, const auto& errors) { return !errors.empty(); }));
  EXPECT_EQ(endless.errorList().front().message, "push event over 4096 bytes dropped");
  listener->stop();
  // stop() has joined the listener's thread, so no handler can run after it and this count is
  // final.
  EXPECT_EQ(endless.errorList().size(), 1u);
}

}  // namespace
}  // namespace orvane
