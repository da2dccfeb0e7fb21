#include "http/http_reply.h"

#include <utility>

namespace orvane {

Error protocolError(std::string message) {
  return Error{kProtocolErrorDomain, kProtocolErrorCode, std::move(message)};
}

Result<ReplyDictionary> interpretReply(long status, std::string_view body) {
  // allow_exceptions = false: a malformed body becomes a discarded value instead of a throw,
  // so hostile bytes cannot unwind through the transport thread.
  ReplyDictionary reply = ReplyDictionary::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!reply.is_object()) return protocolError(kParseResponseError);
  if (status == 200) return reply;

  // A failure reply is read for its "message" alone; any error code the server adds is not
  // passed on, because callers tell failures apart by their text only.
  const auto message = reply.find("message");
  if (message == reply.end() || !message->is_string()) {
    return protocolError(kParseServerResponseError);
  }
  return protocolError(message->get<std::string>());
}

}  // namespace orvane
