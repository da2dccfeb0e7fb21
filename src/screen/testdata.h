// SPDX-License-Identifier: Apache-2.0
#pragma once
// What the screen's tests share: a stand-in for the library's bundle holding a watermark of a
// chosen size, and a guard that sets the system version for one test.

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "orvane/screen.h"

namespace orvane::screen_testing {

// A PNG file as far as the toolkit reads it: signature, IHDR (width, height, 8-bit RGBA), IEND.
// The chunk checksums are not checked by the toolkit and left zero.
inline Bytes pngHeader(std::uint32_t width, std::uint32_t height) {
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  for (const std::uint32_t v : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) png.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  const Bytes rest = {8, 6, 0, 0, 0, 0, 0, 0, 0};  // depth, colour, compression, filter, interlace, CRC
  png.insert(png.end(), rest.begin(), rest.end());
  const Bytes iend = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xae, 0x42, 0x60, 0x82};
  png.insert(png.end(), iend.begin(), iend.end());
  return png;
}

// Points the library's bundle at a fresh folder for the lifetime of the object; with a size,
// the folder holds "orvane_watermark.png" of that size, without one it holds nothing.
class LibraryBundle {
 public:
  LibraryBundle() : LibraryBundle(0, 0) {}
  LibraryBundle(std::uint32_t width, std::uint32_t height) {
    static std::atomic<int> counter{0};
    folder_ = std::filesystem::temp_directory_path() /
              ("orvane-screen-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(folder_);
    if (width != 0) {
      const Bytes png = pngHeader(width, height);
      std::ofstream(folder_ / "orvane_watermark.png", std::ios::binary)
          .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    }
    screen::Bundle::registerBundle(std::string(screen::Bundle::kLibraryIdentifier), folder_);
  }
  ~LibraryBundle() {
    screen::Bundle::unregisterBundle(screen::Bundle::kLibraryIdentifier);
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
  LibraryBundle(const LibraryBundle&) = delete;
  LibraryBundle& operator=(const LibraryBundle&) = delete;

 private:
  std::filesystem::path folder_;
};

class SystemVersion {
 public:
  explicit SystemVersion(int version) : saved_(screen::UIDevice::systemMajorVersion()) {
    screen::UIDevice::setSystemMajorVersion(version);
  }
  ~SystemVersion() { screen::UIDevice::setSystemMajorVersion(saved_); }
  SystemVersion(const SystemVersion&) = delete;
  SystemVersion& operator=(const SystemVersion&) = delete;

 private:
  int saved_;
};

}  // namespace orvane::screen_testing
