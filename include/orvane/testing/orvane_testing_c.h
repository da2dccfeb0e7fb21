// SPDX-License-Identifier: Apache-2.0
#pragma once
// The test kit's fake server for code written against <orvane/orvane_c.h> (C programs, and
// the bindings of other languages): an authentication server in the test's own process, with
// a fault per endpoint, and client handles that talk to it. In liborvane-testing.
//
//   orvane_fake_server* server = orvane_fake_server_create(NULL);
//   orvane_client* client = orvane_fake_server_client(server, &config);
//   orvane_fake_server_fault(server, "/verifyRequest", ORVANE_FAULT_STATUS, 503, 2, 0);
//
// Thread safety: every function may be called from any thread.

#include <stddef.h>
#include <stdint.h>

#include "orvane/export.h"
#include "orvane/orvane_c.h"

#ifdef __cplusplus
extern "C" {
#endif

// An authentication server in this process (orvane::testing::FakeServer).
typedef struct orvane_fake_server orvane_fake_server;

// What an endpoint does instead of answering.
typedef enum orvane_fault_type {
  ORVANE_FAULT_STATUS = 0,     // answers `value` (an HTTP status)
  ORVANE_FAULT_DELAY = 1,      // serves, then waits `value` milliseconds before the reply
  ORVANE_FAULT_DROP = 2,       // sends half a reply and drops the connection (network)
  ORVANE_FAULT_MALFORMED = 3,  // answers 200 with a cut-off body (bad_server_reply)
  ORVANE_FAULT_REFUSE = 4,     // nobody accepts the connection (network)
  ORVANE_FAULT_STALL = 5       // says nothing until the call's deadline or cancel
} orvane_fault_type;

// A fake server at `base_url` (NULL: "https://auth.example.com/api"); NULL when out of memory.
ORVANE_EXPORT orvane_fake_server* orvane_fake_server_create(const char* base_url);
// Stops the server; its clients' requests fail from then on.
ORVANE_EXPORT void orvane_fake_server_destroy(orvane_fake_server* server);
// A client handle (orvane_client_destroy) whose requests reach `server`; the configuration's
// base URL defaults to the server's. The handle may outlive the server (requests then fail).
ORVANE_EXPORT orvane_client* orvane_fake_server_client(orvane_fake_server* server, const orvane_client_config* config);
// The base URL the server answers at; owned by the server.
ORVANE_EXPORT const char* orvane_fake_server_base_url(const orvane_fake_server* server);
// Makes `endpoint` ("/verifyRequest") fail as `type` (an orvane_fault_type) says for the next `times` requests (0 or
// less: until cleared); `retry_after_s` >= 0 adds a Retry-After to a status. Returns 0, or -1
// for an unknown type.
ORVANE_EXPORT int orvane_fake_server_fault(orvane_fake_server* server, const char* endpoint, int type, int64_t value,
                                           int times, int64_t retry_after_s);
// Lets every endpoint serve again.
ORVANE_EXPORT void orvane_fake_server_clear_faults(orvane_fake_server* server);
// Starts a sign-in elsewhere for `username`: writes its session id into `buffer` (NUL-ended)
// and returns its length, or -1 when there is no such user or it does not fit.
ORVANE_EXPORT int orvane_fake_server_start_remote_login(orvane_fake_server* server, const char* username, char* buffer,
                                                        size_t size);
// How many requests reached `endpoint`, those a fault answered included.
ORVANE_EXPORT int orvane_fake_server_request_count(const orvane_fake_server* server, const char* endpoint);

#ifdef __cplusplus
}
#endif
