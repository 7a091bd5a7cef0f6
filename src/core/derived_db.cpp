/*
 * Opens a database that can be started afresh, and replaces it when the engine reports damage. One
 * attempt creates the file, opens it and runs the caller's preparation. If that preparation fails
 * on damage, the connection is closed, the file is renamed away and a second attempt runs on the
 * vacated path. Other failures go back to the caller with the file left in place.
 */
#include "core/derived_db.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <system_error>

#include "core/store_files.hpp"
#include "util/time.hpp"

namespace tq::core {

namespace fs = std::filesystem;

namespace {

struct Attempt {
    Result<util::Db> db;
    bool damaged = false;
};

Attempt try_open(const fs::path& path, const std::function<Status(util::Db&)>& prepare) {
    // Made private before the engine creates it; its journal files take the
    // same mode. An empty file is an empty database.
    if (const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        fd >= 0)
        ::close(fd);
    auto db = util::Db::open(path.string());
    if (!db) return {fail(db.error()), false};
    // Damage is judged only here, while the connection that holds the last error is still open.
    if (auto st = prepare(*db); !st) return {fail(st.error()), db->last_error_is_damage()};
    return {std::move(*db), false};
}

Result<fs::path> set_aside(const fs::path& path) {
    const fs::path backup = backup_path_for(path, util::now_unix_seconds());
    std::error_code ec;
    fs::rename(path, backup, ec);
    if (ec) return fail(fmt::format("移开损坏的数据库失败：{}", ec.message()));
    fs::path wal = path, shm = path, wal_backup = backup;
    wal += "-wal";
    shm += "-shm";
    wal_backup += "-wal";
    if (fs::exists(wal, ec)) fs::rename(wal, wal_backup, ec);
    // Does nothing after a successful rename; after a failed one it deletes the log, which belongs
    // to the old file and not to the fresh one.
    fs::remove(wal, ec);
    fs::remove(shm, ec);
    return backup;
}

}  // namespace

Result<DerivedDb> open_derived_db(const fs::path& path, const std::function<Status(util::Db&)>& prepare) {
    Attempt first = try_open(path, prepare);
    if (first.db) return DerivedDb{std::move(*first.db), std::nullopt};
    if (!first.damaged) return fail(first.db.error());
    first.db = fail(std::string());  // the damaged connection closes before the file moves
    fs::path backup = TRY(set_aside(path));
    Attempt fresh = try_open(path, prepare);
    if (!fresh.db) return fail(fresh.db.error());
    return DerivedDb{std::move(*fresh.db), std::move(backup)};
}

}  // namespace tq::core
