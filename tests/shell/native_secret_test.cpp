/*
 * Drives the commands that save secrets through a native prompt, with a scripted answer in place
 * of the real dialog. The fake prompt is a process-wide hook, so it has to be in place before a
 * command asks for a secret and is removed when the test ends. The tests then look at where an
 * answer lands: in the secret store under a prefixed name, in the owner's flag in the application
 * state, and in the list file in the data directory.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "core/app_state.hpp"
#include "core/native_secret_commands.hpp"
#include "core/secret_store.hpp"
#include "core/shell_hooks.hpp"
#include "support/command_harness.hpp"
#include "util/regex.hpp"

namespace tq::test {
namespace {

using core::Json;

// The prompt answers what the test sets and counts how often it opened.
struct FakePrompt {
    // The blanks are deliberate: the stored secret is expected to be "sk-typed".
    core::SecretPromptResult answer = std::optional<std::string>("  sk-typed  ");
    int opened = 0;
    FakePrompt() {
        // The hook captures this object's address, so the destructor must uninstall it before the
        // object goes away.
        core::install_secret_prompt([this] {
            ++opened;
            return answer;
        });
    }
    ~FakePrompt() { core::install_secret_prompt(nullptr); }
};

TEST(NativeSecret, ModelKeyWithoutIdMakesOneAndWritesTheList) {
    CommandHarness h;
    FakePrompt prompt;
    auto reply = h.ok("save_model_key_native");
    std::string id = reply["modelId"].get<std::string>();
    // "mdl_" plus eight generated characters makes twelve.
    EXPECT_TRUE(id.starts_with("mdl_") && id.size() == 12) << id;
    EXPECT_EQ(reply["saved"], true);
    EXPECT_TRUE(reply["models"].is_array());
    EXPECT_EQ(core::dpapi_decrypt_secret(h.state().secrets, "model_key:" + id), "sk-typed");
    EXPECT_TRUE(std::filesystem::exists(h.data_dir() / "models.json"));
    // An existing profile gets its flag.
    std::string first = h.state().models.lock()->front().id;
    reply = h.ok("save_model_key_native", {{"modelId", " " + first + " "}});
    EXPECT_EQ(reply["modelId"], first);
    EXPECT_EQ(h.state().models.lock()->front().has_api_key, true);
}

TEST(NativeSecret, CancelOrBlankStoresNothing) {
    CommandHarness h;
    FakePrompt prompt;
    // No value stands for a cancelled prompt, and blanks for an answer that trims to nothing. Both
    // give a normal reply with saved false, not an error.
    for (auto answer : {std::optional<std::string>(), std::optional<std::string>("   ")}) {
        prompt.answer = answer;
        auto reply = h.ok("save_secret_native", {{"target", "mcp_server"}, {"id", "mcp_a"}});
        EXPECT_EQ(reply, (Json{{"target", "mcp_server"}, {"id", "mcp_a"}, {"saved", false}}));
    }
    EXPECT_FALSE(core::has_secret(h.state().secrets, "mcp_secret:mcp_a"));
    EXPECT_FALSE(std::filesystem::exists(h.data_dir() / "mcp_servers.json"));
    // A prompt that fails is different from a cancelled one: its text becomes the command's error.
    prompt.answer = core::SecretPromptResult(fail("系统凭据对话框失败，错误码 5"));
    EXPECT_EQ(h.err("save_secret_native", {{"target", "glama"}}), "系统凭据对话框失败，错误码 5");
}

TEST(NativeSecret, TargetsAndTheirOwners) {
    CommandHarness h([](const std::filesystem::path& dir) {
        std::ofstream(dir / "mcp_servers.json") << R"([{"id":"mcp_a","name":"A","transport":"stdio"}])";
        std::ofstream(dir / "im_channels.json") << R"([{"id":"im_b","name":"B","kind":"x"}])";
    });
    FakePrompt prompt;
    h.ok("save_secret_native", {{"target", "mcp_server"}, {"id", "mcp_a"}});
    EXPECT_TRUE((*h.state().mcp_servers.lock())[0].has_auth_secret);
    h.ok("save_secret_native", {{"target", " im_channel "}, {"id", "im_b"}});
    EXPECT_EQ((*h.state().im_channels.lock())[0]["hasSecret"], true);
    // Reading the flags again after a restart shows that they do not live in memory alone.
    h.restart();
    EXPECT_TRUE((*h.state().mcp_servers.lock())[0].has_auth_secret);
    EXPECT_EQ((*h.state().im_channels.lock())[0]["hasSecret"], true);

    auto fresh = h.ok("save_secret_native", {{"target", "im_channel"}});
    // Without an id a new one is made: "im_" and six lowercase hex digits.
    EXPECT_TRUE(util::Regex::must("^im_[0-9a-f]{6}$", "id").test(fresh["id"].get<std::string>())) << fresh;

    auto env = h.ok("save_secret_native", {{"target", "http_env"}, {"id", "yuque_token"}});
    // The name is upper-cased before it becomes part of the store key.
    EXPECT_EQ(env["id"], "YUQUE_TOKEN");
    EXPECT_TRUE(core::has_secret(h.state().secrets, "http_secret:YUQUE_TOKEN"));

    auto glama = h.ok("save_secret_native", {{"target", " glama "}, {"id", "ignored"}});
    // This target takes no id, so the one passed in is dropped from the reply.
    EXPECT_EQ(glama, (Json{{"target", "glama"}, {"id", ""}, {"saved", true}}));
    EXPECT_TRUE(h.state().settings.lock()->glama_api_key_set);
}

TEST(NativeSecret, BadTargetsFailBeforeThePromptOpens) {
    CommandHarness h;
    FakePrompt prompt;
    // Targets are trimmed but case-sensitive: " glama " is accepted, "Glama" is not.
    EXPECT_EQ(h.err("save_secret_native", {{"target", "Glama"}}), "未知的密钥落点：Glama");
    for (const char* id : {"Y", "1ABC", "A-B", ""})
        EXPECT_EQ(h.err("save_secret_native", {{"target", "http_env"}, {"id", id}}), core::kBadEnvKeyText) << id;
    // Zero openings show that the target and id are checked before the user is asked for anything.
    EXPECT_EQ(prompt.opened, 0);
    // 64 characters is the longest name accepted.
    EXPECT_TRUE(core::is_valid_env_key(std::string(64, 'A')));
    EXPECT_FALSE(core::is_valid_env_key(std::string(65, 'A')));
}

}  // namespace
}  // namespace tq::test
