// SPDX-License-Identifier: Apache-2.0
#pragma once
// How the request core turns what came back from the server into a reply dictionary or an
// error. Kept apart from the transport so that it is a pure function of (status, body): the
// unit tests and the fuzz target drive it without a socket.
//
// Every failure of the server protocol is one Error form, the protocol error:
//   domain "NSURLErrorDomain", code 1, and a message from the list below or a text that
//   came from elsewhere verbatim (the server's "message", the transport's error text).

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "orvane/error.h"

namespace orvane {

// The top-level JSON object of a reply. It is always an object (never an array, string or
// number): interpretReply refuses everything else.
using ReplyDictionary = nlohmann::json;

inline constexpr const char* kProtocolErrorDomain = "NSURLErrorDomain";
inline constexpr int kProtocolErrorCode = 1;

// The fixed messages of the server protocol.
inline constexpr const char* kBaseURLNotConfigured = "baseURL not configured!";
inline constexpr const char* kParseResponseError = "parse response error";
inline constexpr const char* kParseServerResponseError = "parse server response error";
inline constexpr const char* kNoValidResponse = "no valid response";
// A value of the request body is not valid UTF-8, so no JSON can carry it; nothing is sent.
inline constexpr const char* kBodyNotSerialisable = "request body is not valid UTF-8";
// The joined base URL and path do not parse as an absolute URL.
inline constexpr const char* kInvalidURL = "invalid URL";
// The URL parses, but its scheme is neither http nor https: no HTTP response can come back.
inline constexpr const char* kUnsupportedURLScheme = "unsupported URL scheme";
// The transfer ended without an error, yet with no HTTP status line.
inline constexpr const char* kNoHTTPResponse = "no HTTP response";
// The call's stop was requested, or the transport was destroyed, while the exchange was
// still in flight.
inline constexpr const char* kRequestCancelled = "request cancelled";
// The server's refusal (with 404) of a credential it does not know, or no longer knows.
inline constexpr const char* kUnknownCredential = "unknown credential";

Error protocolError(std::string message);

// The kind of a reply's failure: 429 is rateLimited and 502, 503 and 504 serverUnavailable,
// whatever the body; otherwise a body that is not a JSON object cannot be used, whatever the
// status; any status but 200 with an object is the server's refusal; 200 is none.
ErrorKind kindOfReply(long status, bool bodyIsObject);

// Interprets a complete HTTP response. Failures carry the kind kindOfReply() gives (a 404
// kUnknownCredential is credentialUnknown) and the status.
//   status 200 and a body that is a JSON object      -> that object, unchanged
//   any status, body not JSON (empty, HTML, a bare
//     string or number, invalid UTF-8, cut short)    -> "parse response error"
//   any status, body a JSON array                     -> "parse response error": the protocol
//                                                        only ever answers with an object
//   other status, object with a string "message"      -> that string, verbatim
//   other status, object without a string "message"   -> "parse server response error"
// Only exactly 200 is success: 201 and the other 2xx codes are failure replies.
// Never throws.
Result<ReplyDictionary> interpretReply(long status, std::string_view body);

// The same, and every failure's detail names `url` (shownURL) and says what was expected
// against what came: its type (`contentType` as the server sent it), its size and status, e.g.
//   expected a JSON object from https://auth.example.com/api/verifyRequest, got text/html
//   (412 bytes, status 502)
// The server's own text appears only through printableText().
Result<ReplyDictionary> interpretReply(long status, std::string_view body, std::string_view url,
                                       std::string_view contentType);

}  // namespace orvane
