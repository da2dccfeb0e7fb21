// SPDX-License-Identifier: Apache-2.0
#pragma once
// The token as its module shows it, in a logged-in session of its own, for tests that check
// what a backend left on a token without going through the backend.

#include <p11-kit/pkcs11.h>

#include <optional>
#include <string>
#include <vector>

#include "orvane/bytes.h"
#include "orvane/error.h"

namespace orvane::testing {

class RawToken {
 public:
  // Opens the first token of the module at `modulePath` and logs in with `pin`; ready() tells
  // whether all of it worked, error() why not.
  RawToken(const std::string& modulePath, const std::string& pin);
  ~RawToken();
  RawToken(const RawToken&) = delete;
  RawToken& operator=(const RawToken&) = delete;

  bool ready() const { return session_ != CK_INVALID_HANDLE && loggedIn_; }
  const std::string& error() const { return error_; }

  struct Object {
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    CK_OBJECT_CLASS klass = CKO_DATA;
    std::string id;
    std::string label;
  };
  // Every object of the token, found with an empty template (not by any id).
  Result<std::vector<Object>> allObjects();
  // The objects whose CKA_ID is `id`.
  Result<std::vector<Object>> objectsWithId(const std::string& id);
  // A CK_BBOOL attribute; absent when the object does not have it.
  Result<std::optional<bool>> flag(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type);
  // A P-256 pair made straight through the module, as another program would.
  Result<void> generatePair(const std::string& id, const std::string& label, bool keepPrivate = true);
  Result<void> destroy(CK_OBJECT_HANDLE object);

 private:
  Error failure(const char* doing, CK_RV rv) const;
  CK_FUNCTION_LIST* module_ = nullptr;
  CK_SESSION_HANDLE session_ = CK_INVALID_HANDLE;
  bool loggedIn_ = false;
  std::string error_;
};

}  // namespace orvane::testing
