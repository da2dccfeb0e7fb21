// SPDX-License-Identifier: Apache-2.0
#pragma once
// GET /: the page where a person starts a remote sign-in by name, approves it on their
// device, and types the access code the device shows. One HTML document with its script
// and style inline; it talks only to /remoteLoginStart and /remoteLoginFinish of the
// server that served it, and its Content-Security-Policy forbids fetching anything else.

namespace httplib {
class Server;
}

namespace orvane::server {

void mountWebPage(httplib::Server& http);

}  // namespace orvane::server
