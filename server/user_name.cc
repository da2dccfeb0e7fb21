// SPDX-License-Identifier: Apache-2.0
// Normalisation is ICU's: its tables follow each Unicode release, and composing and
// decomposing (with canonical reordering of combining marks) is not something to write again.
#include "user_name.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace orvane::server {

namespace {

// Every code point of `text`, or false when it is not UTF-8 or holds a control or format character.
bool onlyVisibleCharacters(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;
    const auto category = u_charType(c);
    if (category == U_CONTROL_CHAR || category == U_FORMAT_CHAR) return false;
  }
  return true;
}

std::optional<std::string> normalized(std::string_view text, bool compose) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* form =
      compose ? icu::Normalizer2::getNFCInstance(status) : icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status) || form == nullptr) return std::nullopt;
  const icu::UnicodeString in =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  const icu::UnicodeString out = form->normalize(in, status);
  if (U_FAILURE(status)) return std::nullopt;
  std::string utf8;
  out.toUTF8String(utf8);
  return utf8;
}

}  // namespace

std::optional<std::string> userNameKey(std::string_view name) {
  if (name.empty() || name.size() > kMaxUserNameSize || !onlyVisibleCharacters(name)) return std::nullopt;
  return normalized(name, true);
}

std::string decomposedUserName(const std::string& key) { return normalized(key, false).value_or(key); }

Result<std::optional<int64_t>> findUserByName(Store& store, const std::string& key) {
  auto found = store.findUser(key);
  if (!found.ok() || found.value()) return found;
  const std::string decomposed = decomposedUserName(key);
  if (decomposed == key) return found;
  return store.findUser(decomposed);
}

}  // namespace orvane::server
