#pragma once
// Throw-away git repositories for the tests of the program's git callers:
// the real git with the test's own HOME, XDG and system configuration, set-up
// steps by plain git, and planted programs that leave marker files.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/command_harness.hpp"
#include "support/fake_program.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "util/process.hpp"

namespace tq::test {

// Debian's git-lfs filter, as `git lfs install --system` writes it.
inline constexpr std::string_view kLfsFilter =
    "[filter \"lfs\"]\n\tclean = git-lfs clean -- %f\n\tsmudge = git-lfs smudge -- %f\n"
    "\tprocess = git-lfs filter-process\n\trequired = true\n";

class GitRepoTest : public ::testing::Test {
protected:
    void SetUp() override {
        ws = h.data_dir() / "workspace";
        std::filesystem::create_directories(ws);
        std::filesystem::create_directories(markers);
        env.set("HOME", (h.root() / "home").string());
        env.set("XDG_CONFIG_HOME", (h.root() / "cfg").string());
        env.set("GIT_CONFIG_SYSTEM", (h.root() / "system.gitconfig").string());
        env.set("GIT_CEILING_DIRECTORIES", h.root().string());
        env.set("LC_ALL", "C");
        env.unset("LANGUAGE");
        write_file(h.root() / "system.gitconfig", "");
        write_file(h.root() / "home/.gitconfig",
                   "[user]\n\tname = Tester\n\temail = t@example.com\n[init]\n\tdefaultBranch = main\n");
    }
    // Set-up steps by plain git, hooks off so planted ones stay unrun.
    std::string git(const std::filesystem::path& dir, std::vector<std::string> args) {
        util::ProcessSpec spec;
        spec.argv = {"/usr/bin/git", "-c", "core.hooksPath=/dev/null"};
        spec.argv.insert(spec.argv.end(), args.begin(), args.end());
        spec.cwd = dir;
        auto run = util::run_process(spec);
        EXPECT_TRUE(run && run->success()) << (run ? run->err : run.error());
        return run ? run->out : std::string();
    }
    void commit_file(const std::filesystem::path& dir, const std::string& name, const std::string& text,
                     const std::string& msg) {
        write_file(dir / name, text);
        git(dir, {"add", "-A"});
        git(dir, {"commit", "-q", "-m", msg});
    }
    // A repository nested in the workspace whose ".txt" files go through its
    // own filter "subevil" (configured by the caller).
    std::filesystem::path nested_filtered_repo() {
        const std::filesystem::path sub = ws / "sub";
        std::filesystem::create_directories(sub);
        git(sub, {"init", "-q"});
        write_file(sub / ".gitattributes", "*.txt filter=subevil\n");
        commit_file(sub, "b.txt", "sub\n", "sub");
        return sub;
    }
    // A planted program: leaves a marker, passes its input through.
    std::string planted(const std::string& name) {
        const std::filesystem::path p = h.root() / "planted" / name;
        write_script(p, "touch '" + (markers / name).string() + "'; cat");
        return p.string();
    }
    std::vector<std::string> marker_names() {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(markers)) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }
    // A later modification time with the same content: git must look again.
    static void touch(const std::filesystem::path& p) {
        std::filesystem::last_write_time(p, std::filesystem::last_write_time(p) + std::chrono::seconds(5));
    }

    CommandHarness h;
    ScopedEnv env;
    std::filesystem::path ws;
    std::filesystem::path markers = h.root() / "markers";
};

}  // namespace tq::test
