// SPDX-License-Identifier: Apache-2.0
#include "platform/url.h"

#include <curl/curl.h>

#include "platform/raii.h"

namespace orvane {

std::optional<std::string> urlHost(std::string_view url) {
  // libcurl reads a C string: text with an embedded NUL would be parsed cut short.
  if (url.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string text(url);

  const CurlUrl handle(curl_url());
  if (!handle) return std::nullopt;
  const CURLUcode set = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (set != CURLUE_OK) return std::nullopt;

  char* host = nullptr;
  const CURLUcode got = curl_url_get(handle.get(), CURLUPART_HOST, &host, 0);
  const CurlText owned(host);
  if (got != CURLUE_OK || owned == nullptr || *owned == '\0') return std::nullopt;
  return std::string(owned.get());
}

}  // namespace orvane
