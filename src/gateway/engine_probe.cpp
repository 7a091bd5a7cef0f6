/*
 * Checks which model servers run on this machine and lists their models for display.
 * probe_local_engines asks Ollama first on the calling thread, then probes ComfyUI and the
 * OpenAI-compatible engines in parallel and gathers the rows in a fixed order. The Ollama and
 * OpenAI-compatible probes report an unreachable engine as an offline status, not as an error. The
 * two json_record functions give the status types their JSON field names.
 */
#include "gateway/engine_probe.hpp"

#include <fmt/format.h>

#include <future>

#include "gateway/comfy_discovery.hpp"
#include "gateway/sender.hpp"
#include "util/text.hpp"

namespace tq::gateway {

namespace {

// Ollama is probed before the others start, so this limit adds to the total wait, while the
// engines under kEngineProbeLimit run side by side and share theirs.
constexpr auto kOllamaProbeLimit = std::chrono::milliseconds(2500);
constexpr auto kEngineProbeLimit = std::chrono::milliseconds(1200);
constexpr size_t kEngineModelLimit = 24;

bool probe_is_2xx(int status) { return status >= 200 && status < 300; }

}  // namespace

// The unnamed pointer only selects the overload by type and is never read. The record is static
// because callers receive a reference to it.
const json::Record<LocalEngineStatus>& json_record(const LocalEngineStatus*) {
    static const json::Record<LocalEngineStatus> r(
        "LocalEngineStatus", {
                                 json::required("id", &LocalEngineStatus::id),
                                 json::required("name", &LocalEngineStatus::name),
                                 json::required("kind", &LocalEngineStatus::kind),
                                 json::required("baseUrl", &LocalEngineStatus::baseUrl),
                                 json::required("online", &LocalEngineStatus::online),
                                 json::required("models", &LocalEngineStatus::models),
                                 json::required("note", &LocalEngineStatus::note),
                             });
    return r;
}

const json::Record<OllamaStatus>& json_record(const OllamaStatus*) {
    static const json::Record<OllamaStatus> r("OllamaStatus",
                                              {
                                                  json::required("online", &OllamaStatus::online),
                                                  json::required("baseUrl", &OllamaStatus::baseUrl),
                                                  json::required("models", &OllamaStatus::models),
                                                  json::defaulted("error", &OllamaStatus::error),
                                              });
    return r;
}

// Loopback addresses that already end in "/v1", because the probe appends only "/models".
const std::vector<LocalEngineRow>& local_engine_catalog() {
    static const std::vector<LocalEngineRow> rows = {
        {"lmstudio", "LM Studio", "http://127.0.0.1:1234/v1"},
        {"llamacpp", "llama.cpp Server", "http://127.0.0.1:8080/v1"},
        {"vllm", "vLLM / DeepInfer 本地网关", "http://127.0.0.1:8000/v1"},
        {"sglang", "SGLang 本地服务", "http://127.0.0.1:30000/v1"},
    };
    return rows;
}

std::string trim_base_url(std::string_view url) {
    std::string s = util::trim(url);
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

// The status code alone decides online: a 2xx answer with an unreadable body gives an online
// engine with no models. An error text is set in exactly the cases where online stays false.
OllamaStatus probe_ollama(const util::HttpClient& http, std::string_view address) {
    OllamaStatus st;
    st.baseUrl = trim_base_url(address);
    util::HttpRequest req;
    req.url = st.baseUrl + "/api/tags";
    req.reach = util::Reach::UserConfigured;  // the local engine's address
    req.total_timeout = kOllamaProbeLimit;
    auto res = http.send(req);
    if (!res) {
        // The transport's own text is English: the page gets words.
        const auto words = transport_words(res.error().kind);
        // A failed connection means nothing is listening, so it gets its own message. Other
        // transport failures name their kind when there are words for it.
        st.error = res.error().kind == util::HttpErrorKind::Connect
                       ? std::string("本机 Ollama 未启动或未监听")
                   : words ? fmt::format("本机 Ollama 未能连通（{}）", *words)
                           : std::string("本机 Ollama 未能连通");
        return st;
    }
    if (!probe_is_2xx(res->status)) {
        st.error = fmt::format("HTTP {}", res->status);
        return st;
    }
    st.online = true;
    auto body = json::parse(res->body);
    if (body && body->is_object()) {
        auto models = body->find("models");
        if (models != body->end() && models->is_array()) {
            for (const auto& m : *models) {
                if (!m.is_object()) continue;
                auto name = m.find("name");
                if (name != m.end() && name->is_string()) st.models.push_back(name->get<std::string>());
            }
        }
    }
    return st;
}

LocalEngineStatus probe_openai_compatible(const util::HttpClient& http, const LocalEngineRow& row) {
    // Starts as a complete offline row, so the early return below can hand it back unchanged. The
    // base URL is shown as configured, while the request uses a copy without trailing slashes.
    LocalEngineStatus st{row.id, row.name, "ollama", row.base_url, false, {}, "未检测到监听端口"};
    std::string base = row.base_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    util::HttpRequest req;
    req.url = base + "/models";
    req.reach = util::Reach::UserConfigured;  // the local engine's address
    req.total_timeout = kEngineProbeLimit;
    auto res = http.send(req);
    if (!res || !probe_is_2xx(res->status)) return st;
    st.online = true;
    st.note = "本机回环已就绪（免密直连）";
    auto body = json::parse(res->body);
    if (body && body->is_object()) {
        auto data = body->find("data");
        if (data != body->end() && data->is_array()) {
            for (const auto& m : *data) {
                // Tested before each append, so 30 usable ids give 24. Entries without a textual
                // id do not count towards the limit.
                if (st.models.size() >= kEngineModelLimit) break;
                if (!m.is_object()) continue;
                auto id = m.find("id");
                if (id != m.end() && id->is_string()) st.models.push_back(id->get<std::string>());
            }
        }
    }
    return st;
}

std::vector<LocalEngineStatus> probe_local_engines(const util::HttpClient& http,
                                                   std::string_view ollama_url,
                                                   const EngineProbeTargets& targets) {
    std::vector<LocalEngineStatus> rows;
    const OllamaStatus ollama = probe_ollama(http, ollama_url);
    LocalEngineStatus o{"ollama", "Ollama", "ollama", ollama.baseUrl + "/v1", ollama.online, ollama.models, ""};
    o.note = ollama.online ? "本地离线优先" : ollama.error.value_or("未启动");
    rows.push_back(std::move(o));

    // The task borrows http and targets by reference. That holds because a future from std::async
    // waits for its task when destroyed, so none can outlive this call, even if it leaves by an
    // exception.
    auto comfy = std::async(std::launch::async, [&] { return detect_comfyui(http, targets.comfy_url); });
    std::vector<std::future<LocalEngineStatus>> engines;
    for (const auto& row : targets.engines) {
        // launch::async gives each engine its own thread; the default policy could defer the work
        // until get(), making the probes run one after another.
        engines.push_back(std::async(std::launch::async, [&http, row] { return probe_openai_compatible(http, row); }));
    }
    // A probe that ends by an exception adds no row; the others still come in order.
    auto collect = [&](std::future<LocalEngineStatus>& f) {
        try {
            rows.push_back(f.get());
        } catch (...) {
        }
    };
    // Waiting in this order keeps the rows stable: ComfyUI, then the engines as listed in targets,
    // no matter which one answers first.
    collect(comfy);
    for (auto& f : engines) collect(f);
    return rows;
}

}  // namespace tq::gateway
