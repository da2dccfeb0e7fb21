// SPDX-License-Identifier: Apache-2.0
#pragma once
// An authentication server in the test's own process, reached through a FakeTransport: the
// nine endpoints of the protocol, with the checks a real server makes, so that a test of an
// application's sign-in code exercises real signatures rather than canned replies.
//
//   orvane::testing::FakeServer server;
//   // hand server.transport() and server.baseURL() to the library, then:
//   server.fault("/verifyRequest", orvane::testing::Fault::status(503).times(2));
//
// What it checks:
//   - a registration's attestation object ("none", ES256), that its credential id is the
//     key handle, and its signature with the key it attests;
//   - an assertion's signature (login, remote login, registration code) with the key kept
//     for the credential, and that its counter went up;
//   - client data of the right type, carrying a challenge this server issued for that step
//     and credential (each one is spent by its first use, good or bad) and the origin;
//   - the relying party's hash and the user-presence flag of the authenticator data.
// A refusal is answered as a server would: a status (400, 401, 404 "unknown credential",
// 409) and {"message": ...}. lastRefusal() tells a test why.
//
// Not here: expiry of challenges and sessions (nothing in a test waits that long), rate
// limits, push tokens, the web page's side of a remote sign-in beyond startRemoteLogin().
//
// Thread safety: every member may be called from any thread, also while requests are served.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/export.h"
#include "orvane/testing/fake_transport.h"

namespace orvane::testing {

// What an endpoint does instead of, or before, answering. Built by one of the factories,
// and by default applied to every request until cleared; times(n) limits it to the next n.
// A request met by a fault other than delay() is not served: nothing of the server's state
// changes, as when the request never reached it.
class ORVANE_EXPORT Fault {
 public:
  // Answers `status` with `body`; the default body is {"message": "fault <status>"}.
  static Fault status(long status, std::string body = {});
  // Serves the request, then waits `delay` before the reply goes out; a stop or deadline
  // that ends the wait loses the reply (the server's state has changed, as on a network).
  static Fault delay(std::chrono::milliseconds delay);
  // Sends half of a reply, then drops the connection (kind network).
  static Fault drop();
  // Answers 200 with a body cut off in the middle of its JSON (kind badServerReply).
  static Fault malformedBody();
  // Nobody accepts the connection: "Couldn't connect to server" (kind network).
  static Fault refuse();
  // Says nothing until the call's deadline, time-out or stop.
  static Fault stall();

  // Applies to the next `count` requests of the endpoint only, then the endpoint serves again.
  Fault& times(int count);
  // With status(): the Retry-After the reply carries.
  Fault& retryAfter(std::chrono::seconds seconds);

  // What a Fault does, as its factories and modifiers set it.
  struct Behaviour {
    // Which factory made the fault (the enum and the member `type` holding it).
    enum class Type { status, delay, drop, malformed, refuse, stall } type = Type::status;
    // status(): the status answered.
    long status = 0;
    // status(): the body answered; empty: {"message": "fault <status>"}.
    std::string body;
    // delay(): how long to wait before serving.
    std::chrono::milliseconds delay{0};
    // status(): the Retry-After answered, when set.
    std::optional<std::chrono::seconds> retryAfter;
    int remaining = -1;  // -1: every request until cleared
  };
  // What the fault does.
  const Behaviour& behaviour() const { return behaviour_; }

 private:
  explicit Fault(Behaviour behaviour) : behaviour_(std::move(behaviour)) {}
  static Behaviour withType(Behaviour::Type type);
  Behaviour behaviour_;
};

// An authentication server in the test's own process (see the file's description).
class ORVANE_EXPORT FakeServer {
 public:
  // Where the server's endpoints are and what its client data must carry.
  struct Options {
    // Where the endpoints are: the library's base URL. Its path prefixes every endpoint.
    std::string baseURL = "https://auth.example.com/api";
    // The origin the client data must carry; empty: the base URL's scheme and host.
    std::string origin = {};
    // The relying party; empty: the base URL's host.
    std::string rpId = {};
  };

  FakeServer();
  // A server with `options`; FakeServer() takes the defaults.
  explicit FakeServer(Options options);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // The transport the library talks to this server through. Requests to other URLs get 404.
  std::shared_ptr<FakeTransport> transport() const;
  // The base URL the library is to be configured with.
  const std::string& baseURL() const;
  // The origin client data must carry.
  const std::string& origin() const;
  // The relying party whose hash authenticator data must carry.
  const std::string& rpId() const;

  // `endpoint` is the protocol's path, e.g. "/verifyRequest". A later fault of the same
  // endpoint replaces the earlier one.
  void fault(std::string_view endpoint, Fault fault);
  // Lets `endpoint` serve again.
  void clearFault(std::string_view endpoint);
  // Lets every endpoint serve again.
  void clearFaults();

  // Starts a sign-in elsewhere (a browser) for `username`'s account: answers the session id
  // a device approves with remoteLogin(), or absent when there is no such user.
  std::optional<std::string> startRemoteLogin(const std::string& username);
  // The access code given when the session was approved; absent while it waits.
  std::optional<std::string> accessCodeOf(const std::string& session) const;

  // What the server holds, for a test's assertions.
  bool hasUser(const std::string& username) const;
  // How many credentials the server holds.
  size_t credentialCount() const;
  // The user an access token this server issued belongs to; absent for any other text.
  std::optional<std::string> userOfToken(const std::string& token) const;
  // How many requests reached `endpoint`, those a fault answered included.
  int requestCount(std::string_view endpoint) const;
  // Why the last refused request was refused ("client data origin does not match", ...).
  std::optional<std::string> lastRefusal() const;

  class State;

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<FakeTransport> transport_;
};

}  // namespace orvane::testing
