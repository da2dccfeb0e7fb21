// SPDX-License-Identifier: Apache-2.0
#pragma once
// From C++ to the C interface: a client handle (<orvane/orvane_c.h>) made from a full
// orvane::ClientConfig, with the services a C configuration cannot carry (a transport, a key
// backend, a settings store, a user check object). A C++ host makes the handle and hands it
// to the C or Python code it runs; the test kit wires its fake server this way.
//
//   orvane_client* handle = orvane::makeClientHandle({.clientId = "app", .transport = t});
//   ...
//   orvane_client_destroy(handle);

#include <optional>

#include "orvane/client.h"
#include "orvane/export.h"
#include "orvane/orvane_c.h"

namespace orvane {

// A client handle with `config`; released with orvane_client_destroy(). Never null.
ORVANE_EXPORT orvane_client* makeClientHandle(ClientConfig config);
// The ClientConfig orvane_client_create() makes of `config`, for a host that adds services
// to it; absent when orvane_client_create() would refuse it (null, or a size it cannot know).
ORVANE_EXPORT std::optional<ClientConfig> clientConfigOf(const orvane_client_config* config);

}  // namespace orvane
