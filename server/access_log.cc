// SPDX-License-Identifier: Apache-2.0
#include "access_log.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <ctime>

namespace orvane::server {

namespace {

// A path a client chose may be long: the line keeps its start.
constexpr size_t kMaxPath = 256;

// Printable ASCII but space, percent and double quote as they are; anything else %XX, so
// the field stays one token and the line one line without escapes.
void appendField(std::string& out, std::string_view text, size_t max) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const size_t start = out.size();
  for (const char c : text.substr(0, max)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte > 0x20 && byte < 0x7f && c != '%' && c != '"') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    }
  }
  if (text.size() > max) out += "...";
  if (out.size() == start) out += '-';
}

template <typename Number>
void appendNumber(std::string& out, Number n) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

// n as exactly `width` digits, zero-padded.
void appendPadded(std::string& out, int64_t n, int width) {
  char digits[24];
  for (int i = width - 1; i >= 0; --i, n /= 10) digits[i] = static_cast<char>('0' + n % 10);
  out.append(digits, static_cast<size_t>(width));
}

}  // namespace

// Built by hand rather than with printf: it runs for every request, and the calendar date is
// worked out once per second per thread.
std::string accessLogLine(const AccessRecord& r) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(r.time.time_since_epoch()).count();
  const int64_t second = ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
  thread_local int64_t dated = INT64_MIN;
  thread_local std::string date;  // "YYYY-MM-DDTHH:MM:SS" of `dated`
  if (second != dated) {
    const auto time = static_cast<std::time_t>(second);
    std::tm utc{};
    gmtime_r(&time, &utc);
    date.clear();
    appendPadded(date, utc.tm_year + 1900, 4);
    date += '-';
    appendPadded(date, utc.tm_mon + 1, 2);
    date += '-';
    appendPadded(date, utc.tm_mday, 2);
    date += 'T';
    appendPadded(date, utc.tm_hour, 2);
    date += ':';
    appendPadded(date, utc.tm_min, 2);
    date += ':';
    appendPadded(date, utc.tm_sec, 2);
    dated = second;
  }
  std::string line;
  line.reserve(160 + std::min(r.path.size(), kMaxPath));
  line += date;
  line += '.';
  appendPadded(line, ms - second * 1000, 3);
  line += "Z peer=";
  appendField(line, r.peer, 64);
  line += " method=";
  appendField(line, r.method, 16);
  line += " path=";
  appendField(line, r.path, kMaxPath);
  line += " status=";
  appendNumber(line, r.status);
  // Milliseconds with three decimals, from whole microseconds.
  const int64_t micros = std::max<int64_t>(0, duration_cast<microseconds>(r.took).count());
  line += " ms=";
  appendNumber(line, micros / 1000);
  line += '.';
  appendPadded(line, micros % 1000, 3);
  line += " sent=";
  appendNumber(line, r.sent);
  line += " received=";
  appendNumber(line, r.received);
  return line;
}

}  // namespace orvane::server
