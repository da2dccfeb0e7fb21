// SPDX-License-Identifier: Apache-2.0
#include "platform/uuid.h"

#include <openssl/rand.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <random>

#include "platform/log.h"

namespace orvane {
namespace {

// OpenSSL's generator reseeds from the kernel; it only fails when the kernel gives it no
// entropy at all. A key handle must still be unique then, so fall back to the kernel
// directly rather than hand out a fixed or empty identifier.
std::array<uint8_t, 16> randomBytes() {
  std::array<uint8_t, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) == 1) return bytes;
  platformLog("OpenSSL random source failed; using the system random device");
  try {
    std::random_device device;
    for (auto& b : bytes) b = static_cast<uint8_t>(device());
  } catch (const std::exception&) {
    // Neither source works: the identifier must still differ from every earlier one in
    // this process, which the clock and a counter give.
    static std::atomic<uint64_t> sequence{0};
    std::mt19937_64 mix(static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                        (++sequence << 32));
    for (auto& b : bytes) b = static_cast<uint8_t>(mix());
  }
  return bytes;
}

}  // namespace

std::string randomUUIDString() {
  std::array<uint8_t, 16> bytes = randomBytes();
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant

  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return text;
}

}  // namespace orvane
