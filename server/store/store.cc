// SPDX-License-Identifier: Apache-2.0
#include "server/store/store.h"

#include "server/refusal.h"

namespace orvane::server {

Error storeFault(const std::string& what) {
  Error error = refusal(500, "storage failure: " + what);
  error.kind = ErrorKind::storage;
  return error;
}

Error storeUnavailable(const std::string& what) {
  Error error = refusal(500, "storage failure: " + what);
  error.kind = ErrorKind::serverUnavailable;
  return error;
}

}  // namespace orvane::server
