// SPDX-License-Identifier: Apache-2.0
#pragma once
// What an operator reads of the server at GET /metrics, in the Prometheus text exposition
// format 0.0.4:
//   orvane_http_requests_total{route,method,status}          counter
//   orvane_http_request_duration_seconds{route,method}       histogram, kBuckets
//   orvane_logins_total{via="device"|"remote"}               counter
//   orvane_registrations_total                               counter
//   orvane_refusals_total{reason}                            counter (refusalReason)
//   orvane_database_errors_total{kind="fault"|"unavailable"} counter
//   orvane_database_retries_total                            counter (the store's own)
//   orvane_database_pool_size, orvane_database_pool_connections{state="open"|"in_use"}
//                                                            gauges (the store's own)
// Routes are the route table's paths; every other path, and a known path asked with another
// method, counts as route="other", so no client can grow the set of series.
//
// Threads: every method may be called from any thread. Counting takes no lock (relaxed
// atomics: a scrape may see one request's counter before its histogram, never a torn value).

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::server {

// What a store engine reports of itself, read at each scrape: its connection pool and the
// transactions it retried. An engine without a pool (SQLite) reports none.
struct StoreGauges {
  int64_t poolSize = 0;
  int64_t connectionsOpen = 0;
  int64_t connectionsInUse = 0;
  uint64_t retries = 0;
};

class Metrics {
 public:
  // Upper bounds of the latency buckets, in seconds.
  static constexpr std::array<double, 14> kBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                      0.1,    0.25,  0.5,    1,     2.5,  5,     10};

  // `routes`: the (method, path) of every route served.
  explicit Metrics(std::vector<std::pair<std::string, std::string>> routes);
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // One request answered: its route, status and time from its first byte to its reply.
  void request(std::string_view method, std::string_view path, int status, std::chrono::nanoseconds took);
  void login(bool remote);
  void registration();
  // A storage error that reached a handler: the database could not be reached
  // (`unavailable`), or it failed otherwise.
  void databaseError(bool unavailable);
  // Where the store's own figures are read at each scrape; empty: it has none.
  void readStoreWith(std::function<std::optional<StoreGauges>()> read);

  // The exposition text.
  std::string render() const;
  static constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

 private:
  struct Series;
  size_t slotOf(std::string_view method, std::string_view path) const;

  std::vector<std::pair<std::string, std::string>> routes_;
  std::unique_ptr<Series[]> series_;  // routes_ first, then route="other" by method (kOtherMethods)
  std::atomic<uint64_t> logins_[2] = {};
  std::atomic<uint64_t> registrations_{0};
  std::atomic<uint64_t> databaseErrors_[2] = {};
  mutable std::mutex storeMutex_;
  std::function<std::optional<StoreGauges>()> readStore_;
};

// The reason a refusal with this HTTP status counts under in orvane_refusals_total: one of
// a fixed few, whatever the message says.
const char* refusalReason(int status);

}  // namespace orvane::server
