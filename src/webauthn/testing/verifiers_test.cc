// SPDX-License-Identifier: Apache-2.0
// Independent relying parties verify what `orvane webauthn` makes: a Node one on
// @simplewebauthn/server and a Python one on python-fido2's Fido2Server, each requiring user
// verification, with software keys and with keys on a SoftHSM2 token this test starts.
// A missing program, npm package or Python module fails the test with its package's name.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>

#include "platform/testing/key_tokens.h"
#include "platform/testing/temp_dir.h"

namespace orvane {
namespace {

enum class Verifier { node, python };
enum class Keys { software, softHsm };

struct Ran {
  int status = -1;
  std::string output;
};

Ran run(const std::string& command) {
  Ran r;
  FILE* pipe = popen((command + " 2>&1 </dev/null").c_str(), "r");
  if (!pipe) return r;
  std::array<char, 4096> buffer{};
  size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) r.output.append(buffer.data(), n);
  const int raw = pclose(pipe);
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return r;
}

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class Verifiers : public ::testing::TestWithParam<std::tuple<Verifier, Keys>> {};

TEST_P(Verifiers, AcceptRegistrationsAndAuthenticationsWithUserVerificationRequired) {
  const auto [verifier, keys] = GetParam();
  testing::TempDir dir;
  std::unique_ptr<testing::SoftHsmToken> token;
  std::string keyArguments;
  if (keys == Keys::softHsm) {
    Result<std::unique_ptr<testing::SoftHsmToken>> made = testing::SoftHsmToken::create();
    ASSERT_TRUE(made.ok()) << made.error().message;
    token = std::move(made).value();
    std::ofstream(dir / "pin") << token->secrets().pin << "\n";
    keyArguments = " " + quoted(token->uri()) + " " + quoted((dir / "pin").string());
  }
  std::string command;
  if (verifier == Verifier::node) {
    ASSERT_EQ(run("command -v node").status, 0) << "node is missing: install the Debian package nodejs";
    command = "NODE_PATH=" + quoted(ORVANE_NODE_MODULES) + " node " +
              quoted(std::string(ORVANE_WEBAUTHN_TESTING) + "/node_relying_party.cjs");
  } else {
    ASSERT_EQ(run("test -x " + quoted(ORVANE_SYSTEM_PYTHON)).status, 0)
        << ORVANE_SYSTEM_PYTHON << " is missing: install the Debian package python3";
    command =
        quoted(ORVANE_SYSTEM_PYTHON) + " " + quoted(std::string(ORVANE_WEBAUTHN_TESTING) + "/fido2_relying_party.py");
  }
  if (keys == Keys::software) keyArguments = " software";
  const Ran verified =
      run(command + " " + quoted(ORVANE_CLI_PATH) + " " + quoted((dir / "state").string()) + keyArguments);
  EXPECT_EQ(verified.status, 0) << verified.output;
  EXPECT_NE(verified.output.find("verified:"), std::string::npos) << verified.output;
}

// Never a silent pass: without its package, each relying party fails and names it.
TEST(VerifierPackages, AMissingPackageFailsWithItsName) {
  testing::TempDir empty;
  const Ran node = run("NODE_PATH=" + quoted(empty.path().string()) + " node " +
                       quoted(std::string(ORVANE_WEBAUTHN_TESTING) + "/node_relying_party.cjs") + " orvane " +
                       quoted(empty.path().string()));
  EXPECT_NE(node.status, 0);
  EXPECT_NE(node.output.find("@simplewebauthn/server"), std::string::npos) << node.output;
  // -S: without the site folders, where the Debian package puts the module.
  const Ran python = run(quoted(ORVANE_SYSTEM_PYTHON) + " -I -S " +
                         quoted(std::string(ORVANE_WEBAUTHN_TESTING) + "/fido2_relying_party.py") + " orvane " +
                         quoted(empty.path().string()));
  EXPECT_NE(python.status, 0);
  EXPECT_NE(python.output.find("python3-fido2"), std::string::npos) << python.output;
}

INSTANTIATE_TEST_SUITE_P(RelyingParties, Verifiers,
                         ::testing::Combine(::testing::Values(Verifier::node, Verifier::python),
                                            ::testing::Values(Keys::software, Keys::softHsm)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) == Verifier::node ? "Node" : "Python") +
                                  (std::get<1>(info.param) == Keys::software ? "Software" : "SoftHsm2");
                         });

}  // namespace
}  // namespace orvane
