// SPDX-License-Identifier: Apache-2.0
#pragma once
// Every path the server answers, in one table: its method, its handler, the body it takes
// and the rate class it counts under. The HTTP server routes from it (auth_server.cc), the
// service finds its endpoints in it (AuthService::handle), and the connection guard takes
// its body cap from it; no other list of paths exists.

#include <cstddef>
#include <span>
#include <string_view>

#include "auth_server.h"
#include "handlers/handler.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace orvane::server {

class Metrics;
class PushService;

// What a route served over HTTP directly (not a JSON endpoint) may use.
struct RouteContext {
  AuthService& service;
  PushService& push;
  Metrics& metrics;
};

using HttpHandler = void (*)(RouteContext& context, const httplib::Request& req, httplib::Response& res);

// The body a route takes. The cap is the operator's (Limits::maxBodySize, 64 KiB unless set)
// for every route that reads one; past it 413, whatever the encoding (http_guard.h).
enum class Body {
  none,     // none is read: a GET
  json,     // a JSON object, at most Limits::maxBodySize
  ignored,  // read to its end under the same cap, and not looked at
};

// The per-address limit a route counts under before its handler runs (store.h, checkBucket).
// Wrong registration codes are counted by the registration handler itself
// (Limits::codeGuessesPerMinute), since only a wrong one counts.
enum class RateClass {
  none,
  starts,  // starts that need no account: Limits::startsPerMinute per client address
};

struct Route {
  std::string_view method;  // "GET" or "POST"
  std::string_view path;
  Endpoint endpoint;  // a JSON endpoint of the service (handlers/handler.h), or
  HttpHandler http;   // a route served over HTTP directly (the push channel, the page)
  Body body;
  RateClass rate;
  // A JSON endpoint runs under the service's lock, one at a time, unless every check it makes
  // is one atomic store operation (and the service's caches are its own to lock): those run
  // side by side, as they do anyway on several servers sharing one database.
  bool concurrent = false;
  bool onlyForBenchmarks = false;  // served only with Options::noopEndpoint
};

std::span<const Route> routes();
// The JSON endpoint at `path`; nullptr when none.
const Route* findEndpoint(std::string_view path);
// The largest body any route takes under `limits`: the connection guard's cap.
size_t largestBody(const AuthServer::Options::Limits& limits);
// The cap of one route's body under `limits`; 0 for none.
size_t bodyCap(const Route& route, const AuthServer::Options::Limits& limits);

}  // namespace orvane::server
