// SPDX-License-Identifier: Apache-2.0
#include "orvane/platform.h"

#include <openssl/evp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "platform/pkcs11_key_layer.h"
#include "platform/user_check.h"

namespace orvane {
namespace {

// Both never destroyed: operations still running while the process exits read the platform
// after static objects were destroyed.
std::mutex& platformMutex() {
  static std::mutex& m = *new std::mutex;
  return m;
}

// The installed platform; `complete` once its defaults have been filled in.
struct Installed {
  Platform platform;
  bool complete = false;
};

Installed& installed() {
  static Installed& value = *new Installed;
  return value;
}

std::filesystem::path homeDirectory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
  if (const passwd* entry = ::getpwuid(::geteuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return entry->pw_dir;
  }
  return ".";
}

// The default folder is ours by name: if an earlier run or a copy left it open to group or
// others, close it. A folder the application chose is left as it is.
void keepDefaultFolderPrivate(const std::filesystem::path& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return;
  if (info.st_uid == ::geteuid() && (info.st_mode & 077) != 0) (void)::chmod(folder.c_str(), info.st_mode & 0700);
}

// The owner of the keys a token layer makes for this state folder: the start of the SHA-256 of
// its absolute path, so two installations sharing a token (two folders, two applications)
// never sweep each other's keys, and one folder always finds its own.
std::string keyOwnerOf(const std::filesystem::path& folder) {
  std::error_code ignored;  // a folder that cannot be made absolute is named as given
  std::filesystem::path absolute = std::filesystem::absolute(folder, ignored);
  if (absolute.empty()) absolute = folder;
  std::string text = absolute.lexically_normal().string();
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // SHA-256 of a short text cannot fail short of a broken OpenSSL; the path's own text is
  // still an owner of this folder alone then.
  if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 || length < 8) {
    return text;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string owner;
  for (size_t i = 0; i < 8; ++i) {
    owner += kHex[digest[i] >> 4];
    owner += kHex[digest[i] & 0xf];
  }
  return owner;
}

void fillDefaults(Platform& platform) {
  if (platform.stateDirectory.empty()) {
    platform.stateDirectory = Platform::defaultStateDirectory();
    keepDefaultFolderPrivate(platform.stateDirectory);
  }
  if (!platform.userCheck) platform.userCheck = makeRefusingUserCheck();
  if (!platform.settings) platform.settings = makeSqliteSettingsStore(platform.stateDirectory / "settings.sqlite3");
  if (!platform.keys && !platform.keyToken.empty()) {
    platform.keys = makePkcs11KeyLayer(platform.keyToken, platform.pinProvider, platform.userCheck,
                                       keyOwnerOf(platform.stateDirectory));
  }
  if (!platform.keys)
    platform.keys = makeSoftwareKeyLayer(platform.stateDirectory / "keys.sqlite3", platform.userCheck);
}

}  // namespace

void Platform::install(Platform platform) {
  const std::lock_guard lock(platformMutex());
  installed() = Installed{std::move(platform), false};
}

Platform Platform::current() {
  const std::lock_guard lock(platformMutex());
  Installed& state = installed();
  if (!state.complete) {
    fillDefaults(state.platform);
    state.complete = true;
  }
  return state.platform;
}

std::string KeyProtection::layerName() const { return kind == Kind::software ? "software" : "pkcs11:" + tokenLabel; }

Result<std::optional<SecKeyRef>> KeyLayer::copyMatchingKey(const KeyQuery& query) {
  SecKeyRef key;
  const OSStatus status = itemCopyMatching(KeyQuery{query.itemClass, query.applicationTag, true}, &key);
  if (status == errSecSuccess && key) return std::optional<SecKeyRef>(std::move(key));
  if (status == errSecSuccess || status == errSecItemNotFound) return std::optional<SecKeyRef>();
  return Error{"KeyLayer", status, "the key layer failed (status " + std::to_string(status) + ")"};
}

std::filesystem::path Platform::defaultStateDirectory() {
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg) / "orvane";
  }
  return homeDirectory() / ".local" / "state" / "orvane";
}

}  // namespace orvane
