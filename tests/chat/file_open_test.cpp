#include "chat/file_open.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/opener.hpp"
#include "support/source_dir.hpp"
#include "support/temp_dir.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace tq::chat {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

using test::helper_path;

// Lines a helper appended to `log`, waiting a while for them to arrive.
std::vector<std::string> wait_for_lines(const fs::path& log, size_t n) {
    // Launched programs write at their own pace, so this polls up to 200 times at 50 ms, about ten
    // seconds in total. It returns as soon as n lines or more are there, so callers compare the
    // whole vector to notice extra ones. Blank text is turned into an empty list explicitly and
    // cannot pass for a line.
    for (int i = 0; i < 200; ++i) {
        auto text = util::trim(read_file(log));
        auto lines = text.empty() ? std::vector<std::string>{} : util::split(text, "\n");
        if (lines.size() >= n) return lines;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // On timeout the caller gets whatever has arrived, and its own comparison then fails showing
    // the real content.
    return util::split(util::trim(read_file(log)), "\n");
}

// GIO reads the XDG folders once per process, so one desktop serves every
// test here: a handler that records what it opens is the default for text
// files and folders. No session bus is reachable unless a test starts one.
class DesktopTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The folders and variables must be in place before the first call in this process that
        // reaches GIO, because later changes to the XDG folders would go unnoticed. That is why
        // this happens once per suite and not in SetUp.
        home_ = new TempDir;
        const fs::path h = home_->path();
        fs::create_directories(h / "data" / "applications");
        fs::create_directories(h / "config");
        fs::create_directories(h / "run");
        fs::copy_file(helper_path("record_open.sh"), h / "record_open.sh");
        // Exec names the copied script by absolute path, and %f hands it one local path. MimeType
        // declares which types it can take; mimeapps.list below then makes it the default for
        // them.
        write_file(h / "data" / "applications" / "tq-recorder.desktop",
                   "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" +
                       (h / "record_open.sh").string() +
                       " %f\nMimeType=text/plain;inode/directory;\n");
        write_file(
            h / "config" / "mimeapps.list",
            "[Default "
            "Applications]\ntext/plain=tq-recorder.desktop\ninode/directory=tq-recorder.desktop\n");
        ::setenv("XDG_DATA_HOME", (h / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (h / "config").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", "/usr/share", 1);
        ::setenv("XDG_RUNTIME_DIR", (h / "run").c_str(), 1);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ::unsetenv("DISPLAY");
    }
    static void TearDownTestSuite() {
        // The folder outlives the single tests, since the cached desktop settings keep pointing
        // into it.
        delete home_;
        home_ = nullptr;
    }
    void SetUp() override {
        std::error_code ec;
        // Clearing the log lets a test count just its own launches. The error_code overload keeps
        // a failed removal from throwing out of SetUp.
        fs::remove(log(), ec);
        fs::create_directories(ws() / "docs");
    }
    void TearDown() override { fs::remove_all(ws()); }

    static fs::path log() { return home_->path() / "opened.log"; }
    static fs::path ws() { return home_->path() / "ws"; }
    // Results carry resolved paths, so expectations must resolve links too, for instance when the
    // temporary folder itself is reached through one. canonical throws if the workspace does not
    // exist, so call this after SetUp has made it.
    static fs::path real_ws() { return fs::canonical(ws()); }

    static TempDir* home_;
};
TempDir* DesktopTest::home_ = nullptr;

TEST_F(DesktopTest, OpensFilesAndFoldersWithTheDefaultApp) {
    write_file(ws() / "docs" / "notes.txt", "hello");
    auto file = open_workspace_file(ws(), "docs/notes.txt", false);
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(file->path, (real_ws() / "docs" / "notes.txt").string());
    EXPECT_FALSE(file->revealed);
    auto folder = open_workspace_file(ws(), "docs", false);
    ASSERT_TRUE(folder) << folder.error();
    auto lines = wait_for_lines(log(), 2);
    ASSERT_EQ(lines.size(), 2u);
    // The two launches run on their own; either may record first.
    std::sort(lines.begin(), lines.end());
    // The folder path is a prefix of the file path and therefore sorts first.
    EXPECT_EQ(lines[0], (real_ws() / "docs").string());
    EXPECT_EQ(lines[1], (real_ws() / "docs" / "notes.txt").string());
}

TEST_F(DesktopTest, ProgramsAreOnlyRevealed) {
    // Without a file manager on the bus, revealing opens the holding folder.
    write_file(ws() / "docs" / "run.sh", "echo hi\n");
    ::chmod((ws() / "docs" / "run.sh").c_str(), 0755);
    write_file(ws() / "docs" / "script.txt", "#!/bin/sh\necho hi\n");
    write_file(ws() / "docs" / "app.desktop", "[Desktop Entry]\nType=Application\nExec=true\n");
    write_file(ws() / "docs" / "tool.py", "print(1)\n");
    // The files look runnable in different ways: an execute bit, a #! first line under a harmless
    // .txt name, a desktop entry, and a script suffix. The call passes false for reveal, yet the
    // result must say revealed.
    for (const char* rel : {"docs/run.sh", "docs/script.txt", "docs/app.desktop", "docs/tool.py"}) {
        std::error_code ec;
        // All four files lie in docs and produce the same log line, so a line left from the
        // previous round would satisfy the wait too early.
        fs::remove(log(), ec);
        auto r = open_workspace_file(ws(), rel, false);
        ASSERT_TRUE(r) << rel << ": " << r.error();
        EXPECT_TRUE(r->revealed) << rel;
        EXPECT_EQ(wait_for_lines(log(), 1), std::vector<std::string>{(real_ws() / "docs").string()})
            << rel;
    }
    // Counterexamples: plain data and a folder must not be classed as programs, or they would be
    // revealed instead of opened.
    write_file(ws() / "docs" / "table.csv", "a,b\n");
    EXPECT_FALSE(platform::could_run_when_opened(ws() / "docs" / "table.csv"));
    EXPECT_FALSE(platform::could_run_when_opened(ws() / "docs"));
}

TEST_F(DesktopTest, RefusalsStartNothing) {
    auto missing = open_workspace_file(ws(), "  docs/none.txt ", false);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "工作区文件不存在：docs/none.txt");
    // The target would be the log itself, which SetUp has removed, so the escape is reported even
    // though nothing exists at that path.
    auto escape = open_workspace_file(ws(), "../opened.log", true);
    ASSERT_FALSE(escape);
    EXPECT_TRUE(escape.error().starts_with("ERR_PATH_ESCAPE: ")) << escape.error();
    // A launch would be asynchronous, so the log gets time to appear before its absence counts as
    // proof.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(fs::exists(log()));
}

TEST_F(DesktopTest, RevealAsksTheFileManagerOnTheSessionBus) {
    const fs::path fm_log = home_->path() / "fm.log";
    const fs::path ready = home_->path() / "bus.address";
    if (std::system("/usr/bin/python3 -c 'import dbus, gi' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3-dbus and python3-gi are needed for the stand-in file manager";
    auto pid = util::spawn_detached({"/usr/bin/dbus-run-session", "--", "/usr/bin/python3",
                                     helper_path("fake_file_manager.py").string(), fm_log.string(),
                                     ready.string()});
    ASSERT_TRUE(pid) << pid.error();
    // The bus address is chosen at run time, and the ready file both carries it and signals that
    // the helper is up.
    for (int i = 0; i < 200 && !fs::exists(ready); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(ready)) << "the stand-in file manager did not start";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", read_file(ready).c_str(), 1);

    write_file(ws() / "docs" / "a b.txt", "x");
    // The bus variable is set just around this call. It is unset and the helper stopped before the
    // assertions, because a failing ASSERT returns at once and would leave later tests pointing at
    // this bus. The negative pid signals the whole process group, reaching the children of
    // dbus-run-session as well.
    auto r = open_workspace_file(ws(), "docs/a b.txt", true);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::kill(-*pid, SIGTERM);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->revealed);
    // The file manager receives a URI, not a path, hence the space in the name arrives as %20.
    EXPECT_EQ(wait_for_lines(fm_log, 1),
              std::vector<std::string>{"file://" + (real_ws() / "docs").string() + "/a%20b.txt"});
    // An empty handler log shows that the fallback of opening the folder was not used as well.
    EXPECT_FALSE(fs::exists(log()));
}

class DownloadTest : public ::testing::Test {
  protected:
    TempDir dir;
    fs::path ws() const { return dir / "ws"; }
    // Neither dl nor nested is created here, so a successful download has to create the whole
    // chain, and a refused one can be checked for leaving no folder behind.
    fs::path downloads() const { return dir / "dl" / "nested"; }
    void SetUp() override { fs::create_directories(ws() / "out"); }
};

TEST_F(DownloadTest, NumbersCopiesInsteadOfOverwriting) {
    write_file(ws() / "out" / "report.pdf", "pdf-bytes");
    write_file(ws() / "out" / "README", "r");
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) {
        auto r = download_workspace_file(ws(), "out/report.pdf", downloads());
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->bytes, 9u);
        EXPECT_EQ(r->saved_path, (downloads() / r->file_name).string());
        EXPECT_EQ(read_file(r->saved_path), "pdf-bytes");
        names.push_back(r->file_name);
    }
    // The number goes before the extension and counts up from 1; README has no extension, so there
    // it goes at the end.
    EXPECT_EQ(names, (std::vector<std::string>{"report.pdf", "report-1.pdf", "report-2.pdf"}));
    EXPECT_EQ(download_workspace_file(ws(), "out/README", downloads())->file_name, "README");
    EXPECT_EQ(download_workspace_file(ws(), "out/README", downloads())->file_name, "README-1");
}

TEST_F(DownloadTest, OnlyRegularFilesInsideTheWorkspace) {
    write_file(ws() / "out" / "real.txt", "x");
    // The link points to a regular file inside the workspace and is still refused: the link itself
    // is judged, not its target. Links, folders and absent files share one message, which shows
    // the path with outer spaces trimmed.
    fs::create_symlink(ws() / "out" / "real.txt", ws() / "out" / "link.txt");
    struct Case {
        const char* rel;
        const char* error;
    };
    const Case cases[] = {
        {"out", "工作区文件不存在：out"},
        {" out/none.txt ", "工作区文件不存在：out/none.txt"},
        {"out/link.txt", "工作区文件不存在：out/link.txt"},
    };
    for (const auto& c : cases) {
        auto r = download_workspace_file(ws(), c.rel, downloads());
        ASSERT_FALSE(r) << c.rel;
        EXPECT_EQ(r.error(), c.error);
    }
    auto escape = download_workspace_file(ws(), "../secret", downloads());
    ASSERT_FALSE(escape);
    EXPECT_TRUE(escape.error().starts_with("ERR_PATH_ESCAPE: "));
    EXPECT_FALSE(fs::exists(downloads()));
}

TEST_F(DownloadTest, GivesUpWhenEveryNameIsTaken) {
    write_file(ws() / "out" / "a.txt", "x");
    fs::create_directories(downloads());
    write_file(downloads() / "a.txt", "old");
    // A dangling link counts as taken and is never written through.
    fs::create_symlink(dir / "elsewhere.txt", downloads() / "a-1.txt");
    // Together with a.txt and the a-1.txt link this fills 1,000 names, the plain one and numbers 1
    // to 999. The download must then fail with the system's "File exists" text rather than replace
    // a file.
    for (int n = 2; n <= 999; ++n)
        write_file(downloads() / ("a-" + std::to_string(n) + ".txt"), "old");
    auto r = download_workspace_file(ws(), "out/a.txt", downloads());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "保存到下载目录失败：File exists");
    EXPECT_FALSE(fs::exists(dir / "elsewhere.txt"));
    EXPECT_EQ(read_file(downloads() / "a.txt"), "old");
}

TEST_F(DownloadTest, DefaultsToTheXdgDownloadFolder) {
    write_file(ws() / "out" / "x.bin", "1234");
    const char* old_home = std::getenv("HOME");
    // The values are copied because setenv may invalidate the pointers that getenv returned.
    const std::string saved_home = old_home ? old_home : "";
    const char* old_config = std::getenv("XDG_CONFIG_HOME");
    const std::string saved_config = old_config ? old_config : "";
    fs::create_directories(dir / "home" / ".config");
    write_file(dir / "home" / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/下载\"\n");
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "home" / ".config").c_str(), 1);
    // Leaving out the third argument selects the user's download folder. The environment is put
    // back before the assertions so that a failure here cannot affect later tests.
    auto r = download_workspace_file(ws(), "out/x.bin");
    ::setenv("HOME", saved_home.c_str(), 1);
    // Unset and empty are different states for this variable, so the old pointer decides between
    // restoring and unsetting.
    if (old_config)
        ::setenv("XDG_CONFIG_HOME", saved_config.c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");
    ASSERT_TRUE(r) << r.error();
    // $HOME in user-dirs.dirs expands to the temporary home, and the 下载 folder was not created
    // beforehand.
    EXPECT_EQ(r->saved_path, (dir / "home" / "下载" / "x.bin").string());
}

}  // namespace
}  // namespace tq::chat
