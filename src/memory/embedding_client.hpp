#pragma once
// A small blocking client for the local Ollama engine: its own HTTP/1.1 over
// a plain TCP socket (one request per connection, read to close, at most
// 16 MiB), the engine address and model from the environment, and, when no
// engine answers, a one-off start of the `ollama` program in the background.
// Failures are reported only as "no engine" or "no vectors".
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace tq::memory {

struct EmbedEngine {
    std::string base;   // "http://host:port", no trailing "/"
    std::string model;  // as the engine lists it, or as TAVRO_EMBED_MODEL gives it
    bool operator==(const EmbedEngine&) const = default;
};

struct LocalHttpResponse {
    uint16_t status = 0;
    nlohmann::ordered_json body;
};

inline constexpr size_t kLocalHttpMaxResponse = 16u * 1024u * 1024u;

// One request on its own connection; the status is not judged here.
Result<LocalHttpResponse> local_http_request(std::string_view method, std::string_view base,
                                             std::string_view path,
                                             std::optional<std::string_view> body,
                                             unsigned timeout_secs);

// TAVRO_OLLAMA, else the default address; trimmed, trailing "/" removed.
std::string ollama_base_url();
// The engine at `base` with the model to use, or none.
std::optional<EmbedEngine> pick_embed_model(std::string_view base);
// The `ollama` program: TAVRO_OLLAMA_EXE when set, else the first absolute
// PATH entry holding it where neither file nor folder is writable by others.
std::optional<std::filesystem::path> find_ollama_exe();
std::optional<EmbedEngine> ensure_embed_engine();
// One unit-length vector per text, same order; none on any failure.
std::optional<std::vector<std::vector<float>>> embed_texts(const std::vector<std::string>& texts);

// The body of a chunked answer (no extensions or trailers).
std::string decode_chunked(std::string_view body);

// Knobs of the process-wide client; the defaults are the product's.
struct EmbedClientConfig {
    std::string default_base = "http://127.0.0.1:11434";
    std::chrono::milliseconds poll_pause{500};
    int poll_rounds = 12;
};
void configure_embed_client(EmbedClientConfig config);
// Forgets the engine found, the last failed probe and the last start.
void reset_embed_client_state();

}  // namespace tq::memory
