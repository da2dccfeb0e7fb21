// SPDX-License-Identifier: Apache-2.0
// usage: consumer STATE_DIR write|read
// An application outside the library's tree, built against an installed package only.
// `write` keeps a value of its own in the platform's settings store; `read`, in a later
// process, configures the client and reads it back, and finds no account (none was made).
#include <orvane/cbor.h>
#include <orvane/orvane.h>

#include <cstring>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  orvane::Platform::install({.stateDirectory = argv[1]});
  auto& api = orvane::OrvaneAPI::client();
  api.configure("consumer", "https://auth.example.com/api");
  const auto settings = orvane::Platform::current().settings;
  if (std::strcmp(argv[2], "write") == 0) {
    return settings->setValue("consumer.greeting", std::string("hello")).ok() ? 0 : 1;
  }
  const auto greeting = settings->textForKey("consumer.greeting");
  const orvane::Bytes encoded = orvane::CBOR::map({{"greeting", greeting.value_or("-")}}).encode();
  const auto decoded = orvane::CBOR::decode(encoded);
  std::cout << "greeting=" << greeting.value_or("-") << " hasAccount=" << api.hasAccount()
            << " origin=" << orvane::OrvaneAPI::origin() << " cbor=" << encoded.size() << "\n";
  const bool cborOk = decoded.ok() && decoded.value() && *decoded.value() == orvane::CBOR::map({{"greeting", "hello"}});
  return greeting == "hello" && !api.hasAccount() && cborOk ? 0 : 1;
}
