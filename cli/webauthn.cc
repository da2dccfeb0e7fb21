// SPDX-License-Identifier: Apache-2.0
// `orvane webauthn`: the standard platform authenticator. create and get read the relying
// party's options JSON and print exactly the response JSON on standard output, so that a
// script can hand it to the relying party as it is. A failure prints nothing there: one line
// on standard error (one JSON line with --json) and a non-zero status.

#include "orvane/webauthn.h"

#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "commands.h"

namespace orvane::cli {
namespace {

// One more than the library takes, so that an oversized document still reaches it and is
// refused there with the library's own error.
constexpr size_t kReadLimit = 64 * 1024 + 1;

int fail(const GlobalOptions& options, const std::string& code, const std::string& message, int status) {
  if (options.json) {
    std::cerr << jsonLine(nlohmann::json{{"success", false}, {"errorCode", code}, {"errorMessage", message}})
              << std::endl;
  } else {
    std::cerr << "orvane: " << printableText(code) << ": " << printableText(message) << std::endl;
  }
  return status;
}

int failWith(const GlobalOptions& options, const Error& error, const std::string& code) {
  return fail(options, code, error.message, exitStatusFor(error.kind));
}

std::optional<std::string> readOptions(const std::string& file) {
  std::ifstream in;
  std::istream* source = &std::cin;
  if (!file.empty()) {
    in.open(file, std::ios::binary);
    if (!in) return std::nullopt;
    source = &in;
  }
  std::string text;
  char buffer[4096];
  while (text.size() < kReadLimit && source->read(buffer, sizeof buffer).gcount() > 0) {
    text.append(buffer, static_cast<size_t>(source->gcount()));
  }
  if (source->bad()) return std::nullopt;
  if (text.size() > kReadLimit) text.resize(kReadLimit);
  return text;
}

nlohmann::json jsonOf(const webauthn::Credential& c) {
  return {{"id", c.id},
          {"rpId", c.rpId},
          {"userHandle", c.userHandle},
          {"userName", c.userName},
          {"userDisplayName", c.userDisplayName},
          {"signCount", c.signCount},
          {"created", c.created}};
}

}  // namespace

int webauthnCommand(const GlobalOptions& options, const WebAuthnArguments& arguments) {
  webauthn::Authenticator authenticator;
  if (arguments.action == "list") {
    Result<std::vector<webauthn::Credential>> all = authenticator.list(arguments.rpId);
    if (!all.ok()) return failWith(options, all.error(), "UnknownError");
    for (const webauthn::Credential& c : all.value()) {
      if (options.json) {
        std::cout << jsonLine(jsonOf(c)) << '\n';
      } else {
        std::cout << c.id << "  " << printableText(c.rpId) << "  " << printableText(c.userName) << "  counter "
                  << c.signCount << "  created "
                  << utcText(std::chrono::system_clock::time_point(std::chrono::seconds(c.created))) << '\n';
      }
    }
    std::cout.flush();
    return kSuccess;
  }
  if (arguments.action == "delete") {
    Result<bool> removed = authenticator.remove(arguments.id);
    if (!removed.ok())
      return failWith(options, removed.error(),
                      removed.error().kind == ErrorKind::invalidArgument ? "EncodingError" : "UnknownError");
    if (!removed.value()) return fail(options, "NotFoundError", "no credential " + arguments.id + " is kept", kFailed);
    if (options.json) std::cout << jsonLine(nlohmann::json{{"success", true}, {"deleted", arguments.id}}) << std::endl;
    return kSuccess;
  }

  if (options.origin.empty()) return fail(options, kUsageErrorCode, "--origin is required", kUsage);
  const std::optional<std::string> json = readOptions(arguments.optionsFile);
  if (!json) return fail(options, kUsageErrorCode, "cannot read the options from " + arguments.optionsFile, kUsage);
  const bool creating = arguments.action == "create";
  step(options, std::string(creating ? "making a credential for " : "signing in at ") + options.origin);
  const webauthn::Response r = waitInterruptibly([&] {
    return creating ? authenticator.create(options.origin, *json, operationOptions(options))
                    : authenticator.get(options.origin, *json, operationOptions(options));
  });
  if (!r.success) return fail(options, r.errorCode, r.errorMessage, exitStatusFor(r.kind, interrupted()));
  std::cout << r.json << std::endl;
  return kSuccess;
}

}  // namespace orvane::cli
