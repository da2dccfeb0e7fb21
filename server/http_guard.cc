// SPDX-License-Identifier: Apache-2.0
#include "http_guard.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "rate_limiter.h"

// The request loop below calls Server::process_request, whose signature changed in later
// cpp-httplib releases; the deadlines are tested against this one.
static_assert(CPPHTTPLIB_VERSION[0] == '0' && CPPHTTPLIB_VERSION[1] == '.' && CPPHTTPLIB_VERSION[2] == '1' &&
                  CPPHTTPLIB_VERSION[3] == '1' && CPPHTTPLIB_VERSION[4] == '.',
              "server/http_guard.cc is written against cpp-httplib 0.11");

namespace orvane::server {

namespace {

using Clock = std::chrono::steady_clock;

// What a chunked body may add to the payload in chunk heads and trailers before the reading
// stops. A client that sends its body in chunks of a few bytes hits the cap early.
constexpr size_t kChunkFramingAllowance = size_t{8} * 1024;
constexpr size_t kReadBufferSize = 4096;
constexpr int kListenBacklog = 1024;

// Set by the pool for the connection its thread is about to serve.
thread_local Clock::time_point tAcceptedAt;
thread_local bool tRejected = false;

// The address as text and its port, as getnameinfo(NI_NUMERICHOST) gives them (an IPv6
// scope by its interface's name), with inet_ntop for the two families a listening socket
// has: it runs for every connection, and getnameinfo does much more on the way.
std::string numericAddress(const sockaddr_storage& addr, socklen_t len, int& port) {
  std::array<char, INET6_ADDRSTRLEN + 16> host{};
  if (addr.ss_family == AF_INET && len >= sizeof(sockaddr_in)) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
    port = ntohs(in.sin_port);
    if (inet_ntop(AF_INET, &in.sin_addr, host.data(), host.size()) != nullptr) return host.data();
  } else if (addr.ss_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
    port = ntohs(in6.sin6_port);
    if (inet_ntop(AF_INET6, &in6.sin6_addr, host.data(), host.size()) != nullptr) {
      std::string text = host.data();
      if (in6.sin6_scope_id != 0) {
        std::array<char, IF_NAMESIZE> name{};
        text += '%';
        text += if_indextoname(in6.sin6_scope_id, name.data()) != nullptr ? std::string(name.data())
                                                                          : std::to_string(in6.sin6_scope_id);
      }
      return text;
    }
  }
  port = -1;
  return "";
}

void replyMessage(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  res.set_content(nlohmann::json{{"message", message}}.dump(), "application/json");
}

const char* messageFor(int status) {
  switch (status) {
    case 400:
      return "malformed request";
    case 404:
      return "no such endpoint";
    case 405:
      return "method not allowed";
    case 408:
      return "request took too long";
    case 411:
      return "length required";
    case 413:
      return "request body too large";
    case 414:
      return "request line too long";
    case 416:
      return "range not satisfiable";
    case 429:
      return "too many requests";
    case 503:
      return "server busy";
    default:
      return status >= 500 ? "internal server error" : "request refused";
  }
}

bool isTokenCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Whether a request head (as received, request line first) is framed so that every reader
// on the way takes its body to end where the server does (RFC 9112): no NUL byte, no line
// folded onto the one before, no header name but a token right before its colon, a
// Transfer-Encoding of "chunked" alone, and, on a method that carries a body, a length or
// chunking. Anything else is how one request is smuggled inside another through a proxy
// that reads it differently, or how a body without length swallows the request after it.
bool framedUnambiguously(std::string_view head, std::string_view method) {
  if (head.find('\0') != std::string_view::npos) return false;
  size_t at = head.find('\n');  // past the request line
  bool length = false;
  int transferEncodings = 0;
  while (at != std::string_view::npos && at + 1 < head.size()) {
    const size_t end = head.find('\n', at + 1);
    std::string_view line = head.substr(at + 1, end == std::string_view::npos ? std::string_view::npos : end - at - 1);
    at = end;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) break;  // the end of the head
    if (line.front() == ' ' || line.front() == '\t') return false;
    const size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return false;
    const std::string_view name = line.substr(0, colon);
    if (!std::ranges::all_of(name, isTokenCharacter)) return false;
    if (equalsIgnoringCase(name, "Content-Length")) length = true;
    if (equalsIgnoringCase(name, "Transfer-Encoding")) {
      if (++transferEncodings > 1 || !equalsIgnoringCase(trimmed(line.substr(colon + 1)), "chunked")) return false;
    }
  }
  const bool carriesBody = method == "POST" || method == "PUT" || method == "PATCH";
  return !carriesBody || length || transferEncodings > 0;
}

bool setNonBlocking(socket_t sock) {
  const int flags = fcntl(sock, F_GETFL, 0);
  return flags >= 0 && fcntl(sock, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

// A last word to a connection that is not served, sent without waiting, then closed.
void turnAway(socket_t sock, int status, const char* message) {
  const std::string body = nlohmann::json{{"message", message}}.dump();
  const std::string reply = "HTTP/1.1 " + std::to_string(status) + (status == 503 ? " Service Unavailable" : " Error") +
                            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\nConnection: close\r\n\r\n" + body;
  (void)!send(sock, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// ---- the pool ------------------------------------------------------------------------

// Starts with `min` threads and adds one whenever a connection arrives with none idle, up
// to `max`; threads stay once made. Connections past `maxQueued` waiting are handed to
// process_and_close_socket on the accepting thread, marked rejected, and closed at once.
class GuardedServer::Pool : public httplib::TaskQueue {
 public:
  Pool(size_t min, size_t max, size_t maxQueued) : max_(std::max(max, size_t{1})), maxQueued_(maxQueued) {
    const std::lock_guard lock(mutex_);
    for (size_t i = 0; i < std::min(min, max_); ++i) spawn();
  }
  ~Pool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::unique_lock lock(mutex_);
    if (jobs_.size() >= maxQueued_) {
      lock.unlock();
      tRejected = true;
      fn();
      tRejected = false;
      return;
    }
    jobs_.push_back(Job{std::move(fn), Clock::now()});
    if (jobs_.size() > idle_ && threads_.size() < max_) spawn();
    // Woken after the lock is let go: a worker woken under it would only sleep again on the
    // mutex, two more context switches for every connection.
    lock.unlock();
    cond_.notify_one();
  }

  void shutdown() override {
    {
      const std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    cond_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

 private:
  struct Job {
    std::function<void()> fn;
    Clock::time_point queued;
  };

  // REQUIRES: mutex_ held.
  void spawn() {
    threads_.emplace_back([this] { work(); });
  }

  void work() {
    // OpenSSL writes to a TLS connection's socket itself, with no way to pass MSG_NOSIGNAL:
    // a client that hangs up mid-reply must cost an EPIPE, not the process. Blocked, the
    // signal just stays pending.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    (void)pthread_sigmask(SIG_BLOCK, &pipe, nullptr);  // fails only for an invalid first argument
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        ++idle_;
        cond_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        --idle_;
        if (jobs_.empty()) return;  // stopping, nothing left to close
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      tAcceptedAt = job.queued;
      job.fn();
    }
  }

  const size_t max_;
  const size_t maxQueued_;
  std::mutex mutex_;
  std::condition_variable cond_;
  std::deque<Job> jobs_;
  std::vector<std::thread> threads_;  // only the accepting thread adds, only shutdown() joins
  size_t idle_ = 0;
  bool stopping_ = false;
};

// ---- one connection ------------------------------------------------------------------

class GuardedServer::Connection {
 public:
  enum class Phase { head, body };

  // With `tls`, the connection speaks TLS over `sock` (handshake() first).
  Connection(socket_t sock, const ConnectionLimits& limits, int stopFd, SSL_CTX* tls)
      : sock_(sock), limits_(limits), stopFd_(stopFd) {
    if (tls != nullptr) {
      ssl_.reset(SSL_new(tls));
      if (ssl_ && SSL_set_fd(ssl_.get(), sock) != 1) ssl_.reset();
    }
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      remote_ = numericAddress(addr, len, remotePort_);
    len = sizeof addr;
    if (getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      local_ = numericAddress(addr, len, localPort_);
  }

  // The TLS handshake, within the first request head's deadline (`deadline`). False when
  // it fails or runs out of time, or when the session could not be made.
  bool handshake(Clock::time_point deadline) {
    if (!ssl_) return false;
    for (;;) {
      ERR_clear_error();
      const int r = SSL_accept(ssl_.get());
      if (r == 1) return true;
      const int e = tlsFailure(r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return false;
      if (!waitSocket(e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, deadline)) return false;
    }
  }

  // Tells a TLS client the connection ends (close_notify), without waiting for its answer.
  void endTls() {
    if (!ssl_ || writeFailed_) return;
    ERR_clear_error();
    (void)SSL_shutdown(ssl_.get());
    ERR_clear_error();
  }

  // Waits until a byte can be read (or the peer closed), the deadline passes, or the
  // server stops. Bytes already buffered count as readable, TLS's decrypted ones too.
  bool waitReadable(Clock::time_point deadline) const {
    if (bufferOff_ < bufferLen_) return true;
    if (ssl_ && SSL_pending(ssl_.get()) > 0) return true;
    return waitSocket(POLLIN, deadline);
  }

  // Waits until the socket is ready for `events`, the deadline passes, or the server stops.
  bool waitSocket(short events, Clock::time_point deadline) const {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd fds[2] = {{sock_, events, 0}, {stopFd_, POLLIN, 0}};
      const int n = poll(fds, 2, static_cast<int>(std::min<long long>(left, 60'000)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (fds[1].revents != 0) return false;
      if (fds[0].revents != 0) return true;
    }
  }

  void beginHead(Clock::time_point start) {
    phase_ = Phase::head;
    deadline_ = start + limits_.headTimeout;
    read_ = 0;
    head.clear();
    exchange = Exchange{Clock::now(), 0, 0};
  }
  bool readable() const { return waitReadable(deadline_); }

  void beginBody() {
    phase_ = Phase::body;
    deadline_ = Clock::now() + limits_.bodyTimeout;
    read_ = 0;
  }

  ssize_t read(char* out, size_t size) {
    const size_t limit = phase_ == Phase::head ? limits_.maxHeadSize : limits_.maxBodySize + kChunkFramingAllowance;
    if (read_ >= limit) {
      if (phase_ == Phase::body) bodyOverCap = true;
      failed = true;
      return -1;
    }
    size = std::min(size, limit - read_);
    // A client that waits for our reply before it sends more must get it before we wait.
    if (!flush()) return -1;
    if (bufferOff_ == bufferLen_) {
      // The deadline holds whether or not bytes are already waiting; only when none are
      // does the read wait for them (poll, up to the deadline).
      if (Clock::now() >= deadline_) {
        failed = true;
        return -1;
      }
      wantWrite_ = false;
      ssize_t n = receive();
      while (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!waitSocket(wantWrite_ ? POLLOUT : POLLIN, deadline_)) {
          failed = true;
          return -1;
        }
        wantWrite_ = false;
        n = receive();
      }
      if (n <= 0) {
        failed = true;
        return n;
      }
      bufferOff_ = 0;
      bufferLen_ = static_cast<size_t>(n);
    }
    const size_t n = std::min(size, bufferLen_ - bufferOff_);
    std::memcpy(out, buffer_.data() + bufferOff_, n);
    if (phase_ == Phase::head) head.append(buffer_.data() + bufferOff_, n);
    exchange.received += n;
    bufferOff_ += n;
    read_ += n;
    return static_cast<ssize_t>(n);
  }

  bool writable() const {
    pollfd fd{sock_, POLLOUT, 0};
    int n;
    do {
      n = poll(&fd, 1, static_cast<int>(limits_.writeTimeout.count()));
    } while (n < 0 && errno == EINTR);
    return n > 0 && (fd.revents & POLLOUT) != 0;
  }

  // A reply's head that announces a body of known length waits for the body's first
  // write and leaves with it in one segment, which wakes the client once instead of twice.
  // Anything else (a streamed reply's head, an interim "100 Continue", a body) goes out at
  // once; a read or the end of the request sends a head still held.
  ssize_t write(const char* data, size_t size) {
    const std::string_view bytes(data, size);
    exchange.sent += size;
    if (held_.empty() && announcesBody(bytes)) {
      held_.assign(bytes);
      return static_cast<ssize_t>(size);
    }
    if (held_.empty()) return sendAll(bytes) ? static_cast<ssize_t>(size) : -1;
    held_.append(bytes);
    return flush() ? static_cast<ssize_t>(size) : -1;
  }

  // Sends a head still held. False once a write has failed.
  bool flush() {
    if (held_.empty()) return !writeFailed_;
    const bool sent = sendAll(held_);
    held_.clear();
    return sent;
  }

  socket_t socket() const { return sock_; }
  const std::string& remote() const { return remote_; }
  int remotePort() const { return remotePort_; }
  const std::string& local() const { return local_; }
  int localPort() const { return localPort_; }

  // The request head's bytes as they came (at most maxHeadSize), since httplib's parsing
  // forgives what a proxy in front of the server may read differently.
  std::string head;
  Exchange exchange;         // of the request being served
  bool failed = false;       // a read or write failed or ran out of time
  bool bodyOverCap = false;  // the body reached the cap and was not read further
  bool closeAfterReply = false;

 private:
  // Whether `head` is a whole reply head, as httplib writes it (one write from status line
  // to blank line), with a non-zero Content-Length.
  static bool announcesBody(std::string_view head) {
    if (!head.starts_with("HTTP/1.1 ") || !head.ends_with("\r\n\r\n")) return false;
    static constexpr std::string_view kField = "\r\nContent-Length: ";
    const size_t at = head.find(kField);
    if (at == std::string_view::npos) return false;
    const char first = head[at + kField.size()];
    return first >= '1' && first <= '9';
  }

  // Sends all of `bytes`, waiting (up to the write time-out, each time the socket is full)
  // only when the socket will not take them at once. A failed write fails every later one.
  bool sendAll(std::string_view bytes) {
    size_t sent = 0;
    while (!writeFailed_ && sent < bytes.size()) {
      wantRead_ = false;
      const ssize_t n = transmit(bytes.substr(sent));
      if (n >= 0) {
        sent += static_cast<size_t>(n);
      } else if ((errno != EAGAIN && errno != EWOULDBLOCK) ||
                 !(wantRead_ ? waitSocket(POLLIN, Clock::now() + limits_.writeTimeout) : writable())) {
        writeFailed_ = failed = true;
      }
    }
    return !writeFailed_;
  }

  // Why the TLS call that returned `ret` did not complete (SSL_get_error), with errno set
  // as a socket call's would be: EAGAIN when it must wait for the socket, else EIO. Leaves
  // OpenSSL's error queue empty.
  int tlsFailure(int ret) {
    const int e = SSL_get_error(ssl_.get(), ret);
    ERR_clear_error();
    errno = e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? EAGAIN : EIO;
    return e;
  }

  // One read from the socket or the TLS session into buffer_: the bytes read, 0 at the
  // peer's end, or -1 with errno EAGAIN when nothing is there yet (wantWrite_ when TLS
  // must send before it can read) and any other errno on failure.
  ssize_t receive() {
    if (ssl_) {
      size_t n = 0;
      ERR_clear_error();
      if (SSL_read_ex(ssl_.get(), buffer_.data(), buffer_.size(), &n) == 1) return static_cast<ssize_t>(n);
      const int e = tlsFailure(0);
      if (e == SSL_ERROR_ZERO_RETURN) return 0;
      wantWrite_ = e == SSL_ERROR_WANT_WRITE;
      return -1;
    }
    ssize_t n;
    do {
      n = recv(sock_, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  // One write to the socket or the TLS session: the bytes taken, or -1 with errno EAGAIN
  // when there is no room yet (wantRead_ when TLS must read first).
  ssize_t transmit(std::string_view bytes) {
    if (ssl_) {
      size_t n = 0;
      ERR_clear_error();
      if (SSL_write_ex(ssl_.get(), bytes.data(), bytes.size(), &n) == 1) return static_cast<ssize_t>(n);
      wantRead_ = tlsFailure(0) == SSL_ERROR_WANT_READ;
      return -1;
    }
    ssize_t n;
    do {
      n = send(sock_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  const socket_t sock_;
  const ConnectionLimits& limits_;
  const int stopFd_;
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl_{nullptr, &SSL_free};
  std::string remote_, local_;
  int remotePort_ = -1, localPort_ = -1;
  Phase phase_ = Phase::head;
  Clock::time_point deadline_;
  size_t read_ = 0;   // bytes handed to httplib in this phase
  std::string held_;  // a reply head waiting for its body
  bool writeFailed_ = false;
  bool wantRead_ = false, wantWrite_ = false;  // what TLS waits for before it can go on
  std::array<char, kReadBufferSize> buffer_{};
  size_t bufferOff_ = 0, bufferLen_ = 0;
};

thread_local GuardedServer::Connection* GuardedServer::current_ = nullptr;

class GuardedServer::Stream : public httplib::Stream {
 public:
  explicit Stream(Connection& c) : c_(c) {}
  bool is_readable() const override { return c_.readable(); }
  bool is_writable() const override { return c_.writable(); }
  ssize_t read(char* ptr, size_t size) override { return c_.read(ptr, size); }
  ssize_t write(const char* ptr, size_t size) override { return c_.write(ptr, size); }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = c_.remote();
    port = c_.remotePort();
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = c_.local();
    port = c_.localPort();
  }
  socket_t socket() const override { return c_.socket(); }

 private:
  Connection& c_;
};

// ---- the server ----------------------------------------------------------------------

GuardedServer::GuardedServer(ConnectionLimits limits, std::function<void(const std::string&)> log)
    : limits_(limits), log_(std::move(log)), stopFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  new_task_queue = [this] { return new Pool(limits_.minWorkers, limits_.maxWorkers, limits_.maxQueued); };
  set_payload_max_length(limits_.maxBodySize);
  set_keep_alive_max_count(limits_.maxRequestsPerConnection);
  set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(limits_.idleTimeout).count());
  // A streamed reply (and a body that follows its head late) goes out in several writes;
  // with Nagle on, each after the first would wait for the client's delayed ACK, some 40 ms.
  set_tcp_nodelay(true);
  // httplib's default also sets SO_REUSEPORT, which would let a second server bind the same
  // port and silently take half the requests to another database.
  set_socket_options([](socket_t sock) {
    const int yes = 1;
    // Without it a restart waits out TIME_WAIT and bind() says so: nothing is hidden.
    (void)setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });

  // A client that asks before sending its body hears at once that it is too large.
  set_expect_100_continue_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (refuseMisframed(req, res)) return 400;
    const uint64_t length = req.get_header_value<uint64_t>("Content-Length");
    if (length <= limits_.maxBodySize) return 100;
    closeAfterReply();
    res.status = 413;
    return 413;
  });

  // Runs once the head is read, before any of the body is.
  set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (refuseMisframed(req, res)) return HandlerResponse::Handled;
    const bool chunked = req.has_header("Transfer-Encoding");
    if (req.has_header("Content-Length")) {
      const std::string text = req.get_header_value("Content-Length");
      uint64_t length = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
      if (ec != std::errc() || end != text.data() + text.size() || text.empty() ||
          req.get_header_value_count("Content-Length") != 1 || chunked) {
        // Two lengths, or a length beside a transfer encoding, are how requests get smuggled.
        closeAfterReply();
        replyMessage(res, 400, "malformed request");
        return HandlerResponse::Handled;
      }
      if (length > limits_.maxBodySize) {
        closeAfterReply();
        replyMessage(res, 413, messageFor(413));
        return HandlerResponse::Handled;
      }
    }
    return HandlerResponse::Unhandled;
  });

  // Fills replies that have no body yet: an unknown path, a wrong method, a body over the
  // cap, a request cut off at its deadline.
  set_error_handler(HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    Connection* c = current_;
    if (c && c->bodyOverCap) {
      res.status = 413;
      res.body.clear();
    }
    if (c && c->failed) c->closeAfterReply = true;
    if (!res.body.empty()) return HandlerResponse::Unhandled;
    // A refusal of httplib's own: the request could not be read whole, so whatever is left
    // of it is not read as the next one.
    if (c && (res.status == 400 || res.status == 413 || res.status == 414)) c->closeAfterReply = true;
    replyMessage(res, res.status, messageFor(res.status));
    return HandlerResponse::Handled;
  }));

  // httplib's own fallback would send the exception's text in a header.
  set_exception_handler([this](const httplib::Request& req, httplib::Response& res, const std::exception_ptr& ep) {
    std::string what = "unknown exception";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    if (log_) log_("internal error serving " + req.method + " " + req.path + ": " + what);
    replyMessage(res, 500, messageFor(500));
  });
}

bool GuardedServer::refuseMisframed(const httplib::Request& req, httplib::Response& res) {
  if (current_ == nullptr || framedUnambiguously(current_->head, req.method)) return false;
  // Where the body ends cannot be told the way every reader would tell it, so nothing after
  // the head is read: not as a body, and not as the next request.
  closeAfterReply();
  replyMessage(res, 400, messageFor(400));
  return true;
}

bool GuardedServer::enableTls(const std::string& certificateChain, const std::string& privateKey) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free);
  const bool usable = ctx && SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) == 1 &&
                      SSL_CTX_use_certificate_chain_file(ctx.get(), certificateChain.c_str()) == 1 &&
                      SSL_CTX_use_PrivateKey_file(ctx.get(), privateKey.c_str(), SSL_FILETYPE_PEM) == 1 &&
                      SSL_CTX_check_private_key(ctx.get()) == 1;
  ERR_clear_error();
  if (!usable) return false;
  // Both answer the options and mode now in force, not a status.
  (void)SSL_CTX_set_options(ctx.get(), SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  // A reply may be sent in pieces from a buffer that moves between the tries.
  (void)SSL_CTX_set_mode(ctx.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  tls_ = std::move(ctx);
  return true;
}

GuardedServer::~GuardedServer() {
  if (stopFd_ >= 0) close(stopFd_);
}

int GuardedServer::bindToAnyPort(const std::string& host) {
  const int port = bind_to_any_port(host);
  if (port > 0) ::listen(svr_sock_, kListenBacklog);
  return port;
}

bool GuardedServer::bindToPort(const std::string& host, int port) {
  if (!bind_to_port(host, port)) return false;
  ::listen(svr_sock_, kListenBacklog);
  return true;
}

std::string GuardedServer::whyNotBound(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int resolved = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (resolved != 0) {
    return "cannot resolve " + (host.empty() ? std::string("an empty address") : host) + " (" + gai_strerror(resolved) +
           ")";
  }
  // As httplib does: the first address that binds wins, so the first failure says why.
  int failure = 0;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int sock = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (sock < 0) {
      if (failure == 0) failure = errno;
      continue;
    }
    const int yes = 1, no = 0;
    (void)setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (a->ai_family == AF_INET6) (void)setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    const bool bound = ::bind(sock, a->ai_addr, a->ai_addrlen) == 0 && ::listen(sock, 1) == 0;
    if (!bound && failure == 0) failure = errno;
    ::close(sock);
    if (bound) break;
  }
  freeaddrinfo(found);
  if (failure == 0) return "it could not be bound, and binding it again a moment later worked";
  std::string why = std::strerror(failure);
  switch (failure) {
    case EADDRINUSE:
      return why + " (another program listens on this port)";
    case EACCES:
      return why + " (ports below 1024 need root or the capability CAP_NET_BIND_SERVICE)";
    case EADDRNOTAVAIL:
      return why + " (no network interface of this machine has this address)";
    default:
      return why;
  }
}

void GuardedServer::shutdown() {
  const uint64_t one = 1;
  if (stopFd_ >= 0) (void)!::write(stopFd_, &one, sizeof one);
  stop();
}

std::optional<GuardedServer::Exchange> GuardedServer::currentExchange() {
  if (current_ == nullptr) return std::nullopt;
  return current_->exchange;
}

void GuardedServer::closeAfterReply() {
  if (current_) current_->closeAfterReply = true;
}

bool GuardedServer::admit(const std::string& address) {
  const std::lock_guard lock(mutex_);
  size_t& count = perAddress_[address];
  if (count >= limits_.maxConnectionsPerAddress) {
    if (count == 0) perAddress_.erase(address);
    return false;
  }
  ++count;
  return true;
}

void GuardedServer::release(const std::string& address) {
  const std::lock_guard lock(mutex_);
  const auto it = perAddress_.find(address);
  if (it != perAddress_.end() && --it->second == 0) perAddress_.erase(it);
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
  const bool rejected = std::exchange(tRejected, false);
  const Clock::time_point accepted = rejected ? Clock::now() : tAcceptedAt;
  // Set here too, since whether an accepted socket inherits it from the listening one
  // depends on the system.
  const int yes = 1;
  // Best effort: without it replies are only slower, never wrong.
  (void)setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  Connection connection(sock, limits_, stopFd_, tls_.get());
  const std::string address = clientAddressKey(connection.remote());
  bool ret = false;
  if (rejected) {
    if (!tls_) turnAway(sock, 503, "server busy");
  } else if (!admit(address)) {
    if (!tls_) turnAway(sock, 503, "too many connections from this address");
  } else if (tls_ && !(setNonBlocking(sock) && connection.handshake(accepted + limits_.headTimeout))) {
    release(address);
  } else {
    Stream stream(connection);
    current_ = &connection;
    for (size_t served = 0; served < limits_.maxRequestsPerConnection; ++served) {
      if (svr_sock_ == INVALID_SOCKET) break;
      // The first request's head counts from the accept, time in the queue included; a
      // later one's from its first byte, after at most idleTimeout of waiting for it. The
      // first is read at once: its bytes have usually come by now, and a read that finds
      // none waits for them up to the same deadline.
      const bool first = served == 0;
      if (!first && !connection.waitReadable(Clock::now() + limits_.idleTimeout)) break;
      connection.beginHead(first ? accepted : Clock::now());
      bool closed = false;
      const bool last = served + 1 == limits_.maxRequestsPerConnection;
      ret = process_request(stream, last, closed, [&connection](httplib::Request&) { connection.beginBody(); });
      if (!connection.flush()) ret = false;  // the reply did not get out whole
      if (!ret || closed || connection.failed || connection.closeAfterReply) break;
    }
    current_ = nullptr;
    connection.endTls();
    release(address);
  }
  // close() alone ends it (nothing else holds the socket): a shutdown() first would only
  // cost another system call per connection. It is over whatever close() says.
  (void)::close(sock);
  return ret;
}

}  // namespace orvane::server
