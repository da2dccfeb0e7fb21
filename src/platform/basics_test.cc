// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/log.h"
#include "platform/url.h"
#include "platform/uuid.h"

namespace orvane {
namespace {

// Checks the 8-4-4-4-12 shape: a hyphen at each of indexes 8, 13, 18 and 23, and upper-case hex
// digits only (no 'a' to 'f') at every other index.
TEST(RandomUUIDTest, IsCanonicalUpperCaseVersion4) {
  const std::string uuid = randomUUIDString();
  ASSERT_EQ(uuid.size(), 36u);
  for (size_t i = 0; i < uuid.size(); ++i) {
    SCOPED_TRACE(i);
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(uuid[i], '-');
    } else {
      EXPECT_TRUE((uuid[i] >= '0' && uuid[i] <= '9') || (uuid[i] >= 'A' && uuid[i] <= 'F'));
    }
  }
  // Index 14 opens the third group, which holds the version digit, 4 here. Index 19 opens the
  // fourth group, whose variant bits allow only 8, 9, A or B.
  EXPECT_EQ(uuid[14], '4');
  EXPECT_NE(std::string("89AB").find(uuid[19]), std::string::npos);
}

TEST(RandomUUIDTest, NeverRepeats) {
  std::set<std::string> seen;
  // A set keeps one copy of each string, so any repeat among the 1000 draws leaves it with fewer
  // than 1000 entries.
  for (int i = 0; i < 1000; ++i) seen.insert(randomUUIDString());
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(URLHostTest, TakesTheHostAlone) {
  struct Case {
    const char* name;
    const char* url;
    std::optional<std::string> host;
  };
  const Case kCases[] = {
      {"https with path", "https://login.example.com/api/v1", "login.example.com"},
      {"http with port, path and query", "http://a.example:8080/x?y=1#z", "a.example"},
      {"user info is not the host", "https://user:pw@b.example/", "b.example"},
      {"IPv4", "http://127.0.0.1:9000", "127.0.0.1"},
      {"IPv6 keeps brackets", "http://[::1]:9000/", "[::1]"},
      {"unknown scheme", "orvane://c.example/x", "c.example"},
      {"no scheme", "c.example/x", std::nullopt},
      {"no host", "file:///tmp/x", std::nullopt},
      {"empty", "", std::nullopt},
      {"not a URL", "::::", std::nullopt},
      {"space inside", "https://a b.example/", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(urlHost(c.url), c.host);
  }
}

TEST(URLHostTest, EmbeddedNulIsNotAURL) {
  using namespace std::string_view_literals;
  // The sv literal keeps the NUL and the bytes after it inside the view; a plain C string would
  // stop at the NUL and look like a valid URL.
  EXPECT_EQ(urlHost("https://a.example\0.evil"sv), std::nullopt);
}

TEST(LogCaptureTest, RecordsBothKindsFromEveryThread) {
  const LogCapture capture;
  platformLog("store key success");
  // The debug line is written on another thread, and that thread is joined before the checks, so
  // the capture must collect lines from every thread, not just its own.
  std::thread([] { logDebug("key query failed "); }).join();
  EXPECT_EQ(capture.platformLines(), std::vector<std::string>{"store key success"});
  EXPECT_EQ(capture.debugLines(), std::vector<std::string>{"key query failed "});
  // allLines mixes both kinds and keeps the order of the calls: the platform line first, then the
  // debug line.
  EXPECT_EQ(capture.allLines(), (std::vector<std::string>{"store key success", "key query failed "}));
}

TEST(LogCaptureTest, InnermostCaptureRecordsAndOuterResumes) {
  const LogCapture outer;
  {
    const LogCapture inner;
    logDebug("inner");
    EXPECT_EQ(inner.debugLines(), std::vector<std::string>{"inner"});
  }
  // Once inner is destroyed, outer records again. Its lines hold only "outer", so "inner" went to
  // the innermost capture alone.
  logDebug("outer");
  EXPECT_EQ(outer.debugLines(), std::vector<std::string>{"outer"});
}

}  // namespace
}  // namespace orvane
