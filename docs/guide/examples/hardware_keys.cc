// SPDX-License-Identifier: Apache-2.0
// Hardware keys: the device key made and kept on a PKCS#11 token (a TPM through its PKCS#11
// module, a smart card, SoftHSM2), unlocked by the token's PIN. Built by the tests
// (docs/CMakeLists.txt), shown in docs/guide/hardware_keys.md.

// [example]
#include <orvane/orvane.h>

#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// The token that keeps this application's keys. module-path names the module file;
// module-name= would name one in p11-kit's module folder instead.
constexpr std::string_view kSoftHsmToken = "pkcs11:token=orvane?module-path=/usr/lib/softhsm/libsofthsm2.so";
constexpr std::string_view kTpmToken =
    "pkcs11:token=orvane?module-path=/usr/lib/x86_64-linux-gnu/pkcs11/libtpm2_pkcs11.so";

// The simplest way: name the token in the Platform, give a PIN provider, keep the user check.
void installWithToken(bool tpm) {
  orvane::Platform::install({
      .stateDirectory = "/var/lib/myapp/orvane",
      .userCheck = orvane::makeTerminalUserCheck(),  // still asked before every signature
      .keyToken = std::string(tpm ? kTpmToken : kSoftHsmToken),
      .pinProvider = orvane::makeFilePinProvider("/etc/myapp/token-pin"),  // first line is the PIN
  });
}

// A PIN from the application's own dialog. Absent means "none to give" (the owner cancelled).
std::shared_ptr<orvane::PinProvider> dialogPin() {
  return orvane::makeCallbackPinProvider([](std::string_view tokenLabel) -> std::optional<std::string> {
    std::cout << "PIN for " << tokenLabel << ": ";
    std::string pin;
    if (!std::getline(std::cin, pin)) return std::nullopt;
    return pin;
  });
}

// Where the keys are, told honestly, for a settings screen.
void showProtection() {
  const std::shared_ptr<orvane::KeyBackend> keys =
      orvane::makePkcs11KeyBackend(kSoftHsmToken, dialogPin(), orvane::makeTerminalUserCheck(), "myapp");
  const orvane::KeyProtection where = keys->protection();
  if (where.kind == orvane::KeyProtection::Kind::pkcs11) {
    std::cout << "keys on " << where.tokenLabel << " (" << where.manufacturer << " " << where.model << ")"
              << (where.tokenPresent ? "" : ", token not present") << "\n";
  } else {
    std::cout << "keys in software\n";
  }
}
// [example]
