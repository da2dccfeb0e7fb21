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
// /registerDevice takes only a device token minted by /push/token for the same credential.
// "clientId" is accepted whatever it holds. Byte members are base64url; "keyHandle" is the
// base64url of the credential id bytes inside the authenticator data.
//
// Statuses: 400 a malformed request, 401 a failed check (signature, challenge, origin,
// counter, code), 404 an unknown credential, user or session, 409 a name or key handle
// already taken or a session in the wrong state, 413 a body over the cap (64 KiB), 429 a
// limit reached (Limits below, and the remote sign-in limits), 500 a fault of the server's
// own: its reply says only "internal server error", and the full text goes to the log; 503
// the database out of reach or busy for now ("service unavailable; try again later", with
// Retry-After, the text logged likewise), no room for another connection or push stream, or
// a push stream whose token cannot be checked now (a fault of the server's own, logged
// likewise; the reply has Retry-After).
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
    // Remote sign-in: a session's life from its start, how many may wait per user name, and
    // how far apart starts for one name must be (both limits answer 429).
    std::chrono::seconds remoteSessionLifetime{120};
    int maxPendingRemoteSessions = 3;
    std::chrono::seconds remoteStartInterval{10};
    // The push stream's heartbeat comment, which also lets both ends notice a dead peer.
    std::chrono::milliseconds pushHeartbeat{15000};
    std::chrono::seconds tokenLifetime{3600};
    // The clock for every expiry; empty: the system clock. Tests move it forward.
    std::function<std::chrono::system_clock::time_point()> clock;
    // Called with every push the server would send: the device token ("" when the user
    // has registered none) and the payload {"session": ID}. Runs on the thread that served
    // the request, outside the server's lock, so it may call back into the server.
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
      // Challenges kept at once; past it the oldest are dropped, so a flood of starts cannot
      // grow the database.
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
    // Where the server writes what it keeps from clients: the text of internal errors.
    // Empty: standard error.
    std::function<void(const std::string& line)> log;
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
  // Deletes what has expired now, as the purge timer does.
  void purge();

 private:
  struct Impl;
  explicit AuthServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane
