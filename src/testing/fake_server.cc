// SPDX-License-Identifier: Apache-2.0
#include "orvane/testing/fake_server.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "orvane/cbor.h"
#include "testing/kit_encoding.h"

namespace orvane::testing {

using nlohmann::json;

namespace {

// Authenticator data: rpIdHash 32, flags 1, counter 4, then for a registration the aaguid
// 16, the credential id's length 2, the id and the COSE key.
constexpr size_t kAssertionSize = 37;
// Flag bits of the authenticator data flags byte as WebAuthn defines them: user present is bit 0.
constexpr uint8_t kUserPresent = 0x01;
// Attested credential data present is bit 6; it is required on registration and refused on
// assertions.
constexpr uint8_t kAttestedData = 0x40;
// Extension data present is bit 7; both kinds of authenticator data refuse it.
constexpr uint8_t kExtensions = 0x80;

// A refusal: the status and the message a server sends with it.
struct Refusal {
  // The HTTP status sent back; the message also becomes lastRefusal.
  long status;
  std::string message;
};

// Each handler step yields either its value or a Refusal, and KIT_TAKE returns the refusal out of
// the handler unchanged.
template <typename T>
using Checked = std::variant<T, Refusal>;

Refusal badRequest(std::string message) { return {400, std::move(message)}; }
Refusal unauthorized(std::string message) { return {401, std::move(message)}; }

std::string randomText(size_t bytes) {
  Bytes random(bytes);
  // Aborts rather than hand out a predictable challenge or id when the random source fails.
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) std::abort();
  std::string text = kit::base64url(random);
  // Never starting with "-", so a session id can be given on a command line.
  if (!text.empty() && text.front() == '-') text.front() = 'A';
  return text;
}

// Draws decimal digits by rejection: bytes 250 to 255 are discarded so that each digit has 25
// bytes behind it. A byte of 137 gives '7', and a byte of 253 is redrawn.
std::string randomDigits(size_t count) {
  std::string out;
  while (out.size() < count) {
    uint8_t b = 0;
    if (RAND_bytes(&b, 1) != 1) std::abort();
    if (b < 250) out.push_back(static_cast<char>('0' + b % 10));
  }
  return out;
}

// Verifies a DER ECDSA signature over SHA-256(message) with a 65-byte P-256 point.
bool verifyP256(ByteSpan point, ByteSpan message, ByteSpan signature) {
  // Only the uncompressed form is accepted, which is what pointOfCoseKey and makeKey produce.
  if (point.size() != 65 || point[0] != 0x04) return false;
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  if (build == nullptr) return false;
  // prime256v1 is OpenSSL's name for the P-256 curve.
  OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  OSSL_PARAM_BLD_free(build);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* from = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  // Builds a public-only key from the raw point; a point that is off the curve makes the import
  // fail and the signature count as bad.
  const bool made = params != nullptr && from != nullptr && EVP_PKEY_fromdata_init(from) == 1 &&
                    EVP_PKEY_fromdata(from, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_PKEY_CTX_free(from);
  OSSL_PARAM_free(params);
  if (!made) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // EVP_DigestVerify hashes the message with SHA-256 itself, so callers pass the raw signed bytes,
  // not a digest.
  const bool good = md != nullptr && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                    EVP_DigestVerify(md, signature.data(), signature.size(), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  return good;
}

// The signed message: authenticator data || SHA-256(client data).
Bytes signedMessage(ByteSpan authData, ByteSpan clientData) {
  // For an assertion, 37 bytes of authenticator data plus the 32-byte hash give a 69-byte message.
  Bytes message(authData.begin(), authData.end());
  const Digest hash = kit::sha256(clientData);
  message.insert(message.end(), hash.begin(), hash.end());
  return message;
}

// A decode error and a successful decode with no item both become nullopt.
std::optional<CBOR> decodeStrict(ByteSpan bytes) {
  auto item = CBOR::decode(bytes, CBORDecodeMode::strict);
  if (!item.ok() || !item.value()) return std::nullopt;
  return std::move(*item.value());
}

// The 65-byte point of an ES256 P-256 COSE key.
Checked<Bytes> pointOfCoseKey(ByteSpan bytes) {
  const auto key = decodeStrict(bytes);
  if (!key || !key->asMap()) return badRequest("COSE key is not valid CBOR");
  // Reads a COSE integer member; a missing or non-integer member gives nullopt, which fails the
  // comparisons below.
  const auto integer = [&key](int64_t label) -> std::optional<int64_t> {
    const CBOR* v = (*key)[CBOR(label)];
    return v ? v->asInt64() : std::nullopt;
  };
  const auto coordinate = [&key](int64_t label) -> const Bytes* {
    const CBOR* v = (*key)[CBOR(label)];
    const Bytes* b = v ? v->asBytes() : nullptr;
    return b && b->size() == 32 ? b : nullptr;
  };
  // COSE labels -2 and -3 hold the x and y coordinates, each exactly 32 bytes for P-256.
  const Bytes* x = coordinate(-2);
  const Bytes* y = coordinate(-3);
  // COSE labels: kty (1) must be EC2 (2), alg (3) must be ES256 (-7), and crv (-1) must be P-256
  // (1).
  if (integer(1) != 2 || integer(3) != -7 || integer(-1) != 1 || !x || !y) {
    return badRequest("COSE key is not an ES256 P-256 key");
  }
  // 0x04 plus x plus y is the 65-byte uncompressed point that verifyP256 expects.
  Bytes point{0x04};
  point.insert(point.end(), x->begin(), x->end());
  point.insert(point.end(), y->begin(), y->end());
  return point;
}

struct AuthData {
  uint8_t flags = 0;
  uint32_t counter = 0;
  Bytes credentialId;  // registration only
  Bytes publicKey;     // registration only
};

// Parses and checks the relying party's hash and the user-presence flag.
Checked<AuthData> parseAuthData(ByteSpan bytes, const std::string& rpId, bool registration) {
  if (bytes.size() < kAssertionSize) return badRequest("authenticator data is too short");
  // The first 32 bytes must equal SHA-256 of the configured rpId's UTF-8 bytes.
  const Digest wanted = kit::sha256(ByteSpan(reinterpret_cast<const uint8_t*>(rpId.data()), rpId.size()));
  if (!std::equal(wanted.begin(), wanted.end(), bytes.begin())) {
    return unauthorized("rpIdHash does not match the relying party");
  }
  AuthData data;
  data.flags = bytes[32];
  // Big-endian: bytes 00 00 01 02 give a counter of 258.
  data.counter = (uint32_t{bytes[33]} << 24) | (uint32_t{bytes[34]} << 16) | (uint32_t{bytes[35]} << 8) | bytes[36];
  if (!(data.flags & kUserPresent)) return unauthorized("user presence flag is not set");
  if (data.flags & kExtensions) return badRequest("authenticator data extensions are not supported");
  ByteSpan rest = bytes.subspan(kAssertionSize);
  if (!registration) {
    // An assertion must be exactly 37 bytes, with no attested data flag and nothing trailing.
    if ((data.flags & kAttestedData) || !rest.empty()) return badRequest("assertion carries attested credential data");
    return data;
  }
  // The 18 bytes are the 16-byte aaguid followed by the 2-byte credential id length; the aaguid is
  // not checked.
  if (!(data.flags & kAttestedData) || rest.size() < 18) return badRequest("authenticator data carries no credential");
  // Big-endian: 0x00 0x40 gives an id of 64 bytes.
  const size_t idLength = (size_t{rest[16]} << 8) | rest[17];
  rest = rest.subspan(18);
  if (rest.size() < idLength) return badRequest("authenticator data is too short");
  data.credentialId.assign(rest.begin(), rest.begin() + static_cast<ptrdiff_t>(idLength));
  // Everything after the id is handed to the COSE parser as the public key.
  auto point = pointOfCoseKey(rest.subspan(idLength));
  if (auto* refusal = std::get_if<Refusal>(&point)) return *refusal;
  data.publicKey = std::get<Bytes>(std::move(point));
  return data;
}

struct ClientData {
  std::string type, challenge, origin;
};

Checked<ClientData> parseClientData(ByteSpan bytes) {
  // Bad JSON yields a discarded value rather than an exception; it is not an object, so every
  // member lookup fails into the 400.
  const json data = json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
  const auto text = [&data](const char* key) -> const std::string* {
    if (!data.is_object()) return nullptr;
    const auto it = data.find(key);
    return it != data.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  if (!text("type") || !text("challenge") || !text("origin")) {
    return badRequest("client data is not a JSON object with string members type, challenge and origin");
  }
  // Members other than these three are ignored.
  return ClientData{*text("type"), *text("challenge"), *text("origin")};
}

// The members of a request body; a missing one or one of the wrong type is a 400.
class Body {
 public:
  // Holds only a reference, so the json must outlive the Body; in answer it lives across the whole
  // dispatch.
  explicit Body(const json& body) : body_(body) {}

  // An absent member and a member that is not a string both get the "is missing" message.
  Checked<std::string> text(const char* key) const {
    const auto it = body_.find(key);
    if (it == body_.end() || !it->is_string()) return badRequest(std::string("member ") + key + " is missing");
    return it->get<std::string>();
  }
  // An explicit JSON null counts as absent, the same as a missing member.
  Checked<std::optional<std::string>> optionalText(const char* key) const {
    const auto it = body_.find(key);
    if (it == body_.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return badRequest(std::string("member ") + key + " is not a string");
    return std::optional<std::string>(it->get<std::string>());
  }
  Checked<Bytes> bytes(const char* key) const {
    auto encoded = text(key);
    if (auto* refusal = std::get_if<Refusal>(&encoded)) return *refusal;
    auto decoded = kit::base64urlDecode(std::get<std::string>(encoded));
    // A decoding failure is a 400, the same status as a missing member.
    if (!decoded) return badRequest(std::string("member ") + key + " is not base64url");
    return std::move(*decoded);
  }

 private:
  const json& body_;
};

// Unwraps a Checked value or answers its refusal from the enclosing handler.
#define KIT_TAKE(name, expression)                                                       \
  auto name##Checked = (expression);                                                     \
  if (auto* name##Refused = std::get_if<Refusal>(&name##Checked)) return *name##Refused; \
  auto name = std::move(std::get<0>(name##Checked))

// Each name gets a POST route under the base URL's path, and the same bare name is what faults and
// request counts are keyed by.
constexpr const char* kEndpoints[] = {
    "/registerRequest",  "/registerAttest",          "/verifyRequest",        "/verifySign",     "/remoteVerifyRequest",
    "/remoteVerifySign", "/registrationCodeRequest", "/registrationCodeSign", "/registerDevice",
};

}  // namespace

// Holds all server data behind one mutex. Every request runs through serve with that lock held, so
// requests are handled one at a time, and the test accessors see a consistent state.
class FakeServer::State {
 public:
  explicit State(Options options) : options_(std::move(options)) {}

  Options options_;
  // Has no trailing slash, so prefix plus an endpoint has exactly one separator.
  std::string prefix;  // the base URL's path

  mutable std::mutex mutex;
  struct Challenge {
    std::string purpose, uid, username;
    std::optional<std::string> code, session;
    // Challenges are never erased, only marked, so a replay is told "already used" rather than
    // "unknown".
    bool used = false;
  };
  struct Credential {
    std::string username;
    Bytes keyHandle, publicKey;
    // The last accepted signature counter; each assertion must exceed it.
    uint32_t counter = 0;
  };
  struct Session {
    std::string username;
    // Set once a remote login is approved; while it is set, the session is no longer waiting and
    // further approvals get 409.
    std::optional<std::string> accessCode;
  };
  std::map<std::string, Challenge> challenges;
  std::map<std::string, Credential> credentials;          // by uid
  std::map<std::string, std::vector<std::string>> users;  // name to uids
  // A code is erased by the registration that spends it.
  std::map<std::string, std::string> codes;               // registration code to user name, until used
  std::map<std::string, Session> sessions;
  std::map<std::string, std::string> tokens;  // access token to user name
  // A fault with a positive remaining count is erased after that many requests; any other fault
  // stays until cleared.
  std::map<std::string, Fault::Behaviour, std::less<>> faults;
  // Every request is counted before faults apply, so faulted requests count as well.
  std::map<std::string, int, std::less<>> counts;
  // Set only by handler refusals; fault replies leave it unchanged.
  std::optional<std::string> lastRefusal;

  // Example: a status fault set with times(2) answers the first two requests to that endpoint, is
  // then erased, and the third request reaches the handler.
  FakeRoute serve(const std::string& endpoint, const HttpRequest& request) {
    std::unique_lock lock(mutex);
    ++counts[endpoint];
    std::optional<Fault::Behaviour> fault;
    if (auto found = faults.find(endpoint); found != faults.end()) {
      fault = found->second;
      // The fault is copied before it may be erased, so the request that uses it up still sees it.
      if (found->second.remaining > 0 && --found->second.remaining == 0) faults.erase(found);
    }
    if (fault) {
      using Type = Fault::Behaviour::Type;
      switch (fault->type) {
        case Type::status:
          // Only the status fault carries a Retry-After value.
          return FakeRoute{{fault->status, fault->body, "application/json", fault->retryAfter}};
        case Type::drop:
          // Drop and malformed faults supply a body for the transport to cut or corrupt, as the
          // FakeFault value tells it; the handler does not run.
          return FakeRoute{{200, R"({"message":"the connection dropped"})"}, FakeFault::dropMidBody};
        case Type::malformed:
          return FakeRoute{{200, R"({"message":"the reply was cut short"})"}, FakeFault::malformedBody};
        case Type::refuse:
          // Refused and stalled connections carry an empty reply, and the handler does not run for
          // them.
          return FakeRoute{{}, FakeFault::refuseConnection};
        case Type::stall:
          return FakeRoute{{}, FakeFault::stallUntilDeadline};
        // A delay fault lets the request be handled normally and only attaches the wait below.
        case Type::delay:
          break;
      }
    }
    FakeRoute route{answer(endpoint, request.body)};
    if (fault) route.delay = fault->delay;
    return route;
  }

 private:
  // A body that is not a JSON object is refused before dispatch, and that refusal is recorded like
  // any other.
  FakeReply answer(const std::string& endpoint, const std::string& text) {
    const json body = json::parse(text, nullptr, /*allow_exceptions=*/false);
    Checked<json> reply =
        body.is_object() ? dispatch(endpoint, Body(body)) : badRequest("request body is not a JSON object");
    if (auto* refusal = std::get_if<Refusal>(&reply)) {
      lastRefusal = refusal->message;
      return FakeReply{refusal->status, json{{"message", refusal->message}}.dump()};
    }
    return FakeReply{200, std::get<json>(reply).dump()};
  }

  // Any endpoint not named above goes to registerDevice; only the names in kEndpoints are routed
  // here.
  Checked<json> dispatch(const std::string& endpoint, const Body& body) {
    if (endpoint == "/registerRequest") return registerRequest(body);
    if (endpoint == "/registerAttest") return registerAttest(body);
    if (endpoint == "/verifyRequest") return challengeFor(body, "login", false);
    if (endpoint == "/verifySign") return verifySign(body);
    if (endpoint == "/remoteVerifyRequest") return challengeFor(body, "remote", true);
    if (endpoint == "/remoteVerifySign") return remoteVerifySign(body);
    if (endpoint == "/registrationCodeRequest") return challengeFor(body, "registrationCode", false);
    if (endpoint == "/registrationCodeSign") return registrationCodeSign(body);
    return registerDevice(body);
  }

  // The challenge text is 32 random bytes in base64url, and it is both the map key and what the
  // client must echo.
  std::string issue(Challenge challenge) {
    std::string text = randomText(32);
    challenges.emplace(text, std::move(challenge));
    return text;
  }

  // Spends the challenge before anything else is looked at: whatever follows, it never
  // verifies a second message.
  Checked<Challenge> take(const std::string& text, const std::string& purpose, const std::string& uid) {
    const auto found = challenges.find(text);
    if (found == challenges.end()) return unauthorized("unknown challenge");
    if (found->second.used) return unauthorized("challenge already used");
    // Marked before the purpose and uid checks, so even a mismatched attempt burns the challenge.
    found->second.used = true;
    if (found->second.purpose != purpose) return unauthorized("challenge was issued for another operation");
    if (found->second.uid != uid) return unauthorized("challenge was issued for another credential");
    // Returns a copy; the caller keeps it while later steps change the maps.
    return found->second;
  }

  // The challenge compared is the text from the request body, which take has already matched
  // against the map.
  Checked<bool> checkClientData(ByteSpan bytes, const char* type, const std::string& challenge) {
    KIT_TAKE(data, parseClientData(bytes));
    if (data.type != type) return unauthorized(std::string("client data type is not ") + type);
    if (data.challenge != challenge) return unauthorized("client data challenge does not match");
    // The origin must match exactly, including scheme and port.
    if (data.origin != options_.origin) return unauthorized("client data origin does not match");
    return true;
  }

  // Three cases: with a code, the user comes from the code and any udata must agree; with only
  // udata, that name is used; with neither, a random name is made.
  Checked<json> registerRequest(const Body& body) {
    KIT_TAKE(udata, body.optionalText("udata"));
    KIT_TAKE(code, body.optionalText("registerCode"));
    Challenge challenge{"register", randomText(16), "", code, std::nullopt};
    if (code) {
      const auto owner = codes.find(*code);
      if (owner == codes.end()) return unauthorized("unknown registration code");
      if (udata && *udata != owner->second) return unauthorized("user name does not match the registration code");
      challenge.username = owner->second;
    } else if (udata) {
      // An empty name is refused, but a missing udata is allowed and takes the anonymous branch.
      if (udata->empty()) return badRequest("user name is empty");
      // A taken name is answered as a free one, as the reference server does, so that this
      // step tells no one which names have accounts; /registerAttest refuses it (409).
      challenge.username = *udata;
    } else {
      challenge.username = "user-" + randomText(6);
    }
    const std::string uid = challenge.uid;
    const std::string text = issue(std::move(challenge));
    // The uid is minted here from 16 random bytes; registerAttest must send it back.
    return json{{"uid", uid}, {"challenge", text}, {"rp", {{"id", options_.rpId}}}};
  }

  Checked<json> registerAttest(const Body& body) {
    // Every member is read before take, so a request with a missing or badly encoded member gets a
    // 400 without spending the challenge.
    KIT_TAKE(uid, body.text("uid"));
    KIT_TAKE(keyHandle, body.bytes("keyHandle"));
    KIT_TAKE(challengeText, body.text("challenge"));
    KIT_TAKE(clientData, body.bytes("clientData"));
    KIT_TAKE(attestation, body.bytes("attestData"));
    KIT_TAKE(code, body.optionalText("registerCode"));
    KIT_TAKE(challenge, take(challengeText, "register", uid));
    // Both absent passes; a code on only one side, or two different codes, is refused.
    if (code != challenge.code) return unauthorized("registration code does not match the challenge");
    KIT_TAKE(clientDataGood, checkClientData(clientData, "webauthn.create", challengeText));
    (void)clientDataGood;

    const auto object = decodeStrict(attestation);
    if (!object || !object->asMap()) return badRequest("attestation object is not valid CBOR");
    const CBOR* fmt = (*object)["fmt"];
    const CBOR* statement = (*object)["attStmt"];
    const CBOR* authDataItem = (*object)["authData"];
    if (!fmt || !fmt->asText() || !statement || !statement->asMap() || !authDataItem || !authDataItem->asBytes()) {
      return badRequest("attestation object lacks fmt, attStmt or authData");
    }
    // Even the none format must carry an ES256 signature, which is verified with the credential's
    // own new key.
    if (*fmt->asText() != "none") return unauthorized("attestation format is not none");
    const CBOR* alg = (*statement)["alg"];
    const CBOR* sig = (*statement)["sig"];
    if (!alg || alg->asInt64() != -7 || !sig || !sig->asBytes()) {
      return unauthorized("attestation statement is not an ES256 signature");
    }
    const Bytes& authDataBytes = *authDataItem->asBytes();
    KIT_TAKE(authData, parseAuthData(authDataBytes, options_.rpId, true));
    if (authData.credentialId != keyHandle) return unauthorized("credential id does not match the key handle");
    // The message is the registration's authenticator data followed by the hash of the client
    // data, checked against the public key taken from that same data.
    if (!verifyP256(authData.publicKey, signedMessage(authDataBytes, clientData), *sig->asBytes())) {
      return unauthorized("signature does not verify");
    }
    // Conflicts are checked only after the signature verifies, and by then the challenge is
    // already spent.
    if (credentials.contains(uid)) return Refusal{409, "credential already registered"};
    // With a code, the user already exists by design and gains another credential, so the
    // taken-name check applies only without one.
    if (!challenge.code && users.contains(challenge.username)) return Refusal{409, "user name already taken"};
    if (challenge.code) {
      // Spent with the registration it made, so a failed one leaves the code usable.
      if (codes.erase(*challenge.code) == 0) return unauthorized("registration code already used");
    }
    // The initial counter is stored, so the first assertion must exceed the counter sent at
    // registration.
    credentials[uid] = Credential{challenge.username, keyHandle, authData.publicKey, authData.counter};
    users[challenge.username].push_back(uid);
    return signIn(uid);
  }

  json signIn(const std::string& uid) {
    const std::string& username = credentials.at(uid).username;
    std::string token = "test-token." + randomText(24);
    // Tokens are random and map to the user name; no code here removes a token.
    tokens.emplace(token, username);
    return json{{"jwt", token}, {"username", username}, {"uid", uid}};
  }

  // The request steps of the three assertions: a challenge for a known credential.
  Checked<json> challengeFor(const Body& body, const char* purpose, bool remote) {
    // Shared by the login, remote and registration code requests; an unknown uid is a 404 before
    // any challenge is issued.
    KIT_TAKE(uid, body.text("uid"));
    const auto credential = credentials.find(uid);
    if (credential == credentials.end()) return Refusal{404, "unknown credential"};
    std::optional<std::string> sessionId;
    // A remote challenge also needs a session that belongs to this credential's user and is still
    // waiting for approval.
    if (remote) {
      KIT_TAKE(id, body.text("session"));
      const auto session = sessions.find(id);
      if (session == sessions.end()) return Refusal{404, "unknown session"};
      if (session->second.username != credential->second.username) {
        return unauthorized("session belongs to another user");
      }
      if (session->second.accessCode) return Refusal{409, "session is not waiting for approval"};
      sessionId = id;
    }
    // The session is recorded only for remote challenges; the other purposes store none, which
    // checkAssertion enforces.
    const std::string text = issue(Challenge{purpose, uid, credential->second.username, std::nullopt, sessionId});
    return json{{"challenge", text}, {"rpId", options_.rpId}};
  }

  // What the three signature steps share: a known credential and its key handle, a
  // challenge issued for this step, the signature and a counter that went up.
  Checked<std::string> checkAssertion(const Body& body, const char* purpose,
                                      const std::optional<std::string>& session) {
    // All members are parsed first, so malformed requests never reach take.
    KIT_TAKE(uid, body.text("uid"));
    KIT_TAKE(keyHandle, body.bytes("keyHandle"));
    KIT_TAKE(challengeText, body.text("challenge"));
    KIT_TAKE(clientData, body.bytes("clientData"));
    KIT_TAKE(authDataBytes, body.bytes("authData"));
    KIT_TAKE(signature, body.bytes("signData"));
    // The uid and key handle are checked before take, so an unknown credential or wrong handle
    // leaves the challenge unspent.
    const auto credential = credentials.find(uid);
    if (credential == credentials.end()) return Refusal{404, "unknown credential"};
    if (keyHandle != credential->second.keyHandle) return unauthorized("key handle does not match the credential");
    KIT_TAKE(challenge, take(challengeText, purpose, uid));
    // Login and registration code steps pass nullopt, so a challenge issued for a remote session
    // cannot be used for them, and the reverse holds too.
    if (challenge.session != session) return unauthorized("challenge was issued for another session");
    KIT_TAKE(clientDataGood, checkClientData(clientData, "webauthn.get", challengeText));
    (void)clientDataGood;
    // The authenticator data is parsed after the challenge is spent, so bad data burns the
    // challenge.
    KIT_TAKE(authData, parseAuthData(authDataBytes, options_.rpId, false));
    if (!verifyP256(credential->second.publicKey, signedMessage(authDataBytes, clientData), signature)) {
      return unauthorized("signature does not verify");
    }
    // Must rise strictly: with 5 stored, a counter of 5 is refused and 6 is accepted and stored.
    if (authData.counter <= credential->second.counter) return unauthorized("signature counter did not increase");
    credential->second.counter = authData.counter;
    return uid;
  }

  Checked<json> verifySign(const Body& body) {
    KIT_TAKE(uid, checkAssertion(body, "login", std::nullopt));
    return signIn(uid);
  }

  // The session in the body must match the one the challenge was issued for, which checkAssertion
  // compares.
  Checked<json> remoteVerifySign(const Body& body) {
    KIT_TAKE(sessionId, body.text("session"));
    KIT_TAKE(uid, checkAssertion(body, "remote", sessionId));
    // at() does not throw here: the challenge matched this id, challengeFor issues one only for a
    // session it found, and no code here erases sessions.
    Session& session = sessions.at(sessionId);
    if (session.accessCode) return Refusal{409, "session is not waiting for approval"};
    // The approval hands out a six-digit access code, which accessCodeOf then reports to the test.
    session.accessCode = randomDigits(6);
    return json{{"accesscode", *session.accessCode}};
  }

  Checked<json> registrationCodeSign(const Body& body) {
    KIT_TAKE(uid, checkAssertion(body, "registrationCode", std::nullopt));
    // emplace keeps an existing entry, so a ten-digit code that repeats stays with its first user.
    std::string code = randomDigits(10);
    codes.emplace(code, credentials.at(uid).username);
    return json{{"code", code}};
  }

  // The device token is only type-checked and then discarded; success needs nothing but a known
  // uid.
  Checked<json> registerDevice(const Body& body) {
    KIT_TAKE(uid, body.text("uid"));
    KIT_TAKE(token, body.optionalText("devicetoken"));
    (void)token;
    if (!credentials.contains(uid)) return Refusal{404, "unknown credential"};
    return json::object();
  }
};

// Keeps every other field of the behaviour at its default.
Fault::Behaviour Fault::withType(Behaviour::Type type) {
  Behaviour behaviour;
  behaviour.type = type;
  return behaviour;
}

// An empty body is replaced by a JSON message naming the status, for example {"message":"fault
// 503"}.
Fault Fault::status(long status, std::string body) {
  if (body.empty()) body = json{{"message", "fault " + std::to_string(status)}}.dump();
  Behaviour behaviour;
  behaviour.status = status;
  behaviour.body = std::move(body);
  return Fault(std::move(behaviour));
}
Fault Fault::delay(std::chrono::milliseconds delay) {
  Behaviour behaviour;
  behaviour.type = Behaviour::Type::delay;
  behaviour.delay = delay;
  return Fault(std::move(behaviour));
}
Fault Fault::drop() { return Fault(withType(Behaviour::Type::drop)); }
Fault Fault::malformedBody() { return Fault(withType(Behaviour::Type::malformed)); }
Fault Fault::refuse() { return Fault(withType(Behaviour::Type::refuse)); }
Fault Fault::stall() { return Fault(withType(Behaviour::Type::stall)); }

Fault& Fault::times(int count) {
  // A count below 1 becomes 1, so times never makes a fault permanent.
  behaviour_.remaining = std::max(count, 1);
  return *this;
}

Fault& Fault::retryAfter(std::chrono::seconds seconds) {
  behaviour_.retryAfter = seconds;
  return *this;
}

FakeServer::FakeServer() : FakeServer(Options{}) {}

FakeServer::FakeServer(Options options) : transport_(std::make_shared<FakeTransport>()) {
  // scheme://host[:port]/path: the host without its port names the relying party.
  const std::string& url = options.baseURL;
  const size_t schemeEnd = url.find("://");
  const size_t hostStart = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
  // A URL with no path gives npos, which min turns into the URL's length, leaving an empty prefix.
  const size_t pathStart = std::min(url.find('/', hostStart), url.size());
  const std::string authority = url.substr(hostStart, pathStart - hostStart);
  // A port goes; an IPv6 literal ("[::1]") keeps its colons.
  const size_t colon = authority.rfind(':');
  const size_t bracket = authority.find(']');
  // "[::1]:8080" has its last colon after the bracket, so the port is dropped; in "[::1]" the last
  // colon sits before the bracket, so nothing is cut.
  const bool hasPort = colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
  const std::string host = hasPort ? authority.substr(0, colon) : authority;
  if (options.rpId.empty()) options.rpId = host;
  if (options.origin.empty()) options.origin = "https://" + host;
  std::string prefix = url.substr(pathStart);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  state_ = std::make_shared<State>(std::move(options));
  state_->prefix = prefix;
  // The transport holds the state weakly: the server owns both, and a transport a test
  // keeps longer than the server answers 503.
  const std::weak_ptr<State> weak = state_;
  // The lambda copies the endpoint into a std::string; the route path is the prefix plus the name,
  // while serve receives only the bare name.
  for (const char* endpoint : kEndpoints) {
    transport_->route("POST", prefix + endpoint, [weak, endpoint = std::string(endpoint)](const HttpRequest& request) {
      const std::shared_ptr<State> state = weak.lock();
      // Once the server is destroyed, every request still routed through a kept transport gets
      // 503.
      if (!state) return FakeRoute{{503, R"({"message":"the server has stopped"})"}};
      return state->serve(endpoint, request);
    });
  }
}

FakeServer::~FakeServer() = default;

std::shared_ptr<FakeTransport> FakeServer::transport() const { return transport_; }
const std::string& FakeServer::baseURL() const { return state_->options_.baseURL; }
const std::string& FakeServer::origin() const { return state_->options_.origin; }
const std::string& FakeServer::rpId() const { return state_->options_.rpId; }

// Keyed by the bare endpoint name such as "/verifySign", without the prefix; a new fault replaces
// any earlier one for that endpoint.
void FakeServer::fault(std::string_view endpoint, Fault fault) {
  const std::lock_guard lock(state_->mutex);
  state_->faults.insert_or_assign(std::string(endpoint), fault.behaviour());
}

void FakeServer::clearFault(std::string_view endpoint) {
  const std::lock_guard lock(state_->mutex);
  if (auto found = state_->faults.find(endpoint); found != state_->faults.end()) state_->faults.erase(found);
}

void FakeServer::clearFaults() {
  const std::lock_guard lock(state_->mutex);
  state_->faults.clear();
}

// Returns nothing for an unknown user. The new session waits for approval until remoteVerifySign
// sets its access code.
std::optional<std::string> FakeServer::startRemoteLogin(const std::string& username) {
  const std::lock_guard lock(state_->mutex);
  if (!state_->users.contains(username)) return std::nullopt;
  std::string id = randomText(16);
  state_->sessions.emplace(id, State::Session{username, std::nullopt});
  return id;
}

// An unknown session and a session that is still waiting both give nullopt.
std::optional<std::string> FakeServer::accessCodeOf(const std::string& session) const {
  const std::lock_guard lock(state_->mutex);
  const auto found = state_->sessions.find(session);
  if (found == state_->sessions.end()) return std::nullopt;
  return found->second.accessCode;
}

bool FakeServer::hasUser(const std::string& username) const {
  const std::lock_guard lock(state_->mutex);
  return state_->users.contains(username);
}

// Counts credentials across all users.
size_t FakeServer::credentialCount() const {
  const std::lock_guard lock(state_->mutex);
  return state_->credentials.size();
}

// Maps a token issued at sign-in back to its user name.
std::optional<std::string> FakeServer::userOfToken(const std::string& token) const {
  const std::lock_guard lock(state_->mutex);
  const auto found = state_->tokens.find(token);
  if (found == state_->tokens.end()) return std::nullopt;
  return found->second;
}

// Counted by bare endpoint name; an endpoint that was never requested gives 0.
int FakeServer::requestCount(std::string_view endpoint) const {
  const std::lock_guard lock(state_->mutex);
  const auto found = state_->counts.find(endpoint);
  return found == state_->counts.end() ? 0 : found->second;
}

// The message of the most recent handler refusal, or nullopt if there has been none.
std::optional<std::string> FakeServer::lastRefusal() const {
  const std::lock_guard lock(state_->mutex);
  return state_->lastRefusal;
}

}  // namespace orvane::testing
