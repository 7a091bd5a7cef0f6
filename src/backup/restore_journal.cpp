/*
 * Brings a restore that was cut short to an end at the next start, driven by a journal in the data
 * folder. recover_interrupted_restore reads the journal and finishes the restore, rolls it back to
 * the safety snapshot or gives up, leaving a notice in each case. The attempts count is saved
 * before each try, so a later start knows which step is next. Notices live in a file of their own,
 * which take_startup_notices reads and removes.
 */
#include "backup/restore_journal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>

#include "backup/snapshot.hpp"
#include "core/app_state.hpp"
#include "core/log.hpp"
#include "core/store_files.hpp"
#include "core/workspace_path.hpp"
#include "util/crypto.hpp"

namespace tq::backup {

const json::Record<RestoreJournal>& json_record(const RestoreJournal*) {
    static const json::Record<RestoreJournal> r("RestoreJournal", {
        json::defaulted("source", &RestoreJournal::source),
        json::defaulted("safetyBackup", &RestoreJournal::safetyBackup),
        json::defaulted("workspaceRoot", &RestoreJournal::workspaceRoot),
        json::defaulted("startedAt", &RestoreJournal::startedAt),
        json::defaulted("attempts", &RestoreJournal::attempts),
        json::defaulted("safetyDigest", &RestoreJournal::safetyDigest),
        json::defaulted("outcome", &RestoreJournal::outcome),
    });
    return r;
}

namespace {

namespace fs = std::filesystem;

// First the restore is finished; when that fails or dies, two roll-backs are
// tried; a journal past them is given up with a notice.
constexpr uint64_t kFinishAttempts = 1;
// Traced with these limits: attempts 0 means finish, 1 and 2 mean roll back, and 3 ends the loop
// in recover_interrupted_restore.
constexpr uint64_t kMaxAttempts = 3;

constexpr std::string_view kStartupNoticesFile = "startup-notices.json";
constexpr size_t kDigestChunk = 1 << 20;

fs::path journal_path(const fs::path& data_dir) { return data_dir / kRestoreJournalFile; }

// The journal's removal must reach the disk before the restore is reported
// done, or a power cut would replay a finished restore.
void sync_folder(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

// The snapshot is read once: the bytes whose digest decides the trust are
// the bytes applied. A safety snapshot changed since it was written is no
// longer this machine's own: it comes back under the rules for a foreign one.
Result<ApplyMode> apply_from(core::AppState& state, const RestoreJournal& journal, bool safety,
                             RestoreResult& result) {
    std::string digest;
    const auto snapshot = TRY(read_snapshot(
        journal.workspaceRoot, safety ? journal.safetyBackup : journal.source, &digest));
    // Trusted needs all three: a roll-back, a digest in the journal, and that digest matching the
    // bytes just read. Finishing the restore is therefore foreign, and so is a safety snapshot
    // whose journal carries no digest.
    const ApplyMode mode = safety && !journal.safetyDigest.empty() && digest == journal.safetyDigest
                               ? ApplyMode::trusted
                               : ApplyMode::foreign;
    TRY_VOID(apply_snapshot(state, snapshot, result, mode));
    return mode;
}

// Two warnings a and b are appended as "。恢复时的提示：a；b"; with no warnings and nothing held the notice
// comes back unchanged.
std::string with_warnings(std::string notice, const RestoreResult& result) {
    const auto& warnings = result.warnings;
    if (!warnings.empty()) {
        notice += "。恢复时的提示：";
        for (size_t i = 0; i < warnings.size(); ++i) notice += (i ? "；" : "") + warnings[i];
    }
    if (!result.held.empty())
        notice += fmt::format("。以下项目未生效，请在「数据备份」中查看后逐项采用：{}",
                              held_summary(result.held));
    return notice;
}

// The notice reaches the disk before the journal goes: a start killed in
// between says it next time instead of nothing.
void settle_journal(const fs::path& data_dir, RestoreJournal& journal, std::string notice) {
    // A filled outcome marks the recovery as decided: a later start that finds it repeats only the
    // notice and the removal, not the restore.
    journal.outcome = std::move(notice);
    (void)begin_restore_journal(data_dir, journal);
    add_startup_notice(data_dir, journal.outcome);
    end_restore_journal(data_dir);
}

}  // namespace

Result<std::string> snapshot_file_digest(const fs::path& root_dir, std::string_view rel_path) {
    auto root = TRY(core::WorkspaceRoot::open(root_dir));
    auto file = root.open_file(rel_path);
    if (!file) return fail(core::fs_error_text(file.error(), "读取文件失败: {}"));
    util::Sha256Stream hash;
    std::string chunk(kDigestChunk, '\0');
    while (true) {
        const ssize_t n = ::read(file->get(), chunk.data(), chunk.size());
        // A signal may interrupt the read before any byte arrives; that is no failure, so the read
        // is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            return fail(fmt::format("读取文件失败: {}", std::generic_category().message(errno)));
        if (n == 0) break;
        // Only the first n bytes belong to this read; after a short read the rest of the buffer
        // still holds older data.
        hash.update(std::string_view(chunk.data(), static_cast<size_t>(n)));
    }
    return hash.final_hex();
}

// If applying the safety snapshot fails, the journal stays behind with attempts at 1 or more. From
// 1, recover_interrupted_restore still has two roll-backs to try; a higher count is kept, not
// lowered.
Status roll_back_restore(core::AppState& state, RestoreJournal journal, RestoreResult& result) {
    // Recorded first: the next start only rolls back, never finishes the
    // restore that failed.
    journal.attempts = std::max(journal.attempts, kFinishAttempts);
    // When the journal cannot be written nothing is applied, since a later start could then
    // mistake this roll-back for a restore to finish.
    TRY_VOID(begin_restore_journal(state.data_dir, journal));
    TRY_VOID(apply_from(state, journal, true, result));
    end_restore_journal(state.data_dir);
    return ok();
}

// There is one journal per data folder: a further call replaces it, which is how a new attempts
// count or outcome is recorded.
Status begin_restore_journal(const fs::path& data_dir, const RestoreJournal& journal) {
    return core::write_json_atomic(journal_path(data_dir), journal);
}

void end_restore_journal(const fs::path& data_dir) {
    std::error_code ec;
    // The folder is synced only if an entry was really removed; a missing journal or a failed
    // removal passes without an error.
    if (fs::remove(journal_path(data_dir), ec)) sync_folder(data_dir);
}

// Returns nothing when no journal is found, otherwise the notice text that was also passed to
// add_startup_notice.
std::optional<std::string> recover_interrupted_restore(core::AppState& state) {
    const fs::path path = journal_path(state.data_dir);
    auto loaded = core::load_store<RestoreJournal>(path);
    if (loaded.state == core::StoreLoad::missing) {
        std::error_code ec;
        // A path that exists although the load called it missing falls through to the unreadable
        // case below, so it gets a notice instead of silence.
        if (!fs::exists(path, ec)) return std::nullopt;
    }
    const auto log = [&](std::string_view level, const std::string& line) {
        core::write_log_line(state.data_dir, level, line);
    };
    if (loaded.state != core::StoreLoad::loaded) {
        std::string notice = "上次数据恢复在完成前被中断，且恢复记录无法读取；恢复前的数据保存在工作区 backups "
                             "文件夹中的 tavro-pre-restore 安全快照里，请手动恢复";
        add_startup_notice(state.data_dir, notice);
        // Without readable fields neither snapshot is known, so no step can be tried. Removing the
        // journal keeps later starts from meeting it again.
        end_restore_journal(state.data_dir);
        log("ERROR", "An interrupted restore left an unreadable journal; nothing was finished or rolled back");
        return notice;
    }
    RestoreJournal journal = std::move(loaded.value);
    if (!journal.outcome.empty()) {
        // The earlier start got as far as recording its result. settle_journal takes the notice by
        // value, so handing it the journal's own outcome is fine.
        settle_journal(state.data_dir, journal, journal.outcome);
        return journal.outcome;
    }
    // Used when this start has no error of its own to report: the saved count is already at the
    // limit, or its first step is a roll-back that succeeds.
    std::string why = "上次启动时的处理也被中断";
    while (journal.attempts < kMaxAttempts) {
        // Decided before the count goes up. A journal at 0 finishes and is saved as 1; if that
        // fails, the same loop rolls back, saved as 2, and once more, saved as 3.
        const bool finishing = journal.attempts < kFinishAttempts;
        ++journal.attempts;
        // Recorded first: a recovery that dies moves on to the next step.
        if (auto st = begin_restore_journal(state.data_dir, journal); !st) {
            // Without a saved count, a recovery that dies would repeat the same step at every
            // start, so the loop stops before touching any data.
            why = st.error();
            break;
        }
        const std::string& rel = finishing ? journal.source : journal.safetyBackup;
        // Fresh for each attempt, so warnings and held items from a failed try do not appear in
        // the notice of a later one.
        RestoreResult result;
        auto applied = apply_from(state, journal, !finishing, result);
        if (applied) {
            const ApplyMode mode = *applied;
            std::string notice;
            if (finishing) {
                log("WARN", fmt::format("Interrupted restore of {} was finished at start", rel));
                notice = fmt::format(
                    "上次数据恢复在完成前被中断，本次启动已继续完成恢复（快照 {}）", rel);
            } else {
                log("WARN",
                    fmt::format(
                        "Interrupted restore of {} was rolled back to {} at start{}",
                        journal.source, rel,
                        mode == ApplyMode::trusted ? "" : " (changed since written: as foreign)"));
                notice = fmt::format(
                    "上次数据恢复在完成前被中断且无法继续（{}），本次启动已从安全快照 {} "
                    "回滚到恢复前的数据",
                    why, rel);
                // With no recorded digest, foreign mode does not prove a change, so the notice
                // says nothing of one.
                if (mode == ApplyMode::foreign && !journal.safetyDigest.empty())
                    notice += "；该安全快照在写入后被改动过，已按外来快照处理";
            }
            notice = with_warnings(std::move(notice), result);
            settle_journal(state.data_dir, journal, notice);
            return notice;
        }
        // The error is kept for the notice of whichever step ends the recovery; the loop goes on
        // to the next step within this same start.
        why = applied.error();
        log("ERROR", fmt::format("Recovering the interrupted restore from {} failed: {}", rel, why));
    }
    log("ERROR", fmt::format("Gave up the interrupted restore of {}; the earlier data is in {}",
                             journal.source, journal.safetyBackup));
    std::string notice = fmt::format(
        "上次数据恢复在完成前被中断，继续与回滚均未成功（{}）；恢复前的数据保存在安全快照 "
        "{}，请手动恢复",
        why, journal.safetyBackup);
    // Settling removes the journal here too, so later starts do not retry; the notice names the
    // safety snapshot for restoring by hand.
    settle_journal(state.data_dir, journal, notice);
    return notice;
}

// Several starts may add the same notice (a start killed after filing it):
// it is said once.
void add_startup_notice(const fs::path& data_dir, std::string text) {
    static std::mutex lock;
    // Load, check and write must be one step: two callers at once could each write a list lacking
    // the other's notice.
    std::lock_guard guard(lock);
    const fs::path path = data_dir / kStartupNoticesFile;
    auto notices = core::load_store<std::vector<std::string>>(path).value;
    // The whole text is compared, so notices that differ in a single name or reason are both kept.
    if (std::find(notices.begin(), notices.end(), text) != notices.end()) return;
    notices.push_back(std::move(text));
    // A failed write is only logged, so it does not stop the start.
    if (auto st = core::write_json_atomic(path, json::Json(notices)); !st)
        core::write_log_line(data_dir, "ERROR",
                             fmt::format("Keeping a start-up notice failed: {}", st.error()));
}

std::vector<std::string> take_startup_notices(const fs::path& data_dir) {
    const fs::path path = data_dir / kStartupNoticesFile;
    std::error_code ec;
    if (!fs::exists(path, ec)) return {};
    auto notices = core::load_store<std::vector<std::string>>(path).value;
    // Removed only after loading, so that the next call does not return the same notices. If the
    // removal fails they are still returned now and can appear again later.
    if (fs::remove(path, ec)) sync_folder(data_dir);
    return notices;
}

}  // namespace tq::backup
