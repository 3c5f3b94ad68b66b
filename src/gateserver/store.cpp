/*
 * Picks the store: PostgreSQL when a store URL is given, otherwise SQLite at dbPath.
 */
#include "gateserver/store.h"

namespace px::gate {

std::unique_ptr<Store> OpenStore(const std::string& storeUrl, const std::string& dbPath) {
  return storeUrl.empty() ? OpenSqliteStore(dbPath) : OpenPostgresStore(storeUrl);
}

}  // namespace px::gate
