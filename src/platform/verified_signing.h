// SPDX-License-Identifier: Apache-2.0
#pragma once
// Signing data whose bytes depend on what the owner's check found. A standard assertion
// carries a "user verified" flag inside the very bytes that are signed, so the check must be
// asked before those bytes are made, and the key must not ask it a second time: the keys of
// this library ask once, tell the caller whether the check verified the owner, and sign the
// digest the caller then builds.

#include <functional>
#include <stop_token>

#include "orvane/bytes.h"
#include "orvane/error.h"
#include "orvane/keys.h"

namespace orvane {

struct ReportedSignature {
  Bytes signature;            // DER (X9.62) ECDSA
  bool userVerified = false;  // the check verified the owner, not only saw them present
};

// Gives the 32-byte digest to sign, once the check has answered whether it verified.
using DigestFor = std::function<Result<Bytes>(bool userVerified)>;

// A key of this library that can report how the owner's check answered.
class VerificationReporting {
 public:
  virtual ~VerificationReporting() = default;
  // Asks the check once. With `requireVerified` and a check that only saw the owner present,
  // refuses (errSecAuthFailed, kind userCancelled) and signs nothing.
  virtual Result<ReportedSignature> signReporting(const DigestFor& digestFor, bool requireVerified,
                                                  std::stop_token stop) const = 0;
};

// signReporting() of `key` when it is one of this library's. A key of the application's
// cannot tell: it counts as presence only, so with `requireVerified` it is refused before it
// is asked to sign, and otherwise signs the digest for presence (its own check runs inside).
Result<ReportedSignature> signReportingVerification(const DeviceKey& key, const DigestFor& digestFor,
                                                    bool requireVerified, std::stop_token stop = {});

// The refusal when the check only saw the owner present and verification was required.
Error verificationRequired();

}  // namespace orvane
