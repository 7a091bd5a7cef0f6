#include "backup/restore_journal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <map>
#include <system_error>

#include "backup/snapshot.hpp"
#include "core/app_state.hpp"
#include "core/log.hpp"
#include "core/store_files.hpp"
#include "util/guarded.hpp"

namespace tq::backup {

const json::Record<RestoreJournal>& json_record(const RestoreJournal*) {
    static const json::Record<RestoreJournal> r("RestoreJournal", {
        json::defaulted("source", &RestoreJournal::source),
        json::defaulted("safetyBackup", &RestoreJournal::safetyBackup),
        json::defaulted("workspaceRoot", &RestoreJournal::workspaceRoot),
        json::defaulted("startedAt", &RestoreJournal::startedAt),
        json::defaulted("attempts", &RestoreJournal::attempts),
    });
    return r;
}

namespace {

namespace fs = std::filesystem;

// First the restore is finished; when that fails or dies, two roll-backs are
// tried; a journal past them is given up with a notice.
constexpr uint64_t kFinishAttempts = 1;
constexpr uint64_t kMaxAttempts = 3;

fs::path journal_path(const fs::path& data_dir) { return data_dir / kRestoreJournalFile; }

Guarded<std::map<fs::path, std::vector<std::string>>>& startup_notices() {
    static Guarded<std::map<fs::path, std::vector<std::string>>> notices;
    return notices;
}

// The journal's removal must reach the disk before the restore is reported
// done, or a power cut would replay a finished restore.
void sync_folder(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

Status apply_from(core::AppState& state, const std::string& root, const std::string& rel) {
    const auto snapshot = TRY(read_snapshot(root, rel));
    RestoreResult ignored;
    return apply_snapshot(state, snapshot, ignored);
}

}  // namespace

Status begin_restore_journal(const fs::path& data_dir, const RestoreJournal& journal) {
    return core::write_json_atomic(journal_path(data_dir), journal);
}

void end_restore_journal(const fs::path& data_dir) {
    std::error_code ec;
    if (fs::remove(journal_path(data_dir), ec)) sync_folder(data_dir);
}

std::optional<std::string> recover_interrupted_restore(core::AppState& state) {
    const fs::path path = journal_path(state.data_dir);
    auto loaded = core::load_store<RestoreJournal>(path);
    if (loaded.state == core::StoreLoad::missing) {
        std::error_code ec;
        if (!fs::exists(path, ec)) return std::nullopt;
    }
    const auto log = [&](std::string_view level, const std::string& line) {
        core::write_log_line(state.data_dir, level, line);
    };
    if (loaded.state != core::StoreLoad::loaded) {
        end_restore_journal(state.data_dir);
        log("ERROR", "An interrupted restore left an unreadable journal; nothing was finished or rolled back");
        return std::string("上次数据恢复在完成前被中断，且恢复记录无法读取；恢复前的数据保存在工作区 backups "
                           "文件夹中的 tavro-pre-restore 安全快照里，请手动恢复");
    }
    RestoreJournal journal = std::move(loaded.value);
    std::string why = "上次启动时的处理也被中断";
    while (journal.attempts < kMaxAttempts) {
        const bool finishing = journal.attempts < kFinishAttempts;
        ++journal.attempts;
        // Recorded first: a recovery that dies moves on to the next step.
        if (auto st = begin_restore_journal(state.data_dir, journal); !st) {
            why = st.error();
            break;
        }
        const std::string& rel = finishing ? journal.source : journal.safetyBackup;
        auto applied = apply_from(state, journal.workspaceRoot, rel);
        if (applied) {
            end_restore_journal(state.data_dir);
            if (finishing) {
                log("WARN", fmt::format("Interrupted restore of {} was finished at start", rel));
                return fmt::format("上次数据恢复在完成前被中断，本次启动已继续完成恢复（快照 {}）", rel);
            }
            log("WARN", fmt::format("Interrupted restore of {} was rolled back to {} at start", journal.source, rel));
            return fmt::format("上次数据恢复在完成前被中断且无法继续（{}），本次启动已从安全快照 {} 回滚到恢复前的数据",
                               why, rel);
        }
        why = applied.error();
        log("ERROR", fmt::format("Recovering the interrupted restore from {} failed: {}", rel, why));
    }
    end_restore_journal(state.data_dir);
    log("ERROR", fmt::format("Gave up the interrupted restore of {}; the earlier data is in {}", journal.source,
                             journal.safetyBackup));
    return fmt::format("上次数据恢复在完成前被中断，继续与回滚均未成功（{}）；恢复前的数据保存在安全快照 {}，请手动恢复",
                       why, journal.safetyBackup);
}

void add_startup_notice(const fs::path& data_dir, std::string text) {
    (*startup_notices().lock())[data_dir].push_back(std::move(text));
}

std::vector<std::string> take_startup_notices(const fs::path& data_dir) {
    auto notices = startup_notices().lock();
    auto it = notices->find(data_dir);
    if (it == notices->end()) return {};
    std::vector<std::string> out = std::move(it->second);
    notices->erase(it);
    return out;
}

}  // namespace tq::backup
