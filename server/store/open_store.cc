// SPDX-License-Identifier: Apache-2.0
#include "server/store/open_store.h"

#include "server/auth_server.h"
#include "server/refusal.h"
#include "server/store/sqlite_store.h"

namespace orvane {

Result<DatabaseLocation> DatabaseLocation::parse(std::string_view text) {
  constexpr std::string_view kSqlite = "sqlite:";
  const std::string quoted = "database location \"" + std::string(text) + "\"";
  if (text.starts_with("postgresql://") || text.starts_with("postgres://")) {
    return server::badRequest("PostgreSQL is not supported by this server yet; give sqlite:PATH");
  }
  if (!text.starts_with(kSqlite)) return server::badRequest(quoted + " names no engine; give sqlite:PATH");
  text.remove_prefix(kSqlite.size());
  if (text.empty()) return server::badRequest(quoted + " names no file");
  return DatabaseLocation(std::filesystem::path(text));
}

namespace server {

Result<std::unique_ptr<Store>> openStore(const DatabaseLocation& location) {
  switch (location.engine()) {
    case DatabaseLocation::Engine::sqlite: {
      auto store = SqliteStore::open(location.path());
      if (!store.ok()) return store.error();
      return std::unique_ptr<Store>(std::move(store).value());
    }
  }
  return badRequest("unknown database engine");
}

}  // namespace server
}  // namespace orvane
