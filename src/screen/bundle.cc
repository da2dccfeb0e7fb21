// SPDX-License-Identifier: Apache-2.0
// Resource bundles and PNG images.

#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <span>
#include <string_view>

#include "encoding/big_endian.h"
#include "orvane/screen.h"

namespace orvane::screen_resources {
// The compiled-in resources (embedded_resources.cc, generated at build time): the bytes of
// the file of that name, empty when there is none.
std::span<const unsigned char> find(std::string_view name);
}  // namespace orvane::screen_resources

namespace orvane::screen {
namespace {

// Both never destroyed: a screen may be built on a library thread while the process exits,
// after static objects were destroyed.
std::mutex& registryMutex() {
  static std::mutex& m = *new std::mutex;
  return m;
}

std::map<std::string, std::filesystem::path, std::less<>>& registry() {
  static auto& r = *new std::map<std::string, std::filesystem::path, std::less<>>;
  return r;
}

bool isFolder(const std::filesystem::path& p) {
  std::error_code ec;
  return !p.empty() && std::filesystem::is_directory(p, ec);
}

}  // namespace

std::optional<Bundle> Bundle::withIdentifier(std::string_view identifier) {
  {
    const std::lock_guard lock(registryMutex());
    if (const auto it = registry().find(identifier); it != registry().end()) {
      if (!isFolder(it->second)) return std::nullopt;
      return Bundle(std::string(identifier), it->second);
    }
  }
  if (identifier != kLibraryIdentifier) return std::nullopt;
  return Bundle(std::string(identifier), {}, /*compiledIn=*/true);
}

void Bundle::registerBundle(std::string identifier, std::filesystem::path folder) {
  const std::lock_guard lock(registryMutex());
  registry().insert_or_assign(std::move(identifier), std::move(folder));
}

void Bundle::unregisterBundle(std::string_view identifier) {
  const std::lock_guard lock(registryMutex());
  if (const auto it = registry().find(identifier); it != registry().end()) registry().erase(it);
}

std::shared_ptr<const UIImage> UIImage::fromPNG(Bytes png) {
  // Signature, then the IHDR chunk: length 13, type, width and height big-endian.
  static constexpr std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (png.size() < 24 || !std::equal(std::begin(kSignature), std::end(kSignature), png.begin())) return nullptr;
  if (readBigEndian32(ByteSpan(png).subspan(8)) != 13 || textOf(ByteSpan(png).subspan(12, 4)) != "IHDR") return nullptr;
  const std::uint32_t width = readBigEndian32(ByteSpan(png).subspan(16));
  const std::uint32_t height = readBigEndian32(ByteSpan(png).subspan(20));
  // The format allows up to 2^31 - 1; zero would make the aspect ratio meaningless.
  if (width == 0 || height == 0 || width > 0x7fffffffu || height > 0x7fffffffu) return nullptr;
  const CGSize size{static_cast<double>(width), static_cast<double>(height)};
  return std::shared_ptr<const UIImage>(new UIImage(std::move(png), size));
}

std::shared_ptr<const UIImage> UIImage::named(std::string_view name, const std::optional<Bundle>& bundle) {
  if (!bundle || name.empty() || name.find('/') != std::string_view::npos) return nullptr;
  if (bundle->compiledIn_) {
    const auto bytes = screen_resources::find(std::string(name) + ".png");
    if (bytes.empty()) return nullptr;
    return fromPNG(Bytes(bytes.begin(), bytes.end()));
  }
  const auto path = bundle->resourcePath() / (std::string(name) + ".png");
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  Bytes png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return nullptr;
  return fromPNG(std::move(png));
}

}  // namespace orvane::screen
