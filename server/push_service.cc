// SPDX-License-Identifier: Apache-2.0
#include "push_service.h"

#include <httplib.h>

#include <charconv>
#include <memory>
#include <nlohmann/json.hpp>

#include "auth_service.h"
#include "refusal.h"

namespace orvane::server {

using nlohmann::json;

namespace {

// Returns the text after "Bearer " only when the header starts with that exact, case-sensitive
// scheme and has something after it, so "Bearer " alone gives nullopt.
std::optional<std::string> bearer(const httplib::Request& req) {
  constexpr std::string_view kScheme = "Bearer ";
  const std::string header = req.get_header_value("Authorization");
  if (header.size() <= kScheme.size() || header.compare(0, kScheme.size(), kScheme) != 0) return std::nullopt;
  return header.substr(kScheme.size());
}

void replyMessage(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  // The replace error handler makes dump() substitute invalid UTF-8 in the message instead of
  // throwing.
  res.set_content(json{{"message", message}}.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

std::string requestLine(const httplib::Request& req) {
  return req.method + " " + req.path + " from " + req.remote_addr;
}

// Yields the id only when the whole text is a positive decimal number: "42" gives 42, while "",
// "42x" and "-3" give 0, which replays everything still queued.
int64_t parseEventId(const std::string& text) {
  int64_t id = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
  return error == std::errc() && end == text.data() + text.size() && id > 0 ? id : 0;
}

}  // namespace

// Per-connection state, kept alive by the content provider; generation is the token's count when
// this stream opened, and a later stream for the same token raises it.
struct PushService::Stream {
  std::string token;
  int64_t lastId = 0;
  uint64_t generation = 0;
  bool opened = false;
};

// lastId_ starts from microseconds since the epoch, so event ids continue from the clock rather
// than from zero after a restart.
PushService::PushService(std::chrono::milliseconds heartbeat, std::function<int64_t()> now,
                         std::function<void(const std::string&)> log)
    : heartbeat_(heartbeat),
      now_(std::move(now)),
      log_(std::move(log)),
      lastId_(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count()) {}

void PushService::serveToken(AuthService& service, const httplib::Request& req, httplib::Response& res) {
  const auto accessToken = bearer(req);
  if (!accessToken) return replyMessage(res, 401, "an access token is required");
  const auto token = service.issueDeviceToken(*accessToken);
  if (!token.ok()) {
    // Refusals below 500 pass their own message to the client; 5xx ones are logged, and the client
    // gets generic text.
    const int status = refusalStatus(token.error());
    if (status < 500) return replyMessage(res, status, token.error().message);
    log_(requestLine(req) + ": " + token.error().message);
    if (status == 503) res.set_header("Retry-After", std::to_string(server::kRetryAfterSeconds));
    return replyMessage(res, status, serverErrorMessage(status));
  }
  res.set_content(json{{"deviceToken", token.value()}}.dump(), "application/json");
}

void PushService::serveStream(AuthService& service, const httplib::Request& req, httplib::Response& res) {
  const auto token = bearer(req);
  // A missing token counts as unknown and gets 401; only a failed lookup becomes 503.
  const auto known = token ? service.isDeviceToken(*token) : Result<bool>(false);
  if (!known.ok()) {
    log_(requestLine(req) + ": " + known.error().message);
    res.set_header("Retry-After", std::to_string(kRetryAfterSeconds));
    return replyMessage(res, 503, "push stream unavailable; try again later");
  }
  if (!known.value()) return replyMessage(res, 401, "unknown device token");
  auto stream = std::make_shared<Stream>();
  stream->token = *token;
  stream->lastId = parseEventId(req.get_header_value("Last-Event-ID"));
  {
    const std::lock_guard lock(mutex_);
    if (stopping_) return replyMessage(res, 503, "server is stopping");
    if (openStreams_ >= kMaxStreams) return replyMessage(res, 503, "too many open push streams");
    ++openStreams_;
    // Raising the token's generation makes any older stream for it see a mismatch in nextChunk and
    // end; the notify below wakes it.
    stream->generation = ++generation_[*token];
  }
  changed_.notify_all();  // an older stream for the token ends
  res.set_header("Cache-Control", "no-store");
  res.set_chunked_content_provider(
      "text/event-stream",
      [this, stream](size_t, httplib::DataSink& sink) {
        const std::string chunk = nextChunk(*stream);
        if (chunk.empty()) {
          sink.done();
          return true;
        }
        return sink.write(chunk.data(), chunk.size());
      },
      [this](bool) {
        const std::lock_guard lock(mutex_);
        --openStreams_;
      });
}

void PushService::purge(std::deque<Event>& queue) {
  const int64_t now = now_();
  // An event whose expiry equals the current time is already dropped.
  std::erase_if(queue, [&](const Event& e) { return e.expires <= now; });
}

std::string PushService::pendingEvents(Stream& stream) {
  std::string out;
  const auto queue = queues_.find(stream.token);
  if (queue == queues_.end()) return out;
  purge(queue->second);
  for (const Event& e : queue->second) {
    // Ids only grow, so skipping those at or below lastId and then advancing it sends each event
    // once: with lastId 5 and ids 4, 6 and 7 it writes 6 and 7 and leaves lastId at 7.
    if (e.id <= stream.lastId) continue;
    out += "id: " + std::to_string(e.id) + "\ndata: " + e.payload + "\n\n";
    stream.lastId = e.id;
  }
  return out;
}

std::string PushService::nextChunk(Stream& stream) {
  std::unique_lock lock(mutex_);
  const auto ended = [&] { return stopping_ || generation_[stream.token] != stream.generation; };
  if (ended()) return "";
  std::string chunk;
  // The first chunk always carries the open comment, so the client sees the stream before any
  // event.
  if (!stream.opened) {
    stream.opened = true;
    chunk = ": stream open\n\n";
  }
  chunk += pendingEvents(stream);
  if (!chunk.empty()) return chunk;
  // Waits up to one heartbeat and rechecks on each notify for an end or new events; a timeout with
  // neither yields the heartbeat comment.
  changed_.wait_for(lock, heartbeat_, [&] {
    if (ended()) return true;
    chunk = pendingEvents(stream);
    return !chunk.empty();
  });
  // An end seen while waiting wins over any events collected.
  if (ended()) return "";
  return chunk.empty() ? ": heartbeat\n\n" : chunk;
}

void PushService::publish(const std::string& deviceToken, const std::string& payload, int64_t expires) {
  {
    const std::lock_guard lock(mutex_);
    auto& queue = queues_[deviceToken];
    purge(queue);
    // One counter serves all tokens, so a single token's ids have gaps.
    queue.push_back(Event{++lastId_, payload, expires});
    while (queue.size() > kMaxQueued) queue.pop_front();
    for (auto& [token, waiting] : queues_) purge(waiting);
    // Purging every queue and erasing the empty ones limits memory to tokens with live events.
    std::erase_if(queues_, [](const auto& entry) { return entry.second.empty(); });
  }
  changed_.notify_all();
}

void PushService::shutdown() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // Wakes every waiting nextChunk, which then returns empty text and ends its stream.
  changed_.notify_all();
}

}  // namespace orvane::server
