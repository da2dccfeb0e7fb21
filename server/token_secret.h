// SPDX-License-Identifier: Apache-2.0
#pragma once
// The secrets the server signs its access tokens with, and where they live: a file of its
// own (mode 0600, created with 32 random bytes when absent; a longer file is used whole),
// one secret, or, with no file given, the store (one created there on first use), which keeps
// several by key id: the newest signs, and one rotated out still verifies the tokens it signed
// until they expire (Store::rotateTokenSecret). Servers sharing a database share its
// secrets. With a file, a secret the store still holds is deleted from it, so no second copy
// outlives the file's; rotating then means replacing the file, which ends the tokens signed
// under the old one.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "orvane/bytes.h"
#include "orvane/error.h"
#include "store/store.h"

namespace orvane::server {

// Errors (status 500): "secret file FILE can be read or written by other users ...",
// "secret file FILE: cannot open it: ...", "secret file FILE holds N bytes; it needs at
// least 32 ...", or the store's own. `log` hears that a secret was deleted from the store.
// The secrets, newest first (the file's one, its key id derived from it).
Result<std::vector<TokenSecret>> loadTokenSecrets(const std::filesystem::path& secretFile, Store& store,
                                                  const std::function<void(const std::string&)>& log);

}  // namespace orvane::server
