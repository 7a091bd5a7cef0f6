/*
 * Answers the model-list and embedding endpoints of an Ollama server from settings a test can
 * change while it runs. Setters write to a shared State under its mutex; the server's handler
 * copies what it needs from there, then replies through answer(), which picks plain or chunked
 * framing. Scripted raw bytes and failures come before any look at the request body. Texts from
 * accepted embedding requests are kept so a test can check what was sent.
 */
#include "support/ollama_standin.hpp"

#include <nlohmann/json.hpp>

namespace tq::test {

using Json = nlohmann::ordered_json;

// Shared between the test's thread and the server's handlers, so each access to a member below
// takes the mutex.
struct OllamaStandin::State {
    mutable std::mutex mutex;
    std::vector<std::string> models;
    // Request path to HTTP status; a path without an entry is served normally.
    std::map<std::string, int> failures;
    // Request path to the bytes written in place of a reply; takes precedence over a failure set
    // for the same path.
    std::map<std::string, std::string> raw;
    std::chrono::milliseconds delay{0};
    bool chunked = false;
    bool single_embedding = false;
    Embedder embedder = letter_vector;
    std::vector<std::string> embedded;
};

// Counts letters without regard to case, one slot per letter, and ignores other bytes: "Abba"
// gives 2 in slots 0 and 1 and 0 elsewhere. The result is predictable but not normalised; anagrams
// get equal vectors, and text without ASCII letters gives all zeros.
std::vector<float> letter_vector(std::string_view text) {
    std::vector<float> v(26, 0.0f);
    for (char c : text) {
        if (c >= 'a' && c <= 'z') v[static_cast<size_t>(c - 'a')] += 1.0f;
        if (c >= 'A' && c <= 'Z') v[static_cast<size_t>(c - 'A')] += 1.0f;
    }
    return v;
}

OllamaStandin::OllamaStandin() : state_(std::make_shared<State>()) {
    for (const char* path : {"/api/tags", "/api/embed", "/api/embeddings"}) {
        const std::string p = path;
        // The lambda owns its copy of the path, since it outlives the loop, and holds this, so the
        // object must stay at its address while the server can call it.
        server_.on(p, [this, p](HttpExchange& ex) { handle(ex, p); });
    }
}

std::string OllamaStandin::base_url() const {
    std::string url = server_.url("");
    return url;
}

void OllamaStandin::set_models(std::vector<std::string> names) {
    std::lock_guard g(state_->mutex);
    state_->models = std::move(names);
}
// Status 0 removes the failure, so the path answers normally again.
void OllamaStandin::fail_with(const std::string& path, int status) {
    std::lock_guard g(state_->mutex);
    if (status == 0)
        state_->failures.erase(path);
    else
        state_->failures[path] = status;
}
void OllamaStandin::set_delay(std::chrono::milliseconds delay) {
    std::lock_guard g(state_->mutex);
    state_->delay = delay;
}
void OllamaStandin::set_chunked(bool chunked) {
    std::lock_guard g(state_->mutex);
    state_->chunked = chunked;
}
void OllamaStandin::set_single_embedding(bool single) {
    std::lock_guard g(state_->mutex);
    state_->single_embedding = single;
}
// Handling tests for the entry, not its content, so empty bytes still replace the reply.
void OllamaStandin::set_raw(const std::string& path, std::string bytes) {
    std::lock_guard g(state_->mutex);
    state_->raw[path] = std::move(bytes);
}
void OllamaStandin::set_embedder(Embedder embedder) {
    std::lock_guard g(state_->mutex);
    state_->embedder = std::move(embedder);
}

size_t OllamaStandin::count(std::string_view path) const {
    size_t n = 0;
    for (const auto& r : server_.requests())
        if (r.path == path) ++n;
    return n;
}

// Returns a copy in order of arrival, accumulated over all requests so far.
std::vector<std::string> OllamaStandin::embedded_texts() const {
    std::lock_guard g(state_->mutex);
    return state_->embedded;
}

void OllamaStandin::answer(HttpExchange& ex, int status, const std::string& body) {
    bool chunked;
    {
        // Only the flag is read under the lock; holding it while writing would block setters and
        // other requests behind a slow client.
        std::lock_guard g(state_->mutex);
        chunked = state_->chunked;
    }
    const HeaderList headers = {{"Content-Type", "application/json; charset=utf-8"}};
    if (!chunked) {
        ex.respond(status, body, headers);
        return;
    }
    ex.begin_chunked(status, headers);
    // Several pieces, so a reader must join them.
    const size_t piece = std::max<size_t>(1, body.size() / 3);
    // A 100-byte body goes out as 33, 33, 33 and 1 bytes. The minimum piece of 1 keeps the loop
    // advancing when the body is shorter than 3 bytes.
    for (size_t at = 0; at < body.size(); at += piece) ex.chunk(std::string_view(body).substr(at, piece));
    ex.end_chunked();
}

void OllamaStandin::handle(HttpExchange& ex, const std::string& path) {
    std::chrono::milliseconds delay;
    std::optional<int> failure;
    std::optional<std::string> raw;
    std::vector<std::string> models;
    bool single;
    Embedder embedder;
    {
        // One snapshot under one lock, so a setter called during the delay doesn't alter these
        // values for the current request, and the embedder runs unlocked. The chunked flag is the
        // exception: answer() reads it later.
        std::lock_guard g(state_->mutex);
        delay = state_->delay;
        if (auto it = state_->failures.find(path); it != state_->failures.end()) failure = it->second;
        if (auto it = state_->raw.find(path); it != state_->raw.end()) raw = it->second;
        models = state_->models;
        single = state_->single_embedding;
        embedder = state_->embedder;
    }
    // When the pause reports false, the request ends without a reply.
    if (delay.count() > 0 && !ex.pause(delay)) return;
    if (raw) {
        ex.write_raw(*raw);
        ex.close();
        return;
    }
    if (failure) {
        answer(ex, *failure, R"({"error":"engine failure"})");
        return;
    }
    if (path == "/api/tags") {
        Json list = Json::array();
        for (const auto& name : models) {
            list.push_back({{"name", name},
                            {"model", name},
                            {"modified_at", "2025-01-05T09:14:00.000000+08:00"},
                            {"size", 1157671200},
                            {"digest", "0a1b2c3d4e5f"},
                            {"details", {{"format", "gguf"}, {"family", "bert"}}}});
        }
        answer(ex, 200, Json{{"models", list}}.dump());
        return;
    }
    // With exceptions turned off, malformed JSON yields a discarded value, which is not an object
    // and so gets the 400 below.
    Json req = Json::parse(ex.request().body, nullptr, false);
    if (!req.is_object() || !req.contains("model") || !req["model"].is_string()) {
        answer(ex, 400, R"({"error":"invalid request body"})");
        return;
    }
    const std::string model = req["model"].get<std::string>();
    bool known = false;
    // An installed "bert:latest" matches a request for "bert:latest" or "bert"; a name without a
    // colon is compared whole. The reverse doesn't hold: an installed "bert" is not found as
    // "bert:latest".
    for (const auto& m : models)
        if (m == model || m.substr(0, m.find(':')) == model) known = true;
    if (!known) {
        answer(ex, 404, Json{{"error", "model \"" + model + "\" not found, try pulling it first"}}.dump());
        return;
    }
    std::vector<std::string> texts;
    if (path == "/api/embeddings") {
        texts.push_back(req.value("prompt", ""));
    } else if (req.contains("input") && req["input"].is_array()) {
        // A non-string entry becomes an empty text rather than being dropped, so the vectors still
        // line up with the inputs by position.
        for (const auto& t : req["input"]) texts.push_back(t.is_string() ? t.get<std::string>() : "");
    } else {
        texts.push_back(req.value("input", ""));
    }
    {
        // Recorded only here, after the model check, so requests answered with raw bytes, a
        // failure, 400 or 404 leave no texts behind.
        std::lock_guard g(state_->mutex);
        state_->embedded.insert(state_->embedded.end(), texts.begin(), texts.end());
    }
    if (path == "/api/embeddings") {
        answer(ex, 200, Json{{"embedding", embedder(texts.front())}}.dump());
        return;
    }
    Json out = {{"model", model}};
    // In this mode only the first text is embedded, as one flat vector under "embedding" instead
    // of a list under "embeddings".
    if (single) {
        out["embedding"] = embedder(texts.front());
    } else {
        Json all = Json::array();
        for (const auto& t : texts) all.push_back(embedder(t));
        out["embeddings"] = all;
    }
    out["total_duration"] = 14143917;
    out["load_duration"] = 1019500;
    // Counts the texts, not their tokens.
    out["prompt_eval_count"] = texts.size();
    answer(ex, 200, out.dump());
}

}  // namespace tq::test
