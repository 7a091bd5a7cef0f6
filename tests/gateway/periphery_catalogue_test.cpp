#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/app_state.hpp"
#include "core/key_identity.hpp"
#include "core/secret_store.hpp"
#include "gateway/catalogue.hpp"
#include "gateway/model_profile.hpp"
#include "support/command_harness.hpp"

namespace {

using namespace tq::gateway;
using tq::core::Json;
using tq::test::CommandHarness;

Json preset(std::string id, Json base = nullptr, Json model = nullptr, Json key = nullptr) {
    return Json{{"presetId", id}, {"apiKey", key}, {"baseUrlOverride", base}, {"modelOverride", model}};
}

const Json* find_id(const Json& list, std::string_view id) {
    for (const auto& p : list)
        if (p.at("id") == id) return &p;
    return nullptr;
}

TEST(ProviderCatalogue, HoldsEveryRowWithTheDocumentedCounts) {
    CommandHarness h;
    const Json list = h.ok("provider_catalog_list");
    ASSERT_EQ(list.size(), 91u);
    std::map<std::string, int> wire, tier;
    int not_compat = 0, no_base = 0, no_model = 0, no_key_url = 0;
    for (const auto& row : list) {
        std::vector<std::string> keys;
        for (auto it = row.begin(); it != row.end(); ++it) keys.push_back(it.key());
        ASSERT_EQ(keys, (std::vector<std::string>{"id", "name", "wire", "openaiCompat", "baseUrl", "model", "keyUrl",
                                                  "goodAt", "note", "tier"}));
        ++wire[row["wire"]];
        ++tier[row["tier"]];
        not_compat += !row["openaiCompat"].get<bool>();
        no_base += row["baseUrl"] == "";
        no_model += row["model"] == "";
        no_key_url += row["keyUrl"] == "";
    }
    EXPECT_EQ(wire, (std::map<std::string, int>{{"chat", 85}, {"agent", 4}, {"anthropic", 1}, {"image", 1}}));
    EXPECT_EQ(tier, (std::map<std::string, int>{{"standard", 52}, {"cheap", 34}, {"strong", 5}}));
    EXPECT_EQ(not_compat, 4);
    EXPECT_EQ(no_base, 6);
    EXPECT_EQ(no_model, 18);
    EXPECT_EQ(no_key_url, 1);
    EXPECT_EQ(list[0]["id"], "deepseek");
    EXPECT_EQ(list[90]["id"], "minimax_intl");
}

TEST(ProviderCatalogue, PresetKindBaseAndModel) {
    struct Case {
        std::string id;
        Json base, model;
        std::string kind, want_base, want_model;
    };
    const std::vector<Case> cases = {
        {"ollama", nullptr, nullptr, "ollama", "http://localhost:11434/v1", "qwen2.5"},
        // Ollama's native port without the compatible path would 404 on the first call.
        {"codex_oss_ollama", nullptr, nullptr, "ollama", "http://127.0.0.1:11434/v1", "qwen2.5-coder"},
        {"deepseek", "http://10.0.0.5:11434", nullptr, "ollama", "http://10.0.0.5:11434/v1", "deepseek-chat"},
        {"comfyui", nullptr, nullptr, "comfyui", "http://127.0.0.1:8188", "comfyui-local"},
        {"deepseek", "http://box:8188/", nullptr, "comfyui", "http://box:8188", "deepseek-chat"},
        {"anthropic", nullptr, nullptr, "anthropic", "https://api.anthropic.com", "claude-sonnet-5-5"},
        {"codex_cli", "https://gw.example/v1///", nullptr, "openai", "https://gw.example/v1", "codex-cli"},
        {"lmstudio", nullptr, "   ", "openai", "http://localhost:1234/v1", "default"},
        {"cloudflare_ai", nullptr, " my-model ", "openai",
         "https://api.cloudflare.com/client/v4/accounts/YOUR_ACCOUNT_ID/ai/v1", "my-model"},
    };
    for (const auto& c : cases) {
        CommandHarness h;
        const Json list = h.ok("provider_install_preset", preset(c.id, c.base, c.model));
        const Json* p = find_id(list, "preset-" + c.id);
        ASSERT_NE(p, nullptr) << c.id;
        EXPECT_EQ((*p)["kind"], c.kind) << c.id;
        EXPECT_EQ((*p)["baseUrl"], c.want_base) << c.id;
        EXPECT_EQ((*p)["model"], c.want_model) << c.id;
        EXPECT_EQ((*p)["active"], false);
    }
}

TEST(ProviderCatalogue, InstallsDeepseekIntoTheListAndFile) {
    CommandHarness h;
    const Json list = h.ok("provider_install_preset", preset("deepseek"));
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[3].dump(),
              R"({"id":"preset-deepseek","name":"DeepSeek","kind":"openai","baseUrl":"https://api.deepseek.com","model":"deepseek-chat","temperature":0.3,"active":false,"hasApiKey":false,"tier":"standard","costPer1kUsd":0.0,"keyElsewhere":false,"keyDamaged":false})");
    h.restart();
    auto models = h.state().models.lock();
    ASSERT_EQ(models->size(), 4u);
    EXPECT_EQ(models->back().id, "preset-deepseek");
}

TEST(ProviderCatalogue, KeyIsStoredTrimmedAndReinstallKeepsTheDefault) {
    CommandHarness h;
    h.ok("provider_install_preset", preset("groq", nullptr, nullptr, "  gsk-secret  "));
    EXPECT_EQ(tq::core::read_key(h.state().secrets,
                                 tq::core::model_key_slot(h.state().models.lock()->back())),
              "gsk-secret");
    {
        auto models = h.state().models.lock();
        for (auto& p : *models) p.active = p.id == "preset-groq";
    }
    // A second install without a key keeps the stored key and the default flag.
    const Json list = h.ok("provider_install_preset", preset("groq", nullptr, "other-model"));
    ASSERT_EQ(list.size(), 4u);
    const Json* p = find_id(list, "preset-groq");
    EXPECT_EQ((*p)["model"], "other-model");
    EXPECT_EQ((*p)["hasApiKey"], true);
    EXPECT_EQ((*p)["active"], true);
}

TEST(ProviderCatalogue, Refusals) {
    CommandHarness h;
    EXPECT_EQ(h.err("provider_install_preset", preset("nope")), "找不到模型供应商预设：nope");
    EXPECT_EQ(h.err("provider_install_preset", preset("DeepSeek")), "找不到模型供应商预设：DeepSeek");
    for (std::string id : {"openai_compat", "xunfei", "azure_openai", "codex_cli", "opencode_cli", "goose_cli"}) {
        const std::string err = h.err("provider_install_preset", preset(id, "   "));
        EXPECT_TRUE(err.ends_with(" 没有默认固定地址，安装时请填写兼容网关 Base URL")) << err;
    }
    EXPECT_EQ(h.err("provider_install_preset", preset("xunfei")),
              "讯飞星火 没有默认固定地址，安装时请填写兼容网关 Base URL");
    EXPECT_EQ(h.state().models.lock()->size(), 3u);
}

}  // namespace
