// SPDX-License-Identifier: Apache-2.0
#include "rate_limiter.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>

namespace orvane::server {

std::string clientAddressKey(std::string_view address) {
  std::string text(address);
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    std::array<char, INET6_ADDRSTRLEN> out{};
    if (std::memcmp(v6.s6_addr, kMapped, sizeof kMapped) == 0) {
      in_addr v4{};
      std::memcpy(&v4, v6.s6_addr + 12, 4);
      return inet_ntop(AF_INET, &v4, out.data(), out.size()) ? std::string(out.data()) : text;
    }
    std::memset(v6.s6_addr + 8, 0, 8);
    return inet_ntop(AF_INET6, &v6, out.data(), out.size()) ? std::string(out.data()) + "/64" : text;
  }
  return text;
}

}  // namespace orvane::server
