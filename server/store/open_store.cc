// SPDX-License-Identifier: Apache-2.0
#include "server/store/open_store.h"

#include <libpq-fe.h>

#include "server/auth_server.h"
#include "server/refusal.h"
#include "server/store/postgres_store.h"
#include "server/store/sqlite_store.h"

namespace orvane {

Result<DatabaseLocation> DatabaseLocation::parse(std::string_view text) {
  constexpr std::string_view kSqlite = "sqlite:";
  const std::string quoted = "database location \"" + std::string(text) + "\"";
  if (text.starts_with("postgresql://") || text.starts_with("postgres://")) {
    // Read now, so a typing mistake stops the server before it starts. The text is not
    // repeated: it may hold a password.
    const std::string uri(text);
    char* why = nullptr;
    PQconninfoOption* options = PQconninfoParse(uri.c_str(), &why);
    if (options == nullptr) {
      std::string message = why != nullptr ? why : "out of memory";
      PQfreemem(why);
      while (!message.empty() && message.back() == '\n') message.pop_back();
      return server::badRequest("the PostgreSQL connection URI cannot be read: " + message);
    }
    PQconninfoFree(options);
    return DatabaseLocation::postgresql(uri);
  }
  if (!text.starts_with(kSqlite)) {
    return server::badRequest(quoted + " names no engine; give sqlite:PATH or postgresql://URI");
  }
  text.remove_prefix(kSqlite.size());
  if (text.empty()) return server::badRequest(quoted + " names no file");
  return DatabaseLocation(std::filesystem::path(text));
}

namespace server {

Result<std::unique_ptr<Store>> openStore(const DatabaseLocation& location, size_t poolSize) {
  switch (location.engine()) {
    case DatabaseLocation::Engine::sqlite: {
      auto store = SqliteStore::open(location.path());
      if (!store.ok()) return store.error();
      return std::unique_ptr<Store>(std::move(store).value());
    }
    case DatabaseLocation::Engine::postgresql: {
      PostgresStore::Options options;
      // Only the PostgreSQL store gets the pool size; the SQLite branch ignores it.
      options.poolSize = poolSize;
      auto store = PostgresStore::open(location.uri(), options);
      if (!store.ok()) return store.error();
      return std::unique_ptr<Store>(std::move(store).value());
    }
  }
  // Reached only when the engine matches neither case above, since both cases return.
  return badRequest("unknown database engine");
}

}  // namespace server
}  // namespace orvane
