// The MCP server registry through the page's commands: saving, ids,
// transports, credentials, deleting, and the store file at start-up.
#include <gtest/gtest.h>

#include "core/app_state.hpp"
#include "core/secret_store.hpp"
#include "mcp/mcp_server.hpp"
#include "mcp/stdio_pool.hpp"
#include "support/command_harness.hpp"
#include "support/record_keys.hpp"
#include "support/temp_dir.hpp"

using namespace tq;
using json::Json;

namespace {

// Wraps the record in the `input` argument that mcp_save_server takes and returns the reply. The
// tests read that reply as the full server list: a new record is at its back, an updated one stays
// where it was.
Json save(test::CommandHarness& h, Json input) { return h.ok("mcp_save_server", {{"input", std::move(input)}}); }

// Counts the files directly in the directory whose names start with the corrupt-store prefix.
// Whatever follows the prefix is ignored, so a test need not know the rest of the name.
size_t corrupt_copies(const std::filesystem::path& dir) {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().starts_with("mcp_servers.json.corrupt.")) ++n;
    return n;
}

}  // namespace

TEST(McpRegistry, SavedRecordsHaveAllFourteenKeysInOrder) {
    test::CommandHarness h;
    // Blanks tell the fields apart: they are cut from name and command, while the argument " x "
    // must come back unchanged. ZED is given before ALPHA and comes back after it.
    auto list = save(h, {{"id", "fs"},
                         {"name", "  Files  "},
                         {"transport", "stdio"},
                         {"command", " npx "},
                         {"args", {"-y", " x "}},
                         {"env", {{"ZED", "1"}, {"ALPHA", "2"}}}});
    ASSERT_EQ(list.size(), 1u);
    // Neither name is one of the known inert ones, so both carry a mark. The marks are counted and
    // then erased, which keeps their wording out of the exact comparison below.
    EXPECT_EQ(list[0]["envMarks"].size(), 2u) << list[0]["envMarks"];
    Json shown = list[0];
    shown.erase("envMarks");
    // Comparing written text pins the order of the keys as well as their contents. Sixteen keys
    // show here: the fourteen stored ones plus keyElsewhere and keyDamaged.
    EXPECT_EQ(
        json::write_compact(shown),
        R"({"id":"fs","name":"Files","transport":"stdio","command":"npx","args":["-y"," x "],"url":"",)"
        R"("env":{"ALPHA":"2","ZED":"1"},"enabled":true,"hasAuthSecret":false,"tools":[],"lastSyncAt":"","lastError":null,"envPending":false,"envConfirmed":false,"keyElsewhere":false,"keyDamaged":false})");
    EXPECT_EQ(h.ok("mcp_list_servers"), list);
    // The page also hears whether a token is stored for another identity and
    // what each env name can do; the file keeps the fourteen stored keys.
    Json stored = list;
    stored[0].erase("keyElsewhere");
    stored[0].erase("keyDamaged");
    stored[0].erase("envMarks");
    // The comparison is byte for byte, so indentation and the end of the file count too.
    EXPECT_EQ(test::read_file(h.data_dir() / "mcp_servers.json"), json::write_pretty(stored));
}

TEST(McpRegistry, IdsAndTransportsAreNormalised) {
    test::CommandHarness h;
    struct Case {
        // Json rather than a string, so that a row can pass null.
        Json id;
        std::string transport;
        std::string want_id;  // empty: a new "mcp_" id
        std::string want_transport;
    };
    // The rows expect an id to lose its blanks, punctuation and non-ASCII characters but keep "_"
    // and "-": " my server! " becomes "myserver", while "!!!" becomes empty and gets a new id.
    // Transport ignores case but is not trimmed, so " http" falls back to "stdio", as the unknown
    // "sse" does.
    const Case cases[] = {
        {" my server! ", "HTTP", "myserver", "http"},
        {"a_b-c", "Http", "a_b-c", "http"},
        {"!!!", " http", "", "stdio"},
        {"服务器", "sse", "", "stdio"},
        {nullptr, "", "", "stdio"},
        {"  ", "stdio", "", "stdio"},
    };
    for (const auto& c : cases) {
        // The rows share one registry, so the list grows with each save and the record just made
        // is read from the back.
        auto list = save(h, {{"id", c.id}, {"name", "n"}, {"transport", c.transport}});
        const auto& rec = list.back();
        const std::string id = rec["id"];
        if (c.want_id.empty()) {
            // Ten characters are the four of "mcp_" plus six more; the search that starts at index
            // 4 checks that those six are lowercase hex digits.
            EXPECT_EQ(id.size(), 10u) << id;
            EXPECT_TRUE(id.starts_with("mcp_")) << id;
            EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 4), std::string::npos) << id;
        } else {
            EXPECT_EQ(id, c.want_id);
        }
        EXPECT_EQ(rec["transport"], c.want_transport) << c.transport;
    }
}

TEST(McpRegistry, BadInputTouchesNothing) {
    test::CommandHarness h;
    // A blank name gets through parsing and is refused afterwards with a message for the user. A
    // missing name or an integer env value already fails while the arguments are parsed, and that
    // error names the command.
    EXPECT_EQ(h.err("mcp_save_server", {{"input", {{"name", "   "}, {"transport", "stdio"}, {"authSecret", "tok"}}}}),
              "MCP 服务器名称不能为空");
    EXPECT_EQ(h.err("mcp_save_server", {{"input", {{"transport", "stdio"}}}}),
              "invalid args `input` for command `mcp_save_server`: missing field `name`");
    EXPECT_EQ(h.err("mcp_save_server", {{"input", {{"name", "n"}, {"transport", "stdio"}, {"env", {{"A", 1}}}}}}),
              "invalid args `input` for command `mcp_save_server`: invalid type: integer `1`, expected a string");
    // The harness starts without a store file, so finding one would mean that a refused save had
    // still written it. The list in memory must stay empty too.
    EXPECT_FALSE(std::filesystem::exists(h.data_dir() / "mcp_servers.json"));
    EXPECT_TRUE(h.state().mcp_servers.lock()->empty());
}

TEST(McpRegistry, CredentialsAreKeptClearedAndNeverStored) {
    test::CommandHarness h;
    auto list = save(h, {{"id", "s1"}, {"name", "S"}, {"transport", "http"}, {"authSecret", "  tok-123  "}});
    EXPECT_EQ(list[0]["hasAuthSecret"], true);
    // The blanks around the token are cut before it is stored, and it is filed under the server's
    // id.
    EXPECT_EQ(test::mcp_token_of(h.state(), "s1"), "tok-123");
    EXPECT_EQ(test::read_file(h.data_dir() / "mcp_servers.json").find("tok-123"), std::string::npos);

    // Neither field: the credential stays; blanks leave the store alone.
    list = save(h, {{"id", "s1"}, {"name", "S"}, {"transport", "http"}, {"authSecret", "   "}});
    EXPECT_EQ(list[0]["hasAuthSecret"], true);
    // Clearing wins over a new value.
    list = save(h, {{"id", "s1"}, {"name", "S"}, {"transport", "http"}, {"authSecret", "new"}, {"clearAuthSecret", true}});
    EXPECT_EQ(list[0]["hasAuthSecret"], false);
    // The flag in the reply is only a report, so the secret store is asked as well, under
    // "mcp_secret:" plus the id.
    EXPECT_FALSE(core::has_secret(h.state().secrets, "mcp_secret:s1"));
}

// What the user types is saved as typed: a name that can change what runs
// is marked beside it, not refused, and reaches the child once the editor
// that showed the marks saved it.
TEST(McpRegistry, TypedEntriesAreSavedAsTypedAndMarked) {
    test::CommandHarness h;
    const Json env = {{"DOCKER_HOST", "unix:///run/user/1000/docker.sock"},
                      {"HTTPS_PROXY", "http://127.0.0.1:3128"},
                      {"KUBECONFIG", "/home/u/.kube/config"},
                      {"LANG", "zh_CN.UTF-8"},
                      {"NODE_OPTIONS", "--max-old-space-size=4096"},
                      {"NOTES_API_TOKEN", "tok"}};
    Json input = {{"id", "s"}, {"name", "S"}, {"transport", "stdio"}, {"env", env}};
    auto list = save(h, input);
    EXPECT_EQ(list[0]["env"], env);
    EXPECT_EQ(list[0]["envPending"], false);
    std::vector<std::string> marked;
    // LANG and NOTES_API_TOKEN are the two of the six entries that get no mark.
    for (const auto& [name, effect] : list[0]["envMarks"].items()) {
        marked.push_back(name);
        EXPECT_FALSE(effect.get<std::string>().empty()) << name;
    }
    EXPECT_EQ(marked, (std::vector<std::string>{"DOCKER_HOST", "HTTPS_PROXY", "KUBECONFIG",
                                                "NODE_OPTIONS"}));

    // An empty parent environment leaves only the record's own entries in the result, so its size
    // can be compared with env.size().
    const util::Environment parent;
    // Copies the stored record under the lock and builds the environment from the copy, so each
    // call sees the latest save. Marked and held back are different things: HTTPS_PROXY and
    // KUBECONFIG are marked yet passed, while DOCKER_HOST and NODE_OPTIONS wait for the
    // confirmation.
    const auto passed = [&] {
        std::vector<std::string> names;
        auto s = h.state().mcp_servers.lock()->at(0);
        for (const auto& [name, value] : mcp::mcp_child_environment(s, std::nullopt, parent))
            names.push_back(name);
        return names;
    };
    // Not saved from the editor (an API call, a toggle): what loads code waits.
    EXPECT_EQ(passed(), (std::vector<std::string>{"HTTPS_PROXY", "KUBECONFIG", "LANG",
                                                  "NOTES_API_TOKEN"}));
    input["envReviewed"] = true;
    save(h, input);
    EXPECT_EQ(passed().size(), env.size());
    // A toggle keeps the confirmation; changed entries need another.
    input.erase("envReviewed");
    input["enabled"] = false;
    save(h, input);
    EXPECT_EQ(passed().size(), env.size());
    input["env"]["NODE_OPTIONS"] = "--require /tmp/x.js";
    save(h, input);
    // Six entries less two leaves four. The confirmation covers the entries as a set, so editing
    // NODE_OPTIONS holds back DOCKER_HOST again although its value is the same.
    EXPECT_EQ(passed().size(), env.size() - 2);
}

// A record from outside waits with its entries until a save from the editor,
// which shows them; a toggle or another save leaves it waiting.
TEST(McpRegistry, PendingEntriesWaitForASaveThatShowedThem) {
    // The callback fills the data directory before the registry is loaded, which is how a record
    // can arrive with envPending already set.
    test::CommandHarness h([](const std::filesystem::path& dir) {
        test::write_file(dir / "mcp_servers.json",
                         R"([{"id": "p", "name": "P", "transport": "stdio",
          "env": {"ROOT": "/data"}, "enabled": false, "envPending": true}])");
    });
    const Json base = {
        {"id", "p"}, {"name", "P"}, {"transport", "stdio"}, {"env", {{"ROOT", "/data"}}}};
    Json toggled = base;
    toggled["enabled"] = true;
    EXPECT_EQ(save(h, toggled)[0]["envPending"], true);
    Json reviewed = base;
    reviewed["envReviewed"] = true;
    // The entries equal the stored ones, so it is the envReviewed flag alone that ends the wait.
    EXPECT_EQ(save(h, reviewed)[0]["envPending"], false);
    // Once seen, it stays seen.
    EXPECT_EQ(save(h, base)[0]["envPending"], false);
}

TEST(McpRegistry, UpdatesKeepPlaceToolsAndSyncTimeAndDeletesRewrite) {
    test::CommandHarness h([](const std::filesystem::path& dir) {
        test::write_file(dir / "mcp_servers.json", R"([
          {"id": "a", "name": "A", "transport": "stdio"},
          {"id": "b", "name": "B", "transport": "stdio", "tools": [{"name": "t"}],
           "lastSyncAt": "2026-01-01T00:00:00+00:00", "lastError": "boom", "enabled": false},
          {"id": "c", "name": "C", "transport": "http", "hasAuthSecret": true}])");
    });
    {
        // The inner block releases the lock on the list before the commands below need it.
        auto list = h.state().mcp_servers.lock();
        EXPECT_TRUE((*list)[0].enabled);
        EXPECT_FALSE((*list)[2].has_auth_secret);  // recomputed from the secret store
        // A tool stored without a schema gets an empty object schema on loading, so readers of the
        // list find one there.
        EXPECT_EQ((*list)[1].tools[0].input_schema, (Json{{"type", "object"}, {"properties", Json::object()}}));
    }
    // Both secrets go straight into the store, so that the delete further down has a credential
    // and a refresh token to remove.
    ASSERT_TRUE(core::dpapi_encrypt_secret(h.state().secrets, "mcp_secret:b", "k"));
    ASSERT_TRUE(core::dpapi_encrypt_secret(h.state().secrets, "mcp_refresh:b", "r"));
    auto list = save(h, {{"id", "b"}, {"name", "B2"}, {"transport", "stdio"}});
    // The input carries no tools or sync time, so those come from the old record. The old error
    // "boom" is cleared, and the omitted enabled counts as true even though the stored record said
    // false.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[1]["name"], "B2");
    EXPECT_EQ(list[1]["tools"][0]["name"], "t");
    EXPECT_EQ(list[1]["lastSyncAt"], "2026-01-01T00:00:00+00:00");
    EXPECT_EQ(list[1]["lastError"], nullptr);
    EXPECT_EQ(list[1]["enabled"], true);

    list = h.ok("mcp_delete_server", {{"id", "b"}});
    EXPECT_EQ(list.size(), 2u);
    EXPECT_FALSE(core::has_secret(h.state().secrets, "mcp_secret:b"));
    // The refresh token goes too, or a later server with this id would inherit it.
    EXPECT_FALSE(core::has_secret(h.state().secrets, "mcp_refresh:b"));
    // With the file gone, its return shows that deleting an unknown id still rewrites the store
    // from memory, while the list stays as it was.
    std::filesystem::remove(h.data_dir() / "mcp_servers.json");
    EXPECT_EQ(h.ok("mcp_delete_server", {{"id", "nope"}}), list);
    EXPECT_TRUE(std::filesystem::exists(h.data_dir() / "mcp_servers.json"));
}

TEST(McpRegistry, StoreFilesAtStartUp) {
    struct Case {
        std::string text;
        size_t servers;
        bool set_aside;
    };
    // A byte order mark is accepted. One bad record rejects the whole file: in the fourth row the
    // second record has no id, so the valid first one is not loaded either and the count is 0, not
    // 1.
    const Case cases[] = {
        {"[]", 0, false},
        {"\xEF\xBB\xBF[{\"id\":\"a\",\"name\":\"A\",\"transport\":\"stdio\"}]", 1, false},
        {"[{\"id\":\"a\",", 0, true},
        {R"([{"id":"a","name":"A","transport":"stdio"},{"name":"B","transport":"stdio"}])", 0, true},
        {R"([{"id":"a","name":"A"}])", 0, true},
    };
    for (const auto& c : cases) {
        test::CommandHarness h([&](const std::filesystem::path& dir) {
            test::write_file(dir / "mcp_servers.json", c.text);
        });
        EXPECT_EQ(h.state().mcp_servers.lock()->size(), c.servers) << c.text;
        // A file that cannot be used is kept under another name, exactly one copy per start; a
        // readable one leaves no copy.
        EXPECT_EQ(corrupt_copies(h.data_dir()), c.set_aside ? 1u : 0u) << c.text;
    }
}
