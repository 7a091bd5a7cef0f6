/*
 * Picks and creates the private folder for runtime files, first below the XDG runtime folder and
 * otherwise below the temporary one. Both candidates are passed in, so the cases never touch the
 * real environment. Whatever the route, the result must be a real folder with mode 0700, and an
 * existing one that does not meet this is refused, not repaired.
 */
#include "platform/runtime_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using tq::platform::private_runtime_dir;
using tq::platform::RuntimeDirSources;

mode_t dir_mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// The user id in the name keeps users of a shared temporary folder apart. This must match the name
// private_runtime_dir builds.
fs::path tmp_folder(const fs::path& base) { return base / fmt::format("tavro-qenta-{}", ::getuid()); }

TEST(RuntimeDir, UsesXdgRuntimeDirWhenUsable) {
    tq::test::TempDir xdg, tmp;
    auto dir = private_runtime_dir(RuntimeDirSources{xdg.path().string(), tmp.path()});
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, xdg / "tavro-qenta");
    EXPECT_EQ(dir_mode_of(*dir), 0700u);
    // A second call finds the same folder.
    EXPECT_EQ(private_runtime_dir(RuntimeDirSources{xdg.path().string(), tmp.path()}), *dir);
}

TEST(RuntimeDir, FallsBackToTmpWhenXdgIsUnusable) {
    tq::test::TempDir tmp;
    // Empty, relative and missing. All three share one `tmp`, so the first pass creates the folder
    // and the other two must accept it as it stands.
    for (std::string xdg : {std::string(), std::string("relative/run"), (tmp / "missing").string()}) {
        auto dir = private_runtime_dir(RuntimeDirSources{xdg, tmp.path()});
        ASSERT_TRUE(dir) << xdg << ": " << dir.error();
        EXPECT_EQ(*dir, tmp_folder(tmp.path())) << xdg;
        EXPECT_EQ(dir_mode_of(*dir), 0700u);
    }
}

TEST(RuntimeDir, CreatesPrivateFolderDespiteUmask) {
    tq::test::TempDir tmp;
    // This mask would turn a requested 0700 into 0500, so the mode has to be set after creation.
    // It applies to the whole process and is put back before any check can leave the test.
    mode_t old = ::umask(0277);
    auto dir = private_runtime_dir(RuntimeDirSources{"", tmp.path()});
    ::umask(old);
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(dir_mode_of(*dir), 0700u);
}

TEST(RuntimeDir, RefusesATmpFolderThatIsNotPrivate) {
    tq::test::TempDir tmp;
    auto target = tmp_folder(tmp.path());

    // The link's target has the right owner and mode, which leaves the link itself as the only
    // reason to refuse.
    fs::create_directory(tmp / "elsewhere");
    ::chmod((tmp / "elsewhere").c_str(), 0700);
    fs::create_directory_symlink(tmp / "elsewhere", target);
    EXPECT_FALSE(private_runtime_dir(RuntimeDirSources{"", tmp.path()}));
    // Removes the link and not the folder it points to.
    fs::remove(target);

    fs::create_directory(target);
    ::chmod(target.c_str(), 0755);
    auto wide = private_runtime_dir(RuntimeDirSources{"", tmp.path()});
    ASSERT_FALSE(wide);
    // The message must name the mode that was found.
    EXPECT_NE(wide.error().find("755"), std::string::npos);
    EXPECT_EQ(dir_mode_of(target), 0755u);  // refused, not silently changed
    fs::remove(target);

    tq::test::write_file(target, "");
    EXPECT_FALSE(private_runtime_dir(RuntimeDirSources{"", tmp.path()}));
}

}  // namespace
