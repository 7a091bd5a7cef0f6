/*
 * Turns arbitrary chunks of an event stream into complete events. feed() cuts the bytes into
 * lines, keeping an unfinished line in line_ until a later chunk completes it, and passes complete
 * lines to take_line(). That method gathers fields until a blank line closes the block and emits
 * an event. Chunks must arrive in order on the same reader, since partial lines, partial events
 * and the last id carry over between calls.
 */
#include "util/sse.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace tq::util {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// The first CR or LF at or after `pos`: memchr for the line feed, then for a
// carriage return before it (rare in practice).
size_t find_line_end(std::string_view bytes, size_t pos) {
    const char* base = bytes.data();
    const auto* lf = static_cast<const char*>(std::memchr(base + pos, '\n', bytes.size() - pos));
    // The search for CR stops at the LF, so it does not scan beyond the current line. In "a\rb\n"
    // the LF is at 3 and the CR at 1, so the result is 1.
    const size_t limit = lf ? static_cast<size_t>(lf - base) : bytes.size();
    if (const auto* cr = static_cast<const char*>(std::memchr(base + pos, '\r', limit - pos)))
        return static_cast<size_t>(cr - base);
    return lf ? limit : std::string_view::npos;
}

}  // namespace

Result<std::vector<SseEvent>> SseReader::feed(std::string_view bytes) {
    std::vector<SseEvent> out;
    if (!failed_.empty()) return fail(failed_);

    // A BOM may itself arrive split across chunks: hold its first bytes back
    // until it is known whether they are one.
    if (!bom_checked_) {
        // line_ doubles as the holding buffer here. With one byte already held, at most two more
        // are taken, and the rest of the chunk stays in bytes.
        size_t take = std::min(bytes.size(), kBom.size() - line_.size());
        line_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        if (kBom.starts_with(line_) && line_.size() < kBom.size()) return out;
        bom_checked_ = true;
        std::string held = std::exchange(line_, {});
        if (held != kBom) {
            // The held bytes were ordinary text, so they are replayed. bom_checked_ is already
            // set, which keeps this to one level of recursion; the remaining bytes then continue
            // below.
            auto first = feed(held);
            if (!first) return first;
            out = std::move(*first);
        }
    }

    size_t pos = 0;
    // The previous chunk ended in CR. An LF in front belongs to that same line end and would
    // otherwise read as a blank line, closing the event early.
    if (after_cr_ && !bytes.empty()) {
        after_cr_ = false;
        if (bytes[0] == '\n') pos = 1;
    }
    while (pos < bytes.size()) {
        size_t end = find_line_end(bytes, pos);
        std::string_view piece = bytes.substr(pos, end == std::string_view::npos ? end : end - pos);
        // Checked before appending, so line_ does not grow past the limit. A line of exactly the
        // limit passes.
        if (line_.size() + piece.size() > limits_.max_line_bytes) {
            failed_ = fmt::format("event stream line longer than {} bytes", limits_.max_line_bytes);
            return fail(failed_);
        }
        if (end == std::string_view::npos) {
            line_.append(piece);
            break;
        }
        Status st = ok();
        if (line_.empty()) {
            // A line that lies wholly inside this chunk is parsed in place, without a copy.
            st = take_line(piece, out);
        } else {
            line_.append(piece);
            st = take_line(line_, out);
            line_.clear();
        }
        if (!st) {
            failed_ = st.error();
            return fail(failed_);
        }
        pos = end + 1;
        if (bytes[end] == '\r') {
            if (pos < bytes.size()) {
                if (bytes[pos] == '\n') ++pos;
            } else {
                after_cr_ = true;
            }
        }
    }
    return out;
}

Status SseReader::take_line(std::string_view line, std::vector<SseEvent>& out) {
    if (line.empty()) {
        // A block without a data line emits nothing, though its id still counts for later events.
        // An empty data line does emit an event, with empty data.
        if (has_data_) {
            SseEvent ev;
            if (!event_.empty()) ev.event = std::move(event_);
            if (!data_.empty() && data_.back() == '\n') data_.pop_back();
            ev.data = std::move(data_);
            ev.id = last_id_;
            ev.retry = block_retry_;
            out.push_back(std::move(ev));
        }
        data_.clear();
        event_.clear();
        block_retry_.reset();
        has_data_ = false;
        return ok();
    }
    if (line.front() == ':') return ok();  // comment

    std::string_view field = line;
    std::string_view value;
    if (size_t colon = line.find(':'); colon != std::string_view::npos) {
        field = line.substr(0, colon);
        value = line.substr(colon + 1);
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    }

    if (field == "data") {
        // The added 1 is the newline stored with each line: under a limit of 4, "abc" fits and
        // "abcd" does not.
        if (data_.size() + value.size() + 1 > limits_.max_event_bytes)
            return fail(
                fmt::format("event stream event larger than {} bytes", limits_.max_event_bytes));
        data_.append(value);
        data_.push_back('\n');
        has_data_ = true;
    } else if (field == "event") {
        event_.assign(value);
    } else if (field == "id") {
        // An id containing a NUL is ignored and the earlier one stays.
        if (value.find('\0') == std::string_view::npos) last_id_.assign(value);
    } else if (field == "retry") {
        long ms = 0;
        bool digits = !value.empty() && std::all_of(value.begin(), value.end(),
                                                    [](char c) { return c >= '0' && c <= '9'; });
        if (digits) {
            auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
            // A number too large for long fails to parse and leaves both retry values as they
            // were.
            if (ec == std::errc()) {
                retry_ = ms;
                block_retry_ = ms;
            }
        }
    }
    // Any other field is ignored.
    return ok();
}

// last_id_ and retry_ are kept, so they can still be read after the body ends. A failed reader
// stays failed.
void SseReader::finish() {
    line_.clear();
    data_.clear();
    event_.clear();
    block_retry_.reset();
    has_data_ = false;
    after_cr_ = false;
}

}  // namespace tq::util
