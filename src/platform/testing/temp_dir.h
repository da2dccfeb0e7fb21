// SPDX-License-Identifier: Apache-2.0
#pragma once
// Small helpers for tests that touch files: a temporary folder removed at the end, file
// bytes, and acting as an unprivileged user so that file modes apply when tests run as root.

#include <filesystem>
#include <string>

#include "orvane/bytes.h"

namespace orvane::testing {

// A fresh folder under the system's temporary folder (mode 0755, so an unprivileged
// user can reach files inside it), removed with everything in it when this ends.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

Bytes readFileBytes(const std::filesystem::path& file);
void writeFileBytes(const std::filesystem::path& file, ByteSpan bytes);
// The permission bits of a file or folder (e.g. 0600).
unsigned fileMode(const std::filesystem::path& file);

// While alive, this thread's file accesses are checked as user and group "nobody", so
// modes such as 0444 or 0000 refuse access even when the test runs as root. Does nothing
// for a test that does not run as root: its own permissions apply already.
class ActAsUnprivilegedUser {
 public:
  ActAsUnprivilegedUser();
  ~ActAsUnprivilegedUser();
  ActAsUnprivilegedUser(const ActAsUnprivilegedUser&) = delete;
  ActAsUnprivilegedUser& operator=(const ActAsUnprivilegedUser&) = delete;

  // False when running as root and the switch was refused (no CAP_SETUID): file modes
  // do not apply then, and a test that relies on them should skip.
  bool modesApply() const { return modesApply_; }

 private:
  bool modesApply_ = true;
  bool switched_ = false;
};

}  // namespace orvane::testing
