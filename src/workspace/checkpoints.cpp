/*
 * Keeps copies of workspace files so that later changes can be undone. create_checkpoint stores a
 * file's bytes under the data directory and puts a record at the front of a JSON index;
 * rollback_checkpoint finds the record by id and either writes the copy back or deletes a file
 * that did not exist then. A receipt bundles the ids of several checkpoints, which are undone last
 * to first. A process-wide mutex covers the index update. Rolling back leaves the record in place.
 */
#include "workspace/checkpoints.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <system_error>

#include "core/store_files.hpp"
#include "core/workspace_path.hpp"
#include "util/ids.hpp"
#include "util/time.hpp"
#include "workspace/file_io.hpp"

namespace tq::workspace {

namespace fs = std::filesystem;

// The pointer argument only selects the overload and is not read. The table is built on the first
// call and shared afterwards.
const json::Record<WorkspaceCheckpoint>& json_record(const WorkspaceCheckpoint*) {
    using C = WorkspaceCheckpoint;
    // workspaceRoot is the one field that may be absent; rollback then falls back to the root its
    // caller passes.
    static const json::Record<C> r("WorkspaceCheckpoint", {
        json::required("id", &C::id),
        json::required("label", &C::label),
        json::required("relPath", &C::rel_path),
        json::required("existedBefore", &C::existed_before),
        json::required("backupFile", &C::backup_file),
        json::required("bytesBefore", &C::bytes_before),
        json::required("createdAt", &C::created_at),
        json::defaulted("workspaceRoot", &C::workspace_root),
    });
    return r;
}

const json::Record<CheckpointReceipt>& json_record(const CheckpointReceipt*) {
    static const json::Record<CheckpointReceipt> r(
        "CheckpointReceipt", {json::required("checkpointIds", &CheckpointReceipt::checkpoint_ids)});
    return r;
}

namespace {

// These three parts make up a copy's name, "cp_" plus ten hex digits plus ".bak", 17 characters in
// all. Creation and is_backup_file_name both use them, so a change here makes copies under the old
// pattern fail the check.
constexpr std::string_view kIdPrefix = "cp_";
constexpr size_t kIdHexDigits = 10;
constexpr std::string_view kBackupSuffix = ".bak";

// These are format strings filled in at run time, so the compiler does not match them against
// their arguments. Mind the order when editing: kRestored takes the path before the id, kRemoved
// the id before the path.
constexpr std::string_view kMkdirFailed = "创建检查点目录失败: {}";
constexpr std::string_view kReadOriginalFailed = "读取原文件留底失败: {}";
constexpr std::string_view kWriteCopyFailed = "写入检查点快照失败: {}";
constexpr std::string_view kNotFound = "找不到检查点：{}";
constexpr std::string_view kRootGone = "检查点所属的工作区目录已不存在，拒绝回滚：{}";
constexpr std::string_view kBadBackupName = "检查点备份文件名无效：{}";
constexpr std::string_view kReadBackupFailed = "读取检查点备份失败: {}";
constexpr std::string_view kRemakeDirFailed = "重建目录失败: {}";
constexpr std::string_view kRollbackWriteFailed = "回滚写入失败: {}";
constexpr std::string_view kDeleteCreatedFailed = "删除新建文件失败: {}";
constexpr std::string_view kRestored = "已将 {} 回滚至检查点 {}（{} B）";
constexpr std::string_view kRemoved = "已回滚检查点 {}：移除了当时新创建的文件 {}";
constexpr std::string_view kUndoStopped = "撤销补丁中止：{} 回滚失败：{}";
constexpr std::string_view kBadPayload = "撤销回执内容无效: {}";

// The index is read, changed and written as one step; patches from the page
// and from an agent run may take checkpoints at the same time.
std::mutex g_index_mutex;

fs::path checkpoints_dir(const fs::path& data_dir) { return data_dir / "checkpoints"; }

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool names_folder(const fs::path& p) {
    struct stat st {};
    // stat follows symbolic links, so a link to a directory counts as one. Any failure reads as
    // "no folder".
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> canonical_root(const fs::path& root) {
    std::error_code ec;
    fs::path canon = fs::canonical(root, ec);
    // A root that cannot be resolved is recorded as absent instead of failing the checkpoint.
    if (ec) return std::nullopt;
    return canon.native();
}

// Drops the records beyond the limit and their copies. A copy that a kept
// record still names (an index edited by hand) stays.
void evict_beyond_limit(const fs::path& dir, std::vector<WorkspaceCheckpoint>& list) {
    if (list.size() <= kMaxCheckpoints) return;
    // New records are inserted at the front, so the ones past the limit are the oldest. They are
    // moved out before the resize because their file names are still needed below.
    std::vector<WorkspaceCheckpoint> cut(std::make_move_iterator(list.begin() + kMaxCheckpoints),
                                         std::make_move_iterator(list.end()));
    list.resize(kMaxCheckpoints);
    for (const auto& rec : cut) {
        // The name comes from the index file and is about to be deleted beneath dir, so anything
        // not shaped like a copy's name is left alone.
        if (!is_backup_file_name(rec.backup_file)) continue;
        const bool still_named = std::any_of(list.begin(), list.end(), [&](const auto& kept) {
            return kept.backup_file == rec.backup_file;
        });
        if (still_named) continue;
        std::error_code ec;
        fs::remove(dir / rec.backup_file, ec);  // a copy already gone is no loss
    }
}

}  // namespace

fs::path checkpoint_index_path(const fs::path& data_dir) {
    return checkpoints_dir(data_dir) / "index.json";
}

bool is_backup_file_name(std::string_view name) {
    // The exact length comes first, which also guarantees that the substr below stays in range.
    if (name.size() != kIdPrefix.size() + kIdHexDigits + kBackupSuffix.size()) return false;
    if (!name.starts_with(kIdPrefix) || !name.ends_with(kBackupSuffix)) return false;
    const std::string_view hex = name.substr(kIdPrefix.size(), kIdHexDigits);
    // With only hex digits between the fixed parts, a name cannot hold a slash or "..", so joining
    // it to the checkpoint folder stays inside that folder.
    return std::all_of(hex.begin(), hex.end(), is_lower_hex);
}

std::vector<WorkspaceCheckpoint> load_checkpoints(const fs::path& data_dir) {
    return core::load_json_with_backup<std::vector<WorkspaceCheckpoint>>(
        checkpoint_index_path(data_dir));
}

// The copy is on disk before the index names it, so a failure while reading or writing the copy
// leaves no record behind. The copying happens outside the lock; only the index update holds it.
Result<WorkspaceCheckpoint> create_checkpoint(const fs::path& data_dir,
                                              const fs::path& workspace_root, std::string_view rel,
                                              std::string_view label) {
    // The root and the relative path are checked before the checkpoint folder is created, so a
    // refused path leaves nothing on disk.
    const core::WorkspaceRoot ws = TRY(core::WorkspaceRoot::open(workspace_root));
    (void)TRY(ws.normal(rel));
    const fs::path dir = checkpoints_dir(data_dir);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(fmt::format(fmt::runtime(kMkdirFailed), ec.message()));

    WorkspaceCheckpoint rec;
    rec.id = util::make_id(kIdPrefix, kIdHexDigits, util::IdForm::Simple);
    rec.label = std::string(label);
    rec.rel_path = std::string(rel);
    rec.backup_file = rec.id + std::string(kBackupSuffix);
    // The copy is read from the very file opened beneath the root.
    auto original = ws.open_file(rel);
    // Whether the open succeeded decides what rollback does later: write the copy back, or delete
    // the file.
    rec.existed_before = static_cast<bool>(original);
    if (!original) {
        // Nothing there, a folder or a special file: no copy to take.
        const core::FsError& e = original.error();
        // Other errors must not pass as "no file": recording an unreadable file as absent would
        // make a rollback delete it.
        if (!core::names_no_file(e))
            return fail(e.refusal.empty() ? fmt::format(fmt::runtime(kReadOriginalFailed),
                                                        system_error_text(e.code))
                                          : e.refusal);
    }
    if (rec.existed_before) {
        // The cap lies beyond any real file size, so in effect the whole file is read.
        auto read = core::read_fd_capped(original->get(), UINT64_MAX - 1);
        if (!read)
            return fail(fmt::format(fmt::runtime(kReadOriginalFailed),
                                    system_error_text(read.error())));
        const std::string* bytes = &read->bytes;
        auto written = core::write_file_atomic(dir / rec.backup_file, *bytes);
        if (!written) return fail(fmt::format(fmt::runtime(kWriteCopyFailed), written.error()));
        rec.bytes_before = bytes->size();
    }
    rec.created_at = util::now_rfc3339();
    rec.workspace_root = canonical_root(workspace_root);

    // Held from the load to the write. Otherwise two calls could start from the same list, and the
    // later write would drop the other's record.
    std::lock_guard lock(g_index_mutex);
    std::vector<WorkspaceCheckpoint> list = load_checkpoints(data_dir);
    // Newest first; evict_beyond_limit depends on this order.
    list.insert(list.begin(), rec);
    evict_beyond_limit(dir, list);
    TRY_VOID(core::write_json_atomic(checkpoint_index_path(data_dir), json::write_value(list)));
    return rec;
}

// Works from the record alone: it picks the root, checks the path against it, then restores or
// removes the file. The success text names the file and the checkpoint.
Result<std::string> rollback_checkpoint(const fs::path& data_dir, const fs::path& workspace_root,
                                        std::string_view id) {
    const std::vector<WorkspaceCheckpoint> list = load_checkpoints(data_dir);
    auto found = std::find_if(list.begin(), list.end(), [&](const auto& r) { return r.id == id; });
    if (found == list.end()) return fail(fmt::format(fmt::runtime(kNotFound), id));
    // Points into the local list, which has to outlive every use of rec.
    const WorkspaceCheckpoint& rec = *found;

    // The file belongs to the root it was copied from. Confinement would
    // create a missing root, so a vanished one is refused before that.
    fs::path root = workspace_root;
    // The recorded root takes precedence over the one passed in, so a checkpoint taken in one
    // workspace is not applied to another that happens to be open now.
    if (rec.workspace_root) {
        root = *rec.workspace_root;
        if (!names_folder(root)) return fail(fmt::format(fmt::runtime(kRootGone), *rec.workspace_root));
    }
    const core::WorkspaceRoot ws = TRY(core::WorkspaceRoot::open(root));
    (void)TRY(ws.normal(rec.rel_path));

    if (rec.existed_before) {
        // The index can be edited by hand, so the name is checked before it becomes part of a path
        // to read.
        if (!is_backup_file_name(rec.backup_file))
            return fail(fmt::format(fmt::runtime(kBadBackupName), rec.backup_file));
        auto bytes = read_file_bytes(checkpoints_dir(data_dir) / rec.backup_file);
        if (!bytes) return fail(fmt::format(fmt::runtime(kReadBackupFailed), bytes.error()));
        TRY_VOID(write_confined_file(root, rec.rel_path, *bytes, kRemakeDirFailed,
                                     kRollbackWriteFailed));
        return fmt::format(fmt::runtime(kRestored), rec.rel_path, rec.id, bytes->size());
    }

    // The record says no file was there at the time, so going back means removing the one that is
    // there now.
    if (auto removed = ws.remove_file(rec.rel_path); !removed)
        return fail(core::fs_error_text(removed.error(), kDeleteCreatedFailed));
    return fmt::format(fmt::runtime(kRemoved), rec.id, rec.rel_path);
}

std::optional<CheckpointReceipt> checkpoint_receipt_for(std::vector<std::string> created) {
    // No checkpoints means no receipt at all, which matches undo_checkpoint_payload refusing an
    // empty one.
    if (created.empty()) return std::nullopt;
    return CheckpointReceipt{std::move(created)};
}

Result<std::string> undo_checkpoint_receipt(const fs::path& data_dir,
                                            const fs::path& workspace_root,
                                            const CheckpointReceipt& receipt) {
    std::string messages;
    // Newest first matters when one file was saved twice. With copies v0 then v1, going backwards
    // writes v1 and then v0, the true original; going forwards would end at v1.
    for (auto it = receipt.checkpoint_ids.rbegin(); it != receipt.checkpoint_ids.rend(); ++it) {
        auto done = rollback_checkpoint(data_dir, workspace_root, *it);
        if (!done) {
            // Name the file when the index still knows it, else the id.
            std::string which = *it;
            for (const auto& rec : load_checkpoints(data_dir))
                if (rec.id == *it) which = rec.rel_path;
            // Stops at the first failure. Files already rolled back stay that way, and the error
            // replaces the messages collected so far.
            return fail(fmt::format(fmt::runtime(kUndoStopped), which, done.error()));
        }
        if (!messages.empty()) messages += '\n';
        messages += *done;
    }
    return messages;
}

// Produces the form that undo_checkpoint_payload reads back, through the same record table.
json::Json checkpoint_receipt_payload(const CheckpointReceipt& receipt) {
    return json::write_value(receipt);
}

Result<std::string> undo_checkpoint_payload(const fs::path& data_dir,
                                            const fs::path& workspace_root,
                                            const json::Json& payload) {
    auto receipt = json::read_value<CheckpointReceipt>(payload);
    // An empty id list is an error here, because undoing nothing would otherwise return success
    // with an empty message.
    if (!receipt || receipt->checkpoint_ids.empty())
        return fail(fmt::format(fmt::runtime(kBadPayload),
                                receipt ? std::string("no checkpoint") : receipt.error()));
    return undo_checkpoint_receipt(data_dir, workspace_root, *receipt);
}

}  // namespace tq::workspace
