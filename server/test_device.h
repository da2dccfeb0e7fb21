// SPDX-License-Identifier: Apache-2.0
#pragma once
// A software authenticator for the server's tests: a P-256 key made with OpenSSL, and the
// client data, authenticator data and attestation object a device sends, built by hand so
// the tests do not lean on the code they check. `faults` makes the next message misbehave
// in exactly the ways listed, then resets.

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "orvane/bytes.h"

namespace orvane::server::testing {

struct Faults {
  std::optional<std::string> type;             // client data type
  std::optional<std::string> origin;           // client data origin
  std::optional<std::string> clientChallenge;  // client data challenge
  std::optional<std::string> rpId;             // hashed into the authenticator data
  std::optional<uint8_t> flags;
  std::optional<uint32_t> counter;    // carried instead of the advanced counter
  std::optional<Bytes> credentialId;  // in the attested credential data
  std::optional<Bytes> coseKey;       // replaces the COSE key
  std::optional<std::string> fmt;     // attestation format
  std::optional<int64_t> alg;         // attestation statement algorithm
  bool tamperSignature = false;       // flips a bit of the signature's last byte
  bool signWithOtherKey = false;
};

struct SignedMessage {
  Bytes clientData;
  Bytes authData;
  Bytes signature;  // DER
};

class TestDevice {
 public:
  TestDevice();
  ~TestDevice();
  TestDevice(const TestDevice&) = delete;
  TestDevice& operator=(const TestDevice&) = delete;

  const std::string& keyHandle() const { return keyHandle_; }
  uint32_t counter() const { return counter_; }
  void setCounter(uint32_t counter) { counter_ = counter; }

  // 04 || X || Y, and the 77-byte COSE form a device puts into its authenticator data.
  Bytes publicPoint() const;
  Bytes coseKey() const;

  // Advances the counter and signs authData || SHA-256(clientData) as a device does; for
  // "webauthn.create" the authenticator data carries the key handle and the COSE key.
  SignedMessage sign(const std::string& type, const std::string& challenge, const std::string& rpId,
                     const std::string& origin);
  // A signature over `message` (ECDSA P-256, SHA-256, DER) with the device key, nothing else.
  Bytes signRaw(ByteSpan message) const;
  // The attestation object {"fmt": "none", "attStmt": {"alg": -7, "sig": ...}, "authData": ...}.
  Bytes attestationObject(const SignedMessage& message);

  Faults faults;

 private:
  std::string keyHandle_;
  uint32_t counter_ = 0;
  EVP_PKEY* key_;
  EVP_PKEY* otherKey_;
  // The attestation faults of the last sign(), used by the next attestationObject().
  std::optional<std::string> pendingFmt_;
  std::optional<int64_t> pendingAlg_;
};

// Bytes of a CBOR head, for hand-built items.
Bytes cborHead(uint8_t major, uint64_t n);

}  // namespace orvane::server::testing
