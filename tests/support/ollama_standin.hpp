#pragma once
// A loopback stand-in for the local Ollama engine: GET /api/tags,
// POST /api/embed and POST /api/embeddings in the engine's JSON shapes,
// including its error bodies ({"error": "..."}) for unknown models.
//
//   tq::test::OllamaStandin ollama;
//   ollama.set_models({"bge-m3:567m"});
//   ollama.base_url();        // "http://127.0.0.1:PORT"
//   ollama.count("/api/tags");
//
// Knobs: a failing status per path, a delay before every answer, chunked
// framing, a raw answer (bytes as they stand, then close) and the function
// that turns a text into its vector.
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/http_test_server.hpp"

namespace tq::test {

class OllamaStandin {
  public:
    using Embedder = std::function<std::vector<float>(std::string_view text)>;

    OllamaStandin();

    std::string base_url() const;
    HttpTestServer& server() { return server_; }

    void set_models(std::vector<std::string> names);
    // Answers the path with this status and an error body instead of its
    // normal answer; 0 restores the normal answer.
    void fail_with(const std::string& path, int status);
    void set_delay(std::chrono::milliseconds delay);
    void set_chunked(bool chunked);
    // /api/embed answers the old single "embedding" member.
    void set_single_embedding(bool single);
    // Answers the path with exactly these bytes and closes the connection.
    void set_raw(const std::string& path, std::string bytes);
    void set_embedder(Embedder embedder);

    // Requests received on a path so far.
    size_t count(std::string_view path) const;
    // The "prompt" or "input" texts the embedding end points were asked for.
    std::vector<std::string> embedded_texts() const;

  private:
    struct State;
    void answer(HttpExchange& ex, int status, const std::string& body);
    void handle(HttpExchange& ex, const std::string& path);

    std::shared_ptr<State> state_;
    HttpTestServer server_;
};

// A vector made from the text's letters: texts sharing words point alike.
std::vector<float> letter_vector(std::string_view text);

}  // namespace tq::test
