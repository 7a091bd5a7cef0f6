#pragma once
// One model call's reply, as the gateway answers it and the agent loop reads
// it: text, reasoning, tool calls, usage, notices and the assistant message
// that carries the calls into the next round.
#include <optional>
#include <string>
#include <vector>

#include "chat/records.hpp"
#include "util/json.hpp"

namespace tq::gateway {

struct AgentToolCall {
    std::string id;  // unique within the conversation it answers
    std::string name;
    json::Json arguments;
    bool native = false;  // from the provider's tool-call fields, not a <tool_call> block
};

struct ModelReply {
    std::optional<chat::TokenUsage> usage;
    std::string text;
    std::string thinking;
    std::vector<AgentToolCall> tool_calls;
    std::string model;
    std::vector<chat::DiagnosticNotice> notices;
    // The assistant message to append for the next round; its tool-call ids
    // are those of `tool_calls`.
    std::optional<json::Json> message;
    // A stopped call (or a render that ended early): the text stands as it is.
    bool stopped = false;
};

}  // namespace tq::gateway
