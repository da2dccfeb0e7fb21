// SPDX-License-Identifier: Apache-2.0
#include "http/http_reply.h"

#include <utility>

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

Result<ReplyDictionary> interpretReply(long status, std::string_view body) {
  // allow_exceptions = false: a malformed body becomes a discarded value instead of a throw,
  // so hostile bytes cannot unwind through the transport thread.
  ReplyDictionary reply = ReplyDictionary::parse(body, nullptr, /*allow_exceptions=*/false);
  const int shownStatus = static_cast<int>(status);
  if (!reply.is_object()) {
    return withKind(protocolError(kParseResponseError), kindOfReply(status, false), shownStatus);
  }
  if (status == 200) return reply;

  // A failure reply is read for its "message" alone; any error code the server adds is not
  // passed on: the kind and the status say what code needs to know.
  const auto message = reply.find("message");
  ErrorKind kind = kindOfReply(status, true);
  if (message == reply.end() || !message->is_string()) {
    return withKind(protocolError(kParseServerResponseError), kind, shownStatus);
  }
  std::string text = message->get<std::string>();
  if (status == 404 && text == kUnknownCredential) kind = ErrorKind::credentialUnknown;
  return withKind(protocolError(std::move(text)), kind, shownStatus);
}

}  // namespace orvane
