// SPDX-License-Identifier: Apache-2.0
#include "auth_server.h"

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>

#include "auth_service.h"
#include "http_guard.h"
#include "push_service.h"
#include "rate_limiter.h"
#include "refusal.h"
#include "routes.h"

namespace orvane {

using nlohmann::json;
using server::AuthService;

namespace {

// The replace handler writes invalid UTF-8 inside strings as U+FFFD instead of throwing, so a
// reply echoing client bytes cannot fail while it is being serialized.
void reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

// Copies the configured limits, raising maxWorkers and maxConnectionsPerAddress to at least 1. For
// example, maxWorkers 0 becomes 1, and then ConnectionLimits' own minWorkers default is clamped to
// at most 1, so the guard never starts more workers than it may keep.
server::ConnectionLimits connectionLimits(const AuthServer::Options::Limits& limits) {
  server::ConnectionLimits c;
  c.headTimeout = limits.headTimeout;
  c.bodyTimeout = limits.bodyTimeout;
  c.idleTimeout = limits.idleTimeout;
  c.maxBodySize = server::largestBody(limits);
  c.maxWorkers = std::max<size_t>(limits.maxWorkers, 1);
  c.minWorkers = std::min<size_t>(c.minWorkers, c.maxWorkers);
  c.maxConnectionsPerAddress = std::max<size_t>(limits.maxConnectionsPerAddress, 1);
  return c;
}

}  // namespace

// Holds the state that every route handler reaches through a raw pointer; start() fills push,
// service, host, port and tls after construction. Members are initialized in declaration order, so
// log and guarded come before http, a reference bound to guarded, which therefore has to be an
// httplib::Server.
struct AuthServer::Impl {
  explicit Impl(const Options& options)
      : log(options.log), guarded(connectionLimits(options.limits), options.log), http(guarded) {}

  std::function<void(const std::string&)> log;
  std::unique_ptr<server::PushService> push;
  std::unique_ptr<AuthService> service;
  // Every connection, HTTP or HTTPS, under the guard's limits (http_guard.h).
  server::GuardedServer guarded;
  httplib::Server& http;
  bool tls = false;

  int bindToAnyPort(const std::string& host) { return guarded.bindToAnyPort(host); }
  bool bindToPort(const std::string& host, int port) { return guarded.bindToPort(host, port); }
  void shutdown() { guarded.shutdown(); }
  std::thread thread;
  std::string host;
  int port = 0;
  // stopped makes stop() run its body once, through exchange(). loopEnded lets stop() return from
  // its wait even when the accept loop ended without ever reporting that it was running.
  std::atomic<bool> stopped{false};
  std::atomic<bool> loopEnded{false};
  // The purge timer.
  std::thread purger;
  std::mutex purgeMutex;
  std::condition_variable purgeWake;
  // Only written or read under purgeMutex. The predicate form of wait_for sees it even when the
  // notify lands while no one is waiting.
  bool purgeStop = false;

  // A refusal of the server's own making (status 500, or 503 for one that may pass) says no
  // more than that to the client: its text, a database message say, goes to the log.
  void replyError(const httplib::Request& req, httplib::Response& res, const Error& error) {
    const int status = server::refusalStatus(error);
    if (status >= 500) {
      log(req.method + " " + req.path + " from " + req.remote_addr + ": " + error.message);
      if (status == 503) res.set_header("Retry-After", std::to_string(server::kRetryAfterSeconds));
      return reply(res, status, json{{"message", server::serverErrorMessage(status)}});
    }
    reply(res, status, json{{"message", error.message}});
  }

  // Bodies go through the cap, then the JSON parse, then the service, in that order. Parse
  // failures come back as a discarded value rather than an exception, which gives a 400. Any
  // exception thrown past that point becomes a logged 500, so no handler error reaches httplib.
  void serve(const httplib::Request& req, httplib::Response& res, size_t maxBodySize) {
    try {
      // A chunked body may reach the guard's cap plus its framing before it stops reading.
      if (req.body.size() > maxBodySize) return replyError(req, res, server::refusal(413, "request body too large"));
      const json body = json::parse(req.body, nullptr, /*allow_exceptions=*/false);
      if (body.is_discarded()) return replyError(req, res, server::badRequest("request body is not JSON"));
      const auto result = service->handle(req.path, body, server::clientAddressKey(req.remote_addr));
      if (!result.ok()) return replyError(req, res, result.error());
      reply(res, 200, result.value());
    } catch (const std::exception& e) {
      replyError(req, res, server::refusal(500, std::string("internal error: ") + e.what()));
    }
  }

  // wait_for returns false on a timeout, which triggers a purge, and true once purgeStop is set,
  // which ends the loop. The lock is released during the purge so that stop() can set the flag
  // without waiting for the purge to finish.
  void purgeEvery(std::chrono::seconds interval) {
    std::unique_lock lock(purgeMutex);
    while (!purgeWake.wait_for(lock, interval, [this] { return purgeStop; })) {
      lock.unlock();
      service->purge();
      lock.lock();
    }
  }
};

AuthServer::AuthServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

AuthServer::~AuthServer() { stop(); }

// The wrapped onPush has to be in options before AuthService::open, so every push the service
// makes also reaches the push streams. Routes must be registered before binding, and the threads
// start only once the bind has succeeded.
Result<std::unique_ptr<AuthServer>> AuthServer::start(Options options) {
  if (options.database.empty()) return server::badRequest("no database file given");
  if (options.origin.empty()) options.origin = "https://" + options.host;
  if (options.rpId.empty()) options.rpId = options.host;
  if (!options.log) {
    options.log = [](const std::string& line) { std::cerr << "orvane server: " << line << std::endl; };
  }
  // Setting either file means TLS was wanted, so setting only one is refused rather than quietly
  // serving plain HTTP.
  const bool tls = !options.tlsCertificate.empty() || !options.tlsKey.empty();
  if (tls && (options.tlsCertificate.empty() || options.tlsKey.empty())) {
    return server::badRequest("TLS needs both a certificate and a key");
  }
  auto push = std::make_unique<server::PushService>(
      options.pushHeartbeat,
      [clock = options.clock] {
        const auto t = clock ? clock() : std::chrono::system_clock::now();
        return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
      },
      options.log);
  // Publishes the payload with an expiry in epoch seconds: a clock at 1000 s and a 120 s lifetime
  // give 1120. An empty token skips the stream but still calls the caller's callback. The captured
  // pointer stays valid after push is moved into impl, because moving a unique_ptr does not move
  // the object it points to.
  options.onPush = [push = push.get(), onPush = std::move(options.onPush), clock = options.clock,
                    lifetime = options.remoteSessionLifetime](const std::string& token, const std::string& payload) {
    const auto t = clock ? clock() : std::chrono::system_clock::now();
    if (!token.empty())
      push->publish(token, payload,
                    std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch() + lifetime).count());
    if (onPush) onPush(token, payload);
  };
  auto service = AuthService::open(options);
  if (!service.ok()) return service.error();

  // Connections, bodies, and the replies for unknown paths and refused requests are the
  // guard's (http_guard.h).
  auto impl = std::make_unique<Impl>(options);
  if (tls && !impl->guarded.enableTls(options.tlsCertificate, options.tlsKey)) {
    return server::badRequest("cannot use the TLS certificate or key");
  }
  impl->tls = tls;
  impl->push = std::move(push);
  impl->service = std::move(service).value();
  impl->host = options.host;
  // Handlers keep this pointer and not the unique_ptr. The destructor's stop() joins the server
  // thread before impl_ goes away.
  Impl* const raw = impl.get();
  // Every path is the route table's (routes.h).
  for (const server::Route& route : server::routes()) {
    if (route.onlyForBenchmarks && !options.noopEndpoint) continue;
    httplib::Server::Handler handler;
    // JSON endpoints are served through serve() with the body cap for that route. Every other
    // route gets the service and the push channel and writes its own response.
    if (route.endpoint) {
      handler = [raw, cap = server::bodyCap(route, options.limits)](
                    const httplib::Request& req, httplib::Response& res) { raw->serve(req, res, cap); };
    } else {
      handler = [raw, http = route.http](const httplib::Request& req, httplib::Response& res) {
        server::RouteContext context{*raw->service, *raw->push};
        http(context, req, res);
      };
    }
    const std::string path(route.path);
    // Any method other than "GET" is registered as POST.
    route.method == "GET" ? (void)impl->http.Get(path, std::move(handler))
                          : (void)impl->http.Post(path, std::move(handler));
  }
  if (options.port == 0) {
    impl->port = impl->bindToAnyPort(options.host);
  } else if (impl->bindToPort(options.host, options.port)) {
    impl->port = options.port;
  } else {
    impl->port = -1;
  }
  // bindToAnyPort reports failure as a value of 0 or less, and a failed bindToPort is marked -1,
  // so this one test covers both cases.
  if (impl->port <= 0) {
    return server::refusal(500, "cannot listen on " + options.host + ":" + std::to_string(options.port) + ": " +
                                    server::GuardedServer::whyNotBound(options.host, options.port));
  }
  // The socket already listens, so clients may connect before the loop starts accepting.
  impl->thread = std::thread([raw] {
    raw->http.listen_after_bind();
    raw->loopEnded = true;
  });
  // A purgeInterval of 0 or less would make the purger spin, so it is raised to 1 second.
  const auto interval = std::max(options.limits.purgeInterval, std::chrono::seconds(1));
  impl->purger = std::thread([raw, interval] { raw->purgeEvery(interval); });
  return std::unique_ptr<AuthServer>(new AuthServer(std::move(impl)));
}

int AuthServer::port() const { return impl_->port; }

std::string AuthServer::baseURL() const {
  const bool v6 = impl_->host.find(':') != std::string::npos;
  return (impl_->tls ? "https://" : "http://") + (v6 ? "[" + impl_->host + "]" : impl_->host) + ":" +
         std::to_string(impl_->port);
}

const std::string& AuthServer::origin() const { return impl_->service->origin(); }
const std::string& AuthServer::rpId() const { return impl_->service->rpId(); }

// The order matters. The push streams are shut down first, because the workers holding them would
// otherwise keep the guard's shutdown waiting. The server thread is joined before the purger is
// told to stop, and purgeStop is set under the mutex so that a purger about to wait cannot miss
// it.
void AuthServer::stop() {
  if (!impl_ || impl_->stopped.exchange(true)) return;
  // httplib's stop() does nothing until the accept loop runs, so wait for it to start.
  while (!impl_->http.is_running() && !impl_->loopEnded) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  impl_->push->shutdown();  // open streams hold workers that the stop below waits for
  impl_->shutdown();
  if (impl_->thread.joinable()) impl_->thread.join();
  {
    const std::lock_guard lock(impl_->purgeMutex);
    impl_->purgeStop = true;
  }
  impl_->purgeWake.notify_all();
  if (impl_->purger.joinable()) impl_->purger.join();
}

void AuthServer::purge() { impl_->service->purge(); }

Result<std::string> AuthServer::startRemoteSession(const std::string& username) {
  // Goes straight to the service's handler with the same JSON body the HTTP route would take. at()
  // throws if the reply lacks "session".
  const auto reply = impl_->service->handle("/remoteLoginStart", json{{"username", username}});
  if (!reply.ok()) return reply.error();
  return reply.value().at("session").get<std::string>();
}

Result<AuthServer::SignIn> AuthServer::finishRemoteSession(const std::string& session, const std::string& accessCode) {
  const auto reply =
      impl_->service->handle("/remoteLoginFinish", json{{"session", session}, {"accesscode", accessCode}});
  if (!reply.ok()) return reply.error();
  const json& r = reply.value();
  // The fields come from the service's /remoteLoginFinish reply, and at() throws if any of them is
  // missing.
  return SignIn{r.at("jwt").get<std::string>(), r.at("username").get<std::string>(), r.at("uid").get<std::string>()};
}

std::optional<std::string> AuthServer::lastPushPayload(const std::string& username) const {
  return impl_->service->lastPushPayload(username);
}

Result<std::string> AuthServer::issueDeviceToken(std::string_view accessToken) {
  return impl_->service->issueDeviceToken(accessToken);
}

// Copies the verified claims into the public TokenInfo, so callers never see the service's claim
// type.
Result<AuthServer::TokenInfo> AuthServer::verifyToken(std::string_view jwt) const {
  const auto claims = impl_->service->verifyAccessToken(jwt);
  if (!claims.ok()) return claims.error();
  const auto& c = claims.value();
  return TokenInfo{c.subject, c.uid, c.via, c.expiresAt};
}

}  // namespace orvane
