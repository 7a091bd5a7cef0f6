#include "chat/session_text.hpp"

#include <cassert>
#include <cstring>
#include <string_view>

#include "util/json.hpp"

namespace tq::chat {

namespace {

// A field added to one of these records must be added to the fingerprint
// below too, or a change to it alone would leave a stale text in place.
static_assert(sizeof(ChatTurn) == 336 && sizeof(ToolTraceItem) == 104 && sizeof(TokenUsage) == 40 &&
                  sizeof(DiagnosticNotice) == 96 && sizeof(ChoiceSource) == 64 &&
                  sizeof(ChoiceOption) == 112 && sizeof(ChoiceCardData) == 200,
              "a turn record changed: fingerprint its new fields");

constexpr uint64_t kMulA = 0x9E3779B97F4A7C15ull;
constexpr uint64_t kMulB = 0xC2B2AE3D27D4EB4Full;
constexpr uint64_t kMulC = 0x165667B19E3779F9ull;

constexpr uint64_t rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

// Two independent 64-bit lanes over every field's bytes, lengths first so
// that no two different turn lists feed the same words; long texts feed
// their words alternately to a second pair of lanes, which halves the
// chain of multiplies a save walks through. Not a cryptographic hash: it
// tells our own edits apart, nothing adversarial.
struct Fingerprint {
    uint64_t a = 0x243F6A8885A308D3ull;
    uint64_t b = 0x13198A2E03707344ull;
    uint64_t c = 0xA4093822299F31D0ull;
    uint64_t d = 0x082EFA98EC4E6C89ull;

    static void mix(uint64_t& x, uint64_t& y, uint64_t v) {
        x = rotl(x ^ (v * kMulA), 31) * kMulB;
        y = rotl(y + (v * kMulC), 29) * kMulA;
    }
    void word(uint64_t v) { mix(a, b, v); }
    void text(std::string_view s) {
        word(s.size());
        size_t i = 0;
        for (; i + 16 <= s.size(); i += 16) {
            uint64_t v0, v1;
            std::memcpy(&v0, s.data() + i, 8);
            std::memcpy(&v1, s.data() + i + 8, 8);
            mix(a, b, v0);
            mix(c, d, v1);
        }
        if (i + 8 <= s.size()) {
            uint64_t v;
            std::memcpy(&v, s.data() + i, 8);
            word(v);
            i += 8;
        }
        if (i < s.size()) {
            uint64_t v = 0;
            std::memcpy(&v, s.data() + i, s.size() - i);
            word(v);
        }
    }
    void flag(bool v) { word(v ? 1 : 0); }
    void texts(const std::vector<std::string>& v) {
        word(v.size());
        for (const auto& s : v) text(s);
    }
    SessionTextCache::Hash hash() const {
        return {a ^ rotl(c * kMulC, 23), b ^ rotl(d * kMulB, 41)};
    }
};

void add(Fingerprint& f, const ChoiceCardData& c) {
    f.text(c.id);
    f.text(c.title);
    f.text(c.control);
    f.text(c.prompt_context);
    f.word(c.options.size());
    for (const auto& o : c.options) {
        f.text(o.id);
        f.text(o.label);
        f.texts(o.details);
        f.word(o.sources.size());
        for (const auto& s : o.sources) {
            f.text(s.title);
            f.text(s.url);
        }
    }
    f.flag(c.selected_id.has_value());
    if (c.selected_id) f.text(*c.selected_id);
    f.flag(c.grounded);
}

void add(Fingerprint& f, const ChatTurn& t) {
    f.text(t.id);
    f.text(t.role);
    f.text(t.text);
    f.text(t.thinking);
    f.texts(t.attachments);
    f.word(t.notices.size());
    for (const auto& n : t.notices) {
        f.text(n.kind);
        f.text(n.level);
        f.text(n.text);
    }
    f.word(t.tool_trace.size());
    for (const auto& s : t.tool_trace) {
        f.text(s.tool);
        f.flag(s.ok);
        f.text(s.status);
        f.text(s.preview);
    }
    f.text(t.model);
    f.flag(t.usage.has_value());
    if (t.usage) {
        f.word(t.usage->prompt_tokens);
        f.word(t.usage->completion_tokens);
        f.word(t.usage->cached_tokens);
        f.word(t.usage->reasoning_tokens);
        f.word(t.usage->total_tokens);
    }
    f.word(t.choice_cards.size());
    for (const auto& c : t.choice_cards) add(f, c);
    f.text(t.at);
}

// One turn as an element of the session's turns array: its separator, then
// the turn at the array's depth (pretty: two levels in, as in the file).
Status append_turn(const ChatTurn& turn, bool first, std::string& pretty, std::string& compact) {
    std::string p;
    std::string c;
    json::TextOut out(&p, &c);
    // Two open arrays put the turn where the session file has it.
    out.begin_array(false);
    out.element();
    out.begin_array(false);
    out.element();
    const size_t p_from = p.size();
    const size_t c_from = c.size();
    json::Codec<ChatTurn>::emit(out, turn);
    if (!out.good()) return fail(out.error());
    if (!first) {
        pretty.push_back(',');
        compact.push_back(',');
    }
    pretty.append("\n    ");
    pretty.append(p, p_from);
    compact.append(c, c_from);
    return ok();
}

}  // namespace

// Each turn is fingerprinted on its own and then folded into the running
// pair in order: the turns' own chains of multiplies do not wait on one
// another, so a long session's turns are walked several at a time.
void TurnsFingerprint::add(const ChatTurn& turn) {
    Fingerprint own;
    chat::add(own, turn);
    const SessionTextCache::Hash h = own.hash();
    a_ = rotl(a_ ^ h.a, 27) * kMulB;
    b_ = rotl(b_ + h.b, 31) * kMulA;
}

SessionTextCache::Hash TurnsFingerprint::hash() const { return {a_, b_}; }

void SessionTextCache::clear() {
    id_.clear();
    count_ = 0;
    hash_ = {};
    std::string().swap(pretty_);
    std::string().swap(compact_);
}

Status SessionTextCache::write(const ChatSession& session, std::string* pretty, std::string* compact) {
    const std::vector<ChatTurn>& turns = session.turns.items();
    reused_ = 0;

    // The kept text stands only for the very turns it was made from.
    if (id_ == session.id && count_ <= turns.size() && session.turns.prefix_hash(count_) == hash_)
        reused_ = count_;
    if (reused_ == 0 && count_ != 0) {
        count_ = 0;
        pretty_.clear();
        compact_.clear();
    }
    id_ = session.id;
    hash_ = session.turns.prefix_hash(count_);

    if (pretty) pretty->clear();
    if (compact) compact->clear();
    json::TextOut out(pretty, compact);
    const auto& fields = json_record(static_cast<const ChatSession*>(nullptr)).fields();
    out.begin_object(fields.empty());
    for (const auto& field : fields) {
        out.key(field.key);
        if (field.key != "turns") {
            field.emit(&session, out);
            continue;
        }
        // The first error in text order is the one reported.
        if (!out.good()) return fail(out.error());
        for (size_t i = count_; i < turns.size(); ++i) {
            TRY_VOID(append_turn(turns[i], i == 0, pretty_, compact_));
            count_ = i + 1;
            hash_ = session.turns.prefix_hash(count_);
        }
        if (pretty) {
            if (turns.empty()) {
                pretty->append("[]");
            } else {
                pretty->push_back('[');
                pretty->append(pretty_);
                pretty->append("\n  ]");
            }
        }
        if (compact) {
            compact->push_back('[');
            compact->append(compact_);
            compact->push_back(']');
        }
    }
    out.end_object(fields.empty());
    if (!out.good()) return fail(out.error());

#ifndef NDEBUG
    // Debug builds check every save against the whole serialisation.
    std::string whole_pretty;
    std::string whole_compact;
    assert(json::write_texts_checked(session, whole_pretty, whole_compact));
    assert(!pretty || *pretty == whole_pretty);
    assert(!compact || *compact == whole_compact);
#endif
    return ok();
}

}  // namespace tq::chat
