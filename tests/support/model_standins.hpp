#pragma once
// Loopback stand-ins for model providers and a local ComfyUI, for tests and
// for the page tests (through tq-model-standin).
//
//   tq::test::ModelStandin models;               // one server, three shapes
//   models.set_key("sk-test");                   // else no key is checked
//   models.script(Shape::chat, {{.text = "Hi", .reasoning = "think"}});
//   models.script(Shape::chat, {{.status = 429, .retry_after = "1"}, {.text = "ok"}});
//   ... POST models.url("/v1/chat/completions") ...
//
// Each POST takes the next scripted reply of its shape (a plain "ok" answer
// when none is left) and answers streamed or not as the request's "stream"
// member asks, in the shape's exact wire form: the event names and framing of
// the provider, usage in the final events, reasoning deltas, and the
// provider's error bodies. Requests real providers refuse (a missing or
// wrong key, repeated tool-call ids, a tool result without its call; with
// thinking on in the Messages shape, a tool-use continuation whose assistant
// message does not start with the thinking blocks it was given, or a
// thinking block whose signature or redacted data was altered) are refused
// the same way before any script is taken.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/http_test_server.hpp"

namespace tq::test {

enum class Shape { chat, messages, responses };

struct StandinToolCall {
    std::string id{};  // empty: the provider leaves it out (chat shape)
    std::string name{};
    std::string arguments = "{}";  // JSON text as the model wrote it
};

enum class StreamFault {
    none,
    error_event,  // the shape's error event after `fault_after` content events
    close_early,  // the connection drops after `fault_after` content events
    stall,        // silence after `fault_after` content events
};

struct ModelScript {
    // Non-2xx: the shape's error body (or `raw_body`), never streamed.
    int status = 200;
    std::optional<std::string> retry_after{};
    std::optional<std::string> raw_body{};  // sent as it stands, also on 2xx ("not JSON")
    bool stall_before_headers = false;

    std::string text = "ok";
    std::string reasoning{};
    // Messages shape: a redacted_thinking block after the thinking block,
    // its opaque data made from this text.
    std::string redacted_thinking{};
    std::vector<StandinToolCall> tool_calls{};
    uint64_t prompt_tokens = 10;
    uint64_t completion_tokens = 5;
    uint64_t cached_tokens = 0;
    uint64_t reasoning_tokens = 0;
    bool include_usage = true;

    // Streaming: text and reasoning go out in deltas of this many bytes
    // (0: one delta each); the SSE bytes are then written in writes of
    // `write_bytes` (0: one write per event), so a write may end inside a
    // tag, a placeholder or a multi-byte character.
    size_t delta_bytes = 0;
    size_t write_bytes = 0;
    std::chrono::milliseconds pause{0};  // between writes
    StreamFault fault = StreamFault::none;
    size_t fault_after = 0;
    bool omit_done = false;  // chat shape: no "data: [DONE]"
};

nlohmann::json script_to_json(const ModelScript& s);
ModelScript script_from_json(const nlohmann::json& j);

class ModelStandin {
  public:
    ModelStandin();
    ~ModelStandin();
    ModelStandin(const ModelStandin&) = delete;
    ModelStandin& operator=(const ModelStandin&) = delete;

    // Paths: /v1/chat/completions, /v1/messages, /v1/responses.
    std::string url(std::string_view path = "/") const { return server_.url(path); }
    std::string base_url() const { return server_.url("/v1"); }
    uint16_t port() const { return server_.port(); }

    void set_key(std::string key);
    void script(Shape shape, std::vector<ModelScript> replies);
    std::vector<RecordedRequest> requests() const { return server_.requests(); }
    // Requests that reached one shape's endpoint, bodies parsed.
    std::vector<nlohmann::json> bodies(Shape shape) const;
    void stop() { server_.stop(); }

    // Also served: POST /__script {"shape": "chat"|"messages"|"responses",
    // "replies": [...], "reset": true to drop what is still queued} and
    // GET /__requests, for scripting from another process.
    HttpTestServer& server() { return server_; }

  private:
    void handle(Shape shape, HttpExchange& ex);
    std::optional<ModelScript> next(Shape shape);

    struct State;
    std::unique_ptr<State> state_;
    HttpTestServer server_;
};

// A local ComfyUI: /system_stats, /object_info, /prompt, /history/{id},
// /view, /interrupt.
struct ComfyScript {
    bool online = true;
    std::vector<std::string> checkpoints = {"sd_xl_base_1.0.safetensors"};
    // /prompt: refused with node_errors when set.
    std::optional<std::string> refuse_message;
    int polls_until_done = 1;  // /history answers {} this many times first
    bool render_error = false;
    std::string output_filename = "tavro_00001_.png";
    std::string output_type = "output";
    bool video = false;  // the output sits under "gifs" instead of "images"
};

class ComfyStandin {
  public:
    ComfyStandin();
    ~ComfyStandin();
    ComfyStandin(const ComfyStandin&) = delete;
    ComfyStandin& operator=(const ComfyStandin&) = delete;

    std::string base_url() const { return server_.url(""); }
    void configure(ComfyScript script);
    int interrupts() const;
    std::vector<RecordedRequest> requests() const { return server_.requests(); }
    void stop() { server_.stop(); }

  private:
    struct State;
    std::unique_ptr<State> state_;
    HttpTestServer server_;
};

}  // namespace tq::test
