// SPDX-License-Identifier: Apache-2.0
#include "metrics.h"

#include <algorithm>
#include <cstdio>

namespace orvane::server {

namespace {

// route="other" is kept apart by method, from this fixed list; anything else is "other".
constexpr std::array<std::string_view, 3> kOtherMethods = {"GET", "POST", "other"};
// Statuses are stored at index status minus 100, so 404 lands at index 304 and the 500 slots cover
// 100 through 599.
constexpr int kFirstStatus = 100;
constexpr int kStatuses = 500;  // 100 to 599

// Nine significant digits print bucket bounds exactly as written, such as "0.0005" and "2.5"; very
// small sums may come out in exponent form such as "1.5e-05", which the format also reads.
std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

// A label value as the format wants it: backslash, double quote and line feed escaped.
std::string labelValue(std::string_view text) {
  // Only the three escapes are applied; every other byte, including other control bytes, passes
  // through unchanged.
  std::string out;
  for (const char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

// Writes the HELP and TYPE lines that head a family; the help text is not escaped, so callers pass
// fixed text.
void family(std::string& out, const char* name, const char* type, const char* help) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

}  // namespace

// Statuses without a name of their own share a bucket by class: 403 and 402 both give
// "other_client", 502 gives "other_server".
const char* refusalReason(int status) {
  switch (status) {
    case 400:
      return "bad_request";
    case 401:
      return "unauthorized";
    case 404:
      return "not_found";
    case 405:
      return "method_not_allowed";
    case 408:
      return "timeout";
    case 409:
      return "conflict";
    case 413:
      return "too_large";
    case 414:
      return "too_long";
    case 429:
      return "rate_limited";
    case 500:
      return "internal";
    case 503:
      return "unavailable";
    default:
      return status >= 500 ? "other_server" : "other_client";
  }
}

// One per slot. Each request adds to exactly one status counter and at most one bucket, so render
// must sum the buckets itself to get the cumulative counts.
struct Metrics::Series {
  std::array<std::atomic<uint64_t>, kStatuses> byStatus{};
  std::array<std::atomic<uint64_t>, kBuckets.size()> buckets{};  // not cumulative; +Inf is the count
  std::atomic<uint64_t> count{0};
  std::atomic<uint64_t> nanoseconds{0};
};

// Three slots follow the routes: with 5 routes, slot 5 takes unknown GET requests, slot 6 unknown
// POST requests and slot 7 every other method.
Metrics::Metrics(std::vector<std::pair<std::string, std::string>> routes)
    : routes_(std::move(routes)), series_(new Series[routes_.size() + kOtherMethods.size()]) {}

Metrics::~Metrics() = default;

// Linear scan needing an exact match of both method and path; the second loop stops before the
// last entry, so a method spelled "other" still falls into the final slot.
size_t Metrics::slotOf(std::string_view method, std::string_view path) const {
  for (size_t i = 0; i < routes_.size(); ++i) {
    if (routes_[i].first == method && routes_[i].second == path) return i;
  }
  for (size_t m = 0; m + 1 < kOtherMethods.size(); ++m) {
    if (kOtherMethods[m] == method) return routes_.size() + m;
  }
  return routes_.size() + kOtherMethods.size() - 1;
}

void Metrics::request(std::string_view method, std::string_view path, int status, std::chrono::nanoseconds took) {
  Series& s = series_[slotOf(method, path)];
  // Out-of-range statuses are clamped rather than dropped: 42 counts as 100, 700 as 599.
  const int index = std::clamp(status, kFirstStatus, kFirstStatus + kStatuses - 1) - kFirstStatus;
  s.byStatus[static_cast<size_t>(index)].fetch_add(1, std::memory_order_relaxed);
  const double seconds = std::chrono::duration<double>(took).count();
  // The first bound at or above the duration takes the request: 0.003 s goes to the 0.005 bucket.
  // Anything over 10 s fits no bucket and shows only in the count, hence under +Inf.
  for (size_t b = 0; b < kBuckets.size(); ++b) {
    if (seconds <= kBuckets[b]) {
      s.buckets[b].fetch_add(1, std::memory_order_relaxed);
      break;
    }
  }
  // A negative duration adds nothing to the sum but is still counted.
  s.nanoseconds.fetch_add(static_cast<uint64_t>(std::max<int64_t>(took.count(), 0)), std::memory_order_relaxed);
  s.count.fetch_add(1, std::memory_order_relaxed);
}

void Metrics::login(bool remote) { logins_[remote ? 1 : 0].fetch_add(1, std::memory_order_relaxed); }
void Metrics::registration() { registrations_.fetch_add(1, std::memory_order_relaxed); }
void Metrics::databaseError(bool unavailable) {
  databaseErrors_[unavailable ? 1 : 0].fetch_add(1, std::memory_order_relaxed);
}

// The mutex keeps this swap from racing a scrape that is calling the previous callback.
void Metrics::readStoreWith(std::function<std::optional<StoreGauges>()> read) {
  const std::lock_guard lock(storeMutex_);
  readStore_ = std::move(read);
}

std::string Metrics::render() const {
  const size_t slots = routes_.size() + kOtherMethods.size();
  // Table routes put the escaped path and method into the labels; the overflow slots use the fixed
  // method names, which need no escaping.
  const auto labels = [&](size_t slot) {
    if (slot < routes_.size()) {
      return "route=\"" + labelValue(routes_[slot].second) + "\",method=\"" + labelValue(routes_[slot].first) + "\"";
    }
    return "route=\"other\",method=\"" + std::string(kOtherMethods[slot - routes_.size()]) + "\"";
  };
  std::string out;
  // Refusals are summed over every slot by status, and only afterwards grouped by reason.
  std::array<uint64_t, kStatuses> refusals{};

  family(out, "orvane_http_requests_total", "counter", "Requests answered, by route, method and status.");
  for (size_t slot = 0; slot < slots; ++slot) {
    for (size_t i = 0; i < kStatuses; ++i) {
      const uint64_t n = series_[slot].byStatus[i].load(std::memory_order_relaxed);
      if (n == 0) continue;
      // Only statuses of 400 and above count as refusals; counts below that appear only in the
      // per-route family.
      if (i + kFirstStatus >= 400) refusals[i] += n;
      out += "orvane_http_requests_total{" + labels(slot) + ",status=\"" + std::to_string(i + kFirstStatus) + "\"} " +
             std::to_string(n) + "\n";
    }
  }

  family(out, "orvane_http_request_duration_seconds", "histogram",
         "Time from a request's first byte to its reply, by route and method.");
  for (size_t slot = 0; slot < slots; ++slot) {
    const Series& s = series_[slot];
    const uint64_t count = s.count.load(std::memory_order_relaxed);
    // Every route of the table has its histogram from the start; route="other" once used.
    if (slot >= routes_.size() && count == 0) continue;
    uint64_t cumulative = 0;
    for (size_t b = 0; b < kBuckets.size(); ++b) {
      cumulative += s.buckets[b].load(std::memory_order_relaxed);
      out += "orvane_http_request_duration_seconds_bucket{" + labels(slot) + ",le=\"" + number(kBuckets[b]) + "\"} " +
             std::to_string(cumulative) + "\n";
    }
    // Read apart from the buckets, the count may trail them by a request in flight: +Inf
    // is never below a bucket.
    const uint64_t total = std::max(count, cumulative);
    out +=
        "orvane_http_request_duration_seconds_bucket{" + labels(slot) + ",le=\"+Inf\"} " + std::to_string(total) + "\n";
    out += "orvane_http_request_duration_seconds_sum{" + labels(slot) + "} " +
           number(static_cast<double>(s.nanoseconds.load(std::memory_order_relaxed)) / 1e9) + "\n";
    out += "orvane_http_request_duration_seconds_count{" + labels(slot) + "} " + std::to_string(total) + "\n";
  }

  family(out, "orvane_logins_total", "counter", "Sign-ins completed, by a device itself or remotely.");
  out += "orvane_logins_total{via=\"device\"} " + std::to_string(logins_[0].load(std::memory_order_relaxed)) + "\n";
  out += "orvane_logins_total{via=\"remote\"} " + std::to_string(logins_[1].load(std::memory_order_relaxed)) + "\n";
  family(out, "orvane_registrations_total", "counter", "Devices registered.");
  out += "orvane_registrations_total " + std::to_string(registrations_.load(std::memory_order_relaxed)) + "\n";

  family(out, "orvane_refusals_total", "counter", "Requests refused, by reason.");
  std::vector<std::pair<std::string, uint64_t>> byReason;
  // Statuses sharing a reason are merged into a single line, for example 402 and 403 under
  // "other_client". Lines keep the order in which each reason is first met while walking up the
  // statuses.
  for (size_t i = 0; i < kStatuses; ++i) {
    if (refusals[i] == 0) continue;
    const std::string reason = refusalReason(static_cast<int>(i) + kFirstStatus);
    const auto found = std::ranges::find(byReason, reason, &std::pair<std::string, uint64_t>::first);
    if (found == byReason.end())
      byReason.emplace_back(reason, refusals[i]);
    else
      found->second += refusals[i];
  }
  for (const auto& [reason, n] : byReason) {
    out += "orvane_refusals_total{reason=\"" + reason + "\"} " + std::to_string(n) + "\n";
  }

  family(out, "orvane_database_errors_total", "counter",
         "Storage errors that reached a request: the database unreachable, or failing otherwise.");
  out += "orvane_database_errors_total{kind=\"fault\"} " +
         std::to_string(databaseErrors_[0].load(std::memory_order_relaxed)) + "\n";
  out += "orvane_database_errors_total{kind=\"unavailable\"} " +
         std::to_string(databaseErrors_[1].load(std::memory_order_relaxed)) + "\n";

  std::optional<StoreGauges> store;
  {
    const std::lock_guard lock(storeMutex_);
    // The callback runs while storeMutex_ is held, so it must not call readStoreWith itself or it
    // would deadlock.
    if (readStore_) store = readStore_();
  }
  family(out, "orvane_database_retries_total", "counter",
         "Transactions the store retried after a serialisation failure or deadlock.");
  // The retries line is always written, as 0 when the store reports nothing; the pool gauges below
  // are left out entirely in that case.
  out += "orvane_database_retries_total " + std::to_string(store ? store->retries : 0) + "\n";
  if (store) {
    family(out, "orvane_database_pool_size", "gauge", "Connections the store's pool may open.");
    out += "orvane_database_pool_size " + std::to_string(store->poolSize) + "\n";
    family(out, "orvane_database_pool_connections", "gauge", "Connections of the store's pool, open and in use.");
    out += "orvane_database_pool_connections{state=\"open\"} " + std::to_string(store->connectionsOpen) + "\n";
    out += "orvane_database_pool_connections{state=\"in_use\"} " + std::to_string(store->connectionsInUse) + "\n";
  }
  return out;
}

}  // namespace orvane::server
