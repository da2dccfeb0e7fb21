// SPDX-License-Identifier: Apache-2.0
#include "sign_in_flow.h"

namespace example {
namespace {

// Only a busy or rate-limited server is asked again; declines, network failures, timeouts and bad
// replies fail at once, since waiting does not change them.
bool worthRetrying(orvane::ErrorKind kind) {
  return kind == orvane::ErrorKind::serverUnavailable || kind == orvane::ErrorKind::rateLimited;
}

// Runs `step` until it succeeds, fails for a reason that waiting does not cure, or the
// attempts run out.
template <typename Step>
auto withRetries(int attempts, Step step) {
  // The first call is always made, so an `attempts` of 0 or less still calls once; with 3 attempts
  // and two busy replies, the third reply is returned whatever it is.
  auto response = step();
  for (int i = 1; i < attempts && !response.success && worthRetrying(response.kind); ++i) response = step();
  return response;
}

}  // namespace

// Kinds that share a remedy share a text; `none` and every kind not listed fall to the generic
// text.
std::string messageFor(orvane::ErrorKind kind) {
  switch (kind) {
    case orvane::ErrorKind::userCancelled:
      return "Sign-in was cancelled.";
    case orvane::ErrorKind::serverUnavailable:
    case orvane::ErrorKind::rateLimited:
      return "The service is busy. Please try again in a moment.";
    case orvane::ErrorKind::network:
    case orvane::ErrorKind::timeout:
      return "We could not reach the service. Check your connection.";
    case orvane::ErrorKind::badServerReply:
      return "Something went wrong on our side. Please try again later.";
    default:
      return "Sign-in failed.";
  }
}

SignInResult SignInFlow::signIn(const std::string& username) {
  // An unreadable status ends the flow before any request, so a damaged state is never taken as
  // "no account".
  const auto status = client_.accountStatus();
  if (!status.ok()) return {false, "", "Your sign-in details cannot be read on this device."};
  if (!status.value().hasAccount) {
    // Registration runs only without an account, with its own retries; its failure returns before
    // any login.
    const orvane::RegisterResponse registered = withRetries(
        attempts_, [&] { return client_.registerUser(orvane::RegisterOptions{.username = username}).wait(); });
    if (!registered.success) return {false, "", messageFor(registered.kind)};
  }
  // Login gets a fresh set of `attempts_`, so a busy registration does not use up login's retries.
  const orvane::LoginResponse login = withRetries(attempts_, [&] { return client_.login().wait(); });
  if (!login.success) return {false, "", messageFor(login.kind)};
  return {true, login.jwt, ""};
}

}  // namespace example
