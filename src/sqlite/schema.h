// The store's tables and the script that creates a new store file.
#pragma once

#include <string_view>

#include "common/result.h"
#include "sqlite/connection.h"

namespace sqlite {

// Creates the three tables (profile with its one seed row) and the four indexes in one
// transaction. The declared types and defaults are part of the file other copies read.
extern const std::string_view kCreationScript;

// Creates a new store file at settings.path by running `script` on a temporary connection.
// Refuses a file that already holds tables (the script drops tables, which would lose data).
// If the script fails, the half-made file is removed so that the next start creates it anew.
common::Error CreatDB(const ConnectionSettings& settings,
                      std::string_view script = kCreationScript);

}  // namespace sqlite
