// SPDX-License-Identifier: Apache-2.0
#pragma once
// PushListener: keeps a device's push stream open and hands each notification to the
// application as the UserInfo that OrvaneAPI::loadNotification takes.
//
// The stream is a Server-Sent Events stream (text/event-stream) at BASE/push/stream, opened
// with "Authorization: Bearer <device token>" (a token from POST BASE/push/token, registered
// with OrvaneAPI::updateDeviceToken). Each event's data is a JSON object such as
// {"session": "..."}; its members become the UserInfo: text as std::string, whole numbers
// as int64_t, other numbers as double, true/false as bool, arrays and objects as their JSON
// text; null members are left out.
//
//   orvane::PushListener listener(
//       {.baseURL = "https://auth.example.com/api", .deviceToken = token},
//       [&](const orvane::UserInfo& info) { api.loadNotification(root, info); },
//       [](const orvane::Error& e) { report(e.message); });
//
// Connection: the stream goes through the same transport policy as every other request
// (Options::security: plain http:// only to this machine unless allowed, the CA file or
// folder, the pinned key, TLS 1.2 at least). The listener reconnects after every failure or
// end of stream, waiting with exponential backoff (initialBackoff doubling up to maxBackoff,
// each wait drawn between half and all of it) that starts over once a stream has opened, and
// never shorter than a Retry-After the server sent. It sends "Last-Event-ID" with the
// id of the last event it saw, so the server replays only what came after. A stream that
// sends nothing, not even a heartbeat, for idleTimeout counts as broken.
//
// Errors go to the error handler (domain "orvanePush"), and never stop the listener except
// where said:
//   code 401  "push stream refused the device token"  -- (or 403) the listener stops: a new
//             device token is needed (see stopped())
//   code 0    "push stream refused: <reason>"         -- the transport policy refused the URL
//             (plain http to another machine, a scheme other than http/https): the listener
//             stops, since the same request would be refused again
//   code N    "push stream answered HTTP N"           -- any other status but 200, 503 (a
//             server that cannot serve the stream now) among them; the listener goes on
//   code 0    "push stream is not an event stream"    -- a 200 reply of another content type
//   code 0    "push stream broken: <the transport's text>" -- connection refused, reset,
//             timed out, a certificate or pinned key refused
//   code 0    "push event is not a JSON object"       -- garbage data: the event is dropped
//   code 0    "push event over N bytes dropped"       -- an event (or line) longer than
//             maxEventSize: the rest of it is skipped, so an endless event costs at most
//             maxEventSize of memory
//
// Threads: the listener runs one thread of its own, and both handlers run on it, one call
// at a time. The destructor (or stop()) ends the stream and the thread promptly, whatever
// the stream is doing, and no handler runs after it returns. REQUIRES: neither is called
// from a handler.
//
// The device token is sent to the server only, never logged.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "orvane/error.h"
#include "orvane/export.h"
#include "orvane/orvane_api.h"
#include "orvane/transport.h"

namespace orvane {

class Transport;

// Keeps the device's push stream open, reconnecting after failures, and hands each
// notification and each error to the application; see the file's description.
class ORVANE_EXPORT PushListener {
 public:
  // Where the stream is, how to authenticate, and how patiently to reconnect.
  struct Options {
    std::string baseURL;      // the server's base URL, as given to OrvaneAPI::configure
    std::string deviceToken;  // the bearer token of the stream
    std::string lastEventId;  // resume after this event; empty: everything still queued
    // The first wait before reconnecting; it doubles after each failure.
    std::chrono::milliseconds initialBackoff{500};
    // The longest wait before reconnecting.
    std::chrono::milliseconds maxBackoff{60'000};
    std::chrono::seconds idleTimeout{45};  // three missed heartbeats of the reference server
    // The longest event (or line) kept; a longer one is dropped and reported.
    std::size_t maxEventSize = std::size_t{64} * 1024;
    TransportSecurity security = {};  // whom the stream trusts, as setTransportSecurity() takes it
  };
  // Receives each notification's payload, on the listener's thread.
  using NotificationHandler = std::function<void(const UserInfo& userInfo)>;
  // Receives each error (domain "orvanePush"), on the listener's thread.
  using ErrorHandler = std::function<void(const Error& error)>;

  // Starts listening at once, on the listener's own thread.
  PushListener(Options options, NotificationHandler onNotification, ErrorHandler onError);
  ~PushListener();
  PushListener(const PushListener&) = delete;
  PushListener& operator=(const PushListener&) = delete;

  // Ends the stream and waits for the thread. Idempotent.
  void stop();
  // True once the listener has stopped by itself (a refused token) or by stop().
  bool stopped() const;
  // The id of the last event delivered (or given in Options); keep it to resume later.
  std::string lastEventId() const;

 private:
  // The library's own tests run the stream through a fake transport.
  friend struct PushListenerThrough;
  PushListener(Options options, NotificationHandler onNotification, ErrorHandler onError,
               std::shared_ptr<Transport> transport);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane
