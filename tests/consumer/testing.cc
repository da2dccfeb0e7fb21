// SPDX-License-Identifier: Apache-2.0
// An application's test built against the installed test kit only: a request of the
// protocol, made by hand, reaches the in-process server through its transport, and a fault
// set on the endpoint is what the next request meets.
#include <orvane/testing.h>

#include <iostream>

int main() {
  orvane::testing::TestEnvironment env;
  const orvane::HttpRequest request{.url = env.server.baseURL() + "/registerRequest",
                                    .headers = {"Content-Type: Application/json"},
                                    .body = R"({"clientId":"consumer","udata":"alice"})"};
  const auto served = env.server.transport()->exchange(request, {});
  const bool issued =
      served.ok() && served.value().status == 200 && served.value().body.find("\"challenge\"") != std::string::npos;

  env.server.fault("/registerRequest", orvane::testing::Fault::status(503).times(1));
  const auto busy = env.server.transport()->exchange(request, {});
  const bool faulted = busy.ok() && busy.value().status == 503;

  const auto key = env.keys->create("consumer-key");
  const bool signs = key.ok() && key.value()->sign(orvane::Bytes(32, 1)).ok();

  std::cout << "issued=" << issued << " faulted=" << faulted << " signs=" << signs << "\n";
  return issued && faulted && signs ? 0 : 1;
}
