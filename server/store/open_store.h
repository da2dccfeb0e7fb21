// SPDX-License-Identifier: Apache-2.0
#pragma once
// The one place that knows every engine: the store for a database location, opened (and its
// schema brought to the newest version) by the engine the location names. `poolSize`: the
// connections an engine with a pool may hold (an SQLite file has one).

#include <memory>

#include "server/auth_server.h"
#include "server/store/store.h"

namespace orvane::server {

Result<std::unique_ptr<Store>> openStore(const DatabaseLocation& location, size_t poolSize = 8);

}  // namespace orvane::server
