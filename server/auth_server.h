// SPDX-License-Identifier: Apache-2.0
#pragma once
// The reference authentication server: the nine device endpoints over HTTP, plus the two
// endpoints where a remote sign-in starts and finishes, with its state in one SQLite file
// (the store, server/store/store.h).
//
// Endpoints (POST, JSON object bodies, JSON object replies; 200 on success, otherwise a
// 4xx or 5xx status with {"message": "..."} naming what failed):
//   /registerRequest          {clientId, udata?, registerCode?} -> {uid, challenge, rp: {id}}
//   /registerAttest           {clientId, uid, keyHandle, challenge, clientData, attestData,
//                              udata?, registerCode?}        -> {jwt, username, uid}
//   /verifyRequest            {clientId, uid}                -> {challenge, rpId}
//   /verifySign               {clientId, uid, challenge, keyHandle, clientData, authData,
//                              signData}                     -> {jwt, username, uid}
//   /remoteVerifyRequest      {clientId, uid, session}       -> {challenge, rpId}
//   /remoteVerifySign         {clientId, session, uid, challenge, keyHandle, clientData,
//                              authData, signData}           -> {accesscode}
//   /registrationCodeRequest  {clientId, uid}                -> {challenge, rpId}
//   /registrationCodeSign     {clientId, uid, challenge, keyHandle, clientData, authData,
//                              signData}                     -> {code}
//   /registerDevice           {clientId, uid, devicetoken, devicename} -> {}
//   /remoteLoginStart         {username}                     -> {session, expiresIn}
//                             (records the push {"session": ID} for the user's devices;
//                             the same answer for a name nobody has; 429 past the limits)
//   /remoteLoginFinish        {session, accesscode}          -> {jwt, username, uid}
// Beside them, the push channel and the web sign-in page (push_service.h, web_page.h):
//   POST /push/token   Authorization: Bearer <a device's access token> -> {deviceToken}
//   GET  /push/stream  Authorization: Bearer <device token>: text/event-stream
//   GET  /             the sign-in page
// and what an operator watches (text/plain, never rate limited, telling nothing of users):
//   GET  /healthz      200 "ok" while the process serves
//   GET  /readyz       200 "ready" when the database answers; 503 "not ready" with
//                      Retry-After otherwise (the reason goes to the log, once)
//   GET  /metrics      the Prometheus text format (metrics.h), for Options::metricsFrom
// /registerDevice takes only a device token minted by /push/token for the same credential.
// "clientId" is accepted whatever it holds. Byte members are base64url; "keyHandle" is the
// base64url of the credential id bytes inside the authenticator data.
//
// Statuses: 400 a malformed request, 401 a failed check (signature, challenge, origin,
// counter, code), 404 an unknown credential, user or session, 409 a name or key handle
// already taken (a name only at /registerAttest: /registerRequest answers a taken name as a
// free one, so that it tells nobody which names have accounts) or a session in the wrong
// state, 413 a body over the cap (64 KiB), 429 a limit reached (Limits below, and the remote
// sign-in limits), 500 a fault of the server's own: its reply says only "internal server
// error", and the full text goes to the log; 503 the database out of reach or busy for now
// ("service unavailable; try again later", with Retry-After, the text logged likewise), no
// room for another connection or push stream, or a push stream whose token cannot be checked
// now (a fault of the server's own, logged likewise; the reply has Retry-After).
//
// Codes: a registration code is 10 digits, single use, valid codeLifetime. A remote session
// and its access code (6 digits) expire remoteSessionLifetime after the start, and five
// wrong entries close the session.
// Challenges are single use (spent by the first attempt, good or bad) and expire after
// challengeLifetime. The signature counter must rise with every assertion.
//
// Threads: every method may be called from any thread; requests are served on the
// server's own threads, one at a time against the database.
//
// On an open network (server/README.md): each connection has deadlines for its request
// head and body and a short idle time, the threads grow with the load, bodies are capped
// whatever their encoding, registration codes and unauthenticated starts are limited per
// client address, expired rows are purged on a timer, and the database and the secret are
// files only their owner can read.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane/error.h"

namespace orvane {

namespace server {
class AuthService;
}

// Where the server keeps its state (server/store/store.h), written on the command line
// (`orvane serve --database`) as "sqlite:PATH", an SQLite file, or as a PostgreSQL
// connection URI, "postgresql://..." or "postgres://..." (libpq's syntax, so also
// "postgresql:///DB?host=/run/postgresql"). A path alone is an SQLite file, as `--db PATH`
// has always given, so a path converts to a location.
class DatabaseLocation {
 public:
  enum class Engine { sqlite, postgresql };

  DatabaseLocation() = default;
  DatabaseLocation(std::filesystem::path sqliteFile) : path_(std::move(sqliteFile)) {}  // NOLINT: a path is a file
  DatabaseLocation(const std::string& sqliteFile) : path_(sqliteFile) {}                // NOLINT
  DatabaseLocation(const char* sqliteFile) : path_(sqliteFile) {}                       // NOLINT
  static DatabaseLocation postgresql(std::string uri) {
    DatabaseLocation location;
    location.engine_ = Engine::postgresql;
    location.uri_ = std::move(uri);
    return location;
  }

  // "sqlite:PATH" (":memory:" for a database in memory) or a PostgreSQL URI. Errors (status
  // 400): "database location TEXT names no engine; give sqlite:PATH or postgresql://...",
  // "database location TEXT names no file", or, for a URI libpq cannot read, "the
  // PostgreSQL connection URI cannot be read: WHY" (without the URI, which may hold a
  // password).
  static Result<DatabaseLocation> parse(std::string_view text);

  Engine engine() const { return engine_; }
  const std::filesystem::path& path() const { return path_; }  // the SQLite file
  const std::string& uri() const { return uri_; }              // the PostgreSQL URI
  bool empty() const { return engine_ == Engine::sqlite ? path_.empty() : uri_.empty(); }
  void clear() {
    engine_ = Engine::sqlite;
    path_.clear();
    uri_.clear();
  }
  std::string text() const { return engine_ == Engine::sqlite ? "sqlite:" + path_.string() : uri_; }

 private:
  Engine engine_ = Engine::sqlite;
  std::filesystem::path path_;
  std::string uri_;
};

class AuthServer {
 public:
  struct Options {
    std::string host = "127.0.0.1";  // loopback unless asked otherwise
    int port = 0;                    // 0: an ephemeral port, see port()
    DatabaseLocation database;       // an SQLite file is created when absent; required
    // Connections to a PostgreSQL database the server may hold at once; an SQLite file has
    // one. A request that finds them all in use waits a few seconds, then gets 503.
    size_t databasePool = 8;
    // The origin the client data must carry. Empty: "https://" + host, which is what a
    // client configured with the base URL http://HOST:PORT/ puts there.
    std::string origin;
    // The relying-party identifier issued with every challenge; the authenticator data
    // must carry its SHA-256. Empty: host.
    std::string rpId;
    std::chrono::seconds challengeLifetime{300};
    std::chrono::seconds codeLifetime{600};  // registration codes
    // Remote sign-in: a session's life from its start; how many may wait per user name and
    // caller address, and how far apart one caller's starts for one name must be; how many
    // may wait per user name from all callers together (every limit answers 429). Counted
    // per caller so that one caller cannot keep a person's sign-in refused.
    std::chrono::seconds remoteSessionLifetime{120};
    int maxPendingRemoteSessions = 3;
    std::chrono::seconds remoteStartInterval{10};
    int maxPendingRemoteSessionsAllCallers = 10;
    // The push stream's heartbeat comment, which also lets both ends notice a dead peer.
    std::chrono::milliseconds pushHeartbeat{15000};
    std::chrono::seconds tokenLifetime{3600};
    // The clock for every expiry; empty: the system clock. Tests move it forward.
    std::function<std::chrono::system_clock::time_point()> clock;
    // Called with every push the server would send: the device token ("" when the user
    // has registered none) and the payload {"session": ID}, for the remote sign-ins started
    // on this server or on any other server of the same database (PostgreSQL; SQLite: in
    // this process). Runs on a thread of the store's, in the order the sign-ins started,
    // after the reply to the start may have gone out; it may call back into the server.
    std::function<void(const std::string& deviceToken, const std::string& payload)> onPush;
    // Both set: the server speaks HTTPS with this certificate chain and private key (PEM
    // files), and baseURL() names https. Both empty: plain HTTP, for loopback. One set
    // without the other: start() refuses.
    std::filesystem::path tlsCertificate;
    std::filesystem::path tlsKey;
    // Also answers POST /noop with {} and touches nothing else: the cost of one exchange on
    // this server, for benchmarks. Off unless asked for.
    bool noopEndpoint = false;

    // What keeps the server standing on an open network; server/README.md gives the
    // reasoning and the odds of guessing a registration code.
    struct Limits {
      // Connections (server/http_guard.h).
      std::chrono::milliseconds headTimeout{5000};   // the whole request line and headers
      std::chrono::milliseconds bodyTimeout{10000};  // the whole body, from the end of the head
      std::chrono::milliseconds idleTimeout{2000};   // a kept-alive connection between requests
      size_t maxBodySize = size_t{64} * 1024;        // past it 413, whatever the encoding
      size_t maxWorkers = 256;                       // threads serving connections; 8 to start
      size_t maxConnectionsPerAddress = 128;
      // Per client address (an IPv6 /64 counts as one), each a bucket of this many refilled
      // at this many per minute, 0 for no limit: wrong registration codes, and starts that
      // need no account (/registerRequest, /remoteLoginStart). Past either, 429.
      int codeGuessesPerMinute = 5;
      int startsPerMinute = 60;
      // Registrations one code may start (wrong codes sent with its user's name count too);
      // past it the code answers 429 and a new one must be obtained.
      int codeAttempts = 5;
      // Challenges kept at once; past it spent ones are dropped first, then the oldest, so a
      // flood of starts cannot grow the database.
      size_t maxChallenges = 20000;
      // How often expired challenges, registration codes, remote sessions and pushes are
      // deleted (one interval after they expire, so that a late request still hears
      // "expired") and the space given back to the file system.
      std::chrono::seconds purgeInterval{60};
    };
    Limits limits;
    // A file holding the token-signing secret, mode 0600 (created so, with 32 random bytes,
    // when absent), instead of the database; a secret stored in the database is then
    // deleted from it. Empty: the secret is kept in the database.
    std::filesystem::path secretFile;
    // Rotate the token-signing secret once at start (rotateTokenSecret()); refused with a
    // secret file.
    bool rotateTokenSecret = false;
    // Where the server writes what it keeps from clients: the text of internal errors.
    // Empty: standard error.
    std::function<void(const std::string& line)> log;
    // The access log: one line per request answered, in logfmt, e.g.
    //   2026-12-13T19:30:00.123Z peer=127.0.0.1 method=POST path=/verifySign status=200
    //   ms=1.234 sent=412 received=655
    // (time in UTC, the path without its query, bytes with their framing). Requests carry
    // their secrets (tokens, codes, challenges, sessions) in bodies and headers only, which
    // the line leaves out; bytes outside printable ASCII in the method or path are written
    // %XX, so a line can neither split nor carry terminal escapes. Empty: none kept.
    // `orvane serve` writes it to standard error unless --access-log off.
    std::function<void(const std::string& line)> accessLog;
    // Who may read GET /metrics: clients on this machine (the default), anyone, or no one
    // (404, as for a path the server does not have). A request that came through a proxy
    // (it carries Forwarded, X-Forwarded-For or X-Real-IP) is not on this machine, whatever
    // address it comes from; a proxy that adds none of these must not pass /metrics on.
    enum class MetricsAccess { loopback, anyone, none };
    MetricsAccess metricsFrom = MetricsAccess::loopback;
  };

  struct SignIn {
    std::string jwt;
    std::string username;
    std::string uid;
  };

  struct TokenInfo {
    std::string username;
    std::string uid;
    std::string via;  // "device" or "remote"
    int64_t expiresAt = 0;
  };

  // Opens the database, binds host:port and starts serving. The database file is created
  // mode 0600 (its folder 0700, when that is missing too); a database, -wal or -shm file
  // that other users may read or write is refused. Errors: "no database file given",
  // "database FILE can be read by other users ...", "secret file FILE ...", "storage
  // failure: ..." (status 500), "TLS needs both a certificate and a key", "cannot use the
  // TLS certificate or key", or "cannot listen on HOST:PORT: WHY", WHY being the system's
  // word for the failure ("Address already in use (...)", "cannot resolve HOST (...)").
  static Result<std::unique_ptr<AuthServer>> start(Options options);
  ~AuthServer();  // stops

  int port() const;
  std::string baseURL() const;  // "http://HOST:PORT", or "https://HOST:PORT" with TLS
  const std::string& origin() const;
  const std::string& rpId() const;
  // Stops serving and waits for the server thread. Idempotent.
  void stop();

  // The same operations as /remoteLoginStart and /remoteLoginFinish, without HTTP.
  Result<std::string> startRemoteSession(const std::string& username);
  Result<SignIn> finishRemoteSession(const std::string& session, const std::string& accessCode);
  // The payload of the last push recorded for the user ({"session": ID}); absent if none.
  std::optional<std::string> lastPushPayload(const std::string& username) const;
  // What POST /push/token does: a new device token bound to the access token's credential.
  Result<std::string> issueDeviceToken(std::string_view accessToken);
  // Checks a token this server issued (signature, issuer, expiry).
  Result<TokenInfo> verifyToken(std::string_view jwt) const;
  // Adds a new token-signing secret to the database, shared by every server on it: it signs
  // from now on (on the other servers once they next read the secrets, within a purge
  // interval), and the one before verifies the tokens it signed until they expire. Returns
  // the new key id. Refused (400) when the secret is a file (Options::secretFile).
  Result<std::string> rotateTokenSecret();
  // Deletes what has expired now, as the purge timer does.
  void purge();

 private:
  struct Impl;
  explicit AuthServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane
