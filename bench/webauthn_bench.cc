// SPDX-License-Identifier: Apache-2.0
// `webauthn get` latency in the library beside its floor: what a sound assertion cannot avoid,
// measured in the same run on the same machine: the request options parsed, one durable
// counter write (a credential file of the same kind, its own row), one signature by the same
// key, and the response JSON written. Get and floor alternate, so the machine's load falls on
// both alike.
//
// Target: get median <= 1.2 x the floor's.
//
// Usage: bench_webauthn [GETS]   (default 2000)

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "encoding/base64url.h"
#include "formats/authenticator_formats.h"
#include "login_support.h"
#include "orvane/webauthn.h"
#include "webauthn/credential_store.h"

namespace {

using namespace orvane;
using namespace orvane::bench;
namespace fs = std::filesystem;

// Prints one table row: the label left-aligned in 44 columns, then the median and the 99th
// percentile as whole microseconds, so each row lines up under the header that main prints.
void row(const char* name, const Summary& s) { std::printf("%-44s %10.0f %10.0f\n", name, s.median, s.p99); }

}  // namespace

int main(int argc, char** argv) {
  // A value below 10 is raised to 10, so an argument of zero or one that atoi cannot read (it
  // gives 0) still yields ten samples of each kind.
  const int kGets = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
  // The process id in the folder name keeps two runs on one machine from sharing key or credential
  // files.
  const fs::path dir = fs::temp_directory_path() / ("orvane-bench-webauthn-" + std::to_string(::getpid()));
  // The same check object goes both to the authenticator and to the floor's key backend below, so
  // both paths sign under one user-check setup.
  const auto check = makeFixedUserCheck(UserCheckOutcome::verified);
  webauthn::AuthenticatorConfig config;
  config.stateDirectory = dir;
  config.userCheck = check;
  webauthn::Authenticator authenticator(config);

  const std::string origin = "https://login.example.com";
  const nlohmann::json creation = {{"rp", {{"id", "example.com"}, {"name", "Example"}}},
                                   {"user", {{"id", "dXNlcg"}, {"name", "ann"}, {"displayName", "Ann"}}},
                                   {"challenge", "Y2hhbGxlbmdlLWNoYWxsZW5nZS1jaGFsbGVuZ2U"},
                                   {"pubKeyCredParams", {{{"type", "public-key"}, {"alg", -7}}}}};
  // One credential is created before any timing; every timed get asserts with it, and the floor
  // signs with its key.
  const webauthn::Response created = authenticator.create(origin, creation.dump()).wait();
  if (!created.success) {
    std::fprintf(stderr, "create: %s\n", created.errorMessage.c_str());
    return 1;
  }
  // The id is base64url text: it goes into allowCredentials as it stands, and decoded it keys the
  // floor's counter row.
  const std::string id = nlohmann::json::parse(created.json)["id"];
  const std::string request = nlohmann::json{{"challenge", "Y2hhbGxlbmdlLWNoYWxsZW5nZS1jaGFsbGVuZ2U"},
                                             {"rpId", "example.com"},
                                             {"userVerification", "required"},
                                             {"allowCredentials", {{{"type", "public-key"}, {"id", id}}}}}
                                  .dump();

  // The floor's own credential row and the same key, found once.
  webauthn::CredentialStore floorStore(dir / "floor.sqlite3");
  const Bytes credentialId = *base64urlDecoded(id);
  // The floor's row lives in its own file beside the library's store and starts at counter 0, so
  // nextCounter has a row to advance; a failure here ends the run with status 1.
  if (!floorStore.add({credentialId, "example.com", Bytes{1}, "ann", "Ann", "k", 0, 0}).ok()) return 1;
  // Opens the key file the authenticator wrote in the same state folder, so the floor signs with
  // the very key the library uses.
  const auto keys = makeSoftwareKeyBackend(dir / "webauthn-keys.sqlite3", check);
  // The key is named "webauthn-" followed by the base64url id; an error or an empty result ends
  // the run with status 1.
  const auto found = keys->find("webauthn-" + id);
  if (!found.ok() || !found.value()) return 1;
  const DeviceKeyRef key = *found.value();

  // Gathers the outcome of every floor step; it is checked only after the loop, so a failing step
  // never shortens a timed sample.
  bool ok = true;
  const auto floor = [&] {
    const auto begin = Clock::now();
    // Parses the same request text the library receives, so JSON parsing costs the same on both
    // sides.
    const nlohmann::json options = nlohmann::json::parse(request);
    const std::string clientData = std::string(R"({"type":"webauthn.get","challenge":")") +
                                   options["challenge"].get<std::string>() + R"(","origin":")" + origin +
                                   R"(","crossOrigin":false})";
    const Result<uint32_t> counter = floorStore.nextCounter(credentialId);
    ok &= counter.ok();
    // 37 bytes, the length of authenticator data without extensions (32-byte rp id hash, one flags
    // byte, 4-byte counter); the client data hash appended next makes a 69-byte signed message.
    Bytes message(37, 5);
    const Digest clientDataHash = formats::sha256(Bytes(clientData.begin(), clientData.end()));
    message.insert(message.end(), clientDataHash.begin(), clientDataHash.end());
    // The message is hashed again because sign takes a digest rather than the message itself.
    const Digest digest = formats::sha256(message);
    const Result<Bytes> signature = key->sign(digest);
    ok &= signature.ok();
    const std::string out =
        nlohmann::json{{"id", id},
                       {"response",
                        {{"clientDataJSON", base64urlEncodedString(Bytes(clientData.begin(), clientData.end()))},
                         {"authenticatorData", base64urlEncodedString(Bytes(message.begin(), message.begin() + 37))},
                         {"signature", signature.ok() ? base64urlEncodedString(signature.value()) : ""}}}}
            .dump();
    // Folds the output into the result, so building the response JSON stays part of the measured
    // work.
    ok &= !out.empty();
    return micros(Clock::now() - begin);
  };

  std::vector<double> gets, floors;
  for (int i = 0; i < kGets; ++i) {
    const auto start = Clock::now();
    // Timed from just before the call until wait returns, so any queueing inside the library is
    // counted as well.
    const webauthn::Response r = authenticator.get(origin, request).wait();
    gets.push_back(micros(Clock::now() - start));
    if (!r.success) {
      std::fprintf(stderr, "get %d: %s\n", i, r.errorMessage.c_str());
      return 1;
    }
    // Each floor sample follows its get immediately; alternating them lets a change in machine
    // load affect both series alike.
    floors.push_back(floor());
  }
  if (!ok) {
    std::fprintf(stderr, "a floor step failed\n");
    return 1;
  }
  const Summary g = summarize(gets), f = summarize(floors);
  std::printf("%-44s %10s %10s\n", "", "median us", "p99 us");
  row("webauthn get (library, JSON in and out)", g);
  row("floor (parse+durable counter+sign+JSON)", f);
  // The ratio of medians and the ratio of p99s; only the median is compared against the 1.2
  // target.
  std::printf("%-44s %10.2f %10.2f   %s\n", "ratio webauthn get / floor", g.median / f.median, g.p99 / f.p99,
              "(target: median <= 1.2)");
  std::printf("\n(%d gets; state in %s)\n", kGets, dir.c_str());
  std::error_code ignored;
  // The error_code overload, so a failed removal does not throw after the results have been
  // printed and status 0 is still returned.
  fs::remove_all(dir, ignored);
  return 0;
}
