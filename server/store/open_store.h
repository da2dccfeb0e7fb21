// SPDX-License-Identifier: Apache-2.0
#pragma once
// The one place that knows every engine: the store for a database location, opened (and its
// schema brought to the newest version) by the engine the location names.

#include <memory>

#include "server/auth_server.h"
#include "server/store/store.h"

namespace orvane::server {

Result<std::unique_ptr<Store>> openStore(const DatabaseLocation& location);

}  // namespace orvane::server
