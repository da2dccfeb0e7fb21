// SPDX-License-Identifier: Apache-2.0
#include "routes.h"

#include <httplib.h>

#include <algorithm>

#include "push_service.h"
#include "web_page.h"

namespace orvane::server {

namespace {

void pushToken(RouteContext& c, const httplib::Request& req, httplib::Response& res) {
  c.push.serveToken(c.service, req, res);
}
void pushStream(RouteContext& c, const httplib::Request& req, httplib::Response& res) {
  c.push.serveStream(c.service, req, res);
}
void page(RouteContext&, const httplib::Request& req, httplib::Response& res) { serveWebPage(req, res); }
// The cost of one exchange on this server, for benchmarks: {} and nothing else.
void noop(RouteContext&, const httplib::Request&, httplib::Response& res) {
  res.status = 200;
  res.set_content("{}", "application/json");
}

using namespace handlers;

constexpr Route kRoutes[] = {
    // method  path                        endpoint                  http        body           rate class
    {"POST", "/registerRequest", &registerRequest, nullptr, Body::json, RateClass::starts},
    {"POST", "/registerAttest", &registerAttest, nullptr, Body::json, RateClass::none},
    {"POST", "/verifyRequest", &verifyRequest, nullptr, Body::json, RateClass::none},
    {"POST", "/verifySign", &verifySign, nullptr, Body::json, RateClass::none},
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
    {"POST", "/noop", nullptr, &noop, Body::ignored, RateClass::none, true},
};

}  // namespace

std::span<const Route> routes() { return kRoutes; }

const Route* findEndpoint(std::string_view path) {
  const auto found =
      std::ranges::find_if(kRoutes, [path](const Route& route) { return route.endpoint && route.path == path; });
  return found == std::end(kRoutes) ? nullptr : &*found;
}

size_t bodyCap(const Route& route, const AuthServer::Options::Limits& limits) {
  return route.body == Body::none ? 0 : limits.maxBodySize;
}

size_t largestBody(const AuthServer::Options::Limits& limits) {
  size_t largest = 0;
  for (const Route& route : kRoutes) largest = std::max(largest, bodyCap(route, limits));
  return largest;
}

}  // namespace orvane::server
