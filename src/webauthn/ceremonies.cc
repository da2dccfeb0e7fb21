// SPDX-License-Identifier: Apache-2.0
#include "webauthn/ceremonies.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "encoding/base64url.h"
#include "encoding/big_endian.h"
#include "formats/authenticator_formats.h"
#include "orvane/cbor.h"
#include "platform/log.h"
#include "platform/verified_signing.h"
#include "webauthn/errors.h"
#include "webauthn/origin.h"

namespace orvane::webauthn {
namespace {

using nlohmann::json;

// Bits of the authenticator data's flags byte: user present, user verified and attested credential
// data included.
constexpr uint8_t kUserPresent = 0x01;
constexpr uint8_t kUserVerified = 0x04;
constexpr uint8_t kAttestedData = 0x40;
// The COSE algorithm number of ES256, the only key type made here.
constexpr int64_t kES256 = -7;
// Each credential id is this many random bytes.
constexpr size_t kCredentialIdSize = 32;
// user.id must decode to 1 to 64 bytes.
constexpr size_t kMaxUserIdSize = 64;
constexpr size_t kMaxChallengeSize = 1024;
// Checked by nestedDeeperThan before parsing, so a 17th open bracket refuses the document.
constexpr int kMaxNesting = 16;
// A relying party's timeout is a hint: below a second nobody could answer, and no ceremony
// waits for more than ten minutes.
constexpr std::chrono::milliseconds kShortestTimeout{1000};
constexpr std::chrono::milliseconds kLongestTimeout{600'000};
// SubjectPublicKeyInfo of a P-256 key, up to the 65-byte point: what a relying party reads
// as the response's publicKey.
constexpr uint8_t kSpkiPrefix[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01,
                                   0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};

// Malformed options are the standard's TypeError.
Error typeError(std::string message) { return failure(Failure::type, std::move(message)); }

// The parser keeps its own stack, but the tree it builds is freed recursively: a document
// nested thousands deep is refused before it is parsed.
bool nestedDeeperThan(std::string_view text, int limit) {
  // Counts brackets only outside strings, skipping escaped quotes; e.g. {"a":"[[["} reaches depth
  // 1, not 4.
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// Size cap, nesting check, parse, object check, then the optional publicKey wrapper is unwrapped;
// the returned object is the inner one.
Result<json> parseOptions(std::string_view text) {
  if (text.size() > kMaxOptionsSize) return typeError("the options are larger than 64 KiB");
  if (nestedDeeperThan(text, kMaxNesting)) return typeError("the options nest too deeply");
  // A null callback and allow_exceptions false make bad JSON come back as a discarded value
  // instead of throwing.
  json parsed = json::parse(text.begin(), text.end(), nullptr, false);
  if (parsed.is_discarded()) return typeError("the options are not JSON");
  if (!parsed.is_object()) return typeError("the options must be a JSON object");
  // Servers send the options bare or wrapped the way navigator.credentials takes them.
  if (const auto wrapped = parsed.find("publicKey"); wrapped != parsed.end()) {
    if (!wrapped->is_object()) return typeError("publicKey must be an object");
    // Moved out of the local parse tree so only the inner object is returned.
    json inner = std::move(*wrapped);
    return inner;
  }
  return parsed;
}

// A member that is absent or null counts as absent, as in the standard's dictionaries.
const json* member(const json& object, const char* name) {
  const auto it = object.find(name);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

// An optional member that is absent gives success with a null pointer, so callers must test the
// pointer as well as ok().
Result<const json*> objectMember(const json& object, const char* name, bool required) {
  const json* value = member(object, name);
  if (!value) {
    if (required) return typeError(std::string(name) + " is missing");
    return static_cast<const json*>(nullptr);
  }
  if (!value->is_object()) return typeError(std::string(name) + " must be an object");
  return value;
}

Result<std::optional<std::string>> stringMember(const json& object, const char* name, bool required) {
  const json* value = member(object, name);
  if (!value) {
    if (required) return typeError(std::string(name) + " is missing");
    return std::optional<std::string>();
  }
  if (!value->is_string()) return typeError(std::string(name) + " must be a string");
  return std::optional<std::string>(value->get<std::string>());
}

// The alphabet check refuses '=', '+', '/' and anything else before decoding; the size bounds are
// inclusive, so a 65-byte user.id is a type error, not an encoding error.
Result<Bytes> decodeBase64url(const json& value, const std::string& name, size_t smallest, size_t largest) {
  if (!value.is_string()) return typeError(name + " must be a base64url string");
  const std::string& text = value.get_ref<const std::string&>();
  const bool alphabet = std::all_of(text.begin(), text.end(),
                                    [](unsigned char c) { return std::isalnum(c) != 0 || c == '-' || c == '_'; });
  std::optional<Bytes> bytes = alphabet ? base64urlDecoded(text) : std::nullopt;
  if (!bytes) return failure(Failure::encoding, name + " is not base64url");
  if (bytes->size() < smallest || bytes->size() > largest) {
    return typeError(name + " must be " + std::to_string(smallest) + " to " + std::to_string(largest) + " bytes");
  }
  return std::move(*bytes);
}

// Every descriptor is checked even if its type is not public-key; an absent or null list gives no
// ids, and each id must decode to 1 to 1023 bytes.
Result<std::vector<Bytes>> descriptorIds(const json& options, const char* name) {
  std::vector<Bytes> ids;
  const json* list = member(options, name);
  if (!list) return ids;
  if (!list->is_array()) return typeError(std::string(name) + " must be an array");
  for (const json& descriptor : *list) {
    if (!descriptor.is_object()) return typeError(std::string(name) + " must hold objects");
    Result<std::optional<std::string>> type = stringMember(descriptor, "type", true);
    if (!type.ok()) return type.error();
    const json* id = member(descriptor, "id");
    if (!id) return typeError(std::string(name) + ": id is missing");
    Result<Bytes> bytes = decodeBase64url(*id, std::string(name) + ": id", 1, 1023);
    if (!bytes.ok()) return bytes.error();
    // Descriptors of other types belong to other authenticators.
    if (*type.value() == "public-key") ids.push_back(std::move(bytes).value());
  }
  return ids;
}

Result<Common> readCommon(std::string_view originText, const json& options, const std::string* rpId,
                          const json* userVerification) {
  // The origin is parsed first, and relyingPartyId decides the rpId from it and any requested id,
  // before the challenge is read.
  Result<Origin> origin = parseOrigin(originText);
  if (!origin.ok()) return origin.error();
  Result<std::string> id = relyingPartyId(origin.value(), rpId);
  if (!id.ok()) return id.error();
  Common common;
  common.origin = origin.value().serialized;
  common.rpId = std::move(id).value();
  const json* challenge = member(options, "challenge");
  if (!challenge) return typeError("challenge is missing");
  Result<Bytes> bytes = decodeBase64url(*challenge, "challenge", 1, kMaxChallengeSize);
  if (!bytes.ok()) return bytes.error();
  // clientData carries the challenge re-encoded from its decoded bytes rather than the text as
  // sent.
  common.challenge = base64urlEncodedString(bytes.value());
  if (const json* timeout = member(options, "timeout")) {
    if (!timeout->is_number() || timeout->get<double>() < 0) return typeError("timeout must be a number of ms");
    // Clamped to 1 s to 10 min and truncated to whole ms; e.g. 500 gives 1000, 900000 gives
    // 600000, 2500.7 gives 2500.
    const double ms = std::min(timeout->get<double>(), static_cast<double>(kLongestTimeout.count()));
    common.timeout = std::max(kShortestTimeout, std::chrono::milliseconds(static_cast<int64_t>(ms)));
  }
  if (userVerification) {
    if (!userVerification->is_string()) return typeError("userVerification must be a string");
    // Only "required" sets the flag; "preferred", "discouraged" and unknown strings do not.
    common.requireUserVerification = userVerification->get<std::string>() == "required";
  }
  return common;
}

// The returned pointer points into kept, so the caller's string must outlive its use; absent gives
// a null pointer.
Result<const std::string*> rpIdMember(const json& holder, const char* name, std::string& kept) {
  Result<std::optional<std::string>> id = stringMember(holder, name, false);
  if (!id.ok()) return id.error();
  if (!id.value()) return static_cast<const std::string*>(nullptr);
  kept = *id.value();
  return static_cast<const std::string*>(&kept);
}

std::string clientData(std::string_view type, const Common& common) {
  // The standard's member order, which verifiers that compare bytes expect.
  nlohmann::ordered_json object;
  // Keys are set in this order on purpose, and ordered_json keeps it when dumped.
  object["type"] = type;
  object["challenge"] = common.challenge;
  object["origin"] = common.origin;
  // crossOrigin is always false.
  object["crossOrigin"] = false;
  return object.dump();
}

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// 32-byte rpId hash, one flags byte and a 4-byte big-endian counter make 37 bytes; attested data
// adds a 16-byte AAGUID, a 2-byte id length, the id and the COSE key, e.g. 87 bytes plus the key
// for a 32-byte id.
Result<Bytes> authenticatorData(const std::string& rpId, uint8_t flags, uint32_t counter, ByteSpan credentialId,
                                ByteSpan point) {
  const Digest rpIdHash = formats::sha256(bytesOf(rpId));
  Bytes out(rpIdHash.begin(), rpIdHash.end());
  out.push_back(flags);
  appendBigEndian(out, counter, 4);
  // Assertions pass no attested-data flag and empty id and point, so they stop at 37 bytes.
  if ((flags & kAttestedData) == 0) return out;
  Result<Bytes> key = formats::createCosePublicKey(point);
  if (!key.ok()) return key.error();
  out.insert(out.end(), 16, 0);  // AAGUID: all zero, as for an authenticator that does not attest its model
  appendBigEndian(out, credentialId.size(), 2);
  out.insert(out.end(), credentialId.begin(), credentialId.end());
  out.insert(out.end(), key.value().begin(), key.value().end());
  return out;
}

// The message is authData followed by the client data hash; its SHA-256 is what the key signs.
Bytes signedDigest(ByteSpan authData, const Digest& clientDataHash) {
  Bytes message(authData.begin(), authData.end());
  message.insert(message.end(), clientDataHash.begin(), clientDataHash.end());
  const Digest digest = formats::sha256(message);
  return Bytes(digest.begin(), digest.end());
}

// {"fmt", "attStmt", "authData"}: "none" with an empty statement, or "packed"
// self-attestation (alg and the credential key's own signature, no certificate).
Bytes attestationObject(Attestation attestation, ByteSpan authData, ByteSpan signature) {
  using namespace cbor_detail;
  Bytes out;
  // A CBOR map head of three pairs, written in the order fmt, attStmt, authData.
  appendHead(out, 0xa0, 3);
  appendText(out, "fmt");
  appendText(out, attestation == Attestation::packed ? "packed" : "none");
  appendText(out, "attStmt");
  if (attestation == Attestation::packed) {
    // Packed self-attestation: two pairs, alg and sig, with no certificate.
    appendHead(out, 0xa0, 2);
    appendText(out, "alg");
    appendInt(out, kES256);
    appendText(out, "sig");
    appendByteString(out, signature);
  } else {
    // An empty map for "none".
    appendHead(out, 0xa0, 0);
  }
  appendText(out, "authData");
  appendByteString(out, authData);
  return out;
}

Error stopped() { return failure(Failure::abort, "the operation was cancelled"); }

// The PublicKeyCredential JSON both ceremonies answer with, around their `response`.
std::string credentialJSON(const std::string& id, nlohmann::ordered_json response) {
  nlohmann::ordered_json out;
  // id and rawId are both the base64url credential id.
  out["id"] = id;
  out["rawId"] = id;
  out["type"] = "public-key";
  out["response"] = std::move(response);
  out["authenticatorAttachment"] = "platform";
  out["clientExtensionResults"] = nlohmann::ordered_json::object();
  return out.dump();
}

}  // namespace

// A 32-byte credential id gives a key id of "webauthn-" plus 43 characters, one key id per
// credential.
std::string keyIdOf(ByteSpan credentialId) { return "webauthn-" + base64urlEncodedString(credentialId); }

// Structure is read first, then user fields and excluded ids, then origin and rpId through
// readCommon, then algorithms, attachment and attestation.
Result<CreationRequest> readCreationOptions(std::string_view origin, std::string_view text) {
  Result<json> parsed = parseOptions(text);
  if (!parsed.ok()) return parsed.error();
  const json& options = parsed.value();
  Result<const json*> rp = objectMember(options, "rp", true);
  if (!rp.ok()) return rp.error();
  Result<std::optional<std::string>> rpName = stringMember(*rp.value(), "name", true);
  if (!rpName.ok()) return rpName.error();
  std::string rpIdText;
  Result<const std::string*> rpId = rpIdMember(*rp.value(), "id", rpIdText);
  if (!rpId.ok()) return rpId.error();
  Result<const json*> user = objectMember(options, "user", true);
  if (!user.ok()) return user.error();
  Result<const json*> selection = objectMember(options, "authenticatorSelection", false);
  if (!selection.ok()) return selection.error();
  // For creation userVerification sits inside authenticatorSelection; for get it is top-level.
  const json* userVerification = selection.value() ? member(*selection.value(), "userVerification") : nullptr;

  // Malformed input is reported before the origin: it says nothing about who sent it.
  const json* userId = member(*user.value(), "id");
  if (!userId) return typeError("user.id is missing");
  Result<Bytes> userIdBytes = decodeBase64url(*userId, "user.id", 1, kMaxUserIdSize);
  if (!userIdBytes.ok()) return userIdBytes.error();
  Result<std::optional<std::string>> userName = stringMember(*user.value(), "name", true);
  if (!userName.ok()) return userName.error();
  Result<std::optional<std::string>> displayName = stringMember(*user.value(), "displayName", true);
  if (!displayName.ok()) return displayName.error();
  Result<std::vector<Bytes>> excluded = descriptorIds(options, "excludeCredentials");
  if (!excluded.ok()) return excluded.error();

  Result<Common> common = readCommon(origin, options, rpId.value(), userVerification);
  if (!common.ok()) return common.error();
  CreationRequest request;
  // Assigns only the Common base part of the request.
  static_cast<Common&>(request) = std::move(common).value();
  request.userId = std::move(userIdBytes).value();
  request.userName = std::move(*userName.value());
  request.userDisplayName = std::move(*displayName.value());
  request.excluded = std::move(excluded).value();

  const json* params = member(options, "pubKeyCredParams");
  if (!params || !params->is_array()) return typeError("pubKeyCredParams must be an array");
  bool es256 = params->empty();  // none listed: the defaults, which include ES256
  for (const json& param : *params) {
    if (!param.is_object()) return typeError("pubKeyCredParams must hold objects");
    Result<std::optional<std::string>> type = stringMember(param, "type", true);
    if (!type.ok()) return type.error();
    const json* alg = member(param, "alg");
    // alg must be an integer even in entries whose type is not public-key.
    if (!alg || !alg->is_number_integer()) return typeError("pubKeyCredParams: alg must be an integer");
    if (*type.value() == "public-key" && alg->get<int64_t>() == kES256) es256 = true;
  }
  // A non-empty list with no public-key ES256 entry is refused as not supported.
  if (!es256) return failure(Failure::notSupported, "the relying party does not accept ES256 (-7) keys");

  if (selection.value()) {
    Result<std::optional<std::string>> attachment = stringMember(*selection.value(), "authenticatorAttachment", false);
    if (!attachment.ok()) return attachment.error();
    // An absent attachment compares unequal, so absent and "platform" both pass.
    if (attachment.value() == "cross-platform") {
      return failure(Failure::notAllowed, "the relying party asks for a roaming authenticator, not this device");
    }
  }
  Result<std::optional<std::string>> attestation = stringMember(options, "attestation", false);
  if (!attestation.ok()) return attestation.error();
  // Absent means "none"; only direct, indirect and enterprise get packed self-attestation, and
  // unknown values stay "none".
  const std::string conveyance = attestation.value().value_or("none");
  if (conveyance == "direct" || conveyance == "indirect" || conveyance == "enterprise") {
    request.attestation = Attestation::packed;
  }
  return request;
}

Result<RequestRequest> readRequestOptions(std::string_view origin, std::string_view text) {
  Result<json> parsed = parseOptions(text);
  if (!parsed.ok()) return parsed.error();
  const json& options = parsed.value();
  std::string rpIdText;
  // For get, rpId is a top-level member rather than inside rp.
  Result<const std::string*> rpId = rpIdMember(options, "rpId", rpIdText);
  if (!rpId.ok()) return rpId.error();
  Result<std::vector<Bytes>> allowed = descriptorIds(options, "allowCredentials");
  if (!allowed.ok()) return allowed.error();
  Result<Common> common = readCommon(origin, options, rpId.value(), member(options, "userVerification"));
  if (!common.ok()) return common.error();
  RequestRequest request;
  static_cast<Common&>(request) = std::move(common).value();
  request.allowed = std::move(allowed).value();
  return request;
}

// Order: exclusion check, stop check, random id, key creation, user check and signing, storing,
// clearing replaced keys, then the response JSON.
Result<std::string> createCredential(const CeremonyContext& context, const CreationRequest& request,
                                     std::stop_token stop) {
  for (const Bytes& id : request.excluded) {
    Result<std::optional<StoredCredential>> found = context.store->find(id);
    if (!found.ok()) return asFailure(found.error());
    // An excluded id stored for another relying party does not block creation.
    if (found.value() && found.value()->rpId == request.rpId) {
      return failure(Failure::invalidState, "a credential this relying party excludes is kept here");
    }
  }
  // Checked before any key exists, so a cancel here leaves nothing to undo.
  if (stop.stop_requested()) return stopped();

  Bytes credentialId(kCredentialIdSize);
  // RAND_bytes returns 1 on success.
  if (RAND_bytes(credentialId.data(), static_cast<int>(credentialId.size())) != 1) {
    return failure(Failure::unknown, "no random bytes for the credential id");
  }
  const std::string keyId = keyIdOf(credentialId);
  Result<DeviceKeyRef> key = context.keys->create(keyId);
  if (!key.ok()) return asFailure(key.error());
  // Whatever fails from here on leaves no key behind.
  const auto dropKey = [&](const Error& error) {
    if (Result<bool> removed = context.keys->remove(keyId); !removed.ok()) {
      logLine(LogLevel::warning, "the key of a credential that was not made stays: " + removed.error().message);
    }
    return asFailure(error);
  };
  const Bytes point = key.value()->publicPoint();
  const std::string clientDataJSON = clientData(fido::kTypeCreate, request);
  const Digest clientDataHash = formats::sha256(bytesOf(clientDataJSON));
  Bytes authData;
  // The callback learns whether the owner was verified, sets the UV flag to match, keeps authData
  // for the response and returns the digest to sign; a new credential's counter is 0.
  Result<ReportedSignature> signature = signReportingVerification(
      *key.value(),
      [&](bool verified) -> Result<Bytes> {
        const uint8_t flags = kUserPresent | kAttestedData | (verified ? kUserVerified : 0);
        Result<Bytes> made = authenticatorData(request.rpId, flags, 0, credentialId, point);
        if (!made.ok()) return made.error();
        authData = std::move(made).value();
        return signedDigest(authData, clientDataHash);
      },
      request.requireUserVerification, stop);
  if (!signature.ok()) return dropKey(signature.error());
  // A stop arriving after the signature still drops the key, and nothing is stored.
  if (stop.stop_requested()) return dropKey(stopped());

  StoredCredential credential{
      credentialId,
      request.rpId,
      request.userId,
      request.userName,
      request.userDisplayName,
      keyId,
      0,
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count()};
  // add returns the credentials the new one replaced; their keys are removed, and a failure there
  // is only logged because the new credential is already stored.
  Result<std::vector<StoredCredential>> replaced = context.store->add(credential);
  if (!replaced.ok()) return dropKey(replaced.error());
  for (const StoredCredential& old : replaced.value()) {
    if (Result<bool> removed = context.keys->remove(old.keyId); !removed.ok()) {
      logLine(LogLevel::warning, "the key of a replaced credential stays: " + removed.error().message);
    }
  }

  // The fixed prefix followed by the 65-byte point forms the response's publicKey.
  Bytes spki(std::begin(kSpkiPrefix), std::end(kSpkiPrefix));
  spki.insert(spki.end(), point.begin(), point.end());
  const std::string id = base64urlEncodedString(credentialId);
  nlohmann::ordered_json response;
  response["clientDataJSON"] = base64urlEncodedString(bytesOf(clientDataJSON));
  response["attestationObject"] =
      base64urlEncodedString(attestationObject(request.attestation, authData, signature.value().signature));
  response["authenticatorData"] = base64urlEncodedString(authData);
  response["transports"] = {"internal"};
  response["publicKeyAlgorithm"] = kES256;
  response["publicKey"] = base64urlEncodedString(spki);
  return credentialJSON(id, std::move(response));
}

// With no allow list the first stored credential for the rpId is taken; otherwise the first
// allowed id stored for this relying party, in the list's order.
Result<std::string> getAssertion(const CeremonyContext& context, const RequestRequest& request, std::stop_token stop) {
  std::optional<StoredCredential> chosen;
  if (request.allowed.empty()) {
    Result<std::vector<StoredCredential>> all = context.store->list(request.rpId);
    if (!all.ok()) return asFailure(all.error());
    if (!all.value().empty()) chosen = std::move(all.value().front());
  } else {
    for (const Bytes& id : request.allowed) {
      Result<std::optional<StoredCredential>> found = context.store->find(id);
      if (!found.ok()) return asFailure(found.error());
      if (found.value() && found.value()->rpId == request.rpId) {
        chosen = std::move(found).value();
        break;
      }
    }
  }
  if (!chosen) return failure(Failure::notAllowed, "no credential of this relying party is kept here");
  Result<std::optional<DeviceKeyRef>> key = context.keys->find(chosen->keyId);
  if (!key.ok()) return asFailure(key.error());
  // A credential whose row remains but whose key is gone cannot sign, so it is refused as
  // notAllowed.
  if (!key.value()) return failure(Failure::notAllowed, "the credential's key is gone");
  // Checked after the lookups and before the owner is asked.
  if (stop.stop_requested()) return stopped();

  const std::string clientDataJSON = clientData(fido::kTypeGet, request);
  const Digest clientDataHash = formats::sha256(bytesOf(clientDataJSON));
  Bytes authData;
  Result<ReportedSignature> signature = signReportingVerification(
      **key.value(),
      [&](bool verified) -> Result<Bytes> {
        // Counted on disk before anything is signed, so no two signatures carry one value.
        if (stop.stop_requested()) return stopped();
        Result<uint32_t> counter = context.store->nextCounter(chosen->id);
        if (!counter.ok()) return counter.error();
        const uint8_t flags = kUserPresent | (verified ? kUserVerified : 0);
        // No attested data: empty id and point, and the counter comes from the store.
        Result<Bytes> made = authenticatorData(request.rpId, flags, counter.value(), {}, {});
        if (!made.ok()) return made.error();
        authData = std::move(made).value();
        return signedDigest(authData, clientDataHash);
      },
      request.requireUserVerification, stop);
  if (!signature.ok()) return asFailure(signature.error());

  const std::string id = base64urlEncodedString(chosen->id);
  nlohmann::ordered_json response;
  response["clientDataJSON"] = base64urlEncodedString(bytesOf(clientDataJSON));
  response["authenticatorData"] = base64urlEncodedString(authData);
  response["signature"] = base64urlEncodedString(signature.value().signature);
  // userHandle is the user id stored at creation.
  response["userHandle"] = base64urlEncodedString(chosen->userId);
  return credentialJSON(id, std::move(response));
}

}  // namespace orvane::webauthn
