/*
 * Checks how a program name becomes a path: search_dirs_from splits a search string into folders,
 * and find_program_in tries them in order or, for a name with a slash, tests that path itself. The
 * cases build small trees in a temporary folder, and the last one looks up the machine's own
 * shell.
 */
#include "util/program_lookup.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using tq::util::find_program_in;
using tq::util::search_dirs_from;

// Permissions are replaced after the write, so kPlain leaves no execute bit whatever the umask.
void make_file(const fs::path& p, fs::perms perms) {
    fs::create_directories(p.parent_path());
    tq::test::write_file(p, "#!/bin/sh\nexit 0\n");
    fs::permissions(p, perms);
}

constexpr auto kExec = fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec;
constexpr auto kPlain = fs::perms::owner_read | fs::perms::owner_write;

TEST(ProgramLookup, SearchPathKeepsOnlyAbsoluteEntries) {
    // The string splits into /a, empty, b, /c, a dot and empty; only the two absolute entries
    // stay, in their order.
    EXPECT_EQ(search_dirs_from("/a::b:/c:.:"), (std::vector<fs::path>{"/a", "/c"}));
    EXPECT_TRUE(search_dirs_from("").empty());
    EXPECT_TRUE(search_dirs_from(":::").empty());
}

TEST(ProgramLookup, FirstExecutableRegularFileWins) {
    tq::test::TempDir dir;
    make_file(dir / "plain/tool", kPlain);           // not executable
    fs::create_directories(dir / "folder/tool");     // a folder, not a file
    make_file(dir / "real/tool", kExec);
    make_file(dir / "later/tool", kExec);
    fs::create_directories(dir / "linked");
    fs::create_symlink(dir / "real/tool", dir / "linked/tool");

    std::vector<fs::path> dirs{dir / "plain", dir / "folder", dir / "real", dir / "later"};
    // The unusable entries in plain and folder are passed over without ending the search, and real
    // wins over later by order.
    EXPECT_EQ(find_program_in("tool", dirs), dir / "real/tool");
    // The link's own path is returned, not its target's.
    EXPECT_EQ(find_program_in("tool", {dir / "linked"}), dir / "linked/tool");
    EXPECT_EQ(find_program_in("tool", {dir / "plain", dir / "folder"}), std::nullopt);
    EXPECT_EQ(find_program_in("", dirs), std::nullopt);
}

TEST(ProgramLookup, WorkingFolderIsNeverSearched) {
    tq::test::TempDir dir;
    make_file(dir / "work/tool", kExec);
    auto before = fs::current_path();
    fs::current_path(dir / "work");
    auto found = find_program_in("tool", search_dirs_from(".:work::"));
    auto found_relative = find_program_in("tool", {fs::path("."), fs::path("")});
    // An explicit relative path is what the caller asked for.
    auto explicit_path = find_program_in("./tool", {});
    // Restored before the assertions, because the working folder belongs to the whole process.
    fs::current_path(before);
    EXPECT_EQ(found, std::nullopt);
    EXPECT_EQ(found_relative, std::nullopt);
    EXPECT_EQ(explicit_path, fs::path("./tool"));
}

TEST(ProgramLookup, NameWithSlashIsAPath) {
    tq::test::TempDir dir;
    make_file(dir / "bin/tool", kExec);
    make_file(dir / "bin/data", kPlain);
    EXPECT_EQ(find_program_in((dir / "bin/tool").string(), {}), dir / "bin/tool");
    // Listing the file's folder does not help: without an execute bit it is refused.
    EXPECT_EQ(find_program_in((dir / "bin/data").string(), {dir / "bin"}), std::nullopt);
    EXPECT_EQ(find_program_in((dir / "bin").string(), {}), std::nullopt);
    EXPECT_EQ(find_program_in((dir / "bin/missing").string(), {}), std::nullopt);
}

TEST(ProgramLookup, FindsSystemShellOnPath) {
    auto sh = tq::util::find_program("sh");
    ASSERT_TRUE(sh);
    EXPECT_TRUE(sh->is_absolute());
}

}  // namespace
