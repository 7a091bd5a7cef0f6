#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "core/app_state.hpp"
#include "core/key_identity.hpp"
#include "core/secret_store.hpp"
#include "gateway/conn_test.hpp"
#include "gateway/discovery.hpp"
#include "support/command_harness.hpp"
#include "support/http_test_server.hpp"
#include "support/model_standins.hpp"
#include "support/ollama_standin.hpp"
#include "support/public_loopback.hpp"
#include "support/scoped_env.hpp"

namespace {

using namespace tq::gateway;
using tq::core::Json;
using tq::test::CommandHarness;
using tq::test::HttpExchange;
using tq::test::HttpTestServer;

constexpr std::string_view kKey = "sk-proj-AbCdEfGhIjKlMnOpQrStUvWx0123456789";

std::vector<std::string> ids_of(const std::vector<DiscoveredModel>& models) {
    std::vector<std::string> out;
    for (const auto& m : models) out.push_back(m.id);
    return out;
}

Json models_body(std::initializer_list<std::string> ids) {
    Json data = Json::array();
    for (const auto& id : ids) data.push_back({{"id", id}, {"object", "model"}, {"owned_by", "system"}});
    return Json{{"object", "list"}, {"data", data}};
}

// Sends fixed public endpoints to a loopback server for the test's lifetime.
struct ResolverOverride {
    tq::test::PublicLoopback public_loopback;  // the endpoints are public ones
    explicit ResolverOverride(std::string base) {
        set_endpoint_resolver([base](const std::string& url) {
            const auto path = url.find("/v1beta/");
            return base + url.substr(path);
        });
    }
    ~ResolverOverride() { set_endpoint_resolver(nullptr); }
};

DiscoveryRequest request(std::string base, std::string kind = "openai", std::string model = "",
                         std::optional<std::string> key = std::nullopt) {
    return {"", "当前编辑端点", std::move(kind), std::move(base), std::move(model), std::move(key)};
}

TEST(ModelDiscovery, LiveCandidates) {
    struct Case {
        std::string base;
        bool messages;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {"https://h/v1", false, {"https://h/v1/models"}},
        {"https://h/api", false, {"https://h/api/models", "https://h/api/v1/models"}},
        {"https://h/v1/chat/completions", false, {"https://h/v1/models"}},
        {"https://h/v4/responses", false, {"https://h/v4/models"}},
        {"https://api.anthropic.com/v1/messages", true, {"https://api.anthropic.com/v1/models"}},
        {"https://generativelanguage.googleapis.com/v1beta", false,
         {"https://generativelanguage.googleapis.com/v1beta/models",
          "https://generativelanguage.googleapis.com/v1beta/openai/models"}},
    };
    for (const auto& c : cases) EXPECT_EQ(live_model_list_candidates(c.base, c.messages), c.want) << c.base;
}

TEST(ModelDiscovery, ParsesTheThreeListShapes) {
    const Json gemini = Json::parse(R"({"models":[
        {"name":"models/gemini-2.5-flash","displayName":"Gemini 2.5 Flash","inputTokenLimit":32768,
         "supportedGenerationMethods":["generateContent","countTokens"]},
        {"name":"models/embedding-001","supportedGenerationMethods":["embedContent"]},
        {"name":"models/empty","supportedGenerationMethods":[]}]})");
    auto g = parse_model_list(gemini, true);
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0].id, "gemini-2.5-flash");
    EXPECT_EQ(g[0].ownedBy, "Gemini 2.5 Flash");
    EXPECT_EQ(g[0].contextLength, 32768u);

    const Json data = Json::parse(R"({"data":[
        {"id":" a ","owned_by":"x","context_length":-1},
        {"id":"a","owned_by":"dup"},
        {"id":7,"name":"number-id"},
        {"id":"or:free"},
        {"id":"p0","pricing":{"prompt":"0"}},
        {"id":"p00","pricing":{"prompt":"0.00"}},
        {"model":"m","owned_by":5},
        "not an object"]})");
    auto d = parse_model_list(data, false);
    EXPECT_EQ(ids_of(d), (std::vector<std::string>{"a", "or:free", "p0", "p00", "m"}));
    EXPECT_EQ(d[0].ownedBy, "x");
    EXPECT_FALSE(d[0].contextLength);
    EXPECT_TRUE(d[1].freeTier);
    EXPECT_TRUE(d[2].freeTier);
    EXPECT_FALSE(d[3].freeTier);
    EXPECT_EQ(d[4].ownedBy, "");

    std::vector<DiscoveredModel> s = {{"c", "", {}, true}, {"ab", "", {}, false}, {"a", "", {}, false}, {"b", "", {}, false}};
    sort_discovered_models(s, "b");
    EXPECT_EQ(ids_of(s), (std::vector<std::string>{"b", "c", "a", "ab"}));
    ProviderModelsReport report;
    report.models = {{"x", "", {}, false}, {"y", "", 5, true}};
    EXPECT_EQ(provider_models_json(report)["models"].dump(),
              R"([{"id":"x","ownedBy":"","freeTier":false},{"id":"y","ownedBy":"","contextLength":5,"freeTier":true}])");
}

TEST(ModelDiscovery, LiveRouteSkipsFailuresAndReportsTheAnsweringCandidate) {
    HttpTestServer s;
    s.on("/api/models", [](HttpExchange& ex) { ex.respond(404, R"({"error":"nope"})"); });
    s.on("/api/v1/models", [](HttpExchange& ex) { ex.respond(200, models_body({"z", "cur", "y:free"}).dump()); });
    tq::util::HttpClient http;
    auto r = fetch_models_for_provider(request("  " + s.url("/api") + "//  ", "openai", " cur "), http);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->source, "live_api");
    EXPECT_EQ(r->endpointUsed, s.url("/api/v1/models"));
    EXPECT_EQ(ids_of(r->models), (std::vector<std::string>{"cur", "y:free", "z"}));
    EXPECT_TRUE(r->activeModelValid);
    EXPECT_EQ(r->note, "实时拉取到 3 个可用模型（当前模型「cur」有效）");

    r = fetch_models_for_provider(request(s.url("/api"), "openai", "gone"), http);
    EXPECT_EQ(r->note,
              "实时拉取到 3 个可用模型；⚠️ "
              "当前「gone」不在可用列表中，请点击下方模型切换！");

    r = fetch_models_for_provider(request(s.url("/api"), "openai", "   "), http);
    EXPECT_EQ(r->activeModel, "");
    EXPECT_EQ(r->note, "实时拉取到 3 个可用模型，请点击任一模型选用");
}

TEST(ModelDiscovery, FailuresFallBackToTheVendorListOrFail) {
    HttpTestServer s;
    s.on("/deepseek.com/models", [](HttpExchange& ex) { ex.respond(200, R"({"error":{"message":"quota"}})"); });
    s.on("/deepseek.com/v1/models", [](HttpExchange& ex) { ex.respond(200, R"({"data":[]})"); });
    s.on("/other/v1/models", [](HttpExchange& ex) { ex.respond(500, "boom"); });
    tq::util::HttpClient http;
    auto r = fetch_models_for_provider(request(s.url("/deepseek.com"), "openai", "deepseek-chat"), http);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->source, "fallback_catalog");
    EXPECT_EQ(ids_of(r->models), (std::vector<std::string>{"deepseek-chat", "deepseek-reasoner"}));
    EXPECT_EQ(r->note, fmt::format("实时 /models 未返回列表（{} 返回了空的模型列表），已列出 2 个该厂商官方常用模型供一键切换",
                                   s.url("/deepseek.com/v1/models")));

    s.on("/deepseek.com/v1/models", [](HttpExchange& ex) { ex.respond(200, R"({"error":{"message":"quota"}})"); });
    r = fetch_models_for_provider(request(s.url("/deepseek.com")), http);
    EXPECT_TRUE(r->note.starts_with("实时 /models 未返回列表（上游返回错误：quota）"));

    auto e = fetch_models_for_provider(request(s.url("/other/v1")), http);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), "HTTP 500: boom");

    EXPECT_EQ(fetch_models_for_provider(request("  //  ", "comfyui"), http).error(),
              "请先填写 API Base URL 后再拉取可用模型");
    EXPECT_TRUE(s.requests().size() == 5u);
}

TEST(ModelDiscovery, AuthFailureStopsAtOnceAndHidesTheEchoedKey) {
    HttpTestServer s;
    s.on("/deepseek.com/models", [](HttpExchange& ex) {
        const std::string key = ex.request().header("authorization").value_or("").substr(7);
        ex.respond(401, R"({"error":{"message":"Incorrect API key provided: )" + key + R"("}})");
    });
    tq::util::HttpClient http;
    auto r = fetch_models_for_provider(request(s.url("/deepseek.com"), "openai", "", std::string(kKey)), http);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("API Key 鉴权失败 (HTTP 401)：请检查密钥是否有效/未过期 — ")) << r.error();
    EXPECT_EQ(r.error().find(kKey), std::string::npos) << "key shown";
    EXPECT_EQ(s.requests().size(), 1u);
}

// A key with no known shape is scrubbed by its exact value.
TEST(ModelDiscovery, AnEchoedPlainKeyIsScrubbedFromTheFailure) {
    const std::string plain = "q7Zt2mWx9LbR4kVp8NcD3hJf6GsY1aUe0Ho";
    HttpTestServer s;
    for (const char* path : {"/a/models", "/b/models"})
        s.on(path, [path](HttpExchange& ex) {
            const std::string key = ex.request().header("authorization").value_or("").substr(7);
            const int status = std::string_view(path) == "/a/models" ? 401 : 500;
            ex.respond(status, R"({"error":{"message":"bad key )" + key + R"("}})");
        });
    tq::util::HttpClient http;
    EXPECT_NE(fetch_models_for_provider(request(s.url("/a"), "openai", "", plain), http).error().find("[REDACTED_KEY]"),
              std::string::npos);
    for (const char* base : {"/a", "/b"}) {
        auto r = fetch_models_for_provider(request(s.url(base), "openai", "", plain), http);
        ASSERT_FALSE(r) << base;
        EXPECT_EQ(r.error().find(plain), std::string::npos) << "key shown";
    }
}

TEST(ModelDiscovery, OllamaTagsAndItsSilentFailure) {
    tq::test::OllamaStandin ollama;
    ollama.set_models({"qwen2.5:14b", "llama3:8b"});
    tq::util::HttpClient http;
    auto r = fetch_models_for_provider(request(ollama.base_url() + "/v1/", "ollama", "llama3:8b"), http);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->source, "ollama_tags");
    EXPECT_EQ(r->endpointUsed, ollama.base_url() + "/api/tags");
    EXPECT_EQ(ids_of(r->models), (std::vector<std::string>{"llama3:8b", "qwen2.5:14b"}));
    EXPECT_EQ(r->note, "已从本机 Ollama 发现 2 个已拉取模型");

    ollama.set_models({});
    EXPECT_EQ(fetch_models_for_provider(request(ollama.base_url(), "ollama"), http)->note,
              "已从本机 Ollama 发现 0 个已拉取模型");

    // Tags refused: the compatible list of the same server is tried next.
    HttpTestServer s;
    s.on("/api/tags", [](HttpExchange& ex) { ex.respond(500, "down"); });
    s.on("/v1/models", [](HttpExchange& ex) { ex.respond(200, models_body({"local"}).dump()); });
    r = fetch_models_for_provider(request(s.url("/v1"), "ollama"), http);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->source, "live_api");
}

TEST(ModelDiscovery, GeminiNativeListThroughTheFixedHost) {
    HttpTestServer g;
    std::atomic<int> status{200};
    g.on("/v1beta/models", [&](HttpExchange& ex) {
        if (status != 200) return ex.respond(status, R"({"error":{"message":"API key not valid"}})");
        ex.respond(200, R"({"models":[{"name":"models/gemini-2.5-flash","supportedGenerationMethods":["generateContent"]},
                                      {"name":"models/text-embedding-004","supportedGenerationMethods":["embedContent"]}]})");
    });
    g.on("/generativelanguage.googleapis.com/v1beta/openai/models",
         [](HttpExchange& ex) { ex.respond(200, models_body({"gemini-live"}).dump()); });
    ResolverOverride to_loopback(g.url(""));
    tq::util::HttpClient http;
    const std::string base = g.url("/generativelanguage.googleapis.com/v1beta/openai");

    EXPECT_EQ(fetch_models_for_provider(request(base, "openai", "x", "  "), http).error(),
              "Google Gemini 尚未配置 API Key，请先点击「编辑/配密钥」保存密钥");

    auto r = fetch_models_for_provider(request(base, "openai", "models/gemini-2.5-flash", "gk"), http);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->source, "gemini_native");
    EXPECT_EQ(r->endpointUsed, std::string(kGeminiModelsUrl));
    EXPECT_EQ(r->activeModel, "gemini-2.5-flash");
    EXPECT_TRUE(r->activeModelValid);
    EXPECT_EQ(r->note, "Google Gemini 实时发现 1 个支持对话的模型（当前模型有效）");
    const auto sent = g.requests().back();
    EXPECT_EQ(sent.target, "/v1beta/models?pageSize=100");
    EXPECT_EQ(sent.header("x-goog-api-key"), "gk");
    EXPECT_FALSE(sent.header("authorization"));

    status = 403;
    EXPECT_EQ(fetch_models_for_provider(request(base, "openai", "", "gk"), http).error(),
              R"(Google Gemini 密钥校验未通过 (HTTP 403)：{"error":{"message":"API key not valid"}})");
    status = 429;
    r = fetch_models_for_provider(request(base, "openai", "", "gk"), http);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->source, "live_api");
}

TEST(ModelDiscovery, ComfyEndpointWithNothingFound) {
    tq::test::ScopedEnv env;
    env.set("TAVRO_COMFY_DIR", "/nonexistent-comfy");
    env.set("HOME", "/nonexistent-home");
    HttpTestServer dead;
    const std::string base = dead.url("");
    dead.stop();
    tq::util::HttpClient http;
    auto r = fetch_models_for_provider(request(base, "ComfyUI", "comfyui-local"), http);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->source, "comfyui_checkpoints");
    EXPECT_FALSE(r->activeModelValid);
    EXPECT_EQ(r->note, "未检测到监听端口或本机安装目录");
}

TEST(ModelDiscovery, SavedKeyGoesOnlyToTheSavedOrigin) {
    HttpTestServer saved, other;
    for (auto* s : {&saved, &other})
        s->on("/v1/models", [](HttpExchange& ex) { ex.respond(200, models_body({"m"}).dump()); });
    CommandHarness h;
    {
        auto models = h.state().models.lock();
        models->push_back({"p1", "Mine", "openai", saved.url("/v1"), "m", 0.3f, false, true, "", 0});
    }
    ASSERT_TRUE(tq::core::store_key(
        h.state().secrets, tq::core::model_key_slot(h.state().models.lock()->back()), "sk-saved"));

    Json r = h.ok("fetch_provider_models", Json{{"profileId", "p1"}});
    EXPECT_EQ(r["providerName"], "Mine");
    EXPECT_EQ(r["activeModelValid"], true);
    EXPECT_EQ(saved.requests().back().header("authorization"), "Bearer sk-saved");

    h.ok("fetch_provider_models", Json{{"profileId", "p1"}, {"baseUrl", other.url("/v1")}});
    EXPECT_FALSE(other.requests().back().header("authorization"));
    h.ok("fetch_provider_models", Json{{"profileId", "p1"}, {"baseUrl", other.url("/v1")}, {"apiKey", "typed"}});
    EXPECT_EQ(other.requests().back().header("authorization"), "Bearer typed");

    r = h.ok("fetch_provider_models", Json{{"profileId", " ghost "}, {"baseUrl", saved.url("/v1")}});
    EXPECT_EQ(r["profileId"], " ghost ");
    EXPECT_EQ(r["providerName"], "当前编辑端点");
    EXPECT_EQ(h.err("fetch_provider_models", Json{{"baseUrl", " "}}), "请先填写 API Base URL 后再拉取可用模型");
}

// ---- connection test

struct ConnFixture {
    CommandHarness h;
    HttpTestServer s;

    void add(ModelProfile p, std::optional<std::string> key = std::nullopt) {
        if (key) {
            EXPECT_TRUE(tq::core::store_key(h.state().secrets, tq::core::model_key_slot(p), *key));
        }
        h.state().models.lock()->push_back(std::move(p));
    }
    Json test(const std::string& id) { return h.ok("test_model_profile", Json{{"id", id}}); }
};

ModelProfile profile(std::string id, std::string kind, std::string base, std::string model = "m") {
    return {std::move(id), "P", std::move(kind), std::move(base), std::move(model), 0.3f, false, false, "", 0};
}

TEST(ConnectionTest, RefusalsBeforeAnyRequest) {
    ConnFixture f;
    EXPECT_EQ(f.h.err("test_model_profile", Json{{"id", "nope"}}), "找不到指定模型配置");
    f.add(profile("cloud", "openai", f.s.url("/v1")));
    EXPECT_EQ(f.test("cloud").dump(), R"({"ok":false,"latencyMs":0,"replyPreview":"","error":"云端模型尚未配置 API Key"})");
    EXPECT_TRUE(f.s.requests().empty());
}

TEST(ConnectionTest, ShapesUrlsAndPreviews) {
    tq::test::ModelStandin standin;
    standin.set_key("sk-test-standin-000000000000");
    standin.script(tq::test::Shape::messages, {{.text = "  OK from messages  "}});
    standin.script(tq::test::Shape::responses, {{.text = "OK from responses"}});
    ConnFixture f;
    f.add(profile("a", "anthropic", standin.base_url() + "/"), "sk-test-standin-000000000000");
    f.add(profile("r", "responses", standin.url("/v1/responses")), "sk-test-standin-000000000000");
    Json a = f.test("a");
    EXPECT_EQ(a["ok"], true) << a.dump();
    EXPECT_EQ(a["replyPreview"], "OK from messages");
    Json r = f.test("r");
    EXPECT_EQ(r["replyPreview"], "OK from responses") << r.dump();
    EXPECT_EQ(r["error"], nullptr);

    // An Ollama profile sends no key; the chat answer's reasoning stands in for empty content.
    f.s.on("/v1/chat/completions", [](HttpExchange& ex) {
        ex.respond(200, R"({"choices":[{"message":{"content":"  ","reasoning_content":"thinking out loud"}}]})");
    });
    f.add(profile("o", "ollama", f.s.url("/v1")));
    Json o = f.test("o");
    EXPECT_EQ(o["replyPreview"], "thinking out loud");
    const auto sent = f.s.requests().back();
    EXPECT_FALSE(sent.header("authorization"));
    const Json body = Json::parse(sent.body);
    EXPECT_EQ(body.dump(),
              R"({"model":"m","temperature":0.20000000298023224,"max_tokens":128,"stream":false,"messages":[{"role":"user","content":"请回复 OK"}]})");

    f.s.on("/long/chat/completions", [](HttpExchange& ex) {
        ex.respond(200, Json{{"choices", {{{"message", {{"content", std::string(200, 'x')}}}}}}}.dump());
    });
    f.s.on("/plain/chat/completions", [](HttpExchange& ex) { ex.respond(200, "plain text"); });
    f.add(profile("long", "ollama", f.s.url("/long")));
    f.add(profile("plain", "ollama", f.s.url("/plain")));
    EXPECT_EQ(f.test("long")["replyPreview"], std::string(80, 'x'));
    EXPECT_EQ(f.test("plain")["replyPreview"], "OK");
}

TEST(ConnectionTest, AnEchoedPlainKeyIsScrubbedFromErrorAndPreview) {
    const std::string plain = "q7Zt2mWx9LbR4kVp8NcD3hJf6GsY1aUe0Ho";
    ConnFixture f;
    f.s.on("/refused/chat/completions", [](HttpExchange& ex) {
        const std::string key = ex.request().header("authorization").value_or("").substr(7);
        ex.respond(401, R"({"error":{"message":"Incorrect API key provided: )" + key + R"("}})");
    });
    f.s.on("/echo/chat/completions", [](HttpExchange& ex) {
        const std::string key = ex.request().header("authorization").value_or("").substr(7);
        ex.respond(200, Json{{"choices", {{{"message", {{"content", "your key " + key}}}}}}}.dump());
    });
    f.add(profile("refused", "openai", f.s.url("/refused")), plain);
    f.add(profile("echo", "openai", f.s.url("/echo")), plain);
    const std::string error = f.test("refused")["error"];
    EXPECT_TRUE(error.starts_with("HTTP 401: ")) << error;
    EXPECT_EQ(error.find(plain), std::string::npos) << "key shown";
    const Json echo = f.test("echo");
    EXPECT_EQ(echo["replyPreview"], "your key [REDACTED_KEY]");
}

TEST(ConnectionTest, TokenParameterRetryOnceThenDiagnosis) {
    ConnFixture f;
    std::atomic<int> calls{0};
    f.s.on("/v1/chat/completions", [&](HttpExchange& ex) {
        ++calls;
        ex.respond(400, R"({"error":{"message":"Unsupported Parameter: 'max_tokens'"}})");
    });
    f.add(profile("o", "ollama", f.s.url("/v1")));
    const Json r = f.test("o");
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(r["ok"], false);
    EXPECT_TRUE(r["error"].get<std::string>().starts_with("HTTP 400: ")) << r.dump();
    EXPECT_EQ(Json::parse(f.s.requests().back().body).dump(),
              R"({"model":"m","stream":false,"messages":[{"role":"user","content":"请回复 OK"}],"max_completion_tokens":128})");

    // The Messages shape is never retried; a 400 without the words is diagnosed at once.
    HttpTestServer m;
    m.on("/v1/messages", [](HttpExchange& ex) { ex.respond(400, R"({"error":{"message":"temperature bad"}})"); });
    f.add(profile("a", "anthropic", m.url("/v1")), "sk-ant-key");
    f.test("a");
    EXPECT_EQ(m.requests().size(), 1u);
}

TEST(ConnectionTest, ModelErrorsSuggestServedModels) {
    ConnFixture f;
    f.s.on("/v1/chat/completions", [](HttpExchange& ex) { ex.respond(404, R"({"error":"model not found"})"); });
    f.s.on("/v1/models", [](HttpExchange& ex) {
        ex.respond(200, models_body({"m01", "m02", "m03", "m04", "m05", "m06", "m07", "m08", "m09", "m10", "m11", "m12"}).dump());
    });
    f.add(profile("o", "openai", f.s.url("/v1"), "gone"), "sk-key-for-test");
    const Json r = f.test("o");
    EXPECT_EQ(r["error"],
              R"(HTTP 404: {"error":"model not found"} ｜ 诊断：该 API 实际可用 12 个模型（如 m01, m02, m03, m04），请点「查可用模型」一键切换)");

    HttpTestServer echo;
    echo.on("/v1/chat/completions", [](HttpExchange& ex) {
        const std::string key = ex.request().header("authorization").value_or("").substr(7);
        ex.respond(401, R"({"error":{"message":"Incorrect API key provided: )" + key + R"("}})");
    });
    f.add(profile("echo", "openai", echo.url("/v1")), std::string(kKey));
    const std::string shown = f.test("echo")["error"];
    EXPECT_TRUE(shown.starts_with("HTTP 401: ")) << shown;
    EXPECT_EQ(shown.find(kKey), std::string::npos) << "key shown";

    HttpTestServer e;
    e.on("/v1/chat/completions", [](HttpExchange& ex) { ex.respond(200, R"({"error":{"message":"overloaded"}})"); });
    f.add(profile("e", "ollama", e.url("/v1")));
    EXPECT_EQ(f.test("e")["error"], "HTTP 200: overloaded");
}

}  // namespace
