// SPDX-License-Identifier: Apache-2.0
#pragma once
// A real PostgreSQL 15 for tests: a cluster of its own in a temporary folder, reachable only
// through a Unix socket there, run by scripts/pg-test-cluster.sh (the one implementation,
// which benchmarks and scripts use too). Under root the server runs as an unprivileged user.
// It is stopped by the pid in its postmaster.pid and its folder removed when this ends.
//
// A machine without the postgresql-15 package gets an error saying so ("postgresql-15 is
// not installed (make deps)"): a test fails with it, never skips.

#include <memory>
#include <string>

#include "orvane/error.h"

namespace orvane::server::testing {

class PostgresCluster {
 public:
  static Result<std::unique_ptr<PostgresCluster>> start();
  // One cluster for the whole test program, started on first use.
  static Result<PostgresCluster*> shared();
  ~PostgresCluster();
  PostgresCluster(const PostgresCluster&) = delete;
  PostgresCluster& operator=(const PostgresCluster&) = delete;

  // The URI of a database of the cluster ("postgres" is always there).
  std::string uri(const std::string& database = "postgres") const;
  // A new empty database; its URI.
  Result<std::string> createDatabase();
  // Runs `sql` (any number of statements) in `database`, as someone beside the server would.
  Result<void> exec(const std::string& database, const std::string& sql) const;
  // The first column of the first row `sql` gives ("" for none).
  Result<std::string> query(const std::string& database, const std::string& sql) const;

  // For fault tests: stop (fast shutdown: every session is ended), crash (immediate
  // shutdown, as a machine losing power), and start again with the data as it was.
  Result<void> stop();
  Result<void> crash();
  Result<void> restart();

 private:
  explicit PostgresCluster(std::string dir) : dir_(std::move(dir)) {}
  Result<std::string> script(const std::string& command) const;

  std::string dir_;
  int databases_ = 0;
};

// The database part of a URI made by uri(), for exec().
std::string databaseOf(const std::string& uri);

}  // namespace orvane::server::testing
