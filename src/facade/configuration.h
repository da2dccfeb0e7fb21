#pragma once
// The process-wide configuration: client identifier, base URL and origin. The application
// sets it before it starts operations, but nothing enforces that, so reads and writes go
// through a mutex: a ceremony reading the origin while configure() runs must see either the
// old or the new text, never a torn one.

#include <optional>
#include <string>

namespace orvane::configuration {

struct Snapshot {
  std::optional<std::string> clientId;
  std::optional<std::string> baseURL;
  std::string origin;
};

Snapshot current();
void configure(const std::string& clientId, const std::string& baseURL);
void setOrigin(const std::string& origin);
// Back to the state of a fresh process; for tests.
void reset();

}  // namespace orvane::configuration
