/*
 * Covers the desktop entry that starts the program at login: its exact text, its creation,
 * replacement and removal on disk, and the messages when those fail. Most cases name the entry
 * file and the program themselves and stay inside a temporary folder. The last one uses the short
 * form, which works out both from the environment and the running process, so it has to change
 * XDG_CONFIG_HOME for a while.
 */
#include "platform/autostart.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using tq::platform::autostart_entry_text;
using tq::platform::set_launch_at_login;

TEST(Autostart, EntryQuotesTheProgramPath) {
    // In the last row `"` becomes `\"` and then `\\"`, while a backslash becomes two and then
    // four. `%%` holds no backslash, so the second step leaves it as it is.
    struct Case {
        std::string path, exec;
    } cases[] = {
        {"/usr/bin/tavro-qenta", R"(Exec="/usr/bin/tavro-qenta")"},
        {"/opt/My Apps/tq", R"(Exec="/opt/My Apps/tq")"},
        // Exec quoting first ('"' -> \", '\' -> \\, '%' -> %%), then the
        // string escape doubles every backslash.
        {"/a\"b/$x/`c`/50%/d\\e", R"(Exec="/a\\"b/\\$x/\\`c\\`/50%%/d\\\\e")"},
    };
    for (const auto& c : cases) {
        std::string text = autostart_entry_text(c.path);
        // The newlines on both sides make Exec match as a whole line, with nothing before or after
        // it.
        EXPECT_THAT(text, ::testing::HasSubstr("\n" + c.exec + "\n")) << c.path;
    }
    EXPECT_EQ(autostart_entry_text("/usr/bin/tq"),
              "[Desktop Entry]\nType=Application\nName=Tavro Qenta\nExec=\"/usr/bin/tq\"\n"
              "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
}

TEST(Autostart, EnableCreatesTheFolderAndDisableRemoves) {
    tq::test::TempDir dir;
    fs::path entry = dir / "config/autostart/tavro-qenta.desktop";
    ASSERT_TRUE(set_launch_at_login(true, entry, "/usr/bin/tq"));
    EXPECT_EQ(tq::test::read_file(entry), autostart_entry_text("/usr/bin/tq"));
    ASSERT_TRUE(set_launch_at_login(true, entry, "/opt/tq"));  // replaced, not appended
    EXPECT_EQ(tq::test::read_file(entry), autostart_entry_text("/opt/tq"));

    ASSERT_TRUE(set_launch_at_login(false, entry, "/opt/tq"));
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_TRUE(set_launch_at_login(false, entry, "/opt/tq"));  // already gone is done
    // The folder stays but is empty, so no helper file was left beside the entry either.
    EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator{}),
              0);
}

TEST(Autostart, FailuresCarryTheErrno) {
    tq::test::TempDir dir;
    tq::test::write_file(dir / "autostart", "a file where the folder should be");
    auto r = set_launch_at_login(true, dir / "autostart/tavro-qenta.desktop", "/usr/bin/tq");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), ::testing::MatchesRegex("打开开机自启项失败 \\(code=[0-9]+\\)"));

    // With a child inside, the folder also withstands a call that would remove an empty one.
    fs::create_directories(dir / "busy/tavro-qenta.desktop/child");  // a folder cannot be unlinked
    r = set_launch_at_login(false, dir / "busy/tavro-qenta.desktop", "/usr/bin/tq");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), ::testing::MatchesRegex("移除开机自启项失败 \\(code=[0-9]+\\)"));
}

TEST(Autostart, RunningProgramUnderTheConfigFolder) {
    tq::test::TempDir dir;
    const char* old = std::getenv("XDG_CONFIG_HOME");
    // Copied because the setenv below may invalidate the pointer getenv returned.
    std::string saved = old ? old : "";
    ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    // Results are only collected until the variable is restored; an ASSERT in between would leave
    // the test early and keep the temporary path for later tests.
    auto entry = tq::platform::default_autostart_entry_path();
    auto on = set_launch_at_login(true);
    std::string text = tq::test::read_file(entry);
    auto off = set_launch_at_login(false);
    if (old)
        ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");

    EXPECT_EQ(entry, dir / "autostart/tavro-qenta.desktop");
    ASSERT_TRUE(on) << on.error();
    EXPECT_EQ(text, autostart_entry_text(fs::read_symlink("/proc/self/exe")));
    ASSERT_TRUE(off) << off.error();
    EXPECT_FALSE(fs::exists(entry));
}

}  // namespace
