// SPDX-License-Identifier: Apache-2.0
#include "routes.h"

#include <httplib.h>

#include <algorithm>

#include "auth_service.h"
#include "metrics.h"
#include "push_service.h"
#include "web_page.h"

namespace orvane::server {

namespace {

// Loopback is judged by the text of the address: IPv4 127.x, IPv6 ::1, or an IPv4-mapped 127.x.
bool isLoopback(const std::string& address) {
  return address.starts_with("127.") || address == "::1" || address.starts_with("::ffff:127.");
}

bool mayReadMetrics(AuthServer::Options::MetricsAccess access, const httplib::Request& req) {
  using Access = AuthServer::Options::MetricsAccess;
  if (access == Access::anyone) return true;
  if (access == Access::none) return false;
  // A loopback peer that sent any forwarding header is refused. Behind a proxy on this machine,
  // the peer address is the proxy's, not the client's.
  const bool proxied = req.has_header("Forwarded") || req.has_header("X-Forwarded-For") || req.has_header("X-Real-IP");
  return isLoopback(req.remote_addr) && !proxied;
}

void pushToken(RouteContext& c, const httplib::Request& req, httplib::Response& res) {
  c.push.serveToken(c.service, req, res);
}
void pushStream(RouteContext& c, const httplib::Request& req, httplib::Response& res) {
  c.push.serveStream(c.service, req, res);
}
void page(RouteContext&, const httplib::Request& req, httplib::Response& res) { serveWebPage(req, res); }
// For a load balancer's health checks: the process serves.
void healthz(RouteContext&, const httplib::Request&, httplib::Response& res) { res.set_content("ok\n", "text/plain"); }
// ... and the database answers.
void readyz(RouteContext& c, const httplib::Request&, httplib::Response& res) {
  // Ready answers 200 with "ready". A failed check answers 503 with Retry-After, so a balancer
  // polls again later.
  if (c.service.ready()) return res.set_content("ready\n", "text/plain");
  res.status = 503;
  res.set_header("Retry-After", std::to_string(PushService::kRetryAfterSeconds));
  res.set_content("not ready\n", "text/plain");
}
void metrics(RouteContext& c, const httplib::Request& req, httplib::Response& res) {
  // A denied reader gets the same 404 body an unknown path would, so nothing shows that the
  // endpoint is there.
  if (!mayReadMetrics(c.service.options().metricsFrom, req)) {
    res.status = 404;
    return res.set_content(R"({"message":"no such endpoint"})", "application/json");
  }
  // no-store keeps caches from serving old counters.
  res.set_header("Cache-Control", "no-store");
  res.set_content(c.metrics.render(), Metrics::kContentType);
}
// The cost of one exchange on this server, for benchmarks: {} and nothing else.
void noop(RouteContext&, const httplib::Request&, httplib::Response& res) {
  res.status = 200;
  res.set_content("{}", "application/json");
}

using namespace handlers;

// A row with `endpoint` set and `http` null is a JSON endpoint run by the service. A row with only
// `http` is served directly. Omitted trailing fields default to false. Only the two verify routes
// run concurrently, and only /noop is limited to benchmarks.
constexpr Route kRoutes[] = {
    // method  path                        endpoint                  http        body           rate class   concurrent
    {"POST", "/registerRequest", &registerRequest, nullptr, Body::json, RateClass::starts},
    {"POST", "/registerAttest", &registerAttest, nullptr, Body::json, RateClass::none},
    {"POST", "/verifyRequest", &verifyRequest, nullptr, Body::json, RateClass::none, true},
    {"POST", "/verifySign", &verifySign, nullptr, Body::json, RateClass::none, true},
    {"POST", "/remoteVerifyRequest", &remoteVerifyRequest, nullptr, Body::json, RateClass::none},
    {"POST", "/remoteVerifySign", &remoteVerifySign, nullptr, Body::json, RateClass::none},
    {"POST", "/registrationCodeRequest", &registrationCodeRequest, nullptr, Body::json, RateClass::none},
    {"POST", "/registrationCodeSign", &registrationCodeSign, nullptr, Body::json, RateClass::none},
    {"POST", "/registerDevice", &registerDevice, nullptr, Body::json, RateClass::none},
    {"POST", "/remoteLoginStart", &remoteLoginStart, nullptr, Body::json, RateClass::starts},
    {"POST", "/remoteLoginFinish", &remoteLoginFinish, nullptr, Body::json, RateClass::none},
    {"POST", "/push/token", nullptr, &pushToken, Body::ignored, RateClass::none},
    {"GET", "/push/stream", nullptr, &pushStream, Body::none, RateClass::none},
    {"GET", "/", nullptr, &page, Body::none, RateClass::none},
    {"GET", "/healthz", nullptr, &healthz, Body::none, RateClass::none},
    {"GET", "/readyz", nullptr, &readyz, Body::none, RateClass::none},
    {"GET", "/metrics", nullptr, &metrics, Body::none, RateClass::none},
    {"POST", "/noop", nullptr, &noop, Body::ignored, RateClass::none, false, true},
};

}  // namespace

std::span<const Route> routes() { return kRoutes; }

// The search is linear and skips rows without an endpoint. So "/healthz", though it is in the
// table, gives nullptr, and the service cannot reach the HTTP-only routes.
const Route* findEndpoint(std::string_view path) {
  const auto found =
      std::ranges::find_if(kRoutes, [path](const Route& route) { return route.endpoint && route.path == path; });
  return found == std::end(kRoutes) ? nullptr : &*found;
}

// json and ignored bodies share one cap, the operator's maxBodySize. Only a Body::none route gets
// 0.
size_t bodyCap(const Route& route, const AuthServer::Options::Limits& limits) {
  return route.body == Body::none ? 0 : limits.maxBodySize;
}

// This is the maximum of bodyCap over every row. The table holds JSON routes, so the result equals
// maxBodySize, e.g. 65536 by default. It would be 0 only if every route read no body.
size_t largestBody(const AuthServer::Options::Limits& limits) {
  size_t largest = 0;
  for (const Route& route : kRoutes) largest = std::max(largest, bodyCap(route, limits));
  return largest;
}

}  // namespace orvane::server
