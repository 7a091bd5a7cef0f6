/*
 * Checks the atomic writers, the store loader and the workspace sweep by what they leave on a real
 * file system. A test builds a TempDir, calls the code under test, then reads back bytes,
 * permission bits and sorted folder listings, so a stray temporary or an extra backup shows up as
 * an additional name. Writer tests tie write_count and temp_path_for together to predict the next
 * temporary name. Loader tests plant damaged bytes and count the .bak copies made beside the
 * store. The sweep test needs a mount of its own and therefore runs part of its work in a forked
 * child.
 */
#include "core/store_files.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fmt/format.h>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using tq::core::StoreLoad;
using tq::test::read_file;
using tq::test::TempDir;
using tq::test::write_file;

// Keeps the nine permission bits and drops the file type and the set-id bits. If stat fails, the
// expectation records it and the zeroed struct makes the result 0, so the caller's comparison with
// 0600 or 0700 fails too.
unsigned store_mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

// Directory iteration has no defined order, so the names are sorted before tests compare them with
// literal lists. Subfolders are listed by name but not entered, and a missing folder throws.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

size_t backups_in(const fs::path& dir) {
    size_t n = 0;
    for (const auto& name : names_in(dir)) n += name.ends_with(".bak") ? 1 : 0;
    return n;
}

TEST(WriteFileAtomic, WritesPrivateFileAndCreatesPrivateFolders) {
    TempDir dir;
    // Neither a nor a/b exists yet, so the first write has to make both levels.
    const fs::path target = dir / "a/b/store.json";
    write_file(dir / "other.json", "x");
    // The explicit chmod makes the starting mode 0644 whatever the umask is; otherwise the later
    // 0600 check could pass without the writer having tightened anything.
    ASSERT_EQ(::chmod((dir / "other.json").c_str(), 0644), 0);
    ASSERT_TRUE(tq::core::write_file_atomic(target, "first"));
    ASSERT_TRUE(tq::core::write_file_atomic(target, "second"));
    ASSERT_TRUE(tq::core::write_file_atomic(dir / "other.json", "y"));
    EXPECT_EQ(read_file(target), "second");
    EXPECT_EQ(store_mode_of(target), 0600u);
    EXPECT_EQ(store_mode_of(dir / "other.json"), 0600u);  // replacing a looser file tightens it
    EXPECT_EQ(store_mode_of(dir / "a"), 0700u);
    EXPECT_EQ(store_mode_of(dir / "a/b"), 0700u);
    EXPECT_EQ(names_in(dir / "a/b"), std::vector<std::string>{"store.json"});  // no temp left
}

TEST(WriteFileAtomic, NumbersEveryWriteAndUsesTheNumberedTempName) {
    TempDir dir;
    const fs::path target = dir / "s.json";
    // A write takes the counter's value as its number and then moves the counter on. If this reads
    // 10, the first write uses 10 and leaves 11, the blocked temporary name ends in .11, and the
    // failed write leaves 12. The comparison is relative because earlier tests in the same process
    // may have written files.
    const uint64_t first = tq::core::write_count();
    ASSERT_TRUE(tq::core::write_file_atomic(target, "1"));
    EXPECT_EQ(tq::core::write_count(), first + 1);

    // Block the next temporary name: the write fails there, counts anyway,
    // and leaves the target as it was.
    const fs::path blocked = tq::core::temp_path_for(target, first + 1);
    EXPECT_EQ(blocked.filename().string(), fmt::format(".s.json.tavro-tmp.{}.{}", ::getpid(), first + 1));
    // A directory cannot be opened for writing, and its child x also keeps a plain unlink or rmdir
    // from clearing the name.
    fs::create_directories(blocked / "x");
    auto st = tq::core::write_file_atomic(target, "2");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().starts_with("写入临时文件失败: ")) << st.error();
    EXPECT_EQ(tq::core::write_count(), first + 2);
    EXPECT_EQ(read_file(target), "1");
}

TEST(WriteFileAtomic, TempNameOfUnusualTargets) {
    const auto pid = ::getpid();
    // The byte FF is not valid UTF-8, so the temporary name carries U+FFFD (EF BF BD) in its
    // place.
    EXPECT_EQ(tq::core::temp_path_for("dir/a\xFF.json", 7),
              fs::path(fmt::format("dir/.a\xEF\xBF\xBD.json.tavro-tmp.{}.7", pid)));
    // A path ending in a slash has an empty file name; "data" stands in for it and the temporary
    // lands inside that folder.
    EXPECT_EQ(tq::core::temp_path_for("dir/", 3), fs::path(fmt::format("dir/.data.tavro-tmp.{}.3", pid)));
    EXPECT_EQ(tq::core::temp_path_for("bare.json", 1),
              fs::path(fmt::format(".bare.json.tavro-tmp.{}.1", pid)));

    TempDir dir;
    // The replacement character belongs to the temporary name alone: the rename must still reach
    // the target under its raw FF byte.
    ASSERT_TRUE(tq::core::write_file_atomic(dir / "a\xFF.json", "ok"));
    EXPECT_EQ(read_file(dir / "a\xFF.json"), "ok");
}

TEST(WriteFileAtomic, BareFileNameIsWrittenInTheWorkingFolder) {
    TempDir dir;
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());
    const auto st = tq::core::write_file_atomic("bare.json", "{}");
    // The working folder belongs to the whole process, so it is put back before the assertion. A
    // failed ASSERT returns at once and would leave later tests running in this folder.
    fs::current_path(before);
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(read_file(dir / "bare.json"), "{}");
}

TEST(WriteFileAtomic, FailedReplaceKeepsTheTargetAndRemovesTheTemp) {
    TempDir dir;
    const fs::path target = dir / "store.json";
    fs::create_directories(target / "keep");  // rename(2) cannot replace it
    auto st = tq::core::write_file_atomic(target, "new");
    ASSERT_FALSE(st);
    // The temporary was written in full here and the last step failed, unlike the blocked-name
    // test, where writing itself fails. The prefix tells the two apart; the system's own text
    // follows it.
    EXPECT_TRUE(st.error().starts_with("原子替换文件失败: ")) << st.error();
    EXPECT_TRUE(fs::is_directory(target / "keep"));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"store.json"});
}

TEST(WriteFileAtomic, FolderThatCannotBeMade) {
    TempDir dir;
    // A regular file in the middle of the path makes creating the folder below it fail with
    // ENOTDIR.
    write_file(dir / "file", "x");
    auto st = tq::core::write_file_atomic(dir / "file/sub/store.json", "x");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "创建目录失败: Not a directory");
}

TEST(WriteJsonAtomic, PrettyTextAndSerialiserFailure) {
    TempDir dir;
    tq::json::Json v = {{"名字", "x"}, {"list", tq::json::Json::array()}};
    ASSERT_TRUE(tq::core::write_json_atomic(dir / "s.json", v));
    // Pins a two-space indent, unescaped non-ASCII text, no final newline and keys in insertion
    // order; sorted keys would put "list" first.
    EXPECT_EQ(read_file(dir / "s.json"), "{\n  \"名字\": \"x\",\n  \"list\": []\n}");

    // The serialiser rejects a string that is not UTF-8. That has to come back as an error, with
    // no file made at the target.
    auto st = tq::core::write_json_atomic(dir / "bad.json", tq::json::Json{{"k", "\xFF"}});
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().starts_with("序列化失败: ")) << st.error();
    EXPECT_FALSE(fs::exists(dir / "bad.json"));
}

using Store = std::map<std::string, std::string>;

TEST(LoadStore, FallsBackAndCopiesDamagedFilesAside) {
    struct Case {
        std::string name;
        std::optional<std::string> bytes;  // nullopt: no file
        StoreLoad state;
        size_t backups;
    };
    const std::string bom = "\xEF\xBB\xBF";
    // Damage means bytes that exist but do not parse into a Store, so a missing file yields no
    // backup while an empty one does. A byte order mark alone has no value after it and counts as
    // damage, yet two marks before good JSON still load.
    const std::vector<Case> cases = {
        {"missing", std::nullopt, StoreLoad::missing, 0},
        {"not utf-8", std::string("{\"a\":\"\xFF\"}"), StoreLoad::backed_up, 1},
        {"empty", "", StoreLoad::backed_up, 1},
        {"whitespace", " \n", StoreLoad::backed_up, 1},
        {"bom only", bom, StoreLoad::backed_up, 1},
        {"open bracket", "[", StoreLoad::backed_up, 1},
        {"trailing text", "{\"a\":\"1\"} x", StoreLoad::backed_up, 1},
        {"wrong type", "{\"a\":1}", StoreLoad::backed_up, 1},
        {"two boms", bom + bom + "{\"a\":\"1\"}", StoreLoad::loaded, 0},
    };
    for (const auto& c : cases) {
        // A fresh folder per case keeps one case's backups out of the next count.
        TempDir dir;
        const fs::path store = dir / "store.json";
        if (c.bytes) write_file(store, *c.bytes);
        auto loaded = tq::core::load_store<Store>(store);
        EXPECT_EQ(loaded.state, c.state) << c.name;
        EXPECT_EQ(backups_in(dir.path()), c.backups) << c.name;
        if (c.state == StoreLoad::loaded) {
            EXPECT_EQ(loaded.value, (Store{{"a", "1"}})) << c.name;
        } else {
            EXPECT_TRUE(loaded.value.empty()) << c.name;
        }
        // Rows that expect backups must carry bytes, since they are dereferenced below; the single
        // row without bytes expects none.
        if (c.backups) {
            // The damaged file stays, and its copy holds the same bytes.
            EXPECT_EQ(read_file(store), *c.bytes) << c.name;
            for (const auto& name : names_in(dir.path()))
                if (name.ends_with(".bak")) {
                    EXPECT_TRUE(name.starts_with("store.json.corrupt.")) << name;
                    EXPECT_EQ(read_file(dir / name), *c.bytes) << c.name;
                    EXPECT_EQ(store_mode_of(dir / name), 0600u);
                }
        }
    }
}

TEST(LoadStore, ReportsWhyAndHandsBackTheGivenEmptyValue) {
    TempDir dir;
    write_file(dir / "s.json", "{\"a\":1}");
    auto loaded = tq::core::load_store<Store>(dir / "s.json", Store{{"empty", "yes"}});
    // The position counts from 1: in {"a":1} the digit is the sixth character.
    EXPECT_EQ(loaded.error, "invalid type: integer `1`, expected a string at line 1 column 6");
    EXPECT_EQ(loaded.value, (Store{{"empty", "yes"}}));
    EXPECT_TRUE(tq::core::load_json_with_backup<Store>(dir / "missing.json").empty());
}

TEST(LoadStore, DamageAlreadyKeptIsNotCopiedAgainAtTheNextStart) {
    TempDir dir;
    const fs::path store = dir / "s.json";
    // An earlier start kept this damage; loading it again adds nothing.
    write_file(tq::core::backup_path_for(store, 1000), "[1");
    write_file(store, "[1");
    (void)tq::core::load_json_with_backup<Store>(store);
    // The kept copy is stamped 1000 seconds after the epoch, far from the current time, so it can
    // be recognised by its content but not by its age.
    EXPECT_EQ(backups_in(dir.path()), 1u);
    // Other damage (or the same bytes under another store's name) is kept.
    write_file(store, "[2");
    (void)tq::core::load_json_with_backup<Store>(store);
    EXPECT_EQ(backups_in(dir.path()), 2u);
    write_file(dir / "t.json", "[1");
    (void)tq::core::load_json_with_backup<Store>(dir / "t.json");
    EXPECT_EQ(backups_in(dir.path()), 3u);
}

TEST(LoadStore, SameSecondBackupsShareOneName) {
    TempDir dir;
    const fs::path store = dir / "s.json";
    // Retry in the rare case the clock ticks between the two loads.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Empties the folder so that backups from an abandoned attempt do not count in this one.
        for (const auto& name : names_in(dir.path())) fs::remove(dir / name);
        const auto before = std::chrono::system_clock::now();
        write_file(store, "[1");
        (void)tq::core::load_json_with_backup<Store>(store);
        write_file(store, "[2");
        (void)tq::core::load_json_with_backup<Store>(store);
        const auto after = std::chrono::system_clock::now();
        using std::chrono::floor;
        using std::chrono::seconds;
        // Backup names carry whole seconds. Times 12.3 and 12.4 both floor to 12, so both loads
        // fell in that second and the name is known; 12.9 and 13.1 differ, so the attempt is
        // repeated.
        if (floor<seconds>(before) != floor<seconds>(after)) continue;
        ASSERT_EQ(backups_in(dir.path()), 1u);
        const auto secs = floor<seconds>(before).time_since_epoch().count();
        // The later damage replaced the earlier copy under the shared name.
        EXPECT_EQ(read_file(tq::core::backup_path_for(store, secs)), "[2");
        return;
    }
    GTEST_SKIP() << "clock kept crossing second boundaries";
}


// A workspace root set through a link is still swept, and a folder mounted
// inside it (another file system) is not entered.
TEST(WorkspaceSweep, FollowsTheRootLinkAndStaysOnTheRootsMount) {
    TempDir dir;
    const fs::path ws = dir.path() / "ws";
    // The process id in the name is larger than Linux hands out, so no running process can own
    // this temporary.
    const std::string leftover = fmt::format(".a.txt.tavro-tmp.{}.1", 999999999);
    write_file(ws / leftover, "half");
    fs::last_write_time(ws / leftover, fs::file_time_type::clock::now() - std::chrono::hours(1));
    fs::create_directory_symlink(ws, dir.path() / "link");
    EXPECT_EQ(tq::core::sweep_dead_workspace_temp_files(dir.path() / "link"), 1u);
    EXPECT_FALSE(fs::exists(ws / leftover));

    // Another file system inside the tree, in a mount namespace of a child
    // of its own (root only; skipped elsewhere).
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    fs::create_directories(ws / "mnt");
    // The mount is made in a child so that the test process keeps its own view of the file system.
    // The child reports by exit code: 2 when the setup is impossible, 1 when the file was swept, 0
    // when it survived. It leaves through _exit, which skips the destructors and test reporting
    // that belong to the parent.
    const pid_t child = ::fork();
    if (child == 0) {
        // Marking the whole tree private stops the tmpfs mount from spreading back to the parent's
        // namespace.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", (ws / "mnt").c_str(), "tmpfs", 0, nullptr) != 0)
            ::_exit(2);
        const fs::path inside = ws / "mnt" / leftover;
        const int fd = ::open(inside.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        if (fd < 0) ::_exit(2);
        ::close(fd);
        // The second entry is the modification time: 1000 seconds after the epoch, so the file is
        // long past being recent.
        const timespec old[2] = {{0, 0}, {1000, 0}};
        ::utimensat(AT_FDCWD, inside.c_str(), old, 0);
        tq::core::sweep_dead_workspace_temp_files(ws);
        ::_exit(::access(inside.c_str(), F_OK) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // The skip is issued in the parent, because one raised in the child would be lost with it.
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the sweep crossed into another file system";
}

}  // namespace
