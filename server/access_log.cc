// SPDX-License-Identifier: Apache-2.0
#include "access_log.h"

#include <cstdio>
#include <ctime>

namespace orvane::server {

namespace {

// A path a client chose may be long: the line keeps its start.
constexpr size_t kMaxPath = 256;

// Printable ASCII but space, percent and double quote as they are; anything else %XX, so
// the field stays one token and the line one line without escapes.
std::string field(std::string_view text, size_t max) {
  std::string out;
  for (const char c : text.substr(0, max)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte > 0x20 && byte < 0x7f && c != '%' && c != '"') {
      out += c;
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
      out += escaped;
    }
  }
  if (text.size() > max) out += "...";
  return out.empty() ? "-" : out;
}

}  // namespace

std::string accessLogLine(const AccessRecord& r) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(r.time.time_since_epoch());
  const std::time_t seconds = duration_cast<std::chrono::seconds>(ms).count();
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char time[80];
  std::snprintf(time, sizeof time, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms.count() % 1000));
  char took[32];
  std::snprintf(took, sizeof took, "%.3f", duration<double, std::milli>(r.took).count());
  return std::string(time) + " peer=" + field(r.peer, 64) + " method=" + field(r.method, 16) +
         " path=" + field(r.path, kMaxPath) + " status=" + std::to_string(r.status) + " ms=" + took +
         " sent=" + std::to_string(r.sent) + " received=" + std::to_string(r.received);
}

}  // namespace orvane::server
