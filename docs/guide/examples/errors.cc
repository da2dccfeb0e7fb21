// SPDX-License-Identifier: Apache-2.0
// Errors: what an application does about each kind. Built by the tests
// (docs/CMakeLists.txt), shown in docs/guide/errors.md. The switch names every kind and has no
// default, so a kind added to the library is a compiler warning here until the guide says
// what to do about it.

// [example]
#include <orvane/orvane.h>

#include <chrono>
#include <iostream>
#include <string>
#include <system_error>

// What to do next, for a failed record of any operation.
enum class Next { done, retryLater, askAgain, registerAgain, fixSetup, report };

Next nextStep(const orvane::BaseResponse& r) {
  switch (r.kind) {
    case orvane::ErrorKind::none:
      return Next::done;
    case orvane::ErrorKind::userCancelled:  // the owner said no: respect it
    case orvane::ErrorKind::cancelled:      // the application cancelled it itself
      return Next::done;
    case orvane::ErrorKind::network:
    case orvane::ErrorKind::timeout:
    case orvane::ErrorKind::rateLimited:        // see r.retryAfter
    case orvane::ErrorKind::serverUnavailable:  // see r.retryAfter
      return Next::retryLater;
    case orvane::ErrorKind::keyUnavailable:  // the token is out, or its PIN was refused
      return Next::askAgain;
    case orvane::ErrorKind::noAccount:
    case orvane::ErrorKind::keyMissing:
    case orvane::ErrorKind::counterExhausted:
    case orvane::ErrorKind::credentialUnknown:
      return Next::registerAgain;
    case orvane::ErrorKind::userCheckUnavailable:  // no terminal, no user check installed
    case orvane::ErrorKind::invalidArgument:
      return Next::fixSetup;
    case orvane::ErrorKind::serverRefused:  // see r.httpStatus
    case orvane::ErrorKind::badServerReply:
    case orvane::ErrorKind::storage:
      return Next::report;
  }
  return Next::report;
}

// How long to wait before trying again: the server's word when it gave one.
std::chrono::seconds retryDelay(const orvane::BaseResponse& r) {
  return r.retryAfter.value_or(std::chrono::seconds(30));
}

void onLogin(const orvane::LoginResponse& r) {
  switch (nextStep(r)) {
    case Next::done:
      break;
    case Next::retryLater:
      std::cerr << "trying again in " << retryDelay(r).count() << " s\n";
      break;
    case Next::askAgain:
    case Next::registerAgain:
    case Next::fixSetup:
    case Next::report:
      // errorMessage is for people (and may carry server text: make it safe for a terminal);
      // errorCode is the kind's stable name, for logs and support.
      std::cerr << r.errorCode << ": " << orvane::printableText(r.errorMessage) << "\n";
      // What the message leaves out (which URL, what came back), for the developer's log.
      if (!r.detail.empty()) std::clog << "detail: " << orvane::printableText(r.detail) << "\n";
      break;
  }
  // The same kind as a std::error_code, for code that speaks that language.
  const std::error_code ec = r.errorCodeValue();
  if (ec == orvane::ErrorKind::timeout) std::cerr << ec.message() << "\n";
}

// Calls that answer at once return a Result: a value, or the Error that kept it from being made.
bool loggedOut() {
  const orvane::Result<void> r = orvane::OrvaneAPI::client().logout();
  if (!r.ok()) {
    const orvane::Error& e = r.error();
    std::cerr << orvane::errorKindName(e.kind) << ": " << e.message << "\n";
    // A key token's failure (incorrect PIN, token removed) may be shown as it is.
    if (orvane::isKeyTokenFault(e)) std::cerr << "check the security token\n";
    return false;
  }
  return true;
}
// [example]
