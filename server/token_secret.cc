// SPDX-License-Identifier: Apache-2.0
#include "token_secret.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "crypto.h"
#include "database.h"
#include "refusal.h"

namespace orvane::server {

namespace {

constexpr size_t kSecretSize = 32;

// The secret from its own file: read when it exists (mode 0600, at least 32 bytes, all of
// them the key), else created with 32 random bytes.
Result<Bytes> loadOrCreateFile(const std::filesystem::path& file) {
  if (auto r = checkPrivateFile(file, "secret file"); !r.ok()) return r.error();
  const auto failure = [&file](const char* doing) {
    return refusal(500, "secret file " + file.string() + ": " + doing + ": " + std::strerror(errno));
  };
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    auto secret = randomBytes(kSecretSize);
    if (!secret.ok()) return secret.error();
    fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return failure("cannot create it");
    const bool written =
        ::write(fd, secret.value().data(), kSecretSize) == static_cast<ssize_t>(kSecretSize) && ::fsync(fd) == 0;
    (void)::close(fd);  // after fsync() the secret is on disk, whatever close() says
    if (!written) return failure("cannot write it");
    return secret;
  }
  if (fd < 0) return failure("cannot open it");
  Bytes secret(4096);
  size_t size = 0;
  while (size < secret.size()) {
    const ssize_t n = ::read(fd, secret.data() + size, secret.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      (void)::close(fd);  // opened for reading only
      return failure("cannot read it");
    }
    if (n == 0) break;
    size += static_cast<size_t>(n);
  }
  (void)::close(fd);  // opened for reading only
  if (size < kSecretSize) {
    OPENSSL_cleanse(secret.data(), secret.size());
    return refusal(500, "secret file " + file.string() + " holds " + std::to_string(size) +
                            " bytes; it needs at least 32, for example from: head -c 32 /dev/urandom");
  }
  OPENSSL_cleanse(secret.data() + size, secret.size() - size);
  secret.resize(size);
  return secret;
}

}  // namespace

Result<std::vector<TokenSecret>> loadTokenSecrets(const std::filesystem::path& secretFile, Store& store,
                                                  const std::function<void(const std::string&)>& log) {
  if (secretFile.empty()) {
    auto fresh = randomBytes(kSecretSize);
    if (!fresh.ok()) return fresh.error();
    auto kept = store.tokenSecret(fresh.value());
    OPENSSL_cleanse(fresh.value().data(), fresh.value().size());
    if (!kept.ok()) return kept.error();
    OPENSSL_cleanse(kept.value().data(), kept.value().size());
    return store.tokenSecrets();
  }
  auto secret = loadOrCreateFile(secretFile);
  if (!secret.ok()) return secret.error();
  // The file is the one copy: one left in the database would outlive a secret rotated in
  // the file.
  const auto deleted = store.deleteTokenSecret();
  if (!deleted.ok()) {
    OPENSSL_cleanse(secret.value().data(), secret.value().size());
    return deleted.error();
  }
  if (deleted.value() && log) {
    log("the token secret kept in the database was deleted from it; the secret file is used instead");
  }
  const std::string keyId = tokenKeyId(secret.value());
  return std::vector<TokenSecret>{TokenSecret{keyId, std::move(secret).value(), 0}};
}

}  // namespace orvane::server
