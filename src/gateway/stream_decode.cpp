/*
 * Turns the raw bytes of a streamed model answer into events and joins streamed tool-call pieces
 * into whole calls. Bytes collect in a buffer until a line feed completes a line; the line is cut
 * down to its JSON payload, parsed, and handed to the reader for the decoder's wire shape, which
 * fills one event for the caller's callback. The end flag and the error text are shared state:
 * once either is set, feeding stops for good, so one decoder serves one stream. After the last
 * bytes the caller uses finish to get what the think splitter still holds.
 */
#include "gateway/stream_decode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "gateway/sender.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tq::gateway {

namespace {

// The value at a JSON pointer, found in one walk without building the
// pointer: a token names a member of an object or, written as a plain
// decimal, an element of an array. The paths used here have no escapes.
const Json* at(const Json& value, std::string_view path) {
    const Json* v = &value;
    while (!path.empty()) {
        path.remove_prefix(1);  // the '/'
        const size_t slash = path.find('/');
        const std::string_view token = path.substr(0, slash);
        // The rest keeps its leading slash for the next round: "/choices/0" gives the token
        // "choices" and leaves "/0". With no further slash the rest is empty and the walk ends.
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
        if (v->is_object()) {
            // Comparing the members with the view directly avoids building a std::string key for
            // each lookup.
            const auto& members = v->get_ref<const Json::object_t&>();
            auto it = std::find_if(members.begin(), members.end(), [&](const auto& kv) { return kv.first == token; });
            if (it == members.end()) return nullptr;
            v = &it->second;
        } else if (v->is_array()) {
            size_t index = 0;
            const bool leading_zero = token.size() > 1 && token.front() == '0';
            auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), index);
            // The whole token has to be a number: "1x" stops from_chars early and "01" has a
            // leading zero, so neither names an element.
            if (token.empty() || leading_zero || ec != std::errc() || end != token.data() + token.size()) return nullptr;
            const auto& items = v->get_ref<const Json::array_t&>();
            if (index >= items.size()) return nullptr;
            v = &items[index];
        } else {
            return nullptr;
        }
    }
    return v;
}

// The result points into `value` and is valid only as long as that JSON lives unchanged; a missing
// value and one of another type both give null.
const std::string* string_at(const Json& value, std::string_view path) {
    const Json* v = at(value, path);
    return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

std::string_view type_of(const Json& event) {
    const std::string* t = string_at(event, "/type");
    return t ? std::string_view(*t) : std::string_view();
}

size_t index_at(const Json& value, std::string_view path) {
    const Json* v = at(value, path);
    if (v && v->is_number_unsigned()) return v->get<size_t>();
    // The sign is tested before the conversion because -1 read as size_t would become a huge
    // index; what is missing, negative or no integer becomes 0.
    if (v && v->is_number_integer() && v->get<int64_t>() >= 0) return v->get<size_t>();
    return 0;
}

// Trimmed as util::trim_view trims, without decoding every character when
// the ends are plain ASCII (as in nearly every line).
std::string_view trim_line(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    // Bytes of a multi-byte character fail this test whether char is signed (negative) or unsigned
    // (0x80 and up), so a line with such an end takes the full trim.
    const auto solid = [](char c) { return c > ' ' && c < 0x7F; };
    size_t begin = 0, end = s.size();
    while (begin < end && blank(s[begin])) ++begin;
    while (end > begin && blank(s[end - 1])) --end;
    if (begin == end) return {};
    if (solid(s[begin]) && solid(s[end - 1])) return s.substr(begin, end - begin);
    return util::trim_view(s);
}

std::string text_or_empty(const Json& value, std::string_view path) {
    const std::string* s = string_at(value, path);
    return s ? *s : std::string();
}

}  // namespace

std::string stream_error_text(const Json& event) {
    // The nested places come first. With {"error":{"message":"x"}} the first path gives "x"; with
    // {"error":"x"} the first three find nothing and the last one does.
    for (const char* path : {"/error/message", "/response/error/message", "/message", "/error"}) {
        if (const std::string* s = string_at(event, path)) return redact_error_text(*s);
    }
    return "stream error event";
}

// The callback runs inside the loop over buffer_, so it must not feed this same decoder.
bool StreamDecoder::feed(std::string_view bytes, const EventFn& on_event) {
    if (ended_ || error_) return false;
    buffer_.append(bytes);
    size_t start = 0;
    while (!ended_ && !error_) {
        // The search resumes where the last one stopped, so a long line arriving in many chunks is
        // not scanned again: with "data: ab" held and "c\n" appended it starts at byte 8.
        size_t lf = buffer_.find('\n', std::max(start, scanned_));
        if (lf == std::string::npos) break;
        take_line(std::string_view(buffer_).substr(start, lf - start), on_event);
        start = lf + 1;
        scanned_ = start;
    }
    // One erase after the loop moves the rest only once however many lines the chunk held. If the
    // loop stopped on an end or an error, the rest may still hold line feeds, but it is never
    // read.
    buffer_.erase(0, start);
    scanned_ = buffer_.size();
    // Bounds what is carried from one call to the next, so a body that never sends a line feed
    // cannot grow the buffer without end; exactly max_line_ bytes still pass.
    if (!ended_ && !error_ && buffer_.size() > max_line_)
        error_ = fmt::format("stream line longer than {} bytes", max_line_);
    return !ended_ && !error_;
}

// The end flag and the error stay as they are, so the caller can still ask afterwards how the
// stream ended.
StreamPair StreamDecoder::finish() {
    buffer_.clear();
    scanned_ = 0;
    return think_split_finish(splitter_);
}

void StreamDecoder::take_line(std::string_view raw, const EventFn& on_event) {
    const std::string_view line = trim_line(raw);
    if (line.empty() || line.starts_with(':') || line.starts_with("event:")) return;
    // Other fields, such as "id:" or "retry:", end here.
    if (!line.starts_with("data:")) return;
    // The space after the colon is optional: "data:{}" and "data: {}" give the same payload.
    const std::string_view payload = trim_line(line.substr(5));
    // This marker is not valid JSON, so it has to be recognised before the parse, which would pass
    // over it.
    if (payload == "[DONE]") {
        ended_ = true;
        return;
    }
    auto event = json::parse(payload);
    if (!event) {
        // The reader refuses invalid UTF-8, so a line that holds some is read
        // again with each bad sequence replaced; anything else is not JSON
        // and is passed over.
        if (util::find_invalid_utf8(raw) == std::string_view::npos) return;
        // The whole raw line is replaced, not just the payload, so prefix and trimming are done
        // again; `clean` is a view into `sanitized`, which must outlive it.
        const std::string sanitized = util::sanitize_utf8(raw);
        const std::string_view clean = trim_line(sanitized);
        if (!clean.starts_with("data:")) return;
        event = json::parse(trim_line(clean.substr(5)));
        if (!event) return;
    }
    decode(*event, on_event);
}

void StreamDecoder::decode(const Json& event, const EventFn& on_event) {
    StreamEvent out;
    switch (shape_) {
        case WireShape::chat_completions:
            decode_chat(event, out);
            break;
        case WireShape::messages:
            decode_messages(event, out);
            break;
        case WireShape::responses:
            decode_responses(event, out);
            break;
    }
    // Events that only set the end or the error, or carry nothing, do not reach the callback. One
    // event can do both: response.completed hands over its usage and also ends the stream.
    if (out.has_delta() || out.usage || !out.tool_calls.empty()) on_event(out);
}

void StreamDecoder::decode_chat(const Json& event, StreamEvent& out) {
    // An "error" member that is null does not count as an error; the event is read on as usual.
    if (const Json* err = at(event, "/error"); err && !err->is_null()) {
        error_ = stream_error_text(event);
        return;
    }
    out.usage = parse_token_usage(event);
    std::string_view text;
    if (const std::string* s = string_at(event, "/choices/0/delta/content"))
        text = *s;
    else if (const std::string* m = string_at(event, "/message/content"))
        text = *m;
    std::string reasoning;
    if (const std::string* r = string_at(event, "/choices/0/delta/reasoning_content"))
        reasoning = *r;
    else if (const std::string* r2 = string_at(event, "/choices/0/delta/reasoning"))
        reasoning = *r2;
    if (!text.empty()) {
        // The splitter keeps its state between events, so text belonging to a think section opened
        // by an earlier event still comes out as reasoning.
        StreamPair split = think_split(splitter_, text);
        out.text = std::move(split.text);
        reasoning += split.reasoning;
    }
    out.reasoning = std::move(reasoning);
    if (const Json* calls = at(event, "/choices/0/delta/tool_calls"); calls && calls->is_array()) {
        size_t position = 0;
        for (const Json& c : *calls) {
            if (!c.is_object()) continue;
            ToolCallDelta d;
            // Without an "index" member the place among this event's object elements stands in:
            // two such calls get 0 and 1.
            d.index = c.contains("index") ? index_at(c, "/index") : position;
            d.id = text_or_empty(c, "/id");
            d.name = text_or_empty(c, "/function/name");
            d.arguments = text_or_empty(c, "/function/arguments");
            out.tool_calls.push_back(std::move(d));
            ++position;
        }
    }
}

void StreamDecoder::decode_messages(const Json& event, StreamEvent& out) {
    std::string_view type = type_of(event);
    if (type == "content_block_delta") {
        std::string_view delta_type;
        if (const std::string* t = string_at(event, "/delta/type")) delta_type = *t;
        if (delta_type == "thinking_delta") {
            out.reasoning = text_or_empty(event, "/delta/thinking");
        } else if (delta_type == "text_delta") {
            out.text = text_or_empty(event, "/delta/text");
        } else if (delta_type == "input_json_delta") {
            ToolCallDelta d;
            // These pieces carry no id or name; the shared block index is what lets
            // ToolCallAssembler join them to the call opened by content_block_start.
            d.index = index_at(event, "/index");
            d.arguments = text_or_empty(event, "/delta/partial_json");
            if (!d.arguments.empty()) out.tool_calls.push_back(std::move(d));
        }
    } else if (type == "content_block_start") {
        if (const Json* block = at(event, "/content_block");
            block && string_at(*block, "/type") && *string_at(*block, "/type") == "tool_use") {
            ToolCallDelta d;
            d.index = index_at(event, "/index");
            d.id = text_or_empty(*block, "/id");
            d.name = text_or_empty(*block, "/name");
            out.tool_calls.push_back(std::move(d));
        }
    } else if (type == "message_start") {
        // Usage sits inside "message" here but at the top level of message_delta, so one stream
        // can report usage to the callback more than once.
        if (const Json* message = at(event, "/message")) out.usage = parse_token_usage(*message);
    } else if (type == "message_delta") {
        out.usage = parse_token_usage(event);
    } else if (type == "message_stop") {
        ended_ = true;
    } else if (type == "error") {
        error_ = stream_error_text(event);
    }
}

void StreamDecoder::decode_responses(const Json& event, StreamEvent& out) {
    std::string_view type = type_of(event);
    if (type == "response.output_text.delta") {
        out.text = text_or_empty(event, "/delta");
    } else if (type == "response.reasoning_text.delta" ||
               type == "response.reasoning_summary_text.delta") {
        out.reasoning = text_or_empty(event, "/delta");
    } else if (type == "response.output_item.added") {
        if (const std::string* t = string_at(event, "/item/type"); t && *t == "function_call") {
            ToolCallDelta d;
            d.index = index_at(event, "/output_index");
            d.id = text_or_empty(event, "/item/call_id");
            // The item's own id stands in only when no call_id was sent.
            if (d.id.empty()) d.id = text_or_empty(event, "/item/id");
            d.name = text_or_empty(event, "/item/name");
            out.tool_calls.push_back(std::move(d));
        }
    } else if (type == "response.function_call_arguments.delta") {
        ToolCallDelta d;
        d.index = index_at(event, "/output_index");
        d.arguments = text_or_empty(event, "/delta");
        if (!d.arguments.empty()) out.tool_calls.push_back(std::move(d));
    } else if (type == "response.completed") {
        out.usage = parse_token_usage(event);
        ended_ = true;
    } else if (type == "response.failed" || type == "error") {
        // A failed response nests its message under "response", which is why stream_error_text
        // also looks there.
        error_ = stream_error_text(event);
    }
}

// indexes_ and calls_ grow together, so a position in one is the same call in the other. Indexes
// arriving as 2, 0, 2 give two calls, the one for 2 first.
void ToolCallAssembler::add(const ToolCallDelta& delta) {
    auto it = std::find(indexes_.begin(), indexes_.end(), delta.index);
    if (it == indexes_.end()) {
        indexes_.push_back(delta.index);
        calls_.push_back(Call{});
        it = indexes_.end() - 1;
    }
    Call& call = calls_[static_cast<size_t>(it - indexes_.begin())];
    // The first non-empty id and name win and later ones are ignored, while arguments are
    // appended: {"x": followed by 1} becomes {"x":1}.
    if (!delta.id.empty() && call.id.empty()) call.id = delta.id;
    if (!delta.name.empty() && call.name.empty()) call.name = delta.name;
    call.arguments += delta.arguments;
}

}  // namespace tq::gateway
