// SPDX-License-Identifier: Apache-2.0
#include "platform/testing/temp_dir.h"

#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

namespace orvane::testing {
namespace {
constexpr uid_t kNobody = 65534;
}

// mkdtemp swaps the trailing XXXXXX in place for a unique name and creates the folder with mode
// 0700. Failure aborts the test process, since no test can run without the folder. The chmod to
// 0755 then lets the unprivileged user set up by ActAsUnprivilegedUser reach files inside it.
TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "orvane-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = pattern;
  ::chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
  // Errors are swallowed so the destructor never throws, and a folder that cannot be walked or
  // removed is simply left behind.
  std::error_code ignored;
  // Tests leave read-only and unreadable folders behind; make them removable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    ::chmod(it->path().c_str(), it->is_directory(ignored) ? 0700 : 0600);
  }
  std::filesystem::remove_all(path_, ignored);
}

// A missing or unreadable file gives empty bytes, because a failed stream makes both iterators
// equal at once.
Bytes readFileBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Creates or truncates the file. A failed open or write is not reported.
void writeFileBytes(const std::filesystem::path& file, ByteSpan bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

unsigned fileMode(const std::filesystem::path& file) {
  struct stat info {};
  // 0xffff lies outside the 07777 mask, so a test can tell a missing file from any real mode,
  // including 0000.
  if (::stat(file.c_str(), &info) != 0) return 0xffff;
  return info.st_mode & 07777;
}

ActAsUnprivilegedUser::ActAsUnprivilegedUser() {
  // When not running as root, nothing is switched and modesApply_ keeps its default of true.
  if (::geteuid() != 0) return;
  ::setfsgid(kNobody);
  ::setfsuid(kNobody);
  // switched_ is set even when the switch was refused, so the destructor always restores 0. If the
  // switch was refused, the read-back is not kNobody and modesApply_ becomes false.
  switched_ = true;
  // setfsuid answers the previous value, so asking again with an invalid id reads it back.
  modesApply_ = ::setfsuid(static_cast<uid_t>(-1)) == static_cast<int>(kNobody);
}

ActAsUnprivilegedUser::~ActAsUnprivilegedUser() {
  // Restores the user id and the group id in the reverse order of the constructor.
  if (!switched_) return;
  ::setfsuid(0);
  ::setfsgid(0);
}

}  // namespace orvane::testing
