// SPDX-License-Identifier: Apache-2.0
#include "server/store/testing/postgres_fixture.h"

#include <libpq-fe.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>

namespace orvane::server::testing {

namespace {

// Every failure from this fixture carries the same domain and code 1, so tests can tell fixture
// errors apart only by their message.
Error failure(std::string message) { return Error{"orvaneTest", 1, std::move(message)}; }

}  // namespace

// Runs the cluster script with a command and this cluster's folder, with the script's standard
// error merged into the captured output. A nonzero exit status becomes an error that quotes the
// output; otherwise the output itself is the result.
Result<std::string> PostgresCluster::script(const std::string& command) const {
  // The folder comes from mkdtemp below: letters, digits and slashes, safe in a command line.
  // Named as its owner, this process: the cluster goes when it ends, even killed.
  const std::string line = "ORVANE_PG_OWNER_PID=" + std::to_string(::getpid()) + " " +
                           std::string(ORVANE_PG_CLUSTER_SCRIPT) + " " + command + " " + dir_ + " 2>&1";
  FILE* pipe = ::popen(line.c_str(), "r");
  if (pipe == nullptr) return failure("cannot run " + line);
  std::string out;
  std::array<char, 512> buffer{};
  while (const size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
  const int status = ::pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  if (status != 0) return failure("pg-test-cluster.sh " + command + " failed: " + out);
  return out;
}

// mkdtemp replaces the six X's with a unique suffix and creates the folder. If the start script
// fails, the cluster object is dropped on return, and its destructor runs "destroy" on the same
// folder.
Result<std::unique_ptr<PostgresCluster>> PostgresCluster::start() {
  // Short: a Unix socket's path must fit in 107 bytes.
  std::string dir = "/tmp/orvane-pg-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) return failure("cannot make a folder for the test cluster");
  auto cluster = std::unique_ptr<PostgresCluster>(new PostgresCluster(dir));
  const auto started = cluster->script("start");
  if (!started.ok()) return started.error();
  return cluster;
}

// The mutex makes concurrent first calls start only one cluster. The cluster lives until static
// destruction at program exit, when its destructor removes it.
Result<PostgresCluster*> PostgresCluster::shared() {
  static std::mutex mutex;
  static std::unique_ptr<PostgresCluster> cluster;
  static std::optional<Error> failed;
  const std::lock_guard lock(mutex);
  // A failed start is remembered, so every later call returns the same error instead of trying
  // again.
  if (failed) return *failed;
  if (!cluster) {
    auto started = start();
    if (!started.ok()) {
      failed = started.error();
      return started.error();
    }
    cluster = std::move(started).value();
  }
  return cluster.get();
}

// A destructor cannot report a failure, so the result of "destroy" is discarded.
PostgresCluster::~PostgresCluster() { (void)script("destroy"); }

std::string PostgresCluster::uri(const std::string& database) const {
  return "postgresql:///" + database + "?host=" + dir_ + "&user=orvane";
}

// Takes the text between ":///" and the first '?', so it expects exactly the shape uri() builds;
// the example URI above gives "postgres".
std::string databaseOf(const std::string& uri) {
  const size_t begin = uri.find(":///") + 4;
  return uri.substr(begin, uri.find('?') - begin);
}

// Each call opens a fresh connection and closes it before returning, so no session state carries
// over between calls. With several statements, PQexec returns only the last statement's result, so
// that result decides both the error check and the value.
Result<std::string> PostgresCluster::query(const std::string& database, const std::string& sql) const {
  PGconn* connection = PQconnectdb(uri(database).c_str());
  Result<std::string> outcome = std::string();
  if (PQstatus(connection) != CONNECTION_OK) {
    outcome = failure(std::string("cannot connect to the test cluster: ") + PQerrorMessage(connection));
  } else {
    PGresult* result = PQexec(connection, sql.c_str());
    const auto status = PQresultStatus(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      outcome = failure(sql + ": " + PQresultErrorMessage(result));
    } else if (PQntuples(result) > 0 && PQnfields(result) > 0) {
      outcome = std::string(PQgetvalue(result, 0, 0));
    }
    PQclear(result);
  }
  PQfinish(connection);
  return outcome;
}

Result<void> PostgresCluster::exec(const std::string& database, const std::string& sql) const {
  const auto r = query(database, sql);
  if (!r.ok()) return r.error();
  return {};
}

Result<std::string> PostgresCluster::createDatabase() {
  // The process id and a per-cluster counter keep names apart across test programs sharing a
  // machine and across repeated calls; e.g. process 4242's second call makes "test_4242_2".
  const std::string name = "test_" + std::to_string(::getpid()) + "_" + std::to_string(++databases_);
  // A file copy of the template is the quicker way to a small database.
  if (auto r = exec("postgres", "CREATE DATABASE " + name + " STRATEGY = FILE_COPY"); !r.ok()) return r.error();
  return uri(name);
}

Result<void> PostgresCluster::stop() {
  // stop, crash and restart each run one script command on the same folder, so the data survives
  // between them.
  if (auto r = script("stop"); !r.ok()) return r.error();
  return {};
}

Result<void> PostgresCluster::crash() {
  if (auto r = script("kill"); !r.ok()) return r.error();
  return {};
}

Result<void> PostgresCluster::restart() {
  if (auto r = script("start"); !r.ok()) return r.error();
  return {};
}

}  // namespace orvane::server::testing
