// SPDX-License-Identifier: Apache-2.0
#pragma once
// The reference server's HTTP connections, made to hold up on an open network. cpp-httplib
// (0.11, as Debian 12 ships it) parses and routes; this layer decides how long a connection
// may take and how many may run:
//   - the whole request head must arrive within headTimeout of the connection being
//     accepted (or, on a kept-alive connection, of its first byte), and the whole body within
//     bodyTimeout of the head: a client that sends a byte every few seconds is cut off at the
//     deadline, not kept for as long as each single read is quick enough;
//   - a kept-alive connection waits idleTimeout for its next request, in poll(), without a
//     thread spinning;
//   - connections are served by a pool that starts with minWorkers threads and grows to
//     maxWorkers when every thread is busy, so slow or idle clients take threads of their
//     own instead of the ones other clients need; past maxQueued waiting connections, new
//     ones get "503 server busy" and are closed at once;
//   - one client address (clientAddressKey: an IPv6 /64 counts as one) may hold
//     maxConnectionsPerAddress connections; more get a 503 and are closed;
//   - a body is read through a counter: the server never reads more than maxBodySize (plus
//     the framing of a chunked body, at most 8 KiB) whatever the transfer encoding, and
//     answers 413. A Content-Length over the cap is refused before any of the body is read
//     (with Expect: 100-continue, before the client sends it); two lengths, or a length
//     beside a transfer encoding, get 400. After a refusal the connection closes, so an
//     unread body is never taken for a request;
//   - a head framed in a way two readers could take differently is refused with 400 before
//     its body is read, and the connection closed (RFC 9112): a POST with neither length nor
//     chunking, a Transfer-Encoding other than "chunked" alone, a header name with anything
//     but token characters before its colon ("Content-Length : 11"), a NUL byte, and a
//     header line folded onto the one before.
// It is built on what cpp-httplib offers: new_task_queue for the pool, the pre-routing and
// error handlers, payload_max_length, and the virtual process_and_close_socket, overridden
// to run each connection's request loop over a Stream that keeps the deadlines.
//
// Every error reply gets a short JSON body {"message": "..."} of this layer's own words.

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

struct ssl_ctx_st;

namespace orvane::server {

struct ConnectionLimits {
  std::chrono::milliseconds headTimeout{5000};
  std::chrono::milliseconds bodyTimeout{10000};
  std::chrono::milliseconds idleTimeout{2000};
  std::chrono::milliseconds writeTimeout{10000};  // each write of a reply
  size_t maxBodySize = size_t{64} * 1024;
  size_t maxHeadSize = size_t{16} * 1024;  // request line and headers together
  size_t minWorkers = 8;
  size_t maxWorkers = 256;
  size_t maxQueued = 1024;
  size_t maxConnectionsPerAddress = 128;
  size_t maxRequestsPerConnection = 1000;
};

class GuardedServer : public httplib::Server {
 public:
  // `log` receives what the server keeps from clients (an exception's text, say).
  GuardedServer(ConnectionLimits limits, std::function<void(const std::string&)> log);
  ~GuardedServer() override;
  GuardedServer(const GuardedServer&) = delete;
  GuardedServer& operator=(const GuardedServer&) = delete;

  // As httplib's, then with a listen backlog that a burst of connections does not overflow.
  int bindToAnyPort(const std::string& host);
  bool bindToPort(const std::string& host, int port);
  // Why binding host:port failed, as the system says it, since httplib keeps only that it
  // did: binds a socket of its own the same way and words the failure ("Address already
  // in use (another program listens there)", "cannot resolve HOST: ...").
  static std::string whyNotBound(const std::string& host, int port);

  // Wakes every connection waiting for a client and stops the accept loop; the thread in
  // listen_after_bind() returns once the connections being served have ended.
  void shutdown();

  // For a handler: closes the connection of the request it serves after the reply.
  static void closeAfterReply();

  // The request being answered on this thread, for a logger (httplib's set_logger): when
  // its first byte came, and the bytes read of it and written of its reply so far, framing
  // included. Empty outside a connection's thread.
  struct Exchange {
    std::chrono::steady_clock::time_point started;
    size_t received = 0;
    size_t sent = 0;
  };
  static std::optional<Exchange> currentExchange();

  // Serves HTTPS: TLS 1.2 or later, with the PEM certificate chain and private key given,
  // under every limit above (the handshake counts toward the first request head's
  // deadline). False, changing nothing, when the files cannot be used. Call before
  // listening. A connection turned away (busy, or over its address's share) is closed
  // without a reply, since the reply would need the handshake it is refused.
  bool enableTls(const std::string& certificateChain, const std::string& privateKey);

 private:
  class Connection;
  class Stream;
  class Pool;

  bool process_and_close_socket(socket_t sock) override;
  // Answers 400 and closes after the reply when the head just read is framed ambiguously
  // (http_guard.cc, framedUnambiguously); false, changing nothing, when it is fine.
  bool refuseMisframed(const httplib::Request& req, httplib::Response& res);
  bool admit(const std::string& address);
  void release(const std::string& address);

  static thread_local Connection* current_;  // the connection this thread serves

  const ConnectionLimits limits_;
  const std::function<void(const std::string&)> log_;
  int stopFd_ = -1;  // an eventfd every wait polls; written once by shutdown()
  std::mutex mutex_;
  std::map<std::string, size_t> perAddress_;                                  // open connections by client address key
  std::unique_ptr<ssl_ctx_st, void (*)(ssl_ctx_st*)> tls_{nullptr, nullptr};  // set by enableTls()
};

}  // namespace orvane::server
