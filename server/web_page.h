// SPDX-License-Identifier: Apache-2.0
#pragma once
// GET /: the page where a person starts a remote sign-in by name, approves it on their
// device, and types the access code the device shows. One HTML document with its script
// and style inline; it talks only to /remoteLoginStart and /remoteLoginFinish of the
// server that served it, and its Content-Security-Policy forbids fetching anything else.

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace orvane::server {

// GET / (routes.h).
void serveWebPage(const httplib::Request& req, httplib::Response& res);

}  // namespace orvane::server
