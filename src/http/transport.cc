// SPDX-License-Identifier: Apache-2.0
#include "http/transport.h"

#include <curl/curl.h>

#include <charconv>

#include "http/http_reply.h"
#include "orvane/printable_text.h"
#include "platform/log.h"
#include "platform/raii.h"

namespace orvane {
namespace {

// True for a host that names this machine: cleartext to it never crosses a network.
bool isLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  if (host.substr(0, 4) != "127.") return false;
  return host.find_first_not_of("0123456789.") == std::string_view::npos;
}

std::optional<std::string> urlPart(const CurlUrl& url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url.get(), part, &text, 0) != CURLUE_OK) return std::nullopt;
  const CurlText owned(text);
  return std::string(text);
}

}  // namespace

std::string shownURL(std::string_view text, bool withPort) {
  CurlUrl url(curl_url());
  const std::string owned(text);
  if (!url ||
      curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_PATH_AS_IS | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return "an unparsable URL";
  }
  const auto part = [&url](CURLUPart which, unsigned flags) -> std::string {
    char* value = nullptr;
    if (curl_url_get(url.get(), which, &value, flags) != CURLUE_OK) return {};
    const CurlText owned(value);
    return value;
  };
  std::string shown = part(CURLUPART_SCHEME, 0) + "://" + part(CURLUPART_HOST, 0);
  const std::string port = part(CURLUPART_PORT, withPort ? CURLU_DEFAULT_PORT : 0);
  if (!port.empty()) shown += ":" + port;
  shown += part(CURLUPART_PATH, 0);
  // A URL's parts are ASCII once parsed, but a host or path may still hold control bytes.
  return printableText(shown);
}

std::string shownDuration(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
  return std::to_string(duration.count()) + " ms";
}

Result<void> transportPolicy(std::string_view text, const TransportSecurity& security) {
  CurlUrl url(curl_url());
  if (!url) return withKind(protocolError(curl_easy_strerror(CURLE_OUT_OF_MEMORY)), ErrorKind::network);
  // PATH_AS_IS: the path is judged as it will be sent. NON_SUPPORT_SCHEME: an unknown scheme
  // parses, so that it gets the scheme's own message rather than "invalid URL".
  const std::string owned(text);
  if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_PATH_AS_IS | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    Error error = withKind(protocolError(kInvalidURL), ErrorKind::invalidArgument);
    error.detail = "the configured base URL and the request's path do not make an absolute URL";
    return error;
  }
  const std::optional<std::string> scheme = urlPart(url, CURLUPART_SCHEME);
  if (!scheme) return withKind(protocolError(kInvalidURL), ErrorKind::invalidArgument);
  if (*scheme != "http" && *scheme != "https") {
    Error error = withKind(protocolError(kUnsupportedURLScheme), ErrorKind::invalidArgument);
    error.detail = "the URL " + shownURL(text) + " must start with https:// (or http:// to this machine)";
    return error;
  }
  if (*scheme == "http" && !security.allowInsecureHttp) {
    const std::optional<std::string> host = urlPart(url, CURLUPART_HOST);
    if (!host || !isLoopbackHost(*host)) {
      Error error = withKind(protocolError(kInsecureHttpRefused), ErrorKind::invalidArgument);
      error.detail = "refused to send to " + shownURL(text) + " in clear text";
      return error;
    }
  }
  return {};
}

Error cancelledError() { return withKind(protocolError(kRequestCancelled), ErrorKind::cancelled); }

void logTo(const CallContext& context, LogLevel level, std::string_view line) {
  if (!context.log) return logLine(level, line);
  try {
    context.log(level, line);
  } catch (...) {
    // A handler that throws loses its line; the call it describes goes on.
  }
}

std::chrono::milliseconds remainingTime(const CallContext& context, std::chrono::milliseconds timeout) {
  if (!context.deadline) return timeout;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*context.deadline - std::chrono::steady_clock::now());
  return std::min(timeout, left);
}

std::optional<std::chrono::seconds> parseRetryAfter(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() &&
         (value.back() == ' ' || value.back() == '\t' || value.back() == '\r' || value.back() == '\n')) {
    value.remove_suffix(1);
  }
  // Digits only: a sign is not part of the field's syntax.
  if (value.empty() || value.front() < '0' || value.front() > '9') return std::nullopt;
  // A day at most: a server that asks for longer is not asking for a retry.
  constexpr int64_t kLongest = 86'400;
  int64_t seconds = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (error == std::errc::result_out_of_range && end == value.data() + value.size()) {
    return std::chrono::seconds(kLongest);
  }
  if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return std::chrono::seconds(std::min(seconds, kLongest));
}

}  // namespace orvane
