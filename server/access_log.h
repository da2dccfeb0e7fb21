// SPDX-License-Identifier: Apache-2.0
#pragma once
// One line of the access log (AuthServer::Options::accessLog gives its form).

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace orvane::server {

struct AccessRecord {
  std::chrono::system_clock::time_point time;
  std::string_view peer;
  std::string_view method;
  std::string_view path;  // without the query
  int status = 0;
  std::chrono::nanoseconds took{0};
  size_t sent = 0;
  size_t received = 0;
};

std::string accessLogLine(const AccessRecord& record);

}  // namespace orvane::server
