#include "auth_server.h"

#include <httplib.h>

#include <atomic>
#include <thread>

#include "auth_service.h"
#include "push_service.h"
#include "refusal.h"
#include "web_page.h"

namespace orvane {

using nlohmann::json;
using server::AuthService;

namespace {

// Bodies are a few kilobytes at most; the cap keeps a hostile sender from making the
// server buffer or parse megabytes.
constexpr size_t kMaxBodySize = 64 * 1024;
// httplib's own default; push streams get workers of their own on top (push_service.h).
constexpr int kRequestWorkers = 8;

const char* const kPaths[] = {
    "/registerRequest",    "/registerAttest",   "/verifyRequest",           "/verifySign",
    "/remoteVerifyRequest", "/remoteVerifySign", "/registrationCodeRequest", "/registrationCodeSign",
    "/registerDevice",     "/remoteLoginStart", "/remoteLoginFinish",
};

void reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

void replyError(httplib::Response& res, const Error& error) {
  const bool isHttpStatus = error.code >= 400 && error.code <= 599;
  reply(res, isHttpStatus ? error.code : 500, json{{"message", error.message}});
}

}  // namespace

struct AuthServer::Impl {
  explicit Impl(std::unique_ptr<httplib::Server> server) : owned(std::move(server)), http(*owned) {}

  std::unique_ptr<server::PushService> push;
  std::unique_ptr<AuthService> service;
  std::unique_ptr<httplib::Server> owned;  // an httplib::SSLServer when the server speaks TLS
  httplib::Server& http;
  bool tls = false;
  std::thread thread;
  std::string host;
  int port = 0;
  std::atomic<bool> stopped{false};
  std::atomic<bool> loopEnded{false};

  void serve(const httplib::Request& req, httplib::Response& res) {
    try {
      const json body = json::parse(req.body, nullptr, /*allow_exceptions=*/false);
      if (body.is_discarded()) return replyError(res, server::badRequest("request body is not JSON"));
      const auto result = service->handle(req.path, body);
      if (!result.ok()) return replyError(res, result.error());
      reply(res, 200, result.value());
    } catch (const std::exception& e) {
      replyError(res, server::refusal(500, std::string("internal error: ") + e.what()));
    }
  }
};

AuthServer::AuthServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

AuthServer::~AuthServer() { stop(); }

Result<std::unique_ptr<AuthServer>> AuthServer::start(Options options) {
  if (options.database.empty()) return server::badRequest("no database file given");
  if (options.origin.empty()) options.origin = "https://" + options.host;
  if (options.rpId.empty()) options.rpId = options.host;
  auto push = std::make_unique<server::PushService>(options.pushHeartbeat, [clock = options.clock] {
    const auto t = clock ? clock() : std::chrono::system_clock::now();
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  });
  options.onPush = [push = push.get(), onPush = std::move(options.onPush), clock = options.clock,
                    lifetime = options.remoteSessionLifetime](const std::string& token, const std::string& payload) {
    const auto t = clock ? clock() : std::chrono::system_clock::now();
    if (!token.empty()) push->publish(token, payload, std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch() + lifetime).count());
    if (onPush) onPush(token, payload);
  };
  auto service = AuthService::open(options);
  if (!service.ok()) return service.error();

  const bool tls = !options.tlsCertificate.empty() || !options.tlsKey.empty();
  if (tls && (options.tlsCertificate.empty() || options.tlsKey.empty())) {
    return server::badRequest("TLS needs both a certificate and a key");
  }
  std::unique_ptr<httplib::Server> server;
  if (tls) {
    auto secure = std::make_unique<httplib::SSLServer>(options.tlsCertificate.c_str(), options.tlsKey.c_str());
    if (!secure->is_valid()) {
      return server::badRequest("cannot use the TLS certificate or key");
    }
    server = std::move(secure);
  } else {
    server = std::make_unique<httplib::Server>();
  }
  auto impl = std::make_unique<Impl>(std::move(server));
  impl->tls = tls;
  impl->push = std::move(push);
  impl->service = std::move(service).value();
  impl->host = options.host;
  Impl* const raw = impl.get();
  for (const char* path : kPaths) {
    impl->http.Post(path, [raw](const httplib::Request& req, httplib::Response& res) { raw->serve(req, res); });
  }
  impl->push->mount(impl->http, *impl->service);
  server::mountWebPage(impl->http);
  impl->http.new_task_queue = [] { return new httplib::ThreadPool(kRequestWorkers + server::PushService::kMaxStreams); };
  if (options.noopEndpoint) {
    impl->http.Post("/noop", [](const httplib::Request&, httplib::Response& res) { reply(res, 200, json::object()); });
  }
  impl->http.set_payload_max_length(kMaxBodySize);
  // httplib's default also sets SO_REUSEPORT, which would let a second server bind the same
  // port and silently take half the requests to another database.
  impl->http.set_socket_options([](socket_t sock) {
    const int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  impl->http.set_read_timeout(10, 0);
  impl->http.set_write_timeout(10, 0);
  // An idle kept-alive connection holds a worker until this runs out, and stop() waits
  // for the workers: keep it short.
  impl->http.set_keep_alive_timeout(2);
  // httplib closes a kept-alive connection after five requests by default; a device makes
  // two per ceremony, so that would mean a new connection every few ceremonies.
  impl->http.set_keep_alive_max_count(1000);
  // A reply goes out as two writes (head, then body); with Nagle on, the second waits for
  // the client's delayed ACK, some 40 ms per exchange.
  impl->http.set_tcp_nodelay(true);
  // Fills only replies that have no body yet: an unknown path, a wrong method, a body
  // over the cap. Replies of the endpoints already carry their message.
  const httplib::Server::HandlerWithResponse fillError = [](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    const char* message = res.status == 404   ? "no such endpoint"
                          : res.status == 413 ? "request body too large"
                          : res.status == 405 ? "method not allowed"
                                              : "request refused";
    reply(res, res.status, json{{"message", message}});
    return httplib::Server::HandlerResponse::Handled;
  };
  impl->http.set_error_handler(fillError);

  if (options.port == 0) {
    impl->port = impl->http.bind_to_any_port(options.host);
  } else if (impl->http.bind_to_port(options.host, options.port)) {
    impl->port = options.port;
  } else {
    impl->port = -1;
  }
  if (impl->port <= 0) {
    return server::refusal(500, "cannot listen on " + options.host + ":" + std::to_string(options.port));
  }
  // The socket already listens, so clients may connect before the loop starts accepting.
  impl->thread = std::thread([raw] {
    raw->http.listen_after_bind();
    raw->loopEnded = true;
  });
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

void AuthServer::stop() {
  if (!impl_ || impl_->stopped.exchange(true)) return;
  // httplib's stop() does nothing until the accept loop runs, so wait for it to start.
  while (!impl_->http.is_running() && !impl_->loopEnded) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  impl_->push->shutdown();  // open streams hold workers that the stop below waits for
  impl_->http.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

Result<std::string> AuthServer::startRemoteSession(const std::string& username) {
  const auto reply = impl_->service->handle("/remoteLoginStart", json{{"username", username}});
  if (!reply.ok()) return reply.error();
  return reply.value().at("session").get<std::string>();
}

Result<AuthServer::SignIn> AuthServer::finishRemoteSession(const std::string& session, const std::string& accessCode) {
  const auto reply = impl_->service->handle("/remoteLoginFinish", json{{"session", session}, {"accesscode", accessCode}});
  if (!reply.ok()) return reply.error();
  const json& r = reply.value();
  return SignIn{r.at("jwt").get<std::string>(), r.at("username").get<std::string>(), r.at("uid").get<std::string>()};
}

std::optional<std::string> AuthServer::lastPushPayload(const std::string& username) const {
  return impl_->service->lastPushPayload(username);
}

Result<std::string> AuthServer::issueDeviceToken(std::string_view accessToken) {
  return impl_->service->issueDeviceToken(accessToken);
}

Result<AuthServer::TokenInfo> AuthServer::verifyToken(std::string_view jwt) const {
  const auto claims = impl_->service->verifyAccessToken(jwt);
  if (!claims.ok()) return claims.error();
  const auto& c = claims.value();
  return TokenInfo{c.subject, c.uid, c.via, c.expiresAt};
}

}  // namespace orvane
