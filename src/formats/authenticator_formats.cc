// SPDX-License-Identifier: Apache-2.0
#include "formats/authenticator_formats.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <any>
#include <map>
#include <nlohmann/json.hpp>

#include "encoding/big_endian.h"
#include "encoding/json_text.h"
#include "orvane/cbor.h"
#include "platform/log.h"

namespace orvane::formats {

// SHA256() looks the algorithm up by name on every call, under a lock that every thread
// shares; fetched once here, a digest takes only the hashing.
Digest sha256(ByteSpan data) {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);  // kept for the process's life
  Digest digest{};
  if (md == nullptr || EVP_Digest(data.data(), data.size(), digest.data(), nullptr, md, nullptr) != 1) {
    SHA256(data.data(), data.size(), digest.data());
  }
  return digest;
}

Result<Bytes> buildClientData(std::string_view type, std::string_view challenge, std::string_view origin) {
  // Member order is free, but a fixed one keeps the bytes reproducible for tests and logs.
  // Written straight into the text (every signature makes one); the JSON library below only
  // says why a text was refused, in its own words, as it always has.
  std::string text;
  text.reserve(40 + type.size() + challenge.size() + origin.size());
  text += "{\"type\":";
  if (appendJsonString(text, type)) {
    text += ",\"challenge\":";
    if (appendJsonString(text, challenge)) {
      text += ",\"origin\":";
      if (appendJsonString(text, origin)) {
        text += '}';
        return Bytes(text.begin(), text.end());
      }
    }
  }
  nlohmann::ordered_json object;
  object["type"] = type;
  object["challenge"] = challenge;
  object["origin"] = origin;
  try {
    const std::string text = object.dump();
    return Bytes(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return Error{"NSCocoaErrorDomain", e.id, e.what()};
  }
}

Result<Bytes> packedAuthData(std::string_view type, std::string_view rpId, std::string_view publicKeyHandle,
                             ByteSpan publicKey, uint32_t counter) {
  const bool create = type == fido::kTypeCreate;
  Bytes out;
  out.reserve(create ? 55 + publicKeyHandle.size() + fido::kCoseKeySize : fido::kAssertionAuthDataSize);

  const Digest rpIdHash = sha256(ByteSpan(reinterpret_cast<const uint8_t*>(rpId.data()), rpId.size()));
  out.insert(out.end(), rpIdHash.begin(), rpIdHash.end());
  out.push_back(create ? fido::kFlagsCreate : fido::kFlagsGet);
  appendBigEndian(out, counter, 4);
  if (!create) return out;

  // The length field is 16 bits: a longer handle cannot be described, so refuse it rather
  // than write a length that disagrees with the bytes that follow.
  if (publicKeyHandle.size() > 0xffff) {
    return Error{"packedAuthData", 1, "credential id longer than 65535 bytes"};
  }
  auto coseKey = createCosePublicKey(publicKey);
  if (!coseKey.ok()) return coseKey.error();

  out.insert(out.end(), fido::kAaguidSize, 0);
  appendBigEndian(out, publicKeyHandle.size(), 2);
  out.insert(out.end(), publicKeyHandle.begin(), publicKeyHandle.end());
  out.insert(out.end(), coseKey.value().begin(), coseKey.value().end());
  return out;
}

Result<Bytes> createCosePublicKey(ByteSpan ansiKey) {
  if (ansiKey.size() != fido::kAnsiKeySize) {
    return Error{"coseEncoding", 1, "expected length of 65 for ansikey"};
  }
  const Bytes x(ansiKey.begin() + 1, ansiKey.begin() + 33);
  const Bytes y(ansiKey.begin() + 33, ansiKey.end());

  // One header for five pairs, each pair written by itself so their order is fixed.
  Bytes out = CBOR::encodeMapHeader(5);
  const auto append = [&out](const Bytes& chunk) { out.insert(out.end(), chunk.begin(), chunk.end()); };
  append(CBOR::encodeMapChunk(std::map<int64_t, int64_t>{{1, 2}}));
  append(CBOR::encodeMapChunk(std::map<int64_t, int64_t>{{3, -7}}));
  append(CBOR::encodeMapChunk(std::map<int64_t, int64_t>{{-1, 1}}));
  append(CBOR::encodeMapChunk(std::map<int64_t, Bytes>{{-2, x}}));
  append(CBOR::encodeMapChunk(std::map<int64_t, Bytes>{{-3, y}}));
  return out;
}

std::optional<Bytes> buildAttestationObject(ByteSpan authData, ByteSpan signature) {
  const std::map<std::string, std::any> statement{
      {"alg", std::any(int64_t{fido::kAlgES256})},
      {"sig", std::any(Bytes(signature.begin(), signature.end()))},
  };
  const std::map<std::string, std::any> object{
      {"fmt", std::any(std::string("none"))},
      {"attStmt", std::any(statement)},
      {"authData", std::any(Bytes(authData.begin(), authData.end()))},
  };
  auto encoded = CBOR::encodeMap(object);
  if (!encoded.ok()) {
    logDebug(std::string("error in build AttestationObject  ") + toString(encoded.error()));
    return std::nullopt;
  }
  return std::move(encoded).value();
}

}  // namespace orvane::formats
