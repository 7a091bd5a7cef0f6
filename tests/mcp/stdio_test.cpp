// Local MCP servers as pooled children: the reference servers through the
// page's commands, and a scripted stand-in for the ways a server misbehaves.
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "agents/event_recorder.hpp"
#include "core/app_state.hpp"
#include "core/service_registry.hpp"
#include "core/shell_hooks.hpp"
#include "mcp/stdio_pool.hpp"
#include "mcp_fixtures.hpp"
#include "support/command_harness.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "util/env_names.hpp"

using namespace tq;
using json::Json;
using mcp::McpServerConfig;

namespace {

// Builds the config for the scripted server. The mode is its only argument and selects how it
// behaves; env can name the files where it leaves its pids. The name equals the id, so messages
// that show the name can be matched by id.
McpServerConfig standin(std::string id, std::string mode, std::map<std::string, std::string> env = {}) {
    McpServerConfig s;
    s.id = std::move(id);
    s.name = s.id;
    s.transport = "stdio";
    s.command = test::stdio_standin();
    s.args = {std::move(mode)};
    s.env = std::move(env);
    return s;
}

// Goes straight to the pool with the config in hand, so nothing has to be saved in the registry
// first. The reply to tools/list is whatever the chosen mode makes of it.
Result<Json> request(const McpServerConfig& s, std::optional<std::string> secret = std::nullopt) {
    return mcp::mcp_stdio_request(s, "tools/list", Json::object(), secret);
}

// std::stol throws on text that does not begin with a number, so the child must have written its
// pid by the time this is called. A newline after the number does no harm.
pid_t pid_in(const std::filesystem::path& file) {
    return static_cast<pid_t>(std::stol(test::read_file(file)));
}

// The pool is shared by the whole test process, so a child left running would carry over into the
// next test. TearDown also runs when an ASSERT leaves the test body early.
struct PoolTest : ::testing::Test {
    void TearDown() override { mcp::stop_all_mcp_processes(); }
};

// Reads the first content block only, which is where the tools used here put their text.
std::string text_of(const Json& tool_result) { return tool_result["content"][0]["text"]; }

}  // namespace

TEST_F(PoolTest, ReferenceServerThroughTheCommands) {
    test::CommandHarness h;
    h.ok("mcp_save_server", {{"input",
                              {{"id", "everything"},
                               {"name", "Everything"},
                               {"transport", "stdio"},
                               {"command", test::everything_bin()},
                               {"args", {"stdio"}}}}});
    auto list = h.ok("mcp_sync_tools", {{"id", "everything"}});
    const auto& rec = list[0];
    EXPECT_EQ(rec["tools"].size(), 13u);
    EXPECT_EQ(rec["tools"][0]["name"], "echo");
    EXPECT_EQ(rec["tools"][0]["inputSchema"]["type"], "object");
    EXPECT_FALSE(rec["lastSyncAt"].get<std::string>().empty());
    EXPECT_EQ(rec["lastError"], nullptr);
    // Dereferencing requires a running child; the sync just before has started it. The pid is kept
    // to compare with the one after the later calls.
    const pid_t first = *mcp::mcp_process_pid("everything");

    auto echo = h.ok("mcp_call_tool", {{"serverId", "everything"},
                                       {"toolName", "echo"},
                                       {"arguments", {{"message", "Bearer abcdefghijklmnopqrstuvwxyz"}}}});
    // The text after "Bearer" is replaced before the result gets back to the page, so the echo
    // does not repeat what was sent.
    EXPECT_EQ(text_of(echo), "Echo: Bearer [REDACTED]");
    // Not an object: sent as {}, which the server refuses as a tool result.
    auto refused = h.ok("mcp_call_tool", {{"serverId", "everything"}, {"toolName", "echo"}, {"arguments", {1, 2}}});
    EXPECT_EQ(refused["isError"], true);
    // A tool the server does not know is reported inside a successful result, through isError, and
    // not as a failed command; that is why h.ok is used.
    auto unknown = h.ok("mcp_call_tool", {{"serverId", "everything"}, {"toolName", "nope"}, {"arguments", {}}});
    EXPECT_EQ(unknown["isError"], true);
    EXPECT_EQ(*mcp::mcp_process_pid("everything"), first);  // one warm child for all calls

    auto report = h.ok("mcp_inspect_capabilities", {{"serverId", "everything"}});
    EXPECT_EQ(report["serverId"], "everything");
    EXPECT_EQ(report["resources"].size(), 7u);
    EXPECT_EQ(report["prompts"].size(), 4u);
    EXPECT_EQ(report["note"], "同步完成：7 个资源，4 个 Prompt 模板");
    // Checks the written text, since the uri key has to come first in each resource shown and a
    // lookup by name would not reveal the order.
    EXPECT_TRUE(json::write_compact(report["resources"][0]).starts_with(R"({"uri":)"));

    // The error texts differ by command: syncing and calling share one message, while inspecting
    // has its own, which includes the id.
    EXPECT_EQ(h.err("mcp_sync_tools", {{"id", "x"}}), "找不到该 MCP 服务器");
    EXPECT_EQ(h.err("mcp_call_tool", {{"serverId", "x"}, {"toolName", "t"}, {"arguments", {}}}), "找不到该 MCP 服务器");
    EXPECT_EQ(h.err("mcp_inspect_capabilities", {{"serverId", "x"}}), "未找到 MCP 服务器：x");

    // Saving the server again restarts its child with the new settings.
    h.ok("mcp_save_server", {{"input",
                              {{"id", "everything"},
                               {"name", "Everything"},
                               {"transport", "stdio"},
                               {"command", test::everything_bin()},
                               {"args", {"stdio"}},
                               {"enabled", false}}}});
    // The save itself stops the old child, and no request has followed that could start another,
    // so the pool has no pid for this id.
    EXPECT_FALSE(mcp::mcp_process_pid("everything"));
    EXPECT_FALSE(test::process_alive(first));
}

TEST_F(PoolTest, TheChildSeesOnlyItsOwnEnvironment) {
    test::ScopedEnv env;
    env.set("LANG", "C.UTF-8");
    // A variable of the parent that the child must not inherit; LANG, set above it, is one that it
    // must.
    env.set("TQ_NOT_PASSED", "1");
    McpServerConfig s;
    s.id = "env";
    s.transport = "stdio";
    s.command = test::everything_bin();
    s.args = {"stdio"};
    // Loader and interpreter entries reach no child, whatever their case,
    // even from a record stored before saving dropped them.
    s.env = {{"path", "/evil"}, {" NODE_OPTIONS", "--x"}, {"CFLAGS", "-O0"}, {"Node_Path", "np"},
             {"LD_AUDIT", "/nonexistent/audit.so"}, {"BASH_ENV", "/tmp/rc"}, {"npm_config_script_shell", "/bin/x"},
             {"PythonStartup", "/tmp/x.py"}, {"FOO", "bar"}, {"MCP_API_KEY", "from-env"}};
    // The secret is passed separately while env also has an MCP_API_KEY entry. The child must see
    // "sk-from-secret", so the stored credential wins over the typed entry.
    auto result = mcp::mcp_stdio_request(s, "tools/call", {{"arguments", Json::object()}, {"name", "get-env"}},
                                         "sk-from-secret");
    ASSERT_TRUE(result) << result.error();
    // The get-env tool returns the child's environment as JSON text, so it has to be parsed a
    // second time.
    auto seen = Json::parse(text_of(*result));
    // The entry "path" is held back and the parent's PATH arrives unchanged. A filter that
    // compared case exactly would let "path" through.
    EXPECT_EQ(seen["PATH"], std::getenv("PATH"));
    EXPECT_EQ(seen["LANG"], "C.UTF-8");
    EXPECT_EQ(seen["FOO"], "bar");
    EXPECT_EQ(seen["MCP_API_KEY"], "sk-from-secret");
    // The names are looked up in the spelling the record used, because keys of a Json object are
    // case-sensitive.
    for (auto name : {"path", " NODE_OPTIONS", "CFLAGS", "TQ_NOT_PASSED", "Node_Path", "LD_AUDIT", "BASH_ENV",
                      "npm_config_script_shell", "PythonStartup"})
        EXPECT_FALSE(seen.contains(name)) << name;
}

TEST_F(PoolTest, NewArgumentsRestartTheChild) {
    test::TempDir a, b;
    McpServerConfig s;
    s.id = "fs";
    s.transport = "stdio";
    s.command = test::filesystem_bin();
    // Changes only the arguments and keeps the id, so the pool sees the same server with a
    // different launch and has to replace the child. The server answers with the directories it
    // was started with, which shows whose reply came back.
    auto allowed = [&](const std::filesystem::path& dir) {
        s.args = {dir.string()};
        auto r = mcp::mcp_stdio_request(s, "tools/call",
                                        {{"arguments", Json::object()}, {"name", "list_allowed_directories"}},
                                        std::nullopt);
        EXPECT_TRUE(r) << r.error();
        return r ? text_of(*r) : std::string();
    };
    // Looks for the last component of the path only, so it does not matter how the server spells
    // the directories above it.
    EXPECT_NE(allowed(a.path()).find(a.path().filename().string()), std::string::npos);
    const pid_t first = *mcp::mcp_process_pid("fs");
    EXPECT_NE(allowed(b.path()).find(b.path().filename().string()), std::string::npos);
    EXPECT_NE(*mcp::mcp_process_pid("fs"), first);
    EXPECT_FALSE(test::process_alive(first));
    // A secret alone changes the launch too; the signature never holds it.
    EXPECT_TRUE(mcp::mcp_stdio_request(s, "tools/list", Json::object(), "k"));
    // The signature must differ with and without a secret, or a new credential would go unnoticed
    // by a running child. The next check makes sure that the secret's own text does not appear in
    // it.
    EXPECT_NE(mcp::mcp_launch_signature(s, "k"), mcp::mcp_launch_signature(s, std::nullopt));
    EXPECT_EQ(mcp::mcp_launch_signature(s, "secret-k2").find("secret-k2"), std::string::npos);
}

// The child holds the key it was started with, so a new key (OAuth, the
// credential dialog) must start a new child, and the same key must not.
TEST_F(PoolTest, ANewKeyReachesTheRunningServer) {
    McpServerConfig s;
    s.id = "keyed";
    s.transport = "stdio";
    s.command = test::everything_bin();
    s.args = {"stdio"};
    // Asks the running server which key it holds. The empty default covers a child that got no
    // MCP_API_KEY, so the comparison fails plainly instead of throwing.
    auto key_seen = [&](const std::string& secret) {
        auto r = mcp::mcp_stdio_request(s, "tools/call", {{"arguments", Json::object()}, {"name", "get-env"}}, secret);
        EXPECT_TRUE(r) << r.error();
        return r ? Json::parse(text_of(*r)).value("MCP_API_KEY", "") : std::string();
    };
    EXPECT_EQ(key_seen("old-key"), "old-key");
    const pid_t first = *mcp::mcp_process_pid("keyed");
    EXPECT_EQ(key_seen("old-key"), "old-key");
    // The same key twice must keep the same pid: replacing the child on each request would also
    // pass the checks on the key alone.
    EXPECT_EQ(*mcp::mcp_process_pid("keyed"), first);
    EXPECT_EQ(key_seen("new-key"), "new-key");
    EXPECT_FALSE(test::process_alive(first));
}

TEST_F(PoolTest, RepliesAreFoundAmongOtherOutputAndIdsCount) {
    // Asked twice, because the first reply leaves a running child whose further output must not be
    // taken for the second reply.
    EXPECT_EQ(*request(standin("noisy", "noisy")), (Json{{"right", true}}));
    EXPECT_EQ(*request(standin("noisy", "noisy")), (Json{{"right", true}}));
    // A reply with the right id but neither a result nor an error is handed back whole. Its id is
    // 2 because the handshake took the first one.
    EXPECT_EQ(json::write_compact(*request(standin("neither", "neither"))), R"({"jsonrpc":"2.0","id":2,"extra":1})");

    // Two requests at once on a new server: the second waits and reuses the child.
    auto plain = standin("plain", "plain");
    auto one = std::async(std::launch::async, [&] { return request(plain); });
    auto two = std::async(std::launch::async, [&] { return request(plain); });
    auto r1 = one.get(), r2 = two.get();
    ASSERT_TRUE(r1 && r2);
    // Which request goes first is up to the threads, so the ids are compared as a set. Had each
    // request started its own child, both ids would be 2.
    std::set<int> ids{(*r1)["echo"]["id"].get<int>(), (*r2)["echo"]["id"].get<int>()};
    EXPECT_EQ(ids, (std::set<int>{2, 3}));
    EXPECT_EQ((*r1)["pid"], (*r2)["pid"]);
    // Keys of a request line go in byte order.
    const std::string line = json::write_compact((*r1)["echo"]);
    // The id is left open, as it may be 2 or 3 here; the rest of the line is fixed text from
    // jsonrpc to params.
    EXPECT_TRUE(line.starts_with(R"({"id":)") && line.find(R"(,"jsonrpc":"2.0","method":"tools/list","params":{}})") != std::string::npos) << line;
    // The count goes on for as long as the child lives: 2 and 3 went to the pair above, so this
    // request gets 4.
    EXPECT_EQ((*request(plain))["echo"]["id"], 4);
}

TEST_F(PoolTest, FailuresStopTheChildAndTheNextRequestStartsAgain) {
    struct Case {
        std::string mode;
        std::string error;
    };
    // An error object from the server is copied into the message as compact JSON. A child that
    // exits and one that never gives the awaited reply end in the same message, since the caller
    // sees no reply in either case.
    const Case cases[] = {
        {"both", R"(MCP stdio 错误: {"code":1,"message":"bad"})"},
        {"die", "MCP stdio 响应超时或子进程已退出"},
        {"endless", "MCP stdio 响应超时或子进程已退出"},
    };
    test::TempDir dir;
    for (const auto& c : cases) {
        // The child writes its pid to a file because the pool has forgotten it by the time the
        // test checks that the process is gone.
        auto s = standin(c.mode, c.mode, {{"STANDIN_PID_FILE", (dir / c.mode).string()}});
        auto r = request(s);
        ASSERT_FALSE(r) << c.mode;
        EXPECT_EQ(r.error(), c.error);
        // Two separate checks: the pool no longer lists the child, and the process itself has
        // ended. Dropping the entry alone would leave a process behind.
        EXPECT_FALSE(mcp::mcp_process_pid(c.mode)) << c.mode;
        EXPECT_FALSE(test::process_alive(pid_in(dir / c.mode))) << c.mode;
    }
    // A child that died between calls is replaced within the same request.
    auto plain = standin("plain", "plain");
    ASSERT_TRUE(request(plain));
    const pid_t first = *mcp::mcp_process_pid("plain");
    ::kill(first, SIGKILL);
    // Readiness, not speed: the next request must find it already ended.
    while (!util::child_has_ended(first)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto again = request(plain);
    ASSERT_TRUE(again) << again.error();
    EXPECT_NE((*again)["pid"], first);
    // A new child starts its own count, so the first request after its handshake has id 2 again.
    EXPECT_EQ((*again)["echo"]["id"], 2);
}

TEST_F(PoolTest, StartFailures) {
    auto blank = standin("blank", "plain");
    // Only blanks, so nothing is left after trimming and the request is refused with its own
    // message.
    blank.command = "   ";
    EXPECT_EQ(request(blank).error(), "MCP stdio 启动命令不能为空");
    auto missing = standin("missing", "plain");
    // The error shows the path without its outer blanks, followed by the system's text for a file
    // that does not exist.
    missing.command = " /nonexistent/mcp-server ";
    EXPECT_EQ(request(missing).error(), "启动 MCP stdio 进程失败 (/nonexistent/mcp-server): No such file or directory");
    EXPECT_FALSE(mcp::mcp_process_pid("missing"));

    // A child that refuses the handshake and ignores the end of its input is killed.
    test::TempDir dir;
    auto stubborn = standin("stubborn", "ignore-eof", {{"STANDIN_PID_FILE", (dir / "pid").string()}});
    // The refusal of the handshake reaches the caller as the error of the request it wanted to
    // make.
    EXPECT_EQ(request(stubborn).error(), R"(MCP stdio 错误: {"code":-1,"message":"no"})");
    EXPECT_FALSE(test::process_alive(pid_in(dir / "pid")));
}

// A child still loading (a cold interpreter on a busy machine, npx starting
// the package in a child of its own) connects however long past the silence
// bound it works; one that will never read its input is given up on after
// one silence when idle, at the start limit when busy. Bounds are shortened
// here; `at_most` is what the row costs, `at_least` what shows it was not
// cut short.
TEST_F(PoolTest, AStartEndsInSilenceButNotWhileTheChildLoads) {
    using ms = std::chrono::milliseconds;
    // The bounds apply to the whole process. The destructor puts the normal ones back even if an
    // ASSERT leaves the test early, so later tests do not run with the short ones.
    struct Restore {
        ~Restore() { mcp::set_mcp_start_bounds(mcp::kStdioStartSilence, mcp::kStdioStartLimit); }
    } restore;
    struct Case {
        std::string mode;
        std::map<std::string, std::string> env;
        // silence is how long a start may go without a sign of work; limit caps the whole start,
        // however busy the child is.
        ms silence, limit;
        bool connects;
        ms at_least, at_most;
    };
    const std::map<std::string, std::string> loads_in_child = {
        {"STANDIN_LOAD_IN_CHILD_MS", "3000"}};
    // Row one works for 3000 ms in a process of its own, three times the silence bound, and must
    // still connect. The idle deaf child ends after about 1000 ms, far from its limit of 30000.
    // The busy one outlasts the silence bound and is ended at its limit of 4000.
    const Case cases[] = {
        {"plain", loads_in_child, ms(1000), ms(60000), true, ms(3000), ms(60000)},
        {"deaf", {}, ms(1000), ms(30000), false, ms(1000), ms(30000)},
        {"busy-deaf", {}, ms(1000), ms(4000), false, ms(4000), ms(30000)},
    };
    test::TempDir dir;
    for (const auto& c : cases) {
        // Set before the request, because the request is what starts the child; the time measured
        // below covers the start as well as the reply.
        mcp::set_mcp_start_bounds(c.silence, c.limit);
        auto env = c.env;
        env["STANDIN_PID_FILE"] = (dir / c.mode).string();
        const auto began = std::chrono::steady_clock::now();
        auto r = request(standin(c.mode, c.mode, env));
        const auto took = std::chrono::steady_clock::now() - began;
        if (c.connects) {
            ASSERT_TRUE(r) << c.mode << ": " << r.error();
            EXPECT_EQ((*r)["echo"]["id"], 2);
        } else {
            EXPECT_EQ(r.error(), "MCP stdio 响应超时或子进程已退出") << c.mode;
            EXPECT_FALSE(mcp::mcp_process_pid(c.mode)) << c.mode;
            EXPECT_FALSE(test::process_alive(pid_in(dir / c.mode))) << c.mode;
        }
        // A start given up on too early would fail here although the error text is the same, so
        // the time is what tells the rows apart.
        EXPECT_GE(took, c.at_least) << c.mode;
        EXPECT_LT(took, c.at_most) << c.mode;
    }
}

// The client sends integer ids, and JSON-RPC wants the same value back. "2" is not 2, so such a
// reply is passed over and the wait runs out, which stops the child.
TEST_F(PoolTest, AStringIdNeverMatchesAndTheRequestTimesOut) {
    EXPECT_EQ(request(standin("sid", "string-id")).error(), "MCP stdio 响应超时或子进程已退出");
    EXPECT_FALSE(mcp::mcp_process_pid("sid"));
}

TEST_F(PoolTest, IdleChildrenAreStoppedByAnotherServersRequest) {
    auto a = standin("a", "plain"), b = standin("b", "plain");
    ASSERT_TRUE(request(a));
    const pid_t pid_a = *mcp::mcp_process_pid("a");
    // Makes the child look idle for longer without waiting. No request to "a" follows, so the two
    // ageings add up: 299 seconds still keep it, and 299 + 1 = 300 reach the bound.
    mcp::age_mcp_process("a", std::chrono::seconds(299));
    ASSERT_TRUE(request(b));
    EXPECT_EQ(mcp::mcp_process_pid("a"), pid_a);
    mcp::age_mcp_process("a", std::chrono::seconds(1));
    // Only a request to "b" is made, so it is this request that clears away the idle "a".
    ASSERT_TRUE(request(b));
    EXPECT_FALSE(mcp::mcp_process_pid("a"));
    EXPECT_FALSE(test::process_alive(pid_a));
}

// A process started by the child can hold the output pipe open after the child has gone. A reader
// waiting for the end of that output would then never finish, so stopping must not depend on it.
TEST_F(PoolTest, StoppingEndsAGrandchildHeldReaderAndShutdownLeavesNoChild) {
    test::TempDir dir;
    auto g = standin("g", "grandchild",
                     {{"STANDIN_PID_FILE", (dir / "pid").string()}, {"STANDIN_GRANDCHILD_FILE", (dir / "kid").string()}});
    ASSERT_TRUE(request(g));
    ASSERT_TRUE(request(standin("p", "plain")));
    // The pids are read while all the processes still run. The grandchild's is kept so that the
    // test can end that process itself at the finish.
    const pid_t main_pid = pid_in(dir / "pid"), kid = pid_in(dir / "kid");
    const pid_t plain_pid = *mcp::mcp_process_pid("p");

    // The hooks go in before the shutdown, which is expected to stop both children without a
    // direct call to the pool.
    core::install_service_hooks();
    core::graceful_shutdown(dir.path(), {});
    EXPECT_FALSE(mcp::mcp_process_pid("g"));
    EXPECT_FALSE(test::process_alive(main_pid));
    EXPECT_FALSE(test::process_alive(plain_pid));
    ::kill(kid, SIGKILL);
}

// Case and outer blanks do not matter, as "ld_preload" and " BASH_ENV" show. The plain rows guard
// against matching too widely: LDAP_URL is not in the LD_ family, HOMEPAGE is not HOME, and
// UV_THREADPOOL_SIZE is plain although UV_PYTHON is not.
TEST(McpChildEnvironment, NameKinds) {
    using K = util::EnvNameKind;
    const std::pair<const char*, K> cases[] = {
        // Families held before.
        {"LD_AUDIT", K::loads_code},
        {"ld_preload", K::loads_code},
        {"DYLD_INSERT_LIBRARIES", K::loads_code},
        {" BASH_ENV", K::loads_code},
        {"env", K::loads_code},
        {"PERL5OPT", K::loads_code},
        {"PERL5LIB", K::loads_code},
        {"RubyLib", K::loads_code},
        {"PYTHONPATH", K::loads_code},
        {"PYTHONSTARTUP", K::loads_code},
        {"PYTHONWARNINGS", K::loads_code},
        {"JAVA_TOOL_OPTIONS", K::loads_code},
        {"NODE_OPTIONS", K::loads_code},
        {"GCONV_PATH", K::loads_code},
        {"npm_config_registry", K::loads_code},
        {"PATH", K::loads_code},
        {"CFLAGS", K::loads_code},
        // Families the list missed.
        {"OPENSSL_CONF", K::loads_code},
        {"BASH_FUNC_ls%%", K::loads_code},
        {"SHELLOPTS", K::loads_code},
        {"PS4", K::loads_code},
        {"BASHOPTS", K::loads_code},
        {"ZDOTDIR", K::loads_code},
        {"GIT_CONFIG_COUNT", K::loads_code},
        {"GIT_CONFIG_KEY_0", K::loads_code},
        {"git_ssh_command", K::loads_code},
        {"HOME", K::loads_code},
        {"XDG_CONFIG_HOME", K::loads_code},
        {"UV_INDEX_URL", K::loads_code},
        {"UV_DEFAULT_INDEX", K::loads_code},
        {"PIP_EXTRA_INDEX_URL", K::loads_code},
        {"DOTNET_STARTUP_HOOKS", K::loads_code},
        {"CORECLR_PROFILER_PATH", K::loads_code},
        {"COR_PROFILER", K::loads_code},
        {"GEM_HOME", K::loads_code},
        {"PHPRC", K::loads_code},
        {"PHP_INI_SCAN_DIR", K::loads_code},
        {"LUA_INIT_5_4", K::loads_code},
        {"LUA_CPATH", K::loads_code},
        {"GIO_EXTRA_MODULES", K::loads_code},
        {"GTK_MODULES", K::loads_code},
        // Launchers' own machinery, by family.
        {"SSH_ASKPASS", K::loads_code},
        {"SUDO_ASKPASS", K::loads_code},
        {"PREFIX", K::loads_code},
        {"PYENV_HOOK_PATH", K::loads_code},
        {"RBENV_VERSION", K::loads_code},
        {"DOCKER_HOST", K::loads_code},
        {"DOCKER_CONFIG", K::loads_code},
        {"JAVA_OPTS", K::loads_code},
        {"MAVEN_OPTS", K::loads_code},
        {"GRADLE_OPTS", K::loads_code},
        {"CLASSPATH", K::loads_code},
        {"GOFLAGS", K::loads_code},
        {"GOPROXY", K::loads_code},
        {"gotoolchain", K::loads_code},
        {"RUSTC_WRAPPER", K::loads_code},
        {"CARGO_HOME", K::loads_code},
        {"CC", K::loads_code},
        {"CXX", K::loads_code},
        {"LDFLAGS", K::loads_code},
        {"CPPFLAGS", K::loads_code},
        {"BUN_CONFIG_REGISTRY", K::loads_code},
        {"YARN_NPM_REGISTRY_SERVER", K::loads_code},
        {"COREPACK_NPM_REGISTRY", K::loads_code},
        {"UV_PYTHON", K::loads_code},
        {"PIP_REQUIRE_VIRTUALENV", K::loads_code},
        {"CONDA_PREFIX", K::loads_code},
        {"VIRTUAL_ENV", K::loads_code},
        {"XDG_DATA_DIRS", K::loads_code},
        {"EDITOR", K::loads_code},
        {"VISUAL", K::loads_code},
        {"PAGER", K::loads_code},
        {"MANPAGER", K::loads_code},
        {"BROWSER", K::loads_code},
        {"LESSOPEN", K::loads_code},
        {"HOSTALIASES", K::loads_code},
        // Traffic and trust.
        {"http_proxy", K::routes_traffic},
        {"HTTPS_PROXY", K::routes_traffic},
        {"All_Proxy", K::routes_traffic},
        {"SSL_CERT_FILE", K::routes_traffic},
        {"REQUESTS_CA_BUNDLE", K::routes_traffic},
        {"NODE_EXTRA_CA_CERTS", K::routes_traffic},
        // Plain settings, some of which the old name patterns dropped.
        {"NODE_ENV", K::plain},
        {"PYTHONUNBUFFERED", K::plain},
        {"PYTHONIOENCODING", K::plain},
        {"pythonutf8", K::plain},
        {"PUPPETEER_LAUNCH_OPTIONS", K::plain},
        {"LDAP_URL", K::plain},
        {"ENVIRONMENT", K::plain},
        {"NODEJS_HOME", K::plain},
        {"OPTION_A", K::plain},
        {"LOG_LEVEL", K::plain},
        {"GITHUB_TOKEN", K::plain},
        {"PROXY_MODE", K::plain},
        {"HOMEPAGE", K::plain},
        {"GOOGLE_API_KEY", K::plain},
        {"GOMAXPROCS", K::plain},
        {"UV_THREADPOOL_SIZE", K::plain},
        {"FEATURE_FLAGS", K::plain},
        {"RUST_LOG", K::plain},
        {"CCS_REGION", K::plain},
        {"DOCKERHUB_USERNAME", K::plain},
    };
    for (const auto& [name, kind] : cases) EXPECT_EQ(util::classify_env_name(name), kind) << name;
}

// Only names known to be inert go unmarked; every other name, a family the
// child filter knows or not, is marked with what it can do.
TEST(McpChildEnvironment, OnlyInertNamesGoUnmarked) {
    // An empty effect means no mark. This is stricter than the kinds above:
    // PUPPETEER_LAUNCH_OPTIONS is of the plain kind there, yet it is marked in the second list.
    // Likewise GITHUB_TOKEN goes unmarked while GIT_TOKEN does not.
    for (const char* name :
         {"LANG", "lc_all", "TZ", "LOG_LEVEL", "NOTES_LOG_LEVEL", "RUST_LOG", "NO_COLOR",
          "NODE_ENV", "OPENAI_API_KEY", " GITHUB_TOKEN ", "AWS_SECRET_ACCESS_KEY", "DB_PASSWORD"})
        EXPECT_EQ(util::env_name_effect(name), "") << name;
    // Each runs a program named in a file, or sends to an address it names.
    for (const char* name :
         {"KUBECONFIG", "AWS_CONFIG_FILE", "TCL_LIBRARY", "AWS_SHARED_CREDENTIALS_FILE",
          "GOOGLE_APPLICATION_CREDENTIALS", "CURL_HOME", "NETRC", "WGETRC", "BUNDLE_GEMFILE",
          "COMPOSE_FILE", "DENO_DIR", "JULIA_DEPOT_PATH", "PUPPETEER_LAUNCH_OPTIONS",
          "NOTES_API_BASE", "DOCKER_HOST", "NODE_OPTIONS", "HTTPS_PROXY", "LD_PRELOAD",
          "GIT_TOKEN", "TOKEN_FILE", "SOMETHING_NEW"})
        EXPECT_NE(util::env_name_effect(name), "") << name;
}

TEST(McpChildEnvironment, InheritedNamesAndWithheldEntries) {
    McpServerConfig s;
    s.env = {{"HOME", "/h2"},
             {"windir", "x"},
             {"LD_PRELOAD", "evil.so"},
             {"A", "1"},
             {"http_proxy", "http://p"}};
    // Home is spelled unlike the usual HOME to show that inherited names match in any case and
    // keep the parent's spelling. SECRET is not a name the child inherits.
    util::Environment parent = {
        {"PATH", "/bin"}, {"Home", "/h"}, {"NODE_PATH", "/n"}, {"SECRET", "s"}, {"TEMP", "/t"}};
    std::vector<std::string> withheld;
    auto env = mcp::mcp_child_environment(s, std::nullopt, parent, &withheld);
    // NODE_PATH is here because it comes from the parent: the filter on names that load code holds
    // back the record's entries, not what is inherited.
    util::Environment want = {{"A", "1"},       {"Home", "/h"}, {"NODE_PATH", "/n"},
                              {"PATH", "/bin"}, {"TEMP", "/t"}, {"http_proxy", "http://p"}};
    EXPECT_EQ(env, want);
    EXPECT_EQ(withheld, (std::vector<std::string>{"HOME", "LD_PRELOAD", "windir"}));
    EXPECT_NE(mcp::withheld_env_notice(s, withheld).find("请在编辑器中确认一次后保存"),
              std::string::npos);
    // Confirmed once in the editor, the user's entries all reach the child.
    s.env_confirmed = true;
    withheld.clear();
    // Four inherited names and all five entries make nine. HOME from the record and Home from the
    // parent are different keys, so both count.
    EXPECT_EQ(mcp::mcp_child_environment(s, std::nullopt, parent, &withheld).size(), 9u);
    EXPECT_TRUE(withheld.empty());
    // Taken back so that the pending flag alone decides the next result.
    s.env_confirmed = false;

    // Entries waiting for review reach no child at all; the key still does.
    s.env_pending = true;
    withheld.clear();
    env = mcp::mcp_child_environment(s, std::string("k"), parent, &withheld);
    want = {{"Home", "/h"},
            {"MCP_API_KEY", "k"},
            {"NODE_PATH", "/n"},
            {"PATH", "/bin"},
            {"TEMP", "/t"}};
    EXPECT_EQ(env, want);
    // All five entries are reported, even the harmless A, because waiting for review holds back
    // the whole set and not just certain names.
    EXPECT_EQ(withheld.size(), 5u);
}

// A launch that leaves entries out says so once, not at every restart.
TEST_F(PoolTest, WithheldEntriesAreNamedOnce) {
    test::ScopedRecorder events;
    // A is passed on and only NODE_OPTIONS is held back, so the notice must name that one alone.
    auto s = standin("w", "plain", {{"NODE_OPTIONS", "--require /tmp/x.js"}, {"A", "1"}});
    ASSERT_TRUE(request(s));
    // Stopping the child makes the next request a second launch with the same entry held back;
    // without it the running child would be reused and the test would prove nothing.
    mcp::stop_mcp_server_process("w");
    ASSERT_TRUE(request(s));
    auto seen = events.recorder->events();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, "mcp:notice");
    // The notice gives the server's name and the variable but not the variable's value.
    EXPECT_EQ(
        seen[0].second["notice"],
        "MCP w 的环境变量 NODE_OPTIONS 未传给子进程：它们可让子进程加载代码，请在编辑器中确认一次后保存");
}
