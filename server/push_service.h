// SPDX-License-Identifier: Apache-2.0
#pragma once
// The push channel of the reference server: the Linux stand-in for a phone platform's push
// service.
//
//   POST /push/token   Authorization: Bearer <access token from a device's own sign-in>
//                      -> 200 {"deviceToken": 32 random bytes in base64url}, bound to the
//                      access token's credential; 401 {"message"} when the token fails;
//                      500 {"message": "internal server error"} on a fault of the server's
//                      own, whose text goes to the log only.
//   GET  /push/stream  Authorization: Bearer <device token> -> 200 text/event-stream:
//                        ": stream open"             a comment as soon as the stream opens
//                        "id: N" "data: {...}"       one event per notification
//                        ": heartbeat"               a comment every heartbeat interval
//                      401 for a token this server did not mint, 503 with Retry-After when
//                      kMaxStreams are open, or when the token's account holds
//                      kMaxStreamsPerUser or the client's address kMaxStreamsPerAddress
//                      (an IPv6 /64 counts as one): one client cannot take every stream.
//                      A fault while checking the token (the database) is 503 with
//                      "Retry-After: kRetryAfterSeconds", never 401: a device told 401 gives
//                      its token up for good, and the token may be fine.
//                      "Last-Event-ID: N" replays only the notifications after N.
//
// Notifications for a token wait in memory, at most kMaxQueued per token, until their
// session expires; a stream replays those it has not seen. Event ids grow across restarts
// (they start from the clock), so an id kept by a device stays meaningful. A second stream
// for the same token ends the first.
//
// Threads: publish() and shutdown() may be called from any thread. Each open stream holds
// one of the HTTP server's workers; shutdown() ends every stream at once, so the server
// can stop.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace orvane::server {

class AuthService;

class PushService {
 public:
  // Streams open at once; the HTTP server adds this many workers to its pool, so streams
  // can never take the workers that serve the endpoints.
  static constexpr int kMaxStreams = 32;
  // Each account's and each client address's share of them. A stream that replaces an older
  // one for the same token takes over its place in both.
  static constexpr int kMaxStreamsPerUser = 4;
  static constexpr int kMaxStreamsPerAddress = 8;
  static constexpr size_t kMaxQueued = 32;
  // What a stream refused for a fault of the server's own is told to wait before it tries again.
  static constexpr int kRetryAfterSeconds = 5;

  // `log` takes the text of the server's own faults, which replies leave out.
  PushService(std::chrono::milliseconds heartbeat, std::function<int64_t()> now,
              std::function<void(const std::string&)> log);

  // POST /push/token and GET /push/stream (routes.h); `service` checks the tokens.
  void serveToken(AuthService& service, const httplib::Request& req, httplib::Response& res);
  void serveStream(AuthService& service, const httplib::Request& req, httplib::Response& res);
  // Queues `payload` for `deviceToken` until `expires` (seconds since the epoch).
  void publish(const std::string& deviceToken, const std::string& payload, int64_t expires);
  // Ends every open stream and refuses new ones.
  void shutdown();

 private:
  struct Event {
    int64_t id = 0;
    std::string payload;
    int64_t expires = 0;
  };
  struct Stream;

  // What the stream should write next, waiting up to one heartbeat; empty text ends it.
  std::string nextChunk(Stream& stream);
  std::string pendingEvents(Stream& stream);  // REQUIRES: mutex_ held
  // Admits `stream` under the caps (empty text) or says why not; REQUIRES: mutex_ held.
  std::string admit(const std::shared_ptr<Stream>& stream);
  // Gives back the stream's place in its account's and address's shares, once; REQUIRES: mutex_ held.
  void releaseShare(Stream& stream);
  void purge(std::deque<Event>& queue);  // REQUIRES: mutex_ held

  const std::chrono::milliseconds heartbeat_;
  const std::function<int64_t()> now_;
  const std::function<void(const std::string&)> log_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  int openStreams_ = 0;
  int64_t lastId_;
  std::map<std::string, std::deque<Event>> queues_;
  std::map<std::string, uint64_t> generation_;             // per token: the newest stream wins
  std::map<std::string, std::shared_ptr<Stream>> newest_;  // per token: the stream holding its share
  std::map<int64_t, int> perUser_;                         // streams holding a share, by account
  std::map<std::string, int> perAddress_;                  // ... by client address key
};

}  // namespace orvane::server
