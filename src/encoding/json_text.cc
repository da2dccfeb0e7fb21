// SPDX-License-Identifier: Apache-2.0
#include "encoding/json_text.h"

namespace orvane {
namespace {

// The length of the well-formed UTF-8 sequence (RFC 3629) at the start of `text`, or 0 when
// it is not one: no overlong forms, no surrogates, nothing above U+10FFFF.
size_t utf8SequenceLength(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  // Checks byte i against a range and fails past the end, so a truncated sequence yields 0. The
  // narrowed second-byte ranges reject overlong forms (after E0 or F0), surrogates (after ED, e.g.
  // ED A0 80 for U+D800) and values above U+10FFFF (after F4).
  const auto continuation = [&](size_t i, unsigned char low = 0x80, unsigned char high = 0xBF) {
    return i < text.size() && byte(i) >= low && byte(i) <= high;
  };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return continuation(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
    return continuation(1, low, high) && continuation(2) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
    return continuation(1, low, high) && continuation(2) && continuation(3) ? 4 : 0;
  }
  // Leads 80 to C1 (continuation bytes, or overlong two-byte forms) and F5 to FF never start a
  // sequence.
  return 0;
}

}  // namespace

bool appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  // Bytes needing no escape, multibyte sequences included, are not copied one at a time; the run
  // since plain is appended in one piece when an escape or the end is reached.
  size_t plain = 0;  // start of the run not yet copied
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const size_t length = utf8SequenceLength(text.substr(i));
      if (length == 0) return false;
      i += length;
      continue;
    }
    const char* escape = nullptr;
    switch (c) {
      case '"':
        escape = "\\\"";
        break;
      case '\\':
        escape = "\\\\";
        break;
      case '\b':
        escape = "\\b";
        break;
      case '\f':
        escape = "\\f";
        break;
      case '\n':
        escape = "\\n";
        break;
      case '\r':
        escape = "\\r";
        break;
      case '\t':
        escape = "\\t";
        break;
      default:
        break;
    }
    if (escape == nullptr && c >= 0x20) {
      ++i;
      continue;
    }
    out.append(text.substr(plain, i - plain));
    if (escape != nullptr) {
      out += escape;
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
    // Steps past the escaped byte, so the next plain run starts after it.
    plain = ++i;
  }
  out.append(text.substr(plain));
  out += '"';
  return true;
}

}  // namespace orvane
