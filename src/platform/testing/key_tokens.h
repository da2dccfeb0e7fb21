// SPDX-License-Identifier: Apache-2.0
#pragma once
// Real PKCS#11 tokens for tests and benchmarks, each made fresh in a temporary folder and
// taken down by its destructor:
//   SoftHsmToken: a SoftHSM2 token (its own config file, SOFTHSM2_CONF pointing at it);
//   SoftwareTpm:  a software TPM 2.0 (swtpm on loopback), a private D-Bus session bus, the
//                 TPM resource manager (tpm2-abrmd) and a tpm2-pkcs11 token made with
//                 tpm2_ptool.
// Every process a fixture starts is stopped by its pid, also when setting up fails halfway.
// A missing program or module fails set-up with a message that names its Debian package.
//
// Both set environment variables that the modules read when they are initialised
// (SOFTHSM2_CONF; DBUS_SESSION_BUS_ADDRESS and TPM2_PKCS11_*), so one fixture of each kind
// at a time per process, and key layers on it are made after it and destroyed before it.
// The TPM is one per process (SoftwareTpm::shared()): the D-Bus library under the TPM's
// module keeps its first session-bus connection for the life of the process, so a second
// bus in the same process could not be reached.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "orvane/error.h"
#include "platform/testing/temp_dir.h"

namespace orvane::testing {

inline constexpr char kSoftHsmModule[] = "/usr/lib/softhsm/libsofthsm2.so";
inline constexpr char kTpmModule[] = "/usr/lib/x86_64-linux-gnu/pkcs11/libtpm2_pkcs11.so";

struct TokenSecrets {
  std::string label = "orvane";
  std::string pin = "123456";
  std::string soPin = "87654321";
};

class KeyToken {
 public:
  virtual ~KeyToken() = default;
  // pkcs11:token=<label>?module-path=<module>
  virtual std::string uri() const = 0;
  virtual std::string modulePath() const = 0;
  const TokenSecrets& secrets() const { return secrets_; }
  // The last lines its helper programs wrote, for a test that failed to show beside its
  // failure: a token's own processes are where a fault under load shows first.
  virtual std::string diagnostics() const { return {}; }

 protected:
  explicit KeyToken(TokenSecrets secrets) : secrets_(std::move(secrets)) {}
  TokenSecrets secrets_;
};

class SoftHsmToken final : public KeyToken {
 public:
  static Result<std::unique_ptr<SoftHsmToken>> create(TokenSecrets secrets = {});
  ~SoftHsmToken() override;
  std::string uri() const override;
  std::string modulePath() const override { return kSoftHsmModule; }

 private:
  explicit SoftHsmToken(TokenSecrets secrets) : KeyToken(std::move(secrets)) {}
  TempDir folder_;
};

class SoftwareTpm final : public KeyToken {
 public:
  // The process's TPM, started on first use and stopped when the process exits.
  static Result<SoftwareTpm*> shared();
  static Result<std::unique_ptr<SoftwareTpm>> start(TokenSecrets secrets = {});
  ~SoftwareTpm() override;
  std::string uri() const override;
  std::string modulePath() const override { return kTpmModule; }
  std::string diagnostics() const override;
  // Stops tpm2-abrmd, so the TPM can no longer be reached (as if it were taken away), and
  // starts it again.
  void stopResourceManager();
  Result<void> startResourceManager();

 private:
  explicit SoftwareTpm(TokenSecrets secrets) : KeyToken(std::move(secrets)) {}
  void stopAll();
  TempDir folder_;
  std::vector<pid_t> processes_;  // stopped in reverse order of starting
  pid_t resourceManager_ = 0;
  int port_ = 0;
};

// Runs a program and waits for it, its output going to `log`; fails with the program's
// last output lines when it exits with another status than 0.
Result<void> runProgram(const std::vector<std::string>& argv, const std::string& log);

}  // namespace orvane::testing
