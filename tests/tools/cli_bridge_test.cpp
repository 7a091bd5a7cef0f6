// cli.probe through run_builtin_tool_cmd, with real installed programs and
// small fake ones on PATH; the runner's caps, tail and time limit.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/command_harness.hpp"
#include "support/fake_program.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "tools/cli_bridge.hpp"

using namespace tq;
using test::write_script;
using json::Json;
namespace fs = std::filesystem;

namespace {

// Puts scripted programs on a PATH that mixes folders the probe should use with folders it should
// drop. Each script stands for one behaviour of a real program.
class CliProbeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ws = h.data_dir() / "workspace";
        fs::create_directories(ws);
        bin = h.root() / "fakebin";
        // A blank line on stdout and a padded version on stderr: the probe has to pass over the
        // first and trim the second.
        write_script(bin / "fakever", "echo '' ; echo '  fakever 1.2  ' >&2");
        // Exits with an error and prints nothing, yet still counts as installed.
        write_script(bin / "fakesilent", "exit 3");
        // With exec the shell becomes the sleep itself, so there is no separate child to stop.
        write_script(bin / "fakehang", "exec sleep 30");
        // Prints 1 MiB of one letter without a line break, so a cut cannot rely on finding the end
        // of a line.
        write_script(bin / "fakebig", "head -c 1048576 /dev/zero | tr '\\0' a");
        // A grandchild that leaves the group and keeps the pipes open.
        write_script(bin / "fakeorphan", "setsid sleep 3 & echo orphan 0.1");
        write_script(bin / "7z", "echo '7-Zip fake 23.01'");
        write_script(ws / "bin" / "planted", "echo planted");
        // The link lies outside the workspace but leads into it, which a check of the folder alone
        // would miss.
        fs::create_symlink(ws / "bin" / "planted", bin / "linked");
        // The workspace folder comes first, so planted would win if it were not dropped. The fake
        // folder precedes the system ones, so its 7z hides a real one, and the entry "relative"
        // has no absolute path.
        env.set("PATH", (ws / "bin").string() + ":" + bin.string() + ":relative:/usr/bin:/bin");
    }
    // A refused probe is still a successful command, so tests look for ok false in the returned
    // JSON.
    Json probe(Json args) {
        return h.ok("run_builtin_tool_cmd", {{"toolName", "cli_probe"}, {"arguments", std::move(args)}});
    }
    static std::vector<std::string> names(const Json& r) {
        std::vector<std::string> out;
        for (const auto& item : r["probed"]) out.push_back(item["name"]);
        return out;
    }

    test::CommandHarness h;
    test::ScopedEnv env;
    fs::path ws, bin;
};

// The expected order as well as the content, since the lists are compared element by element.
const std::vector<std::string> kCatalogue = {"ffmpeg", "ffprobe", "git", "node", "rg",
                                             "7z",     "magick",  "adb", "tesseract"};

}  // namespace

// The full-width comma separates names as the plain one does. FFMPEG repeats ffmpeg when case is
// ignored, and the first spelling is kept. The fakes include neither program, so the machine needs
// real ones, with ffmpeg in /usr/bin.
TEST_F(CliProbeTest, NamesAreSplitDeduplicatedAndCapped) {
    auto r = probe({{"tools", "ffmpeg, FFMPEG，git"}});
    EXPECT_EQ(names(r), (std::vector<std::string>{"ffmpeg", "git"}));
    EXPECT_EQ(r["probed"][0]["installed"], true);
    EXPECT_EQ(r["probed"][0]["path"], "/usr/bin/ffmpeg");
    EXPECT_TRUE(r["probed"][0]["version"].get<std::string>().starts_with("ffmpeg version")) << r.dump();
    EXPECT_TRUE(r["probed"][1]["version"].get<std::string>().starts_with("git version")) << r.dump();
    EXPECT_EQ(r["zeroPythonMode"], true);

    // No names: the catalogue in its order; a non-text `tools` hides `tool`.
    for (const Json& args : {Json{{"tools", ""}}, Json{{"tools", Json::array()}}, Json{{"tools", 42}, {"tool", "git"}},
                             Json(nullptr)})
        EXPECT_EQ(names(probe(args)), kCatalogue) << args.dump();
    EXPECT_EQ(names(probe({{"tool", "git"}})), std::vector<std::string>{"git"});

    // Twenty-five names: the first twenty count, duplicates included.
    std::string many = "u1 U1";
    for (int i = 2; i <= 24; ++i) many += " u" + std::to_string(i);
    auto capped = probe({{"tools", many}});
    // The first twenty are u1, U1 and u2 to u19. Dropping U1 afterwards leaves 19, whereas
    // removing duplicates before the cut would have let u20 in.
    EXPECT_EQ(capped["probed"].size(), 19u);
    EXPECT_EQ(capped["probed"].back()["name"], "u19");
}

TEST_F(CliProbeTest, InvalidNamesRefuseTheWholeProbe) {
    // "git -rf" splits into two names, and the bad second one refuses the good first one too. The
    // Chinese name has 15 characters but 45 bytes in UTF-8, so the limit of 40 counts bytes, and
    // it is checked before the characters are.
    const std::pair<Json, std::string> cases[] = {
        {"git -rf", "CLI 工具名称不能以 . 或 - 开头"},
        {".hidden", "CLI 工具名称不能以 . 或 - 开头"},
        {"ff/mpeg", "CLI 工具名称包含非法字符: ff/mpeg"},
        {"工具名称工具名称工具名称工具名", "CLI 工具名称长度须在 1~40 字符之间"},
        {Json::array({"git", "a$b"}), "CLI 工具名称包含非法字符: a$b"},
    };
    for (const auto& [tools, error] : cases)
        EXPECT_EQ(probe({{"tools", tools}}), Json({{"error", error}, {"ok", false}})) << tools.dump();
    EXPECT_EQ(tools::validate_cli_tool_name(" git\t").value(), "git");
    EXPECT_EQ(tools::validate_cli_tool_name(std::string(41, 'a')).error(), "CLI 工具名称长度须在 1~40 字符之间");
}

// A program outside the catalogue keeps its spelling and gets an empty hint, which is left out of
// installHints. That is why two are missing but one hint is listed. The machine must not have
// pandoc or adb installed.
TEST_F(CliProbeTest, MissingProgramsCarryTheirInstallHints) {
    auto r = probe({{"tools", "Pandoc,adb"}});
    EXPECT_EQ(r["probed"][0], Json::parse(R"({"capability":"自定义本地 CLI 工具","installHint":"","installed":false,"name":"Pandoc"})"));
    EXPECT_EQ(r["probed"][1]["installHint"], "sudo apt install adb");
    EXPECT_EQ(r["installHints"], Json::array({"adb: sudo apt install adb"}));
    EXPECT_EQ(r["installedCount"], 0);
    EXPECT_EQ(r["missingCount"], 2);
}

TEST_F(CliProbeTest, VersionsComeFromEitherStreamWhateverTheExit) {
    auto r = probe({{"tools", "fakever fakesilent fakeorphan 7z"}, {"inspectHelp", true}});
    const auto& items = r["probed"];
    EXPECT_EQ(items[0]["version"], "fakever 1.2");
    EXPECT_EQ(items[0]["capability"], "自定义本地 CLI 工具");
    EXPECT_EQ(items[0]["path"], (bin / "fakever").string());
    // The exit code 3 does not matter; only the missing output leaves the version empty.
    EXPECT_EQ(items[1]["version"], "");
    // The orphan holding the pipes does not hold the probe.
    EXPECT_EQ(items[2]["version"], "orphan 0.1");
    EXPECT_EQ(items[3]["version"], "7-Zip fake 23.01");
    EXPECT_FALSE(items[3].contains("helpExcerpt"));  // 7z has no help arguments
    EXPECT_EQ(items[0]["helpExcerpt"], "  fakever 1.2  \n");  // stdout blank: stderr, untrimmed
    EXPECT_EQ(r["installedCount"], 4);
}

// The script ignores its arguments, so the version run and the help run see the same flood, and
// only the limits of 160 and 1200 differ.
TEST_F(CliProbeTest, HelpExcerptsAreCut) {
    auto r = probe({{"tools", "fakebig"}, {"inspectHelp", true}});
    EXPECT_EQ(r["probed"][0]["helpExcerpt"], std::string(1200, 'a'));
    EXPECT_EQ(r["probed"][0]["version"], std::string(160, 'a'));
}

// The script would sleep for 30 seconds. The timeout does not fail the probe: its message takes
// the place of the version.
TEST_F(CliProbeTest, AHangingProgramIsStoppedAfterFourSeconds) {
    auto r = probe({{"tools", "fakehang"}});
    EXPECT_EQ(r["probed"][0]["version"], "探测超时/异常: 命令执行超过 4s 已安全中止");
}

TEST_F(CliProbeTest, NothingInsideTheWorkspaceIsFound) {
    auto r = probe({{"tools", "planted linked"}});
    EXPECT_EQ(r["probed"][0]["installed"], false);
    EXPECT_EQ(r["probed"][1]["installed"], false);
    EXPECT_FALSE(tools::find_cli_executable("planted", ws));
    // Outside that workspace the same folder is an ordinary PATH entry.
    EXPECT_EQ(tools::find_cli_executable("planted", h.root() / "elsewhere"), ws / "bin" / "planted");
    // The workspace folder and the relative entry are gone, and the rest keep their order.
    EXPECT_EQ(tools::cli_path_value(ws), bin.string() + ":/usr/bin:/bin");
}

// These folders are searched although they are not on PATH: .local/bin under HOME and an
// application folder under XDG_DATA_HOME.
TEST_F(CliProbeTest, FixedFoldersFollowHome) {
    write_script(h.root() / "home/.local/bin/homeprog", "echo home");
    write_script(h.root() / "data/tavro-qenta/bin/dataprog", "echo data");
    env.set("HOME", (h.root() / "home").string());
    env.set("XDG_DATA_HOME", (h.root() / "data").string());
    EXPECT_EQ(tools::find_cli_executable("homeprog", ws), h.root() / "home/.local/bin/homeprog");
    EXPECT_EQ(tools::find_cli_executable("dataprog", ws), h.root() / "data/tavro-qenta/bin/dataprog");
    env.unset("HOME");
    env.unset("XDG_DATA_HOME");
    // The program is still on disk, so this holds only if the variables are read again on each
    // lookup.
    EXPECT_FALSE(tools::find_cli_executable("homeprog", ws));
    // A fixed folder inside the workspace is skipped too.
    env.set("HOME", ws.string());
    write_script(ws / ".local/bin/wsprog", "echo ws");
    EXPECT_FALSE(tools::find_cli_executable("wsprog", ws));
}

// Checks the runner directly: a non-zero exit or a signal is still a result, while a program that
// cannot start is an error.
TEST(CliRunner, CapsTailsSignalsAndStartFailures) {
    test::TempDir dir;
    // Each stream gets more than a default Linux pipe holds. The runner must keep reading past its
    // cap, or the script would block before its last line.
    write_script(dir / "noisy",
                 "head -c 100000 /dev/zero | tr '\\0' o; head -c 100000 /dev/zero | tr '\\0' e >&2; "
                 "echo 'the last complaint' >&2; exit 2");
    auto run = tools::run_process_with_timeout(dir / "noisy", {}, std::chrono::seconds(10));
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->stdout_text.size(), tools::kCaptureBytes);
    EXPECT_EQ(run->stderr_text.size(), tools::kCaptureBytes);
    EXPECT_EQ(run->exit_code, 2);
    EXPECT_FALSE(run->success);
    // The final line is 19 bytes, so the tail is 581 letters e followed by it. That line lies
    // beyond the captured part, so the tail has to follow the stream to its end.
    EXPECT_EQ(run->stderr_tail.size(), 600u);
    EXPECT_TRUE(run->stderr_tail.ends_with("eeethe last complaint\n"));

    write_script(dir / "killed", "kill -9 $$");
    auto killed = tools::run_process_with_timeout(dir / "killed", {}, std::chrono::seconds(10));
    ASSERT_TRUE(killed);
    // The shell convention for a death by signal: 128 plus 9 gives 137.
    EXPECT_EQ(killed->exit_code, 128 + 9);

    // Written without execute permission, so the start itself fails and the system's reason is
    // passed on.
    test::write_file(dir / "plain", "not a program");
    auto refused = tools::run_process_with_timeout(dir / "plain", {}, std::chrono::seconds(10));
    EXPECT_EQ(refused.error(), "启动 " + (dir / "plain").string() + " 失败: Permission denied");
}

// The bridge does not know the underscore alias; turning it into the dotted name is left to the
// command.
TEST(CliBridge, UnknownToolNames) {
    EXPECT_EQ(tools::run_cli_bridge_tool("cli_probe", Json::object(), "."),
              Json({{"error", "未知 CLI 桥接工具: cli_probe"}, {"ok", false}}));
}
