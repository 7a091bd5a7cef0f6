/*
 * Tests the checkpoints taken before a workspace file is patched. Creating one copies the file
 * into the data folder and puts a record at the front of a JSON index; a rollback looks the record
 * up by id and restores the copy, or removes a file that did not exist before. The tests also
 * cover the limit on stored checkpoints, damaged or hand-edited indexes, the recorded workspace
 * root and undoing a whole patch through a receipt. Index and copies have to stay in step, so most
 * tests check both.
 */
#include "workspace/checkpoints.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <fmt/format.h>

#include "support/temp_dir.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace tq::workspace {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using test::read_file;
using test::write_file;

// Gives each test its own temporary folder with data and workspace side by side. The member order
// matters: data and root are built from tmp, and all three exist before the constructor body
// creates the workspace. The data folder is left for the code under test to create.
class CheckpointsTest : public ::testing::Test {
  protected:
    CheckpointsTest() { fs::create_directories(root); }

    // Only builds the path; for a checkpoint of a new file nothing exists there.
    fs::path copy_of(const WorkspaceCheckpoint& cp) const {
        return data / "checkpoints" / cp.backup_file;
    }

    test::TempDir tmp;
    fs::path data = tmp / "data";
    fs::path root = tmp / "ws";
};

// A hand-written index of `n` records, each with its copy on disk.
std::vector<WorkspaceCheckpoint> seed_index(const fs::path& data, size_t n) {
    std::vector<WorkspaceCheckpoint> list;
    for (size_t i = 0; i < n; ++i) {
        WorkspaceCheckpoint cp;
        // Ten lower-case hex digits, so that the id and the backup name made from it have the
        // accepted form: record 10 becomes cp_000000000a.
        cp.id = fmt::format("cp_{:010x}", i);
        cp.label = "patch:update";
        cp.rel_path = fmt::format("f{}.txt", i);
        cp.existed_before = true;
        cp.backup_file = cp.id + ".bak";
        cp.bytes_before = 1;
        cp.created_at = "2024-01-01T00:00:00+00:00";
        // One byte, in agreement with bytes_before. The workspace root stays unset, so a rollback
        // of these records uses the root passed in.
        write_file(data / "checkpoints" / cp.backup_file, "x");
        list.push_back(cp);
    }
    // Record 0 comes first and so counts as the newest. The list is also returned, so a test can
    // alter it and write the index again.
    write_file(checkpoint_index_path(data), json::write_pretty(list));
    return list;
}

TEST_F(CheckpointsTest, CopiesExistingFileByteForByteAndRestoresIt) {
    // CRLF line ends and bytes that are not UTF-8 would be changed by a copy made in text mode or
    // passed through UTF-8 repair.
    const std::string original = "line\r\n\xff\xfe raw \x80\r\nend";
    write_file(root / "src/a.bin", original);

    auto cp = create_checkpoint(data, root, "src/a.bin", "patch:update");
    ASSERT_TRUE(cp) << cp.error();
    EXPECT_THAT(cp->id, MatchesRegex("cp_[0-9a-f]{10}"));
    EXPECT_EQ(cp->backup_file, cp->id + ".bak");
    EXPECT_EQ(cp->label, "patch:update");
    EXPECT_EQ(cp->rel_path, "src/a.bin");
    EXPECT_TRUE(cp->existed_before);
    EXPECT_EQ(cp->bytes_before, original.size());
    EXPECT_THAT(cp->created_at, EndsWith("+00:00"));
    EXPECT_TRUE(util::parse_rfc3339(cp->created_at));
    // The root is recorded in canonical form, with symbolic links resolved, so the plain path
    // might not compare equal.
    EXPECT_EQ(cp->workspace_root, fs::canonical(root).native());
    EXPECT_EQ(read_file(copy_of(*cp)), original);

    write_file(root / "src/a.bin", "changed");
    auto msg = rollback_checkpoint(data, root, cp->id);
    ASSERT_TRUE(msg) << msg.error();
    EXPECT_EQ(*msg, fmt::format("已将 src/a.bin 回滚至检查点 {}（{} B）", cp->id, original.size()));
    EXPECT_EQ(read_file(root / "src/a.bin"), original);

    // Rollback leaves the checkpoint in place: a second one gives the same.
    write_file(root / "src/a.bin", "again");
    ASSERT_TRUE(rollback_checkpoint(data, root, cp->id));
    EXPECT_EQ(read_file(root / "src/a.bin"), original);
}

TEST_F(CheckpointsTest, NewFileCheckpointRemovesTheCreatedFile) {
    auto cp = create_checkpoint(data, root, "new.txt", "patch:add");
    ASSERT_TRUE(cp) << cp.error();
    EXPECT_FALSE(cp->existed_before);
    EXPECT_EQ(cp->bytes_before, 0u);
    // The record names a backup file although none is written. For a rollback, existed_before
    // tells the two kinds of checkpoint apart.
    EXPECT_EQ(cp->backup_file, cp->id + ".bak");
    EXPECT_FALSE(fs::exists(copy_of(*cp)));

    write_file(root / "new.txt", "made by the patch");
    auto msg = rollback_checkpoint(data, root, cp->id);
    ASSERT_TRUE(msg) << msg.error();
    EXPECT_EQ(*msg, fmt::format("已回滚检查点 {}：移除了当时新创建的文件 new.txt", cp->id));
    EXPECT_FALSE(fs::exists(root / "new.txt"));

    // Nothing there to remove (or a folder of that name) is no error.
    fs::create_directories(root / "new.txt");
    EXPECT_TRUE(rollback_checkpoint(data, root, cp->id));
    // Only a file is removed; the folder that took its name stays.
    EXPECT_TRUE(fs::is_directory(root / "new.txt"));
}

TEST_F(CheckpointsTest, EmptyFileAndDeletedFileWithParentsComeBack) {
    write_file(root / "empty.txt", "");
    write_file(root / "deep/er/f.txt", "kept");
    auto empty = create_checkpoint(data, root, "empty.txt", "patch:delete");
    auto deep = create_checkpoint(data, root, "deep/er/f.txt", "patch:delete");
    ASSERT_TRUE(empty && deep);
    // An empty file and a missing one both have 0 bytes, so only this flag keeps the rollback from
    // removing the file instead of restoring it.
    EXPECT_TRUE(empty->existed_before);
    EXPECT_EQ(empty->bytes_before, 0u);

    fs::remove(root / "empty.txt");
    // The parent folders go as well, so the rollback has to create them again before it can write
    // the file.
    fs::remove_all(root / "deep");
    auto msg = rollback_checkpoint(data, root, empty->id);
    ASSERT_TRUE(msg) << msg.error();
    EXPECT_THAT(*msg, EndsWith("（0 B）"));
    EXPECT_TRUE(fs::is_regular_file(root / "empty.txt"));
    ASSERT_TRUE(rollback_checkpoint(data, root, deep->id));
    EXPECT_EQ(read_file(root / "deep/er/f.txt"), "kept");
}

TEST_F(CheckpointsTest, RefusesUnknownIdsAndEscapingPaths) {
    EXPECT_EQ(rollback_checkpoint(data, root, "cp_0000000000").error(), "找不到检查点：cp_0000000000");
    auto escape = create_checkpoint(data, root, "../outside.txt", "patch:add");
    ASSERT_FALSE(escape);
    EXPECT_THAT(escape.error(), StartsWith("ERR_PATH_ESCAPE"));
    // The refused path leaves no record behind.
    EXPECT_TRUE(load_checkpoints(data).empty());
}

TEST_F(CheckpointsTest, KeepsTheNewestFortyAndDeletesEvictedCopies) {
    std::vector<WorkspaceCheckpoint> made;
    // Counting from 0 to 40 makes 41 checkpoints, one more than are kept.
    for (int i = 0; i <= 40; ++i) {
        write_file(root / "f.txt", std::to_string(i));
        auto cp = create_checkpoint(data, root, "f.txt", "patch:update");
        ASSERT_TRUE(cp) << cp.error();
        made.push_back(*cp);
    }
    const auto list = load_checkpoints(data);
    ASSERT_EQ(list.size(), kMaxCheckpoints);
    // The index is newest first. Checkpoint 0 was pushed out, so the last entry is number 1, whose
    // copy holds "1".
    EXPECT_EQ(list.front().id, made.back().id);
    EXPECT_EQ(list.back().id, made[1].id);
    EXPECT_FALSE(fs::exists(copy_of(made[0])));
    EXPECT_EQ(read_file(copy_of(made[1])), "1");
}

TEST_F(CheckpointsTest, HandEditedIndexOfFiftyIsCutAtTheNextCheckpoint) {
    const auto seeded = seed_index(data, 50);
    write_file(root / "n.txt", "n");
    auto cp = create_checkpoint(data, root, "n.txt", "patch:update");
    ASSERT_TRUE(cp) << cp.error();

    const auto list = load_checkpoints(data);
    ASSERT_EQ(list.size(), 40u);
    EXPECT_EQ(list[0].id, cp->id);
    // 50 seeded records and the new one make 51. The first 40 stay: the new one and seeded records
    // 0 to 38. Records 39 to 49 lose their copies too.
    for (size_t i = 0; i < 39; ++i) EXPECT_EQ(list[i + 1].id, seeded[i].id);
    for (size_t i = 0; i < 50; ++i)
        EXPECT_EQ(fs::exists(copy_of(seeded[i])), i < 39) << seeded[i].backup_file;
}

TEST_F(CheckpointsTest, DamagedIndexIsCopiedAsideAndStartsOver) {
    write_file(checkpoint_index_path(data), "just a few words");
    // The name of the saved copy contains the Unix second of the load. The clock may tick during
    // the call, so every second between the two readings is tried.
    const int64_t before = util::now_unix_seconds();
    EXPECT_TRUE(load_checkpoints(data).empty());
    const int64_t after = util::now_unix_seconds();
    bool copied = false;
    for (int64_t s = before; s <= after; ++s)
        copied |= read_file(data / "checkpoints" / fmt::format("index.json.corrupt.{}.bak", s)) ==
                  "just a few words";
    EXPECT_TRUE(copied);

    write_file(root / "a.txt", "a");
    ASSERT_TRUE(create_checkpoint(data, root, "a.txt", "patch:update"));
    EXPECT_EQ(load_checkpoints(data).size(), 1u);
}

TEST_F(CheckpointsTest, IndexRoundTripsAndOlderIndexWithoutRootStillLoads) {
    write_file(root / "a.txt", "a");
    auto cp = create_checkpoint(data, root, "a.txt", "patch:update");
    ASSERT_TRUE(cp);
    auto stored = json::parse(read_file(checkpoint_index_path(data)));
    ASSERT_TRUE(stored);
    std::vector<std::string> keys;
    for (const auto& [key, value] : (*stored)[0].items()) keys.push_back(key);
    // Comparing lists fixes the order of the keys as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "label", "relPath", "existedBefore",
                                              "backupFile", "bytesBefore", "createdAt",
                                              "workspaceRoot"}));

    // An index from before roots were recorded: rollback uses the root given.
    write_file(checkpoint_index_path(data), R"([{"id":"cp_00000000aa","label":"patch:update",
        "relPath":"a.txt","existedBefore":true,"backupFile":"cp_00000000aa.bak",
        "bytesBefore":3,"createdAt":"2024-01-01T00:00:00+00:00"}])");
    write_file(data / "checkpoints/cp_00000000aa.bak", "old");
    const auto list = load_checkpoints(data);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_FALSE(list[0].workspace_root);
    const fs::path other = tmp / "other";
    fs::create_directories(other);
    // With no root in the record the file goes to the folder given, and the file of the same name
    // in the first workspace keeps its content.
    ASSERT_TRUE(rollback_checkpoint(data, other, "cp_00000000aa"));
    EXPECT_EQ(read_file(other / "a.txt"), "old");
    EXPECT_EQ(read_file(root / "a.txt"), "a");
}

TEST_F(CheckpointsTest, RestoresIntoTheRecordedRootAndRefusesWhenItIsGone) {
    write_file(root / "a.txt", "before");
    auto cp = create_checkpoint(data, root, "a.txt", "patch:update");
    ASSERT_TRUE(cp);
    write_file(root / "a.txt", "after");

    const fs::path current = tmp / "current";
    fs::create_directories(current);
    // The recorded root wins over the one passed in, so switching workspaces does not send old
    // content to the wrong folder.
    ASSERT_TRUE(rollback_checkpoint(data, current, cp->id));
    EXPECT_EQ(read_file(root / "a.txt"), "before");
    EXPECT_FALSE(fs::exists(current / "a.txt"));

    // With the recorded root gone, the rollback must neither create it again nor fall back to the
    // current workspace.
    fs::remove_all(root);
    auto gone = rollback_checkpoint(data, current, cp->id);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), fmt::format("检查点所属的工作区目录已不存在，拒绝回滚：{}",
                                        *cp->workspace_root));
    EXPECT_FALSE(fs::exists(root));
    EXPECT_FALSE(fs::exists(current / "a.txt"));
}

TEST_F(CheckpointsTest, BackupFileNamesOutsideTheirOwnFormAreNeverUsed) {
    struct Case {
        std::string name;
        bool accepted;
    };
    // The accepted form is cp_, exactly ten lower-case hex digits and .bak. Nine or eleven digits,
    // a letter after f, upper case or any path part is refused.
    const std::vector<Case> cases = {
        {"cp_0123456789.bak", true},   {"cp_abcdef0123.bak", true},
        {"cp_ABCDEF0123.bak", false},  {"cp_012345678.bak", false},
        {"cp_0123456789a.bak", false}, {"cp_012345678g.bak", false},
        {"cp_0123456789.BAK", false},  {"../secret.txt", false},
        {"/etc/passwd", false},        {"cp_0123456789.bak/../../x", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_backup_file_name(c.name), c.accepted) << c.name;

    // A hand-edited record that points at a file outside the folder: the
    // rollback refuses it and the eviction leaves that file alone.
    write_file(tmp / "secret.txt", "secret");
    write_file(root / "a.txt", "current");
    // 40 records fill the index, so the next checkpoint evicts the last one, and its altered
    // backup name is the one the cleanup meets.
    auto list = seed_index(data, 40);
    // Two steps up from data/checkpoints is the temporary folder, where the secret file lies.
    list.back().backup_file = "../../secret.txt";
    // An absolute path joined to a folder replaces that folder, so this name reaches the file
    // without any dots.
    list.front().backup_file = (tmp / "secret.txt").native();
    write_file(checkpoint_index_path(data), json::write_pretty(list));

    auto refused = rollback_checkpoint(data, root, list.front().id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "检查点备份文件名无效：" + (tmp / "secret.txt").native());
    // The refusal comes before anything is written to the workspace.
    EXPECT_FALSE(fs::exists(root / list.front().rel_path));

    // This evicts the record with the relative path; the index is back at 40 and the file outside
    // must still be there.
    ASSERT_TRUE(create_checkpoint(data, root, "a.txt", "patch:update"));
    EXPECT_EQ(load_checkpoints(data).size(), 40u);
    EXPECT_EQ(read_file(tmp / "secret.txt"), "secret");
}

TEST_F(CheckpointsTest, ReceiptUndoRollsBackNewestFirstAndNamesTheFailingFile) {
    // An empty list of ids gives no receipt, as there is nothing to undo.
    EXPECT_FALSE(checkpoint_receipt_for({}));

    write_file(root / "a.txt", "a0");
    write_file(root / "b.txt", "b0");
    // a.txt gets two checkpoints, one holding "a0" and one holding "a1", so the order of the undo
    // decides which content it ends with.
    auto a1 = create_checkpoint(data, root, "a.txt", "patch:update");
    write_file(root / "a.txt", "a1");
    auto a2 = create_checkpoint(data, root, "a.txt", "patch:update");
    write_file(root / "a.txt", "a2");
    auto b1 = create_checkpoint(data, root, "b.txt", "patch:update");
    write_file(root / "b.txt", "b1");
    ASSERT_TRUE(a1 && a2 && b1);

    auto receipt = checkpoint_receipt_for({a1->id, a2->id, b1->id});
    ASSERT_TRUE(receipt);
    // The ids are listed oldest first and undone from the end: b1, then a2, then a1. That takes
    // a.txt from "a2" through "a1" to "a0"; the other direction would stop at "a1".
    auto msg = undo_checkpoint_receipt(data, root, *receipt);
    ASSERT_TRUE(msg) << msg.error();
    EXPECT_EQ(read_file(root / "a.txt"), "a0");
    EXPECT_EQ(read_file(root / "b.txt"), "b0");
    // One line for each rollback, in the order they were carried out.
    EXPECT_EQ(*msg, fmt::format("已将 b.txt 回滚至检查点 {0}（2 B）\n已将 a.txt 回滚至检查点 {1}（2 B）\n"
                                "已将 a.txt 回滚至检查点 {2}（2 B）",
                                b1->id, a2->id, a1->id));

    // With the copy of a.txt's first checkpoint gone, b.txt and the later
    // a.txt state come back, then the undo stops naming a.txt.
    write_file(root / "a.txt", "a2");
    write_file(root / "b.txt", "b1");
    // The oldest checkpoint is undone last, so losing its copy makes the final step fail after the
    // other two have succeeded.
    fs::remove(copy_of(*a1));
    auto failed = undo_checkpoint_receipt(data, root, *receipt);
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error(), StartsWith("撤销补丁中止：a.txt 回滚失败：读取检查点备份失败: "));
    EXPECT_EQ(read_file(root / "b.txt"), "b0");
    // Steps finished before the failure are not taken back, so a.txt keeps the content of its
    // second checkpoint.
    EXPECT_EQ(read_file(root / "a.txt"), "a1");
}

}  // namespace
}  // namespace tq::workspace
