/*
 * Resolves the user's standard folders from HOME, the XDG variables and the user-dirs.dirs file,
 * and compares them with the expected paths. The fixture gives each test a fresh temporary home
 * and a cleared environment, and puts the old values back at the end. Tests then set variables or
 * write the file before they ask, and the functions must look at the current state on every call.
 */
#include "platform/known_folders.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "support/temp_dir.hpp"

using namespace tq::platform;
namespace fs = std::filesystem;

namespace {

// SetUp and TearDown both work from this list. A variable that a test sets but that is missing
// here would keep its value for the tests that follow.
constexpr const char* kVars[] = {"HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME",
                                 "XDG_CONFIG_HOME"};

// Points HOME at a temporary folder, clears the XDG variables, and restores
// the environment afterwards.
class KnownFolders : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* v : kVars) {
            const char* old = std::getenv(v);
            // Copied before unsetenv, since the pointer may not survive it. nullopt marks a
            // variable that was not set, which TearDown must remove again and not set to an empty
            // string.
            saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
            ::unsetenv(v);
        }
        ::setenv("HOME", home().c_str(), 1);
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }
    fs::path home() const { return tmp_.path(); }
    // Reaches downloads_dir() only while XDG_CONFIG_HOME is unset, because the file is then looked
    // for under ~/.config.
    void write_user_dirs(std::string_view text) {
        tq::test::write_file(home() / ".config/user-dirs.dirs", text);
    }

    tq::test::TempDir tmp_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace

TEST_F(KnownFolders, DefaultsUnderHome) {
    EXPECT_EQ(profile_dir(), home());
    EXPECT_EQ(roaming_app_data_dir(), home() / ".local/share");
    EXPECT_EQ(local_app_data_dir(), home() / ".local/state");
    EXPECT_EQ(cache_dir(), home() / ".cache");
    EXPECT_EQ(config_dir(), home() / ".config");
    EXPECT_EQ(downloads_dir(), home() / "Downloads");
}

TEST_F(KnownFolders, AbsoluteXdgValuesWinRelativeOnesAreIgnored) {
    ::setenv("XDG_DATA_HOME", "/srv/data", 1);
    ::setenv("XDG_STATE_HOME", "state", 1);
    ::setenv("XDG_CACHE_HOME", "", 1);
    ::setenv("XDG_CONFIG_HOME", "/srv/config", 1);
    EXPECT_EQ(roaming_app_data_dir(), fs::path("/srv/data"));
    EXPECT_EQ(local_app_data_dir(), home() / ".local/state");
    // An empty value counts as unset, just like the relative one above.
    EXPECT_EQ(cache_dir(), home() / ".cache");
    EXPECT_EQ(config_dir(), fs::path("/srv/config"));
}

TEST_F(KnownFolders, MissingHomeFallsBackToPasswordDatabase) {
    for (const char* value : {"", "relative/home"}) {
        ::setenv("HOME", value, 1);
        auto p = profile_dir();
        // The path depends on the account running the test, so only its form is checked.
        ASSERT_TRUE(p.has_value());
        EXPECT_TRUE(p->is_absolute()) << *p;
    }
}

TEST_F(KnownFolders, DownloadsFromUserDirsFile) {
    struct Case {
        const char* file;
        fs::path want;
    };
    // The third row reads `"$HOME/My \"Files\""` in the file, with spaces around the equals sign,
    // and its escaped quotes become part of the name. Of two entries the later one wins. `$HOMEdl`
    // fails because a slash or the end of the value must follow $HOME, and a missing closing quote
    // spoils the line.
    const Case cases[] = {
        {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/下载\"\n",
         home() / "下载"},
        {"XDG_DOWNLOAD_DIR=\"/data/dl\"", "/data/dl"},
        {"  XDG_DOWNLOAD_DIR = \"$HOME/My \\\"Files\\\"\"\n", home() / "My \"Files\""},
        {"XDG_DOWNLOAD_DIR=\"$HOME\"\n", home()},
        {"XDG_DOWNLOAD_DIR=\"$HOME/a\"\nXDG_DOWNLOAD_DIR=\"$HOME/b\"\n", home() / "b"},
        // Forms the file's tools ignore fall back to ~/Downloads.
        {"XDG_DOWNLOAD_DIR=\"dl\"\n", home() / "Downloads"},
        {"XDG_DOWNLOAD_DIR=$HOME/dl\n", home() / "Downloads"},
        {"XDG_DOWNLOAD_DIR=\"$HOMEdl\"\n", home() / "Downloads"},
        {"XDG_DOWNLOAD_DIR=\"$HOME/dl\n", home() / "Downloads"},
        {"# XDG_DOWNLOAD_DIR=\"/x\"\n", home() / "Downloads"},
    };
    for (const auto& c : cases) {
        // The same file is rewritten on each pass, so a result remembered from an earlier call
        // would fail the next row.
        write_user_dirs(c.file);
        EXPECT_EQ(downloads_dir(), c.want) << c.file;
    }
}

TEST_F(KnownFolders, UserDirsFileIsReadFromXdgConfigHome) {
    // A valid value in the default place: reading the wrong file would give /ignored and not
    // quietly fall back to Downloads.
    write_user_dirs("XDG_DOWNLOAD_DIR=\"/ignored\"\n");
    tq::test::write_file(home() / "cfg/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/从配置\"\n");
    ::setenv("XDG_CONFIG_HOME", (home() / "cfg").c_str(), 1);
    EXPECT_EQ(downloads_dir(), home() / "从配置");
}
