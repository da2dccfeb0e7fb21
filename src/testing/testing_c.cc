// SPDX-License-Identifier: Apache-2.0
// The fake server behind the C interface of the test kit.

#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "orvane/orvane_c.h"
#include "orvane/orvane_c_bridge.h"
#include "orvane/testing/fake_server.h"
#include "orvane/testing/orvane_testing_c.h"

// The C handle owns its FakeServer by value, so destroying the handle ends the server.
struct orvane_fake_server {
  orvane::testing::FakeServer server;
  explicit orvane_fake_server(orvane::testing::FakeServer::Options options) : server(std::move(options)) {}
};

extern "C" {

// A null or empty base_url keeps FakeServer's own default; std::nothrow makes an allocation
// failure return nullptr.
orvane_fake_server* orvane_fake_server_create(const char* base_url) {
  orvane::testing::FakeServer::Options options;
  if (base_url != nullptr && *base_url != '\0') options.baseURL = base_url;
  return new (std::nothrow) orvane_fake_server(std::move(options));
}

void orvane_fake_server_destroy(orvane_fake_server* server) { delete server; }

// The transport is always replaced by the fake server's, and an empty base URL gets the server's
// own; a null argument or a config that cannot be converted gives nullptr.
orvane_client* orvane_fake_server_client(orvane_fake_server* server, const orvane_client_config* config) {
  if (server == nullptr || config == nullptr) return nullptr;
  auto cxx = orvane::clientConfigOf(config);
  if (!cxx) return nullptr;
  if (cxx->baseURL.empty()) cxx->baseURL = server->server.baseURL();
  cxx->transport = server->server.transport();
  return orvane::makeClientHandle(*std::move(cxx));
}
// An empty string for a null server.
const char* orvane_fake_server_base_url(const orvane_fake_server* server) {
  return server == nullptr ? "" : server->server.baseURL().c_str();
}

// Returns 0 once the fault is set, and -1 for a null argument or an unknown type.
int orvane_fake_server_fault(orvane_fake_server* server, const char* endpoint, int type, int64_t value, int times,
                             int64_t retry_after_s) {
  using orvane::testing::Fault;
  if (server == nullptr || endpoint == nullptr) return -1;
  auto make = [&]() -> std::optional<Fault> {
    switch (type) {
      case ORVANE_FAULT_STATUS: {
        Fault f = Fault::status(static_cast<long>(value));
        // A negative retry_after_s means no retry delay is attached.
        if (retry_after_s >= 0) f.retryAfter(std::chrono::seconds(retry_after_s));
        return f;
      }
      case ORVANE_FAULT_DELAY:
        // value is read as milliseconds for a delay and as the HTTP status for a status fault; the
        // other types ignore it.
        return Fault::delay(std::chrono::milliseconds(value));
      case ORVANE_FAULT_DROP:
        return Fault::drop();
      case ORVANE_FAULT_MALFORMED:
        return Fault::malformedBody();
      case ORVANE_FAULT_REFUSE:
        return Fault::refuse();
      case ORVANE_FAULT_STALL:
        return Fault::stall();
    }
    return std::nullopt;
  };
  auto fault = make();
  if (!fault) return -1;
  // A times of zero or less leaves the fault's own default count.
  if (times > 0) fault->times(times);
  server->server.fault(endpoint, *fault);
  return 0;
}

void orvane_fake_server_clear_faults(orvane_fake_server* server) {
  if (server != nullptr) server->server.clearFaults();
}

int orvane_fake_server_start_remote_login(orvane_fake_server* server, const char* username, char* buffer, size_t size) {
  if (server == nullptr || username == nullptr || buffer == nullptr) return -1;
  auto session = server->server.startRemoteLogin(username);
  // size must hold the session plus its NUL; e.g. a 10-character session needs size 11, and
  // anything smaller returns -1 without writing.
  if (!session || session->size() + 1 > size) return -1;
  std::memcpy(buffer, session->c_str(), session->size() + 1);
  // The returned length excludes the NUL.
  return static_cast<int>(session->size());
}

int orvane_fake_server_request_count(const orvane_fake_server* server, const char* endpoint) {
  // 0 for a null argument.
  if (server == nullptr || endpoint == nullptr) return 0;
  return server->server.requestCount(endpoint);
}

}  // extern "C"
