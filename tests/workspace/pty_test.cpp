#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/dispatcher.hpp"
#include "support/temp_dir.hpp"
#include "workspace/pty_term.hpp"

namespace tq::workspace {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

size_t processes_with(std::string_view marker) {
    DIR* d = ::opendir("/proc");
    if (!d) return 0;
    size_t n = 0;
    while (dirent* e = ::readdir(d)) {
        if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
        // Read with plain calls: a process may vanish between the listing and the read.
        std::string cmd;
        int fd = ::open(fmt::format("/proc/{}/cmdline", e->d_name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            char buf[4096];
            ssize_t n;
            while ((n = ::read(fd, buf, sizeof buf)) > 0) cmd.append(buf, static_cast<size_t>(n));
            ::close(fd);
        }
        if (cmd.find(marker) != std::string::npos) ++n;
    }
    ::closedir(d);
    return n;
}

template <class F>
bool eventually(F&& f, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (f()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return f();
}

struct Events {
    std::mutex mu;
    std::vector<std::pair<std::string, nlohmann::ordered_json>> list;

    EventSink sink() {
        return [this](std::string_view name, const nlohmann::ordered_json& payload) {
            std::lock_guard lock(mu);
            list.emplace_back(std::string(name), payload);
        };
    }
    std::string output_of(const std::string& id) {
        std::lock_guard lock(mu);
        std::string out;
        for (auto& [name, p] : list)
            if (name == "pty:output" && p["ptyId"] == id) out += p["chunk"].get<std::string>();
        return out;
    }
    size_t exits_of(const std::string& id) {
        std::lock_guard lock(mu);
        size_t n = 0;
        for (auto& [name, p] : list)
            if (name == "pty:exit" && p["ptyId"] == id) ++n;
        return n;
    }
};

class PtyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!fs::exists("/bin/bash")) GTEST_SKIP() << "bash is not installed";
        ::setenv("SHELL", "/bin/bash", 1);
        // The shell reads its start-up files from HOME: keep the user's out.
        if (const char* h = ::getenv("HOME")) saved_home_ = h;
        ::setenv("HOME", dir_.path().c_str(), 1);
    }
    void TearDown() override {
        kill_all_terminals();
        if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
    }

    PtySessionInfo open(uint16_t cols = 100, uint16_t rows = 24) {
        auto info = open_pty_session(events_.sink(), dir_.path(), "powershell", cols, rows);
        EXPECT_TRUE(info) << info.error();
        return info ? *info : PtySessionInfo{};
    }
    // Runs a line and waits for `expect` in the scrollback.
    bool run(const std::string& id, const std::string& line, const std::string& expect) {
        EXPECT_TRUE(pty_write(id, line + "\r"));
        return eventually([&] {
            auto r = pty_read(id);
            return r && r->output.find(expect) != std::string::npos;
        });
    }

    test::TempDir dir_;
    Events events_;
    std::optional<std::string> saved_home_;
};

TEST_F(PtyTest, OpensTheUsersShellClampedInTheWorkspace) {
    auto info = open(10, 500);
    EXPECT_EQ(info.shell, "/bin/bash");
    EXPECT_EQ(info.cwd, dir_.path().string());
    EXPECT_EQ(info.cols, 40);
    EXPECT_EQ(info.rows, 80);
    EXPECT_TRUE(info.alive);
    EXPECT_TRUE(info.pty_id.starts_with("pty_"));
    EXPECT_EQ(info.pty_id.size(), 12u);

    EXPECT_TRUE(run(info.pty_id, "stty size; echo P$(pwd)P", "80 40"));
    EXPECT_TRUE(run(info.pty_id, "", "P" + dir_.path().string() + "P"));
    ASSERT_TRUE(pty_resize(info.pty_id, 500, 5));
    EXPECT_TRUE(run(info.pty_id, "stty size", "10 240"));
}

TEST_F(PtyTest, EnvironmentLeavesOutSecrets) {
    ::setenv("TAVRO_SIGN_PWD", "pw", 1);
    ::setenv("TQ_TEST_SERVICE_API_KEY", "key", 1);
    ::setenv("TQ_TEST_PLAIN", "kept", 1);
    auto info = open();
    ::unsetenv("TAVRO_SIGN_PWD");
    ::unsetenv("TQ_TEST_SERVICE_API_KEY");
    ::unsetenv("TQ_TEST_PLAIN");
    EXPECT_TRUE(
        run(info.pty_id,
            "echo R${TAVRO_SIGN_PWD:-none}-${TQ_TEST_SERVICE_API_KEY:-none}-${TQ_TEST_PLAIN}-$TERM",
            "Rnone-none-kept-xterm-256color"));
}

TEST_F(PtyTest, CursorQueryIsAnswered) {
    auto info = open();
    EXPECT_TRUE(run(info.pty_id, "printf '\\033[6n'; IFS= read -rs -d R ans; echo \"got${ans:2}!\"",
                    "got1;1!"));
}

TEST_F(PtyTest, CharacterSplitAcrossReadsArrivesWhole) {
    auto info = open();
    EXPECT_TRUE(run(info.pty_id, "printf 'A\\344\\270'; sleep 0.3; printf '\\255Z\\n'", "A中Z"));
    // The reader keeps a chunk in the scrollback before it sends the chunk's
    // event, so the event may come a moment after `run` saw the text.
    (void)eventually([&] { return events_.output_of(info.pty_id).find("A中Z") != std::string::npos; });
    EXPECT_THAT(events_.output_of(info.pty_id), HasSubstr("A中Z"));
    EXPECT_THAT(events_.output_of(info.pty_id), Not(HasSubstr("\xEF\xBF\xBD")));
}

TEST_F(PtyTest, ScrollbackKeepsTheNewestBytes) {
    auto info = open();
    EXPECT_TRUE(run(info.pty_id,
                    "head -c 300000 /dev/zero | tr '\\0' x; echo; echo END-OF-$((40+2))",
                    "END-OF-42"));
    auto r = pty_read(info.pty_id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->output.size(), kPtyScrollbackBytes);
}

TEST_F(PtyTest, ShellExitEndsTheSessionOnce) {
    auto info = open();
    ASSERT_TRUE(pty_write(info.pty_id, "echo bye-now; exit\r"));
    ASSERT_TRUE(eventually([&] { return events_.exits_of(info.pty_id) == 1; }));
    auto r = pty_read(info.pty_id);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->alive);
    EXPECT_THAT(r->output, HasSubstr("bye-now"));
    EXPECT_THAT(r->output, Not(HasSubstr("pty read err")));

    auto next = open();
    EXPECT_FALSE(pty_read(info.pty_id)) << "the next start purges ended sessions";
    EXPECT_EQ(pty_session_count(), 1u);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(events_.exits_of(info.pty_id), 1u);
}

TEST_F(PtyTest, KillEndsTheWholeSession) {
    auto info = open();
    EXPECT_TRUE(run(info.pty_id, "sleep 300.6113 & sleep 300.6114", "sleep 300.6114"));
    ASSERT_TRUE(eventually([] { return processes_with("300.611") == 2; }));

    EXPECT_TRUE(pty_kill(info.pty_id));
    EXPECT_EQ(processes_with("300.611"), 0u) << "the shell and its jobs are gone and reaped";
    EXPECT_FALSE(pty_kill(info.pty_id));
    auto r = pty_read(info.pty_id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), fmt::format("终端会话 {} 不存在", info.pty_id));
    EXPECT_EQ(pty_write(info.pty_id, "x").error(),
              fmt::format("终端会话 {} 不存在或已关闭", info.pty_id));
    EXPECT_EQ(pty_resize(info.pty_id, 80, 24).error(),
              fmt::format("终端会话 {} 不存在", info.pty_id));
    EXPECT_TRUE(eventually([&] { return events_.exits_of(info.pty_id) == 1; }));
}

TEST_F(PtyTest, FifthSessionEvictsAndKillsOne) {
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i) {
        ids.push_back(open().pty_id);
        ASSERT_TRUE(pty_write(ids.back(), fmt::format("sleep 400.52{}\r", i)));
    }
    ASSERT_TRUE(eventually([] { return processes_with("400.52") == 4; }));
    open();
    EXPECT_EQ(pty_session_count(), 4u);
    EXPECT_EQ(processes_with("400.52"), 3u) << "the evicted session's shell is killed";

    kill_all_terminals();
    EXPECT_EQ(pty_session_count(), 0u);
    EXPECT_EQ(processes_with("400.52"), 0u);
    for (auto& id : ids) EXPECT_EQ(events_.exits_of(id), 1u) << id;
}

TEST_F(PtyTest, OffersTheMachinesShellsAndStartsOnlyThose) {
    const fs::path shells = dir_ / "shells";
    const fs::path plain = dir_ / "plain", script = dir_ / "own.sh";
    test::write_file(plain, "");
    test::write_file(script, "#!/bin/sh\necho own\n");
    fs::permissions(script, fs::perms::owner_all);
    test::write_file(shells, fmt::format("# valid login shells\n\n/bin/sh\n/usr/bin/sh\n  /bin/bash  \nzsh\n"
                                         "/nonexistent/fish\n{}\n{}\n",
                                         plain.string(), dir_.path().string()));
    std::vector<std::string> offered;
    for (const auto& c : pty_shell_choices(shells))
        offered.push_back(fmt::format("{} {} {}", c.name, c.path, c.is_default));
    EXPECT_EQ(offered, (std::vector<std::string>{"bash /bin/bash true", "sh /bin/sh false"}));

    // Only an offered name or path picks a shell; anything else is the
    // login shell, never run as given.
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, "/bin/bash"}, {"", "/bin/bash"},           {"sh", "/bin/sh"},
        {" sh ", "/bin/sh"},         {"/bin/sh", "/bin/sh"},      {"powershell", "/bin/bash"},
        {"zsh", "/bin/bash"},        {script.string(), "/bin/bash"}, {"own.sh", "/bin/bash"},
        {plain.string(), "/bin/bash"},
    };
    for (const auto& [requested, program] : cases)
        EXPECT_EQ(pty_shell_program(requested, shells), program) << requested.value_or("(none)");

    // The machine's own list: a chosen shell is the one that starts.
    const auto system = pty_shell_choices();
    auto other = std::find_if(system.begin(), system.end(), [](const PtyShellChoice& c) { return !c.is_default; });
    if (other == system.end()) GTEST_SKIP() << "only one shell on this machine";
    auto info = open_pty_session(events_.sink(), dir_.path(), other->name, 100, 24);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->shell, other->path);
    auto listed = pty_shells_cmd();
    ASSERT_EQ(listed.size(), system.size());
    EXPECT_EQ(listed[0], (core::Json{{"name", system[0].name}, {"path", system[0].path}, {"default", true}}));
}

TEST_F(PtyTest, MissingWorkspaceIsRefused) {
    auto r = open_pty_session(events_.sink(), dir_ / "nope", std::nullopt, 100, 24);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), fmt::format("工作区目录不存在：{}", (dir_ / "nope").string()));
    EXPECT_EQ(pty_session_count(), 0u);
}

TEST_F(PtyTest, CommandsShapeTheirReplies) {
    auto start =
        pty_start_cmd(events_.sink(), dir_.path(), core::Args("pty_start", core::Json::object()));
    ASSERT_TRUE(start) << start.error();
    EXPECT_EQ((*start)["cols"], 100);
    EXPECT_EQ((*start)["rows"], 24);
    const std::string id = (*start)["ptyId"];

    auto w = pty_write_cmd(
        core::Args("pty_write", core::Json{{"ptyId", id}, {"data", "echo via-cmd\r"}}));
    ASSERT_TRUE(w);
    EXPECT_TRUE(w->is_null());
    ASSERT_TRUE(eventually([&] {
        auto r = pty_read_cmd(core::Args("pty_read", core::Json{{"ptyId", id}}));
        return r && (*r)["output"].get<std::string>().find("via-cmd\r\n") != std::string::npos;
    }));
    auto r = pty_read_cmd(core::Args("pty_read", core::Json{{"ptyId", id}}));
    std::vector<std::string> keys;
    for (auto& [k, v] : r->items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"alive", "output", "ptyId"}));

    EXPECT_EQ(*pty_kill_cmd(core::Args("pty_kill", core::Json{{"ptyId", id}})), true);
    EXPECT_EQ(*pty_kill_cmd(core::Args("pty_kill", core::Json{{"ptyId", id}})), false);
}

}  // namespace
}  // namespace tq::workspace
