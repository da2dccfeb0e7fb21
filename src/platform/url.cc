// SPDX-License-Identifier: Apache-2.0
#include "platform/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

#include "platform/raii.h"

namespace orvane {

std::optional<std::string> urlHost(std::string_view url) {
  // libcurl reads a C string: text with an embedded NUL would be parsed cut short.
  if (url.find('\0') != std::string_view::npos) return std::nullopt;
  // The copy gives libcurl a NUL-terminated buffer.
  const std::string text(url);

  const CurlUrl handle(curl_url());
  if (!handle) return std::nullopt;
  // CURLU_NON_SUPPORT_SCHEME lets any scheme parse, not only those libcurl can fetch. No default
  // scheme is passed, so text without a scheme fails here.
  const CURLUcode set = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (set != CURLUE_OK) return std::nullopt;

  char* host = nullptr;
  const CURLUcode got = curl_url_get(handle.get(), CURLUPART_HOST, &host, 0);
  const CurlText owned(host);
  if (got != CURLUE_OK || owned == nullptr || *owned == '\0') return std::nullopt;
  return std::string(owned.get());
}

namespace {
// Reads one component under the same rules as urlHost: a failed get or an empty text gives
// nothing. A URL that names no port therefore gives nothing for CURLUPART_PORT.
std::optional<std::string> part(const CurlUrl& handle, CURLUPart which) {
  char* text = nullptr;
  const CURLUcode got = curl_url_get(handle.get(), which, &text, 0);
  const CurlText owned(text);
  if (got != CURLUE_OK || owned == nullptr || *owned == '\0') return std::nullopt;
  return std::string(owned.get());
}
// The cast to unsigned char keeps bytes above 127 out of the negative range, which tolower does
// not accept.
std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}
}  // namespace

std::optional<std::string> urlOrigin(std::string_view url) {
  if (url.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string text(url);
  const CurlUrl handle(curl_url());
  if (!handle) return std::nullopt;
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  const auto scheme = part(handle, CURLUPART_SCHEME);
  const auto host = part(handle, CURLUPART_HOST);
  if (!scheme || !host) return std::nullopt;
  // Without CURLU_DEFAULT_PORT the port is answered only when the URL names one; a named
  // default port is the same origin as none.
  std::string origin = lowered(*scheme) + "://" + lowered(*host);
  if (const auto port = part(handle, CURLUPART_PORT)) {
    const bool isDefault =
        (lowered(*scheme) == "https" && *port == "443") || (lowered(*scheme) == "http" && *port == "80");
    if (!isDefault) origin += ":" + *port;
  }
  return origin;
}

}  // namespace orvane
