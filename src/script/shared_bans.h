#pragma once
// Shared bans (bans_store = database): the ban list's store is a table of
// the scripts' database, read by every server that uses the same database.
#include <memory>
#include <string>

#include "server/ban_port.h"

namespace vyr {

// A store over `database` (the database setting). It opens its own
// connection on a thread of its own, so the main loop never waits for it.
std::unique_ptr<BanStore> makeDatabaseBanStore(const std::string& database);

}  // namespace vyr
