// SPDX-License-Identifier: Apache-2.0
// A process that exits with an operation in flight: the library's threads outlive main(), so
// nothing they use may be destroyed at exit. The helper program exit_child (see there) does
// the exiting; this runs it and reads how it ended. Built with the sanitizers, a use of a
// destroyed object shows as their report and a nonzero exit.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "platform/testing/temp_dir.h"

namespace orvane {
namespace {

struct Ended {
  int status = -1;
  std::string errors;  // what it wrote to standard error
};

Ended runExitChild(const testing::TempDir& dir) {
  // Everything the child needs is made before fork(): between fork and exec a
  // multithreaded parent may only make async-signal-safe calls.
  const std::string state = (dir / "state").string();
  const std::string errorsFile = (dir / "stderr").string();
  const int errors = ::open(errorsFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (errors < 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(errors, STDERR_FILENO);
    ::execl(ORVANE_EXIT_CHILD, "exit_child", state.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(errors);
  Ended ended;
  if (child > 0) ::waitpid(child, &ended.status, 0);
  std::ifstream in(errorsFile);
  ended.errors.assign(std::istreambuf_iterator<char>(in), {});
  return ended;
}

TEST(ProcessExitTest, ExitWithAnOperationInFlightTouchesNothingDestroyed) {
  const testing::TempDir dir;
  const Ended ended = runExitChild(dir);
  ASSERT_TRUE(WIFEXITED(ended.status)) << "status " << ended.status << "\n" << ended.errors;
  EXPECT_EQ(WEXITSTATUS(ended.status), 0) << ended.errors;
  EXPECT_EQ(ended.errors, "");
}

}  // namespace
}  // namespace orvane
