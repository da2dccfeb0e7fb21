// SPDX-License-Identifier: Apache-2.0
#include "platform/testing/raw_token.h"

#include <p11-kit/p11-kit.h>

#include <array>

namespace orvane::testing {
namespace {

constexpr std::array<CK_BYTE, 10> kP256Params = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};

std::string reason(CK_RV rv) {
  const char* text = p11_kit_strerror(rv);
  return text != nullptr ? text : "unknown error";
}

}  // namespace

// Each step (load, initialise, list slots, open a session on the first slot with a token, log in)
// runs only when the one before succeeded; a failure stores its message in error_ and stops there,
// and allObjects() and generatePair() return that message when ready() is false.
RawToken::RawToken(const std::string& modulePath, const std::string& pin) {
  module_ = p11_kit_module_load(modulePath.c_str(), 0);
  if (module_ == nullptr) {
    error_ = "cannot load " + modulePath;
    return;
  }
  // Releasing and clearing module_ here makes the destructor skip finalising a module that never
  // initialised.
  if (const CK_RV rv = p11_kit_module_initialize(module_); rv != CKR_OK) {
    p11_kit_module_release(module_);
    module_ = nullptr;
    error_ = "cannot initialise the module: " + reason(rv);
    return;
  }
  // At most eight slots with a token present are asked for, and only slots[0] is used.
  std::array<CK_SLOT_ID, 8> slots{};
  CK_ULONG count = slots.size();
  if (const CK_RV rv = module_->C_GetSlotList(CK_TRUE, slots.data(), &count); rv != CKR_OK || count == 0) {
    error_ = "no token: " + reason(rv);
    return;
  }
  if (const CK_RV rv =
          module_->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session_);
      rv != CKR_OK) {
    // Resetting the handle keeps the destructor from closing a session that was never opened.
    session_ = CK_INVALID_HANDLE;
    error_ = "cannot open a session: " + reason(rv);
    return;
  }
  // PKCS#11 shares a login among all of an application's sessions with a token, so
  // CKR_USER_ALREADY_LOGGED_IN means the session can already use private objects.
  const CK_RV rv =
      module_->C_Login(session_, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data())), pin.size());
  loggedIn_ = rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN;
  if (!loggedIn_) error_ = "cannot log in: " + reason(rv);
}

// Closes the session before finalising, and finalises before releasing, because the session's
// functions belong to the module.
RawToken::~RawToken() {
  if (module_ == nullptr) return;
  // Closing and finalising at the end of a test: a failure has nothing left to undo.
  if (session_ != CK_INVALID_HANDLE) (void)module_->C_CloseSession(session_);
  (void)p11_kit_module_finalize(module_);
  p11_kit_module_release(module_);
}

// The CK_RV becomes the error code, so a test can compare it with a CKR_ constant.
Error RawToken::failure(const char* doing, CK_RV rv) const {
  return Error{"RawToken", static_cast<int>(rv), std::string(doing) + ": " + reason(rv)};
}

// The empty template matches every object this session may see. Handles come in batches of 32
// until a call returns none; for example, 70 objects take batches of 32, 32 and 6, then an empty
// one.
Result<std::vector<RawToken::Object>> RawToken::allObjects() {
  if (!ready()) return Error{"RawToken", 0, error_};
  if (const CK_RV rv = module_->C_FindObjectsInit(session_, nullptr, 0); rv != CKR_OK) return failure("search", rv);
  std::vector<CK_OBJECT_HANDLE> handles;
  for (;;) {
    std::array<CK_OBJECT_HANDLE, 32> batch{};
    CK_ULONG count = 0;
    if (const CK_RV rv = module_->C_FindObjects(session_, batch.data(), batch.size(), &count); rv != CKR_OK) {
      (void)module_->C_FindObjectsFinal(session_);  // the search failed already; this only ends it
      return failure("search", rv);
    }
    if (count == 0) break;
    handles.insert(handles.end(), batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(count));
  }
  if (const CK_RV rv = module_->C_FindObjectsFinal(session_); rv != CKR_OK) return failure("end of search", rv);
  std::vector<Object> objects;
  for (const CK_OBJECT_HANDLE handle : handles) {
    // The class keeps CKO_DATA only until it is read below; a failed read fails the whole listing.
    Object object{handle, CKO_DATA, {}, {}};
    CK_ATTRIBUTE klass{CKA_CLASS, &object.klass, sizeof object.klass};
    if (const CK_RV rv = module_->C_GetAttributeValue(session_, handle, &klass, 1); rv != CKR_OK) {
      return failure("reading a class", rv);
    }
    // A value longer than 256 bytes makes the read fail, so that field stays empty; for example, a
    // 300-byte label is listed as "".
    for (auto [type, text] : {std::pair{CKA_ID, &object.id}, std::pair{CKA_LABEL, &object.label}}) {
      std::array<char, 256> value{};
      CK_ATTRIBUTE a{type, value.data(), value.size()};
      // Objects without an id or a label (certificates, data) are listed with it empty.
      if (module_->C_GetAttributeValue(session_, handle, &a, 1) == CKR_OK && a.ulValueLen <= value.size()) {
        text->assign(value.data(), a.ulValueLen);
      }
    }
    objects.push_back(std::move(object));
  }
  return objects;
}

// Compares the id bytes exactly as read, so an empty id matches every object listed without one.
Result<std::vector<RawToken::Object>> RawToken::objectsWithId(const std::string& id) {
  Result<std::vector<Object>> all = allObjects();
  if (!all.ok()) return all.error();
  std::vector<Object> matching;
  for (Object& object : all.value()) {
    if (object.id == id) matching.push_back(std::move(object));
  }
  return matching;
}

// Returns an empty optional when the object lacks the attribute, the flag's value when it has it,
// and an error for any other failure.
Result<std::optional<bool>> RawToken::flag(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
  CK_BBOOL value = CK_FALSE;
  CK_ATTRIBUTE a{type, &value, sizeof value};
  const CK_RV rv = module_->C_GetAttributeValue(session_, object, &a, 1);
  if (rv == CKR_ATTRIBUTE_TYPE_INVALID) return std::optional<bool>();
  if (rv != CKR_OK) return failure("reading a flag", rv);
  return std::optional<bool>(value == CK_TRUE);
}

// Both keys are token objects with the same id and label; the private one is sensitive, not
// extractable and private.
Result<void> RawToken::generatePair(const std::string& id, const std::string& label, bool keepPrivate) {
  if (!ready()) return Error{"RawToken", 0, error_};
  CK_BBOOL yes = CK_TRUE;
  CK_BBOOL no = CK_FALSE;
  auto* idData = const_cast<char*>(id.data());
  auto* labelData = const_cast<char*>(label.data());
  CK_ATTRIBUTE publicTemplate[] = {
      {CKA_TOKEN, &yes, sizeof yes},
      {CKA_VERIFY, &yes, sizeof yes},
      {CKA_EC_PARAMS, const_cast<CK_BYTE*>(kP256Params.data()), kP256Params.size()},
      {CKA_ID, idData, id.size()},
      {CKA_LABEL, labelData, label.size()},
  };
  CK_ATTRIBUTE privateTemplate[] = {
      {CKA_TOKEN, &yes, sizeof yes},        {CKA_PRIVATE, &yes, sizeof yes},   {CKA_SENSITIVE, &yes, sizeof yes},
      {CKA_SIGN, &yes, sizeof yes},         {CKA_EXTRACTABLE, &no, sizeof no}, {CKA_ID, idData, id.size()},
      {CKA_LABEL, labelData, label.size()},
  };
  CK_MECHANISM mechanism{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE publicKey = CK_INVALID_HANDLE;
  CK_OBJECT_HANDLE privateKey = CK_INVALID_HANDLE;
  if (const CK_RV rv = module_->C_GenerateKeyPair(session_, &mechanism, publicTemplate, std::size(publicTemplate),
                                                  privateTemplate, std::size(privateTemplate), &publicKey, &privateKey);
      rv != CKR_OK) {
    return failure("generating a pair", rv);
  }
  // Without keepPrivate, the pair is made and its private key destroyed at once, so only the
  // public key remains under the id.
  if (!keepPrivate) return destroy(privateKey);
  return {};
}

Result<void> RawToken::destroy(CK_OBJECT_HANDLE object) {
  if (const CK_RV rv = module_->C_DestroyObject(session_, object); rv != CKR_OK) return failure("destroying", rv);
  return {};
}

}  // namespace orvane::testing
