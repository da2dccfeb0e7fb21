// Resource bundles and PNG images.

#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include "orvane/screen.h"

#ifndef ORVANE_RESOURCE_DIR
#define ORVANE_RESOURCE_DIR ""
#endif
#ifndef ORVANE_INSTALLED_RESOURCE_DIR
#define ORVANE_INSTALLED_RESOURCE_DIR ""
#endif

namespace orvane {
namespace {

std::mutex& registryMutex() {
  static std::mutex m;
  return m;
}

std::map<std::string, std::filesystem::path, std::less<>>& registry() {
  static std::map<std::string, std::filesystem::path, std::less<>> r;
  return r;
}

bool isFolder(const std::filesystem::path& p) {
  std::error_code ec;
  return !p.empty() && std::filesystem::is_directory(p, ec);
}

// The source tree's folder comes first, so a build that has not been installed finds its
// resources, and an installed library whose source tree is gone still finds its own.
std::optional<std::filesystem::path> libraryFolder() {
  for (const std::filesystem::path& p : {std::filesystem::path(ORVANE_RESOURCE_DIR),
                                        std::filesystem::path(ORVANE_INSTALLED_RESOURCE_DIR)}) {
    if (isFolder(p)) return p;
  }
  return std::nullopt;
}

std::uint32_t bigEndian32(const Bytes& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
         std::uint32_t{b[at + 3]};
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
  const auto folder = libraryFolder();
  if (!folder) return std::nullopt;
  return Bundle(std::string(identifier), *folder);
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
  if (bigEndian32(png, 8) != 13 || textOf(ByteSpan(png).subspan(12, 4)) != "IHDR") return nullptr;
  const std::uint32_t width = bigEndian32(png, 16);
  const std::uint32_t height = bigEndian32(png, 20);
  // The format allows up to 2^31 - 1; zero would make the aspect ratio meaningless.
  if (width == 0 || height == 0 || width > 0x7fffffffu || height > 0x7fffffffu) return nullptr;
  const CGSize size{static_cast<double>(width), static_cast<double>(height)};
  return std::shared_ptr<const UIImage>(new UIImage(std::move(png), size));
}

std::shared_ptr<const UIImage> UIImage::named(std::string_view name, const std::optional<Bundle>& bundle,
                                              const void*) {
  if (!bundle || name.empty() || name.find('/') != std::string_view::npos) return nullptr;
  const auto path = bundle->resourcePath() / (std::string(name) + ".png");
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  Bytes png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return nullptr;
  return fromPNG(std::move(png));
}

}  // namespace orvane
