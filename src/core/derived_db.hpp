#pragma once
// Databases that only mirror or index data kept elsewhere (the session list,
// the knowledge index). A damaged one must never block the commands that use
// it: it is moved aside and started afresh.
#include <filesystem>
#include <functional>
#include <optional>

#include "util/result.hpp"
#include "util/sqlite.hpp"

namespace tq::core {

struct DerivedDb {
    util::Db db;
    // Where the damaged file went when this open started a fresh one.
    std::optional<std::filesystem::path> set_aside;
};

// Opens `path` (created 0600 when missing) and runs `prepare` (pragmas,
// schema). When SQLite reports the file damaged on the way, the file is moved
// to "{name}.corrupt.{unix}.bak" (its -wal beside it, its -shm dropped) and a
// fresh database is prepared in its place.
Result<DerivedDb> open_derived_db(const std::filesystem::path& path,
                                  const std::function<Status(util::Db&)>& prepare);

}  // namespace tq::core
