/*
 * Answers HTTP requests the way three kinds of model provider would, and the way a ComfyUI server
 * would, from scripts a test supplies. A model request passes the method, key and body checks
 * before it takes the next queued script of its shape. That script becomes an error, a whole JSON
 * answer or a list of event-stream frames, which a scripted fault may cut short. Scripts come from
 * the test's own calls or as JSON through a control route, and a mutex guards the state both
 * reach. The ComfyUI side counts polls per prompt and adds a history route for each prompt it
 * accepts.
 */
#include "support/model_standins.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <nlohmann/json.hpp>

namespace tq::test {

namespace {

using OJson = nlohmann::ordered_json;
using nlohmann::json;

// The match is exact and case-sensitive. An unknown or empty name gives nullopt, which the
// /__script route turns into a 400.
std::optional<Shape> shape_from_name(std::string_view n) {
    if (n == "chat") return Shape::chat;
    if (n == "messages") return Shape::messages;
    if (n == "responses") return Shape::responses;
    return std::nullopt;
}

// The shapes name the same failure differently: 429 is rate_limit_error for messages and
// rate_limit_exceeded for the other two. A status without its own case, such as 405 or 500, takes
// the default.
std::string_view error_type(Shape shape, int status) {
    const bool anthropic = shape == Shape::messages;
    switch (status) {
        case 400:
        case 422:
            return "invalid_request_error";
        case 401:
            return anthropic ? "authentication_error" : "invalid_api_key";
        case 403:
            return "permission_error";
        case 404:
            return anthropic ? "not_found_error" : "invalid_request_error";
        case 429:
            return anthropic ? "rate_limit_error" : "rate_limit_exceeded";
        case 503:
        case 529:
            return anthropic ? "overloaded_error" : "server_error";
        default:
            return anthropic ? "api_error" : "server_error";
    }
}

// The messages shape puts the error inside an outer object that has a type of its own; chat and
// responses share the second form, with param and code present as null.
std::string error_body(Shape shape, int status, std::string_view message) {
    if (shape == Shape::messages) {
        return OJson{{"type", "error"},
                     {"error", {{"type", error_type(shape, status)}, {"message", message}}}}
            .dump();
    }
    return OJson{{"error",
                  {{"message", message},
                   {"type", error_type(shape, status)},
                   {"param", nullptr},
                   {"code", nullptr}}}}
        .dump();
}

// Text for a scripted failing status that brings no raw body. Statuses without a case share the
// last text.
std::string default_message(int status) {
    switch (status) {
        case 400:
            return "Invalid request";
        case 401:
            return "Incorrect API key provided";
        case 404:
            return "The model does not exist";
        case 422:
            return "Unprocessable entity";
        case 429:
            return "Rate limit reached";
        case 503:
            return "The server is overloaded";
        default:
            return "Internal server error";
    }
}

// Pieces of at most n bytes (n == 0: the whole text as one piece).
std::vector<std::string> pieces(const std::string& text, size_t n) {
    std::vector<std::string> out;
    // Empty text gives no piece at all, not one empty piece, so the frame builders send no delta
    // for it.
    if (text.empty()) return out;
    if (n == 0) return {text};
    // Providers never cut a character inside one event.
    for (size_t i = 0; i < text.size();) {
        // Take n bytes, then run on over UTF-8 continuation bytes (10xxxxxx) to the next character
        // boundary, so a piece can be longer than n. With n = 2, the bytes 61 C3 A9 come out as
        // one piece of three. A cut inside a character would also make dump() throw, as it rejects
        // invalid UTF-8 by default.
        size_t end = std::min(text.size(), i + n);
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
        out.push_back(text.substr(i, end - i));
        // n is at least 1 here, so each round moves forward and the loop ends.
        i = end;
    }
    return out;
}

// One server-sent event, already serialized. The content flag serves the fault cut in
// ModelStandin::handle, which counts flagged frames; role, tool call, usage and stop frames leave
// it false.
struct Frame {
    std::string bytes;
    bool content = false;  // a text or reasoning delta
};

// The blank line ends the event. dump() escapes line breaks inside strings, so the payload stays
// on a single data line. An empty name drops the event line, which is how the chat shape sends its
// chunks.
std::string sse(std::string_view event, const OJson& data) {
    if (event.empty()) return fmt::format("data: {}\n\n", data.dump());
    return fmt::format("event: {}\ndata: {}\n\n", event, data.dump());
}

// The envelope of a chat stream's deltas. finish is null until the closing chunk, where it holds
// the reason. The usage chunk is built apart because its choices array is empty.
OJson chat_chunk(const std::string& model, const OJson& delta, const OJson& finish) {
    return OJson{
        {"id", "chatcmpl-standin"},
        {"object", "chat.completion.chunk"},
        {"created", 1700000000},
        {"model", model},
        {"choices", OJson::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
}

// Cached and reasoning tokens are shown as parts of the two counts and are not added to the total:
// 10 prompt and 5 completion tokens give 15, whatever the details say.
OJson chat_usage(const ModelScript& s) {
    return OJson{{"prompt_tokens", s.prompt_tokens},
                 {"completion_tokens", s.completion_tokens},
                 {"total_tokens", s.prompt_tokens + s.completion_tokens},
                 {"prompt_tokens_details", {{"cached_tokens", s.cached_tokens}}},
                 {"completion_tokens_details", {{"reasoning_tokens", s.reasoning_tokens}}}};
}

// The same script counts as in chat_usage, under the input and output names of the responses
// shape.
OJson responses_usage(const ModelScript& s) {
    return OJson{{"input_tokens", s.prompt_tokens},
                 {"input_tokens_details", {{"cached_tokens", s.cached_tokens}}},
                 {"output_tokens", s.completion_tokens},
                 {"output_tokens_details", {{"reasoning_tokens", s.reasoning_tokens}}},
                 {"total_tokens", s.prompt_tokens + s.completion_tokens}};
}

// The stand-in's own signature of a thinking text and wrapping of redacted
// data: opaque to the client, checked when the blocks come back.
std::string seal(std::string_view text) {
    // Xor each byte, then multiply, in the manner of FNV-1a; overflow of an unsigned type wraps by
    // definition. The value depends on the text alone, so no signature has to be remembered
    // between requests.
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
    // Zero padding gives a fixed form of "sig" and 16 hex digits. It has no dot in it, which
    // redacted_data relies on for its separator.
    return fmt::format("sig{:016x}", h);
}
// Signs a thinking block in messages_body and checks it again in check_messages, so both sides
// change together.
std::string thinking_signature(std::string_view thinking) { return seal(thinking); }
// The text travels behind its own seal, so the check needs nothing but the returned string.
std::string redacted_data(std::string_view opaque) {
    return fmt::format("{}.{}", seal(opaque), opaque);
}
bool redacted_data_intact(std::string_view data) {
    // The first dot is the separator even if the text after it has dots too, because the seal has
    // none.
    size_t dot = data.find('.');
    // Data without a dot, the empty string included, counts as altered.
    return dot != std::string_view::npos && seal(data.substr(dot + 1)) == data.substr(0, dot);
}

// A scripted id wins; otherwise the id is built from the one-based position, so "toolu_standin_"
// and i = 0 give "toolu_standin_1". These ids start again at 1 in each answer, and the request
// checks refuse duplicates, so scripts for several tool turns in one conversation need ids of
// their own.
std::string call_id(const StandinToolCall& c, size_t i, std::string_view prefix) {
    return c.id.empty() ? fmt::format("{}{}", prefix, i + 1) : c.id;
}

// ---------------------------------------------------------------- whole answers

std::string chat_body(const ModelScript& s, const std::string& model) {
    OJson message = {{"role", "assistant"}, {"content", s.text}};
    if (!s.reasoning.empty()) message["reasoning_content"] = s.reasoning;
    if (!s.tool_calls.empty()) {
        OJson calls = OJson::array();
        for (const auto& c : s.tool_calls) {
            OJson call = OJson::object();
            // In a whole answer a call scripted without an id has no id member, whereas
            // chat_frames makes one up.
            if (!c.id.empty()) call["id"] = c.id;
            call["type"] = "function";
            // The arguments stay the script's raw string and are not parsed, so a test can send
            // malformed JSON through here.
            call["function"] = {{"name", c.name}, {"arguments", c.arguments}};
            calls.push_back(std::move(call));
        }
        message["tool_calls"] = std::move(calls);
    }
    OJson body = {
        {"id", "chatcmpl-standin"},
        {"object", "chat.completion"},
        {"created", 1700000000},
        {"model", model},
        {"choices",
         OJson::array({{{"index", 0},
                        {"message", message},
                        {"finish_reason", s.tool_calls.empty() ? "stop" : "tool_calls"}}})}};
    if (s.include_usage) body["usage"] = chat_usage(s);
    return body.dump();
}

// Blocks go out in a fixed order: thinking, redacted thinking, text, tool calls. On a later tool
// turn check_messages wants a thinking block first, so a client that sends the content back in
// this order passes.
std::string messages_body(const ModelScript& s, const std::string& model) {
    OJson content = OJson::array();
    if (!s.reasoning.empty())
        content.push_back({{"type", "thinking"},
                           {"thinking", s.reasoning},
                           {"signature", thinking_signature(s.reasoning)}});
    if (!s.redacted_thinking.empty())
        content.push_back(
            {{"type", "redacted_thinking"}, {"data", redacted_data(s.redacted_thinking)}});
    // An empty text adds no block, so an answer made of tool calls alone has no blank text in
    // front.
    if (!s.text.empty()) content.push_back({{"type", "text"}, {"text", s.text}});
    for (size_t i = 0; i < s.tool_calls.size(); ++i) {
        const auto& c = s.tool_calls[i];
        // This shape carries the tool input as a JSON value, not as a string. accept() tests the
        // text first because parse() would throw; arguments that are not valid JSON, an empty
        // string among them, become an empty object.
        OJson input = json::accept(c.arguments) ? OJson::parse(c.arguments) : OJson::object();
        content.push_back({{"type", "tool_use"},
                           {"id", call_id(c, i, "toolu_standin_")},
                           {"name", c.name},
                           {"input", input}});
    }
    OJson body = {
        {"id", "msg_standin"},     {"type", "message"},
        {"role", "assistant"},     {"model", model},
        {"content", content},      {"stop_reason", s.tool_calls.empty() ? "end_turn" : "tool_use"},
        {"stop_sequence", nullptr}};
    if (s.include_usage)
        body["usage"] = {{"input_tokens", s.prompt_tokens},
                         {"cache_creation_input_tokens", 0},
                         {"cache_read_input_tokens", s.cached_tokens},
                         {"output_tokens", s.completion_tokens}};
    return body.dump();
}

// The items come in the order reasoning, text, tool calls. responses_frames walks the same order
// and indexes into this array, so a change of order here has to be made there too.
OJson responses_output(const ModelScript& s) {
    OJson output = OJson::array();
    if (!s.reasoning.empty())
        output.push_back(
            {{"id", "rs_standin"},
             {"type", "reasoning"},
             {"summary", OJson::array({{{"type", "summary_text"}, {"text", s.reasoning}}})}});
    if (!s.text.empty())
        output.push_back({{"id", "msg_standin"},
                          {"type", "message"},
                          {"status", "completed"},
                          {"role", "assistant"},
                          {"content", OJson::array({{{"type", "output_text"},
                                                     {"text", s.text},
                                                     {"annotations", OJson::array()}}})}});
    for (size_t i = 0; i < s.tool_calls.size(); ++i) {
        const auto& c = s.tool_calls[i];
        // The id names the output item and call_id names the call. It is the call_id that
        // check_responses looks for in a later function_call_output.
        output.push_back({{"id", fmt::format("fc_standin_{}", i + 1)},
                          {"type", "function_call"},
                          {"status", "completed"},
                          {"arguments", c.arguments},
                          {"call_id", call_id(c, i, "call_standin_")},
                          {"name", c.name}});
    }
    return output;
}

// Shared by whole answers and by the events that carry a response object. The usage member is
// present in each case; it is null if the caller passes false, as the opening events do, or if the
// script leaves usage out.
OJson responses_object(const ModelScript& s, const std::string& model, std::string_view status,
                       const OJson& output, bool with_usage) {
    OJson r = {{"id", "resp_standin"}, {"object", "response"}, {"created_at", 1700000000},
               {"status", status},     {"error", nullptr},     {"model", model},
               {"output", output}};
    r["usage"] = with_usage && s.include_usage ? responses_usage(s) : OJson(nullptr);
    return r;
}

// ---------------------------------------------------------------- streamed answers

std::vector<Frame> chat_frames(const ModelScript& s, const std::string& model, bool want_usage) {
    std::vector<Frame> f;
    // The opening chunk has the role and empty content. It is not flagged as content, so a fault
    // set to strike after 0 content frames still lets it through.
    f.push_back({sse("", chat_chunk(model, {{"role", "assistant"}, {"content", ""}}, nullptr))});
    for (const auto& p : pieces(s.reasoning, s.delta_bytes))
        f.push_back({sse("", chat_chunk(model, {{"reasoning_content", p}}, nullptr)), true});
    for (const auto& p : pieces(s.text, s.delta_bytes))
        f.push_back({sse("", chat_chunk(model, {{"content", p}}, nullptr)), true});
    for (size_t i = 0; i < s.tool_calls.size(); ++i) {
        const auto& c = s.tool_calls[i];
        // The id and name go out once, with empty arguments. The chunks that follow have just the
        // index and a fragment, so the client has to join fragments by index.
        OJson first = {{"index", i},
                       {"id", call_id(c, i, "call_standin_")},
                       {"type", "function"},
                       {"function", {{"name", c.name}, {"arguments", ""}}}};
        f.push_back({sse("", chat_chunk(model, {{"tool_calls", OJson::array({first})}}, nullptr))});
        for (const auto& p : pieces(c.arguments, s.delta_bytes))
            f.push_back({sse(
                "", chat_chunk(model,
                               {{"tool_calls",
                                 OJson::array({{{"index", i}, {"function", {{"arguments", p}}}}})}},
                               nullptr))});
    }
    // The delta is empty here; the chunk exists to carry the finish reason.
    f.push_back({sse(
        "", chat_chunk(model, OJson::object(), s.tool_calls.empty() ? "stop" : "tool_calls"))});
    // Usage follows the finish reason in a chunk of its own, and needs both sides: the client has
    // to ask for it and the script has to allow it.
    if (want_usage && s.include_usage) {
        OJson last = {{"id", "chatcmpl-standin"},  {"object", "chat.completion.chunk"},
                      {"created", 1700000000},     {"model", model},
                      {"choices", OJson::array()}, {"usage", chat_usage(s)}};
        f.push_back({sse("", last)});
    }
    // With omit_done the body just ends, so the client has to recognise the end without the
    // marker.
    if (!s.omit_done) f.push_back({"data: [DONE]\n\n"});
    return f;
}

std::vector<Frame> messages_frames(const ModelScript& s, const std::string& model) {
    std::vector<Frame> f;
    // The opening event reports the input counts with a placeholder output count of 1; the
    // scripted output count comes in message_delta.
    OJson start_usage = {{"input_tokens", s.prompt_tokens},
                         {"cache_creation_input_tokens", 0},
                         {"cache_read_input_tokens", s.cached_tokens},
                         {"output_tokens", 1}};
    f.push_back(
        {sse("message_start", {{"type", "message_start"},
                               {"message",
                                {{"id", "msg_standin"},
                                 {"type", "message"},
                                 {"role", "assistant"},
                                 {"model", model},
                                 {"content", OJson::array()},
                                 {"stop_reason", nullptr},
                                 {"stop_sequence", nullptr},
                                 {"usage", s.include_usage ? start_usage : OJson(nullptr)}}}})});
    size_t index = 0;
    // Emits one whole content block: start, a delta per piece, stop. index is shared by the calls
    // and grows only here, so blocks are numbered as they are sent. delta_type and field vary by
    // kind: a tool call sends input_json_delta with its fragment in partial_json.
    auto block = [&](const OJson& start, std::string_view delta_type, std::string_view field,
                     const std::string& text, bool content) {
        f.push_back(
            {sse("content_block_start",
                 {{"type", "content_block_start"}, {"index", index}, {"content_block", start}})});
        for (const auto& p : pieces(text, s.delta_bytes))
            f.push_back(
                {sse("content_block_delta", {{"type", "content_block_delta"},
                                             {"index", index},
                                             {"delta", {{"type", delta_type}, {field, p}}}}),
                 content});
        f.push_back(
            {sse("content_block_stop", {{"type", "content_block_stop"}, {"index", index}})});
        ++index;
    };
    if (!s.reasoning.empty()) {
        block({{"type", "thinking"}, {"thinking", ""}}, "thinking_delta", "thinking", s.reasoning,
              true);
    }
    // The ping is added with or without reasoning. It belongs to no block and leaves index alone,
    // so a client has to pass over it between blocks.
    f.push_back({sse("ping", {{"type", "ping"}})});
    if (!s.text.empty())
        block({{"type", "text"}, {"text", ""}}, "text_delta", "text", s.text, true);
    for (size_t i = 0; i < s.tool_calls.size(); ++i) {
        const auto& c = s.tool_calls[i];
        // The input opens as an empty object and arrives as text fragments. Nothing parses them
        // here, so malformed arguments reach a streaming client as scripted, while messages_body
        // replaces them with an empty object.
        block({{"type", "tool_use"},
               {"id", call_id(c, i, "toolu_standin_")},
               {"name", c.name},
               {"input", OJson::object()}},
              "input_json_delta", "partial_json", c.arguments, false);
    }
    OJson delta = {{"type", "message_delta"},
                   {"delta",
                    {{"stop_reason", s.tool_calls.empty() ? "end_turn" : "tool_use"},
                     {"stop_sequence", nullptr}}}};
    // Without usage the member is missing here, while message_start keeps it as null.
    if (s.include_usage) delta["usage"] = {{"output_tokens", s.completion_tokens}};
    f.push_back({sse("message_delta", delta)});
    f.push_back({sse("message_stop", {{"type", "message_stop"}})});
    return f;
}

std::vector<Frame> responses_frames(const ModelScript& s, const std::string& model) {
    std::vector<Frame> f;
    int seq = 0;
    // Numbers the events in the order of the calls, starting at 0. The payload is merged after
    // type and sequence_number, so a payload member with either name would overwrite it.
    auto ev = [&](std::string_view type, OJson data, bool content = false) {
        OJson full = {{"type", type}, {"sequence_number", seq++}};
        for (auto& [k, v] : data.items()) full[k] = v;
        f.push_back({sse(type, full), content});
    };
    OJson empty_output = OJson::array();
    // Both opening events show a response with no output and null usage; the filled object comes
    // with response.completed.
    ev("response.created",
       {{"response", responses_object(s, model, "in_progress", empty_output, false)}});
    ev("response.in_progress",
       {{"response", responses_object(s, model, "in_progress", empty_output, false)}});
    // The finished items are built first: the done events copy theirs from this array and the
    // completed event sends it whole. out_index must therefore step in the order in which
    // responses_output added the items.
    OJson output = responses_output(s);
    size_t out_index = 0;
    if (!s.reasoning.empty()) {
        // The item opens with an empty summary; its text is sent in the deltas, and the done event
        // repeats the item complete.
        ev("response.output_item.added",
           {{"output_index", out_index},
            {"item", {{"id", "rs_standin"}, {"type", "reasoning"}, {"summary", OJson::array()}}}});
        for (const auto& p : pieces(s.reasoning, s.delta_bytes))
            ev("response.reasoning_summary_text.delta",
               {{"item_id", "rs_standin"},
                {"output_index", out_index},
                {"summary_index", 0},
                {"delta", p}},
               true);
        ev("response.output_item.done", {{"output_index", out_index}, {"item", output[out_index]}});
        ++out_index;
    }
    // The text item has output index 1 after scripted reasoning and 0 without it.
    if (!s.text.empty()) {
        ev("response.output_item.added", {{"output_index", out_index},
                                          {"item",
                                           {{"id", "msg_standin"},
                                            {"type", "message"},
                                            {"status", "in_progress"},
                                            {"role", "assistant"},
                                            {"content", OJson::array()}}}});
        // A message keeps its text in content parts, so part 0 is opened before the deltas refer
        // to content_index 0.
        ev("response.content_part.added",
           {{"item_id", "msg_standin"},
            {"output_index", out_index},
            {"content_index", 0},
            {"part", {{"type", "output_text"}, {"text", ""}, {"annotations", OJson::array()}}}});
        for (const auto& p : pieces(s.text, s.delta_bytes))
            ev("response.output_text.delta",
               {{"item_id", "msg_standin"},
                {"output_index", out_index},
                {"content_index", 0},
                {"delta", p},
                {"logprobs", OJson::array()}},
               true);
        // The full text is sent again after the pieces, so a client can compare it with what it
        // joined or take it from here.
        ev("response.output_text.done", {{"item_id", "msg_standin"},
                                         {"output_index", out_index},
                                         {"content_index", 0},
                                         {"text", s.text}});
        ev("response.output_item.done", {{"output_index", out_index}, {"item", output[out_index]}});
        ++out_index;
    }
    // Two counters run together: i picks the scripted call and out_index its item in output. With
    // reasoning and text both present, call 0 is output item 2.
    for (size_t i = 0; i < s.tool_calls.size(); ++i, ++out_index) {
        OJson item = output[out_index];
        // The opening event shows the same item before its arguments arrive: ids and name are
        // final, status and arguments are not.
        OJson added = item;
        added["status"] = "in_progress";
        added["arguments"] = "";
        ev("response.output_item.added", {{"output_index", out_index}, {"item", added}});
        for (const auto& p : pieces(s.tool_calls[i].arguments, s.delta_bytes))
            ev("response.function_call_arguments.delta",
               {{"item_id", item["id"]}, {"output_index", out_index}, {"delta", p}});
        ev("response.function_call_arguments.done", {{"item_id", item["id"]},
                                                     {"output_index", out_index},
                                                     {"arguments", item["arguments"]}});
        ev("response.output_item.done", {{"output_index", out_index}, {"item", item}});
    }
    ev("response.completed", {{"response", responses_object(s, model, "completed", output, true)}});
    return f;
}

// The failure a provider reports inside a stream that began with status 200. Chat sends an error
// object in an unnamed event, messages an event named error, and responses a response object whose
// status is failed.
std::string fault_frame(Shape shape, const std::string& model) {
    switch (shape) {
        case Shape::chat:
            return sse("", {{"error",
                             {{"message", "The server had an error while processing your request."},
                              {"type", "server_error"},
                              {"param", nullptr},
                              {"code", nullptr}}}});
        case Shape::messages:
            return sse("error",
                       {{"type", "error"},
                        {"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}});
        case Shape::responses: {
            OJson r = {
                {"id", "resp_standin"},
                {"object", "response"},
                {"status", "failed"},
                {"model", model},
                {"error", {{"code", "server_error"}, {"message", "The model failed to respond."}}},
                {"output", OJson::array()},
                {"usage", nullptr}};
            return sse("response.failed",
                       {{"type", "response.failed"}, {"sequence_number", 99}, {"response", r}});
        }
    }
    // None of the three cases gets here; the line gives the function a value to return after the
    // switch.
    return {};
}

// ---------------------------------------------------------------- refusals

struct Refusal {
    // The checks below all use 400. The status travels with the message so that
    // ModelStandin::handle can pass both on unchanged.
    int status;
    std::string message;
};

// Walks the conversation in order and gathers the ids of assistant tool calls, so a tool message
// passes if its id came earlier. nullopt means the request is accepted. Other roles and the
// message contents are not judged.
std::optional<Refusal> check_chat(const json& body) {
    // The order of the tests matters: on a const json, operator[] requires that the key exists, so
    // contains() has to come first.
    if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array())
        return Refusal{400, "'messages' is a required property"};
    if (!body.contains("model") || !body["model"].is_string())
        return Refusal{400, "you must provide a model parameter"};
    std::set<std::string> ids;
    for (const auto& m : body["messages"]) {
        if (!m.is_object())
            return Refusal{400, "Invalid type for 'messages[]': expected an object"};
        std::string role = m.value("role", "");
        if (role == "assistant" && m.contains("tool_calls") && m["tool_calls"].is_array()) {
            for (const auto& c : m["tool_calls"]) {
                std::string id = c.value("id", "");
                // The set covers the whole conversation, not one message. A missing id reads as an
                // empty string, so two calls without ids are refused as duplicates of each other.
                if (!ids.insert(id).second)
                    return Refusal{400, fmt::format("Duplicate tool_call id '{}' in messages", id)};
            }
        } else if (role == "tool") {
            std::string id = m.value("tool_call_id", "");
            if (!ids.count(id))
                return Refusal{
                    400,
                    "Invalid parameter: messages with role 'tool' must be a response to a "
                    "preceeding message with 'tool_calls'."};
        }
    }
    return std::nullopt;
}

// Tests the version header, then the required members, then each content block, and last the
// thinking rule for the final message. The first failure is returned, so a body with several
// problems reports the earliest.
std::optional<Refusal> check_messages(const RecordedRequest& req, const json& body) {
    if (!req.header("anthropic-version"))
        return Refusal{400, "anthropic-version: header is required"};
    if (!body.is_object() || !body.contains("max_tokens"))
        return Refusal{400, "max_tokens: Field required"};
    if (!body.contains("messages") || !body["messages"].is_array() || body["messages"].empty())
        return Refusal{400, "messages: at least one message is required"};
    std::set<std::string> ids;
    const json& messages = body["messages"];
    for (size_t mi = 0; mi < messages.size(); ++mi) {
        const json& m = messages[mi];
        if (!m.is_object() || !m.contains("content"))
            return Refusal{400, "messages: Field required"};
        const auto& content = m["content"];
        // Content given as a plain string has no blocks to test.
        if (!content.is_array()) continue;
        for (size_t bi = 0; bi < content.size(); ++bi) {
            const json& b = content[bi];
            // A block that is not an object gets an empty type and so matches none of the cases
            // below.
            std::string type = b.is_object() ? b.value("type", "") : "";
            // The signature is computed again from the returned thinking text, so a client that
            // trims, joins or rewrites a block is refused. A block without a signature fails too,
            // because a seal is never empty.
            if ((type == "thinking" &&
                 b.value("signature", "") != thinking_signature(b.value("thinking", ""))) ||
                (type == "redacted_thinking" && !redacted_data_intact(b.value("data", ""))))
                return Refusal{400, fmt::format("messages.{}.content.{}: Invalid `signature` in "
                                                "`{}` block",
                                                mi, bi, type)};
            if (type == "tool_use") {
                std::string id = b.value("id", "");
                if (!ids.insert(id).second)
                    return Refusal{
                        400,
                        fmt::format(
                            "messages: `tool_use` ids must be unique, found duplicate id {}", id)};
            } else if (type == "tool_result") {
                std::string id = b.value("tool_use_id", "");
                // Blocks are visited in order, so a result placed ahead of its tool_use is refused
                // as well.
                if (!ids.count(id))
                    return Refusal{
                        400,
                        fmt::format("messages: unexpected `tool_use_id` found in `tool_result` "
                                    "blocks: {}. Each `tool_result` block must have a "
                                    "corresponding `tool_use` block in the previous message.",
                                    id)};
            }
        }
    }
    // With thinking on, the assistant message a tool result answers must
    // start with the thinking blocks of that answer.
    const bool thinking_on = body.contains("thinking") && body["thinking"].is_object() &&
                             body["thinking"].value("type", "") == "enabled";
    // String content, or a message without content, simply gives false; one tool_result among
    // other blocks is enough for true.
    auto has_tool_result = [](const json& m) {
        if (!m.contains("content") || !m["content"].is_array()) return false;
        return std::any_of(m["content"].begin(), m["content"].end(), [](const json& b) {
            return b.is_object() && b.value("type", "") == "tool_result";
        });
    };
    // Two messages are needed because the one before the last is read next. With three messages
    // and a result in the last, ai is 1.
    if (thinking_on && messages.size() >= 2 && has_tool_result(messages.back())) {
        const size_t ai = messages.size() - 2;
        // The loop above has already refused a message without content, so this lookup finds the
        // member.
        const json& content = messages[ai]["content"];
        // Anything but an array that begins with an object counts as text, so a plain string or an
        // empty array in that place is refused too.
        std::string first = content.is_array() && !content.empty() && content[0].is_object()
                                ? content[0].value("type", "")
                                : "text";
        if (first != "thinking" && first != "redacted_thinking")
            return Refusal{
                400,
                fmt::format(
                    "messages.{}.content.0.type: Expected `thinking` or `redacted_thinking`, but "
                    "found `{}`. When `thinking` is enabled, a final `assistant` message must "
                    "start with a thinking block (preceeding the lastmost set of `tool_use` and "
                    "`tool_result` blocks). We recommend you include thinking blocks from "
                    "previous turns. To avoid this requirement, disable `thinking`. Please "
                    "consult our documentation at "
                    "https://docs.claude.com/en/docs/build-with-claude/extended-thinking",
                    ai, first)};
    }
    return std::nullopt;
}

// Applies the same rule over the input items: an output must name a call_id that an earlier
// function_call introduced, and a call_id may be introduced once.
std::optional<Refusal> check_responses(const json& body) {
    if (!body.is_object() || !body.contains("model"))
        return Refusal{400, "Missing required parameter: 'model'."};
    if (!body.contains("input")) return Refusal{400, "Missing required parameter: 'input'."};
    // The mere presence of a reasoning member, even a null one, rules out a temperature. A
    // temperature sent as null is let through.
    if (body.contains("reasoning") && body.contains("temperature") &&
        !body["temperature"].is_null())
        return Refusal{400,
                       "Unsupported parameter: 'temperature' is not supported with this model."};
    std::set<std::string> ids;
    // Input that is not an array, such as a plain string, has no items to test.
    if (!body["input"].is_array()) return std::nullopt;
    for (const auto& item : body["input"]) {
        std::string type = item.is_object() ? item.value("type", "") : "";
        if (type == "function_call") {
            std::string id = item.value("call_id", "");
            if (!ids.insert(id).second)
                return Refusal{400, fmt::format("Duplicate item found with id {}.", id)};
        } else if (type == "function_call_output") {
            std::string id = item.value("call_id", "");
            if (!ids.count(id))
                return Refusal{
                    400, fmt::format("No tool call found for function call output with call_id {}.",
                                     id)};
        }
    }
    return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------- scripts as JSON

json script_to_json(const ModelScript& s) {
    // The member names must match those in script_from_json, which reads a missing or misspelt one
    // as its default and does not report it.
    json calls = json::array();
    for (const auto& c : s.tool_calls)
        calls.push_back({{"id", c.id}, {"name", c.name}, {"arguments", c.arguments}});
    std::string_view fault = s.fault == StreamFault::error_event   ? "error_event"
                             : s.fault == StreamFault::close_early ? "close_early"
                             : s.fault == StreamFault::stall       ? "stall"
                                                                   : "none";
    json j = {{"status", s.status},
              {"stallBeforeHeaders", s.stall_before_headers},
              {"text", s.text},
              {"reasoning", s.reasoning},
              {"redactedThinking", s.redacted_thinking},
              {"toolCalls", calls},
              {"promptTokens", s.prompt_tokens},
              {"completionTokens", s.completion_tokens},
              {"cachedTokens", s.cached_tokens},
              {"reasoningTokens", s.reasoning_tokens},
              {"includeUsage", s.include_usage},
              {"deltaBytes", s.delta_bytes},
              {"writeBytes", s.write_bytes},
              {"pauseMs", s.pause.count()},
              {"fault", fault},
              {"faultAfter", s.fault_after},
              {"omitDone", s.omit_done}};
    // These two are written only when set, so reading the JSON back leaves an unset field unset.
    if (s.retry_after) j["retryAfter"] = *s.retry_after;
    if (s.raw_body) j["rawBody"] = *s.raw_body;
    return j;
}

// Takes a partial object: {"text":"hi"} gives status 200, that text, 10 prompt and 5 completion
// tokens and no fault. A value that is not an object gives a default script. A member of the wrong
// type, such as a string for status, makes value() throw.
ModelScript script_from_json(const json& j) {
    ModelScript s;
    if (!j.is_object()) return s;
    s.status = j.value("status", 200);
    // Only strings are taken for these two fields. A number for retryAfter is ignored, so it has
    // to be sent as "5", not 5.
    if (j.contains("retryAfter") && j["retryAfter"].is_string()) s.retry_after = j["retryAfter"];
    if (j.contains("rawBody") && j["rawBody"].is_string()) s.raw_body = j["rawBody"];
    s.stall_before_headers = j.value("stallBeforeHeaders", false);
    s.text = j.value("text", std::string("ok"));
    s.reasoning = j.value("reasoning", std::string());
    s.redacted_thinking = j.value("redactedThinking", std::string());
    // Each call's arguments are JSON text inside a string, and default to an empty object.
    if (j.contains("toolCalls") && j["toolCalls"].is_array())
        for (const auto& c : j["toolCalls"])
            s.tool_calls.push_back({c.value("id", std::string()), c.value("name", std::string()),
                                    c.value("arguments", std::string("{}"))});
    s.prompt_tokens = j.value("promptTokens", uint64_t{10});
    s.completion_tokens = j.value("completionTokens", uint64_t{5});
    s.cached_tokens = j.value("cachedTokens", uint64_t{0});
    s.reasoning_tokens = j.value("reasoningTokens", uint64_t{0});
    s.include_usage = j.value("includeUsage", true);
    // Zero turns splitting off in both fields: one delta per text here, and one write per frame
    // for writeBytes.
    s.delta_bytes = j.value("deltaBytes", size_t{0});
    s.write_bytes = j.value("writeBytes", size_t{0});
    s.pause = std::chrono::milliseconds(j.value("pauseMs", int64_t{0}));
    // An unknown fault name is read as none.
    std::string fault = j.value("fault", std::string("none"));
    s.fault = fault == "error_event"   ? StreamFault::error_event
              : fault == "close_early" ? StreamFault::close_early
              : fault == "stall"       ? StreamFault::stall
                                       : StreamFault::none;
    s.fault_after = j.value("faultAfter", size_t{0});
    s.omit_done = j.value("omitDone", false);
    return s;
}

// ---------------------------------------------------------------- model stand-in

struct ModelStandin::State {
    // Guards the members below, which the route handlers and the test's own calls both reach.
    mutable std::mutex mutex;
    // No value turns the key check off.
    std::optional<std::string> key;
    // One queue per shape, indexed by the enum's numeric value. Shape must therefore keep the
    // values 0, 1 and 2, in the order of the paths listed in bodies().
    std::deque<ModelScript> queues[3];
    // GET /v1/models answers {"object":"list","data":models} once a list was
    // given (POST /__models), and before that as a server without the route.
    std::optional<json> models;
};

ModelStandin::ModelStandin() : state_(std::make_unique<State>()) {
    server_.on("/v1/chat/completions", [this](HttpExchange& ex) { handle(Shape::chat, ex); });
    server_.on("/v1/messages", [this](HttpExchange& ex) { handle(Shape::messages, ex); });
    server_.on("/v1/responses", [this](HttpExchange& ex) { handle(Shape::responses, ex); });
    server_.on("/__script", [this](HttpExchange& ex) {
        // With exceptions off, bad JSON parses to a discarded value. That is not an object, so it
        // ends in the 400 below.
        json j = json::parse(ex.request().body, nullptr, false);
        auto shape = j.is_object() ? shape_from_name(j.value("shape", "")) : std::nullopt;
        if (!shape || !j.contains("replies") || !j["replies"].is_array()) {
            ex.respond(400, R"({"error":"expected {shape, replies}"})",
                       {{"Content-Type", "application/json"}});
            return;
        }
        // The replies are converted before the lock and the reset, so a conversion that throws
        // leaves the queue as it was.
        std::vector<ModelScript> replies;
        for (const auto& r : j["replies"]) replies.push_back(script_from_json(r));
        // A turn stopped before it asked leaves its reply queued; a caller
        // starting afresh drops it so the next turn does not take it.
        if (j.value("reset", false)) {
            // The lock ends with this block because script() locks the same mutex next, and a
            // std::mutex must not be locked twice by one thread.
            std::lock_guard lock(state_->mutex);
            state_->queues[static_cast<int>(*shape)].clear();
        }
        script(*shape, std::move(replies));
        // The key member has three forms: a string sets the key, null clears it, and leaving it
        // out keeps the present one.
        if (j.contains("key") && j["key"].is_string()) set_key(j["key"]);
        if (j.contains("key") && j["key"].is_null()) {
            std::lock_guard lock(state_->mutex);
            state_->key.reset();
        }
        ex.respond(200, "{}", {{"Content-Type", "application/json"}});
    });
    server_.on("/v1/models", [this](HttpExchange& ex) {
        // Both values are copied under the lock, so that comparing, serializing and sending happen
        // without it.
        std::optional<json> list;
        std::optional<std::string> key;
        {
            std::lock_guard lock(state_->mutex);
            list = state_->models;
            key = state_->key;
        }
        // A keyed provider lists its models only for that key.
        if (key && ex.request().header("authorization") != "Bearer " + *key) {
            ex.respond(401, error_body(Shape::chat, 401, "Incorrect API key provided"),
                       {{"Content-Type", "application/json"}});
            return;
        }
        if (!list) {
            ex.respond(404, "not found");  // the server's own answer for a path without a route
            return;
        }
        ex.respond(200, json{{"object", "list"}, {"data", *list}}.dump(), {{"Content-Type", "application/json"}});
    });
    // The model list as a provider's /models would give it: the "data" array.
    server_.on("/__models", [this](HttpExchange& ex) {
        json j = json::parse(ex.request().body, nullptr, false);
        if (!j.is_object() || !j.contains("data") || !j["data"].is_array()) {
            ex.respond(400, R"({"error":"expected {data}"})", {{"Content-Type", "application/json"}});
            return;
        }
        {
            std::lock_guard lock(state_->mutex);
            // An empty array is a list too: /v1/models then answers 200 with no entries instead of
            // 404.
            state_->models = j["data"];
        }
        ex.respond(200, "{}", {{"Content-Type", "application/json"}});
    });
    server_.on("/__requests", [this](HttpExchange& ex) {
        json out = json::array();
        for (const auto& r : server_.requests()) {
            // Control calls are left out, so the caller sees the traffic of the client under test
            // and not its own.
            if (r.path.starts_with("/__")) continue;
            out.push_back({{"method", r.method}, {"path", r.path}, {"body", r.body}});
        }
        ex.respond(200, out.dump(), {{"Content-Type", "application/json"}});
    });
}

// The handlers use this and state_, so the server is stopped while both still exist.
ModelStandin::~ModelStandin() { server_.stop(); }

// Applies to requests whose handler has not yet copied the key; it replaces an earlier key and has
// no effect on queued scripts.
void ModelStandin::set_key(std::string key) {
    std::lock_guard lock(state_->mutex);
    state_->key = std::move(key);
}

// Appends to the queue, so scripts from several calls are used in the order they were given.
void ModelStandin::script(Shape shape, std::vector<ModelScript> replies) {
    std::lock_guard lock(state_->mutex);
    for (auto& r : replies) state_->queues[static_cast<int>(shape)].push_back(std::move(r));
}

// Hands out the oldest script and removes it. An empty queue gives nullopt, which handle()
// replaces with a default script.
std::optional<ModelScript> ModelStandin::next(Shape shape) {
    std::lock_guard lock(state_->mutex);
    auto& q = state_->queues[static_cast<int>(shape)];
    if (q.empty()) return std::nullopt;
    // The script is moved out first because pop_front() destroys the element that q.front() refers
    // to.
    ModelScript s = std::move(q.front());
    q.pop_front();
    return s;
}

// A body that does not parse stays in the result as a discarded value, so there is one entry for
// each recorded request to the path.
std::vector<json> ModelStandin::bodies(Shape shape) const {
    static const char* kPaths[] = {"/v1/chat/completions", "/v1/messages", "/v1/responses"};
    std::vector<json> out;
    for (const auto& r : server_.requests())
        if (r.path == kPaths[static_cast<int>(shape)])
            out.push_back(json::parse(r.body, nullptr, false));
    return out;
}

// The order of the steps matters: a request refused for its method, key or body returns before
// next() is called, so the queued script is still there for the following request.
void ModelStandin::handle(Shape shape, HttpExchange& ex) {
    const RecordedRequest& req = ex.request();
    const HeaderList json_type = {{"Content-Type", "application/json"}};
    auto refuse = [&](int status, const std::string& message) {
        ex.respond(status, error_body(shape, status, message), json_type);
    };
    if (req.method != "POST") return refuse(405, "Method not allowed");

    // The key is copied and the lock released at once, since an answer may pause or stall for long
    // and other requests need the mutex meanwhile.
    std::optional<std::string> key;
    {
        std::lock_guard lock(state_->mutex);
        key = state_->key;
    }
    if (key) {
        // The messages shape sends the bare key in x-api-key, the others send a bearer token.
        // Without the header, sent holds no value and compares unequal to the expected string, so
        // it gets the 401 too.
        std::optional<std::string> sent =
            shape == Shape::messages ? req.header("x-api-key") : req.header("authorization");
        std::string expected = shape == Shape::messages ? *key : "Bearer " + *key;
        if (sent != expected)
            return refuse(
                401, shape == Shape::messages ? "invalid x-api-key" : "Incorrect API key provided");
    }
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded())
        return refuse(400, "We could not parse the JSON body of your request.");
    std::optional<Refusal> refusal = shape == Shape::chat       ? check_chat(body)
                                     : shape == Shape::messages ? check_messages(req, body)
                                                                : check_responses(body);
    if (refusal) return refuse(refusal->status, refusal->message);

    // The script is used up at this point, even if the client leaves midway. A request that nobody
    // scripted is not an error and gets the default answer.
    ModelScript s = next(shape).value_or(ModelScript{});
    // As the script is already taken, a retry after the client's timeout gets the next one in the
    // queue.
    if (s.stall_before_headers) return ex.stall();
    // value() needs an object, and each of the three checks has refused any other body.
    const std::string model = body.value("model", std::string("standin-model"));
    // Failures and raw bodies leave here before the stream flag is read, so a streaming request
    // gets them as one whole response too.
    if (s.status < 200 || s.status >= 300 || s.raw_body) {
        HeaderList headers = json_type;
        if (s.retry_after) headers.emplace_back("Retry-After", *s.retry_after);
        // A raw body with a 2xx status is labelled HTML, like a web page sent in place of the
        // API's answer. The assignment replaces the whole header list, so Retry-After goes out
        // with failing statuses alone.
        if (s.raw_body && s.status >= 200 && s.status < 300)
            headers = {{"Content-Type", "text/html"}};
        return ex.respond(
            s.status,
            s.raw_body ? *s.raw_body : error_body(shape, s.status, default_message(s.status)),
            headers);
    }

    const bool stream = body.value("stream", false);
    // Faults, pauses and write sizes act on streams; a whole answer ignores them.
    if (!stream) {
        std::string out =
            shape == Shape::chat ? chat_body(s, model)
            : shape == Shape::messages
                ? messages_body(s, model)
                : responses_object(s, model, "completed", responses_output(s), true).dump();
        return ex.respond(200, out, json_type);
    }

    // Matters to the chat shape alone. The other two decide on usage from the script, without the
    // client asking.
    const bool want_usage =
        body.contains("stream_options") && body["stream_options"].value("include_usage", false);
    std::vector<Frame> frames = shape == Shape::chat       ? chat_frames(s, model, want_usage)
                                : shape == Shape::messages ? messages_frames(s, model)
                                                           : responses_frames(s, model);
    // Cut where the fault strikes: after `fault_after` content frames.
    std::string fault_bytes;
    if (s.fault != StreamFault::none) {
        // With content frames at positions 2, 3 and 4 and fault_after = 1, seen reaches 1 at
        // position 3, so frames 0 to 2 remain. If fault_after is not below the number of content
        // frames, cut stays at the end and the fault follows the full stream.
        size_t seen = 0, cut = frames.size();
        for (size_t i = 0; i < frames.size(); ++i) {
            if (!frames[i].content) continue;
            if (seen == s.fault_after) {
                cut = i;
                break;
            }
            ++seen;
        }
        frames.resize(std::min(cut, frames.size()));
        if (s.fault == StreamFault::error_event) fault_bytes = fault_frame(shape, model);
    }
    // The joined bytes are for the write_bytes path; the other path sends the frames one by one.
    std::string all;
    for (const auto& f : frames) all += f.bytes;
    all += fault_bytes;

    ex.begin_chunked(
        200, {{"Content-Type", "text/event-stream; charset=utf-8"}, {"Cache-Control", "no-cache"}});
    const size_t step = s.write_bytes;
    // Zero sends one frame per chunk. Any other step cuts the joined bytes with no regard for line
    // or character boundaries, so the client's parser has to put them together: with a step of 4,
    // "data: x" goes out as "data" and ": x".
    if (step == 0) {
        for (const auto& f : frames) {
            ex.chunk(f.bytes);
            // Both early returns in this loop skip the fault bytes and the ending below.
            if (s.pause.count() && !ex.pause(s.pause)) return;
            if (ex.client_gone()) return;
        }
        if (!fault_bytes.empty()) ex.chunk(fault_bytes);
    } else {
        for (size_t i = 0; i < all.size(); i += step) {
            ex.chunk(std::string_view(all).substr(i, step));
            if (s.pause.count() && !ex.pause(s.pause)) return;
            if (ex.client_gone()) return;
        }
    }
    // The frames are out by now, and the fault decides how the body ends: closed or stalled
    // without end_chunked(), or finished with it.
    switch (s.fault) {
        case StreamFault::close_early:
            return ex.close();
        case StreamFault::stall:
            return ex.stall();
        case StreamFault::error_event:
            // Providers end the stream after an error event.
            return ex.end_chunked();
        case StreamFault::none:
            return ex.end_chunked();
    }
}

// ---------------------------------------------------------------- ComfyUI stand-in

struct ComfyStandin::State {
    // Guards script, prompts and polls. The interrupt counter is atomic and is used without the
    // lock.
    mutable std::mutex mutex;
    ComfyScript script;
    // The number the next accepted prompt gets, counted from 0.
    int prompts = 0;
    // Polls received so far, by prompt id.
    std::map<std::string, int> polls;
    std::atomic<int> interrupts{0};
};

// Sets up the fixed routes; history routes are added later by the /prompt handler. Handlers that
// depend on the script fetch it on each request, so configure() takes effect while the server is
// running.
ComfyStandin::ComfyStandin() : state_(std::make_unique<State>()) {
    const HeaderList json_type = {{"Content-Type", "application/json"}};
    // Returns a copy made under the lock, so a handler works from one consistent script even if
    // configure() runs meanwhile.
    auto script = [this] {
        std::lock_guard lock(state_->mutex);
        return state_->script;
    };
    server_.on("/system_stats", [script, json_type](HttpExchange& ex) {
        // Being offline is played by closing the connection with no response, so the client meets
        // a broken connection and not an HTTP error.
        if (!script().online) return ex.close();
        ex.respond(
            200,
            R"({"system":{"os":"posix","ram_total":34359738368,"ram_free":17179869184,"comfyui_version":"0.3.40","python_version":"3.11.9","pytorch_version":"2.5.1","embedded_python":false,"argv":["main.py"]},"devices":[{"name":"cuda:0 NVIDIA GeForce RTX 4090 : cudaMallocAsync","type":"cuda","index":0,"vram_total":25757220864,"vram_free":24000000000,"torch_vram_total":0,"torch_vram_free":0}]})",
            json_type);
    });
    // An input's first element is its list of choices, hence the outer array around the scripted
    // checkpoints. UNETLoader is a known class whose list of files is empty, which differs from a
    // class that is missing.
    auto object_info = [](const ComfyScript& s) {
        json ckpt = {{"CheckpointLoaderSimple",
                      {{"input", {{"required", {{"ckpt_name", json::array({s.checkpoints})}}}}},
                       {"output", {"MODEL", "CLIP", "VAE"}},
                       {"name", "CheckpointLoaderSimple"},
                       {"category", "loaders"}}},
                     {"UNETLoader",
                      {{"input",
                        {{"required",
                          {{"unet_name", json::array({json::array()})},
                           {"weight_dtype", json::array({{"default", "fp8_e4m3fn"}})}}}}},
                       {"name", "UNETLoader"},
                       {"category", "advanced/loaders"}}}};
        return ckpt;
    };
    server_.on("/object_info", [script, object_info, json_type](HttpExchange& ex) {
        ComfyScript s = script();
        if (!s.online) return ex.close();
        ex.respond(200, object_info(s).dump(), json_type);
    });
    // One node class: {"<class>": {...}}, or {} for a class the server lacks.
    for (std::string cls : {"CheckpointLoaderSimple", "UNETLoader", "UnetLoaderGGUF", "CLIPLoader",
                            "VAELoader"}) {
        // cls is captured by value, as the loop variable is gone by the time a request arrives.
        server_.on("/object_info/" + cls, [script, object_info, json_type, cls](HttpExchange& ex) {
            ComfyScript s = script();
            if (!s.online) return ex.close();
            json all = object_info(s);
            json one = json::object();
            // object_info describes two of the five classes, so the other three answer with an
            // empty object.
            if (all.contains(cls)) one[cls] = all[cls];
            ex.respond(200, one.dump(), json_type);
        });
    }
    // A malformed body and a scripted refusal both return before a number is taken, so refused
    // prompts leave no gap in the ids and add no history route.
    server_.on("/prompt", [this, script, json_type](HttpExchange& ex) {
        ComfyScript s = script();
        json body = json::parse(ex.request().body, nullptr, false);
        // contains() is false for anything but an object, so an array or a number as the body is
        // refused here too.
        if (body.is_discarded() || !body.contains("prompt") || !body["prompt"].is_object()) {
            return ex.respond(
                400,
                R"({"error":{"type":"invalid_prompt","message":"Cannot execute because a node is missing the class_type property.","details":"","extra_info":{}},"node_errors":{}})",
                json_type);
        }
        // Only the message is scripted. The node errors are fixed and name node 4 and a
        // checkpoint, whatever the prompt contained.
        if (s.refuse_message) {
            json err = {
                {"error",
                 {{"type", "prompt_outputs_failed_validation"},
                  {"message", *s.refuse_message},
                  {"details", ""},
                  {"extra_info", json::object()}}},
                {"node_errors",
                 {{"4",
                   {{"errors",
                     json::array({{{"type", "value_not_in_list"},
                                   {"message", "Value not in list"},
                                   {"details", "ckpt_name: 'missing.safetensors' not in []"},
                                   {"extra_info", json::object()}}})},
                    {"dependent_outputs", json::array({"9"})},
                    {"class_type", "CheckpointLoaderSimple"}}}}}};
            return ex.respond(400, err.dump(), json_type);
        }
        std::string id;
        int number = 0;
        {
            // The number, the id and the poll count are set under one lock, so two prompts sent at
            // the same time get different ids.
            std::lock_guard lock(state_->mutex);
            number = state_->prompts++;
            // The number is padded to twelve digits: the second prompt has number 1 and an id
            // ending in 000000000001.
            id = fmt::format("5f2b7c1e-0000-4000-8000-{:012}", number);
            state_->polls[id] = 0;
        }
        // The route is added before the id is sent back, so the client's first poll finds it. This
        // runs inside a handler, so server_.on() has to work while requests are being served.
        server_.on("/history/" + id, [this, id, script, json_type](HttpExchange& hex) {
            // The script is read at each poll, not when the prompt was accepted, so a test can
            // change the outcome of a prompt that is still pending.
            ComfyScript hs = script();
            int polls = 0;
            {
                std::lock_guard lock(state_->mutex);
                polls = ++state_->polls[id];
            }
            // This poll is already counted. With polls_until_done = 2 the first two polls get an
            // empty object and the third the finished entry; with 0 the first poll gets it.
            if (polls <= hs.polls_until_done) return hex.respond(200, "{}", json_type);
            json status = {{"status_str", hs.render_error ? "error" : "success"},
                           {"completed", !hs.render_error},
                           {"messages", json::array()}};
            // A failed render still has a history entry: completed is false, the exception is in
            // the messages and the outputs are empty.
            if (hs.render_error)
                status["messages"] =
                    json::array({json::array({"execution_error",
                                              {{"prompt_id", id},
                                               {"node_id", "3"},
                                               {"node_type", "KSampler"},
                                               {"exception_message", "CUDA out of memory."},
                                               {"exception_type", "torch.OutOfMemoryError"}}})});
            json file = {
                {"filename", hs.output_filename}, {"subfolder", ""}, {"type", hs.output_type}};
            // The file is listed under node 9, the same node the prompt entry below names as its
            // output. A video goes under gifs, anything else under images.
            json outputs = hs.render_error
                               ? json::object()
                               : json{{"9", {{hs.video ? "gifs" : "images", json::array({file})}}}};
            json entry = {{"prompt", json::array({0, id, json::object(), json::object(),
                                                  json::array({"9"})})},
                          {"outputs", outputs},
                          {"status", status},
                          {"meta", json::object()}};
            hex.respond(200, json{{id, entry}}.dump(), json_type);
        });
        ex.respond(
            200,
            json{{"prompt_id", id}, {"number", number}, {"node_errors", json::object()}}.dump(),
            json_type);
    });
    // The request is not read, so any filename gets the same picture, even where the script says
    // video.
    server_.on("/view", [](HttpExchange& ex) {
        // A 1x1 PNG.
        static const unsigned char kPng[] = {
            0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48,
            0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
            0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x44, 0x41, 0x54, 0x78,
            0x9C, 0x63, 0xF8, 0xCF, 0xC0, 0xF0, 0x1F, 0x00, 0x05, 0x00, 0x01, 0xFF, 0x89, 0x99,
            0x3D, 0x1D, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
        // The size is passed explicitly because the data has zero bytes, at which a plain C string
        // would end.
        ex.respond(200, std::string_view(reinterpret_cast<const char*>(kPng), sizeof(kPng)),
                   {{"Content-Type", "image/png"}});
    });
    // Counts the call and nothing more: a pending prompt keeps its poll count and finishes as
    // scripted.
    server_.on("/interrupt", [this](HttpExchange& ex) {
        state_->interrupts++;
        ex.respond(200, "");
    });
}

ComfyStandin::~ComfyStandin() { server_.stop(); }

// Replaces the whole script but keeps prompt numbers and poll counts, so a pending prompt goes on
// under the new script.
void ComfyStandin::configure(ComfyScript script) {
    std::lock_guard lock(state_->mutex);
    state_->script = std::move(script);
}

int ComfyStandin::interrupts() const { return state_->interrupts.load(); }

}  // namespace tq::test
