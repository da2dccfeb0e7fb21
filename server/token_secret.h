// SPDX-License-Identifier: Apache-2.0
#pragma once
// The secret the server signs its access tokens with, and where it lives: a file of its
// own (mode 0600, created with 32 random bytes when absent; a longer file is used whole), or,
// with no file given, the store (created there on first use). With a file, a secret the
// store still holds is deleted from it, so no second copy outlives the file's.
//
// One secret for now. Rotation will give each secret a key id that tokens carry, so that a
// token signed under the previous secret stays valid until it expires; this is the unit that
// will read and keep them.

#include <filesystem>
#include <functional>
#include <string>

#include "orvane/bytes.h"
#include "orvane/error.h"
#include "store/store.h"

namespace orvane::server {

// Errors (status 500): "secret file FILE can be read or written by other users ...",
// "secret file FILE: cannot open it: ...", "secret file FILE holds N bytes; it needs at
// least 32 ...", or the store's own. `log` hears that a secret was deleted from the store.
Result<Bytes> loadTokenSecret(const std::filesystem::path& secretFile, Store& store,
                              const std::function<void(const std::string&)>& log);

}  // namespace orvane::server
