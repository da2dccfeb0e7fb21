// SPDX-License-Identifier: Apache-2.0
#include "http/http_reply.h"

#include <string>
#include <utility>

#include "http/transport.h"
#include "orvane/printable_text.h"

namespace orvane {

Error protocolError(std::string message) { return Error{kProtocolErrorDomain, kProtocolErrorCode, std::move(message)}; }

ErrorKind kindOfReply(long status, bool bodyIsObject) {
  // Asked to come back later: that holds whatever came with it, a proxy's HTML page included.
  if (status == 429) return ErrorKind::rateLimited;
  if (status == 502 || status == 503 || status == 504) return ErrorKind::serverUnavailable;
  if (!bodyIsObject) return ErrorKind::badServerReply;  // whatever the status: nothing to read
  if (status == 200) return ErrorKind::none;
  return ErrorKind::serverRefused;  // the server answered, and said no
}

namespace {

// What came instead of a JSON object, in a few words.
std::string whatCame(const ReplyDictionary& parsed, std::string_view body, std::string_view contentType) {
  if (body.empty()) return "an empty body";
  switch (parsed.type()) {
    case ReplyDictionary::value_t::array:
      return "a JSON array";
    case ReplyDictionary::value_t::string:
      return "a JSON string";
    case ReplyDictionary::value_t::boolean:
      return "a JSON boolean";
    case ReplyDictionary::value_t::null:
      return "JSON null";
    case ReplyDictionary::value_t::number_integer:
    case ReplyDictionary::value_t::number_unsigned:
    case ReplyDictionary::value_t::number_float:
      return "a JSON number";
    default:
      break;
  }
  // Not JSON: the declared type says most (an HTML error page of a proxy), unless it claims
  // to be JSON.
  std::string_view type = contentType.substr(0, contentType.find(';'));
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  if (type.empty() || type.find("json") != std::string_view::npos) return "malformed JSON";
  return printableText(type);
}

std::string sizeAndStatus(std::string_view body, long status) {
  return "(" + std::to_string(body.size()) + " bytes, status " + std::to_string(status) + ")";
}

}  // namespace

Result<ReplyDictionary> interpretReply(long status, std::string_view body) {
  return interpretReply(status, body, {}, {});
}

Result<ReplyDictionary> interpretReply(long status, std::string_view body, std::string_view url,
                                       std::string_view contentType) {
  // Only a failure names the URL: a reply read fine costs nothing for it.
  const auto from = [url] { return url.empty() ? std::string("the server") : shownURL(url); };
  // allow_exceptions = false: a malformed body becomes a discarded value instead of a throw,
  // so hostile bytes cannot unwind through the transport thread.
  ReplyDictionary reply = ReplyDictionary::parse(body, nullptr, /*allow_exceptions=*/false);
  const int shownStatus = static_cast<int>(status);
  if (!reply.is_object()) {
    Error error = withKind(protocolError(kParseResponseError), kindOfReply(status, false), shownStatus);
    error.detail = "expected a JSON object from " + from() + ", got " + whatCame(reply, body, contentType) + " " +
                   sizeAndStatus(body, status);
    return error;
  }
  if (status == 200) return reply;

  // A failure reply is read for its "message" alone; any error code the server adds is not
  // passed on: the kind and the status say what code needs to know.
  const auto message = reply.find("message");
  ErrorKind kind = kindOfReply(status, true);
  if (message == reply.end() || !message->is_string()) {
    Error error = withKind(protocolError(kParseServerResponseError), kind, shownStatus);
    error.detail = "expected a JSON object with a text \"message\" from " + from() + ", got one without " +
                   sizeAndStatus(body, status);
    return error;
  }
  std::string text = message->get<std::string>();
  if (status == 404 && text == kUnknownCredential) kind = ErrorKind::credentialUnknown;
  Error error = withKind(protocolError(text), kind, shownStatus);
  error.detail = from() + " refused the request with status " + std::to_string(status) + ": " + printableText(text);
  if (kind == ErrorKind::credentialUnknown) error.detail += "; this device must register again";
  return error;
}

}  // namespace orvane
