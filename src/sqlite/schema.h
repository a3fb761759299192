// The store's tables and the script that creates a new store file.
#pragma once

#include <string_view>

#include "base/result.h"
#include "sqlite/connection.h"

namespace sqlite {

// Creates the three tables (profile with its one seed row) and the four indexes in one
// transaction. The declared types and defaults are part of the file other copies read.
extern const std::string_view kCreationScript;

// Creates a new store file at settings.path by running `script` on a temporary connection.
// Also sets up a file that is there but holds no table (empty, or a first start cut short).
// Refuses a file that already holds tables (the script drops tables, which would lose data)
// and one that cannot be read with the key. If the script fails on a file that was missing or
// empty, the half-made file is removed so that the next start creates it anew.
base::Error CreatDB(const ConnectionSettings& settings, std::string_view script = kCreationScript);

// The number of tables in the store `conn` is open on; an error when it cannot be read.
base::Result<int64_t> CountTables(Connection& conn);

}  // namespace sqlite
