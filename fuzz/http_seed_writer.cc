// SPDX-License-Identifier: Apache-2.0
// Writes the fuzz_http_reply seeds into a folder: the replies of the request-core tests
// (src/http/testdata.h) and a few endpoint replies, each as three status digits followed by
// the body, the input layout the fuzz target reads.
//   http_seed_writer OUT_DIR

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "http/testdata.h"

namespace {

// Replies the endpoint reading functions take apart, beyond the request core's cases.
const char* const kEndpointReplies[] = {
    R"(200{"uid":"u1","challenge":"abc","rp":{"id":"example.com","name":"Ex"},"x":1})",
    R"(200{"uid":"u1","challenge":"abc","rpId":"example.com"})",
    R"(200{"uid":"u1","challenge":"abc","rp":[{"id":"example.com"}]})",
    R"(200{"jwt":"h.p.s","username":"ann","uid":"c1"})",
    R"(200{"jwt":"h.p.s","username":"ann","uid":5})",
    R"(200{"challenge":"ch\u00e4ll/+=_-","rpId":"r"})",
    R"(200{"accesscode":"482913"})",
    R"(200{"code":"RC-1"})",
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
    return 2;
  }
  const std::filesystem::path out = argv[1];
  std::filesystem::create_directories(out);
  int n = 0;
  const auto write = [&](const std::string& seed) {
    std::ofstream(out / ("seed_" + std::to_string(++n)), std::ios::binary) << seed;
  };
  for (const auto& c : orvane::testdata::kReplyCases) write(std::to_string(c.status) + c.body);
  for (const char* reply : kEndpointReplies) write(reply);
  return 0;
}
