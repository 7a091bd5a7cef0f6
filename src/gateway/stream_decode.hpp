#pragma once
// Decoding the server-sent events of a streamed model answer, one decoder per
// wire shape: bytes in, answer text, reasoning, tool-call pieces and usage
// out. Only "data:" lines are read; the JSON "type" member decides, never an
// "event:" line. An error event in the middle of a stream ends it as broken.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/answer_text.hpp"
#include "gateway/request_shapes.hpp"
#include "gateway/usage.hpp"

namespace tq::gateway {

// One piece of a streamed tool call. `index` is the provider's position of
// the call (choice tool index, content block or output item); id and name
// arrive with the first piece, arguments in later ones.
struct ToolCallDelta {
    size_t index = 0;
    std::string id;
    std::string name;
    std::string arguments;
};

// What one event yields. For the chat-completions shape the text has already
// been split from <think> sections, whose inside follows the event's own
// reasoning field.
struct StreamEvent {
    std::string text;
    std::string reasoning;
    std::optional<TokenUsage> usage;
    std::vector<ToolCallDelta> tool_calls;

    bool has_delta() const { return !text.empty() || !reasoning.empty(); }
};

class StreamDecoder {
  public:
    static constexpr size_t kDefaultMaxLine = 8u << 20;

    explicit StreamDecoder(WireShape shape, size_t max_line_bytes = kDefaultMaxLine)
        : shape_(shape), max_line_(max_line_bytes) {}

    using EventFn = std::function<void(StreamEvent&)>;

    // Reads the next bytes and calls `on_event` for each event that carries
    // something. Returns false once the stream has ended or failed; bytes
    // after that are not read.
    bool feed(std::string_view bytes, const EventFn& on_event);
    // End of the body: what the think splitter still holds (reasoning when a
    // think section is open). A line without its line feed is dropped.
    StreamPair finish();

    // The stream's own end marker was read ("[DONE]", message_stop,
    // response.completed).
    bool ended() const { return ended_; }
    // An error event, or a line over the limit: the stream is broken.
    const std::optional<std::string>& error() const { return error_; }

  private:
    void take_line(std::string_view line, const EventFn& on_event);
    void decode(const Json& event, const EventFn& on_event);
    void decode_chat(const Json& event, StreamEvent& out);
    void decode_messages(const Json& event, StreamEvent& out);
    void decode_responses(const Json& event, StreamEvent& out);

    WireShape shape_;
    size_t max_line_;
    std::string buffer_;
    size_t scanned_ = 0;  // bytes of buffer_ known to hold no line feed
    ThinkSplitter splitter_;
    bool ended_ = false;
    std::optional<std::string> error_;
};

// Joins streamed tool-call pieces into whole calls, in first-seen order.
class ToolCallAssembler {
  public:
    struct Call {
        std::string id;
        std::string name;
        std::string arguments;  // JSON text as streamed
    };
    void add(const ToolCallDelta& delta);
    const std::vector<Call>& calls() const { return calls_; }

  private:
    std::vector<size_t> indexes_;
    std::vector<Call> calls_;
};

// The message text of an error event, for the broken-stream note.
std::string stream_error_text(const Json& event);

}  // namespace tq::gateway
