/*
 * Turns the head and JSON body of an IM webhook request into checked values that no longer depend
 * on the platform. Decryption yields the JSON that the token check and the field readers work on,
 * so it has to come first. The readers try JSON pointers in a fixed order, and the order decides
 * when a payload fills several of them. Channel and chat ids become a session key, from which a
 * file stem can be made. What is kept between calls is process-wide and mutex-guarded: the log of
 * recent messages and the sets of notices already given.
 */
#include "im/inbound.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "approvals/im_cards.hpp"
#include "chat/chat_events.hpp"
#include "core/app_state.hpp"
#include "core/log.hpp"
#include "core/shell_hooks.hpp"
#include "util/crypto.hpp"
#include "util/encoding.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace tq::im {

using json::Json;

namespace {

// Null stands for a missing value and for a pointer that cannot be resolved, since exceptions are
// caught here. The result points into body, so it is valid only while body lives and is not
// changed.
const Json* at(const Json& body, const char* pointer) {
    try {
        const Json::json_pointer p(pointer);
        if (!body.contains(p)) return nullptr;
        return &body.at(p);
    } catch (const std::exception&) {
        return nullptr;
    }
}

// A non-blank text (trimmed) or a number (its JSON text).
std::optional<std::string> id_value(const Json* v) {
    if (!v) return std::nullopt;
    if (v->is_string()) {
        std::string t = util::trim(v->get<std::string>());
        if (!t.empty()) return t;
        return std::nullopt;
    }
    if (v->is_number()) return v->dump();
    return std::nullopt;
}

// The order of the pointers is their priority. A blank string or a value of another type counts as
// absent and the next pointer is tried; an empty result means none matched.
std::string first_id(const Json& body, std::initializer_list<const char*> pointers) {
    for (const char* p : pointers)
        if (auto v = id_value(at(body, p))) return *v;
    return {};
}

// Accepts 1 to 48 ASCII letters, digits, underscores and hyphens. A colon is refused, which keeps
// the separators of a session key unambiguous.
bool clean_part(std::string_view s) {
    if (s.empty() || s.size() > 48) return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '-'))
            return false;
    return true;
}

// At most 39 characters, an underscore and 8 hex digits make 48, the same limit clean_part sets.
// The hash is taken from the source text, not the sanitized one, so names that sanitize alike
// still differ.
std::string hashed_name(std::string_view sanitized, std::string_view source) {
    return fmt::format("{}_{}", util::take_chars(sanitized, 39), util::sha256_hex(source).substr(0, 8));
}

// The FNV-1a hash: XOR the byte, then multiply, wrapping at 64 bits. Bytes are read as unsigned so
// that those above 0x7F do not sign-extend into the high bits.
uint64_t fnv1a(std::string_view s) {
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// Entries are keys with the time they were first seen, appended at the back, so the front is the
// oldest insertion. One log serves all channels; the keys carry the channel id.
struct DedupLog {
    std::mutex mutex;
    std::deque<std::pair<std::string, int64_t>> entries;
};
DedupLog& dedup_log() {
    static DedupLog log;
    return log;
}

// Token comparison through digests: the time taken says nothing about where
// a guess went wrong, nor about the token's length.
bool same_token(std::string_view presented, std::string_view expected) {
    const std::string a = util::sha256(presented), b = util::sha256(expected);
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// The decoded bytes are a 16-byte IV followed by the AES-256-CBC ciphertext, and the AES key is
// the SHA-256 of the trimmed key text. A wrong key shows up as bad padding or as text that is not
// JSON, which is why those messages point at the key.
Result<Json> decrypt_feishu_event(std::string_view encrypted, std::string_view key_text) {
    const std::string key = util::trim(key_text);
    if (key.empty()) return fail("未配置飞书 Encrypt Key（请先在通道密钥中保存 Encrypt Key）");
    auto raw = util::base64_decode(util::trim(encrypted));
    if (!raw) return fail(fmt::format("飞书密文 Base64 解码失败: {}", raw.error()));
    // 32 bytes is the least that holds the IV and one cipher block. For example, 48 bytes are the
    // IV and two blocks.
    if (raw->size() % 16 != 0 || raw->size() < 32) return fail("飞书密文长度非法");
    auto plain = TRY(util::aes_256_cbc_decrypt_raw(util::sha256(key), std::string_view(*raw).substr(0, 16),
                                                   std::string_view(*raw).substr(16)));
    if (plain.empty()) return fail("解密结果为空");
    // The raw decryption leaves the padding in place, so it is checked and cut here. With 32 bytes
    // of plaintext ending in 0x05, the last five must all be 0x05 and 27 remain. The cast keeps
    // bytes above 0x7F from turning negative, and p > plain.size() keeps the loop's start from
    // wrapping.
    const unsigned p = static_cast<unsigned char>(plain.back());
    if (p < 1 || p > 16 || p > plain.size())
        return fail("飞书 Encrypt Key 校验失败（填充不合法，请核对密钥）");
    for (size_t i = plain.size() - p; i < plain.size(); ++i)
        if (static_cast<unsigned char>(plain[i]) != p)
            return fail("飞书 Encrypt Key 校验失败（填充字节不一致，请核对密钥）");
    plain.resize(plain.size() - p);
    auto value = json::parse(plain);
    if (!value) return fail(fmt::format("飞书明文 JSON 解析失败（请核对 Encrypt Key）: {}", value.error()));
    return std::move(*value);
}

// body must already be the decrypted JSON when decrypted is true, because the token may sit inside
// it.
bool webhook_token_ok(std::string_view head, const Json& body, const ChannelSecretParts& parts, bool decrypted) {
    if (decrypted && !parts.encrypt_key.empty() && (parts.token.empty() || parts.token == parts.encrypt_key))
        return true;
    // Without this, a channel with no token would go on to compare against an empty one; it
    // refuses plain requests instead.
    if (parts.token.empty()) return false;
    std::string presented;
    bool first = true;
    for (const auto& line : util::split(head, "\r\n")) {
        // The first line is the request line, not a header, and its target may contain a colon.
        if (first) {
            first = false;
            continue;
        }
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string name = util::to_lower_ascii(util::trim(std::string_view(line).substr(0, colon)));
        if (name == "x-tavro-token" || name == "x-telegram-bot-api-secret-token")
            presented = util::trim(std::string_view(line).substr(colon + 1));
    }
    // The body is read only when no header gave a non-blank token. A top-level token member takes
    // precedence over /header/token even if it is not a string, in which case nothing is presented
    // and the check fails.
    if (presented.empty() && body.is_object()) {
        const Json* v = body.contains("token") ? &body["token"] : at(body, "/header/token");
        if (v && v->is_string()) presented = util::trim(v->get<std::string>());
    }
    return !presented.empty() && same_token(presented, parts.token);
}

// Looks only at the request line. For "POST /webhook/a?Token=x HTTP/1.1" the query is "Token=x"
// and the lowercased name matches. Names are percent-decoded first, and a bare "token" without "="
// counts too.
bool webhook_token_in_url(std::string_view head) {
    const std::string_view line = head.substr(0, head.find("\r\n"));
    const auto target_start = line.find(' ');
    if (target_start == std::string_view::npos) return false;
    std::string_view target = line.substr(target_start + 1);
    target = target.substr(0, target.find(' '));
    const auto q = target.find('?');
    if (q == std::string_view::npos) return false;
    for (const auto& pair : util::split(target.substr(q + 1), "&"))
        if (util::to_lower_ascii(util::percent_decode(pair.substr(0, pair.find('=')))) == "token")
            return true;
    return false;
}

void report_url_token(core::AppState* state, std::string_view channel_id) {
    static std::mutex mutex;
    static std::set<std::string> told;  // data folder and channel id
    {
        std::lock_guard lock(mutex);
        const std::string key =
            fmt::format("{}\n{}", state ? state->data_dir.string() : "", channel_id);
        // Inserting under the lock both tests and marks the notice, so of two simultaneous
        // requests only one goes on to report. The logging below runs after the lock is released.
        if (!told.insert(key).second) return;
    }
    const std::string text =
        fmt::format("IM 通道 {} 的请求被拒绝（403）：{}", channel_id, kUrlTokenHint);
    if (state) core::write_log_line(state->data_dir, "WARN", text);
    (void)core::emit_event(chat::kChatNoticeEvent, Json{{"notice", text}});
}

// Collects every identifier present instead of stopping at the first, so an allowlist entry may
// name whichever one its writer knew. Numbers become text: an id of 42 is compared as "42".
std::vector<std::string> inbound_sender_ids(const Json& body) {
    std::vector<std::string> ids;
    for (const char* p :
         {"/callback_query/from/username", "/callback_query/from/id", "/message/from/username",
          "/message/from/id", "/event/sender/sender_id/open_id", "/event/sender/sender_id/union_id",
          "/event/sender/sender_id/user_id", "/operator/open_id", "/operator/union_id",
          "/operator/user_id", "/senderStaffId", "/senderId", "/UserID", "/sender"})
        if (auto v = id_value(at(body, p))) ids.push_back(std::move(*v));
    return ids;
}

// Takes strings only, so a numeric id is passed over, and falls back to kDefaultSender. The result
// goes into replies, logs and the dedup key; access is decided by inbound_sender_ids.
std::string inbound_sender_name(const Json& body) {
    for (const char* p : {"/callback_query/from/username", "/callback_query/from/first_name",
                          "/event/sender/sender_id/open_id", "/event/sender/sender_id/user_id",
                          "/operator/open_id"}) {
        const Json* v = at(body, p);
        if (v && v->is_string()) return v->get<std::string>();
    }
    if (body.is_object() && body.contains("sender") && body["sender"].is_string())
        return body["sender"].get<std::string>();
    for (const char* p : {"/senderNick", "/message/from/username"}) {
        const Json* v = at(body, p);
        if (v && v->is_string()) return v->get<std::string>();
    }
    return std::string(kDefaultSender);
}

std::string inbound_chat_id(const Json& body) {
    return first_id(body, {"/event/message/chat_id", "/message/chat/id", "/chat_id", "/chatId",
                           "/conversationId", "/conversation_id", "/callback_query/message/chat/id"});
}

std::string inbound_event_id(const Json& body) {
    return first_id(body, {"/header/event_id", "/event_id", "/update_id", "/message/message_id", "/msgId", "/id"});
}

// Returns trimmed data only if it starts with "qx:"; a press carrying anything else is handled as
// if it were no press. A value found at /callback_query/data is final: if it lacks the prefix, the
// /action pointers are not tried.
std::optional<std::string> inbound_callback_data(const Json& body) {
    const Json* v = at(body, "/callback_query/data");
    if (!v) v = at(body, "/action/value/tavro_choice");
    if (!v) {
        // Here the value itself may be the choice. An object or an unrelated string is dropped
        // before the common check below.
        v = at(body, "/action/value");
        if (v && !(v->is_string() && v->get<std::string>().rfind("qx:", 0) == 0)) v = nullptr;
    }
    if (!v || !v->is_string()) return std::nullopt;
    std::string t = util::trim(v->get<std::string>());
    if (t.rfind("qx:", 0) != 0) return std::nullopt;
    return t;
}

// For example, {"text":"hi"} becomes hi. Text that merely starts with a brace, fails to parse or
// has no string member named text comes back unchanged.
std::string unwrap_json_text(std::string text) {
    if (text.empty() || text[0] != '{') return text;
    auto v = json::parse(text);
    if (v && v->is_object() && v->contains("text") && (*v)["text"].is_string())
        return (*v)["text"].get<std::string>();
    return text;
}

std::string inbound_text(const Json& body) {
    if (body.is_object() && body.contains("text") && body["text"].is_string())
        return util::trim(body["text"].get<std::string>());
    for (const char* p : {"/text/content", "/message/text", "/event/message/content"}) {
        const Json* v = at(body, p);
        if (v && v->is_string()) return util::trim(v->get<std::string>());
    }
    return {};
}

// An empty allowlist admits every sender, including one whose payload has no identifier.
bool sender_allowed(const std::vector<std::string>& allowed,
                    const std::vector<std::string>& sender_ids) {
    return allowed.empty() || approvals::approver_listed(allowed, sender_ids);
}

// With first name "A" and last name "B" the result holds "A" and "A B". A last name without a
// first name is left out.
std::vector<std::string> inbound_display_names(const Json& body) {
    std::vector<std::string> names;
    auto text = [&](const char* p) {
        const Json* v = at(body, p);
        return v && v->is_string() ? util::trim(v->get_ref<const std::string&>()) : std::string();
    };
    for (const char* from : {"/callback_query/from", "/message/from"}) {
        const std::string first = text(fmt::format("{}/first_name", from).c_str());
        const std::string last = text(fmt::format("{}/last_name", from).c_str());
        if (!first.empty()) names.push_back(first);
        if (!first.empty() && !last.empty()) names.push_back(first + " " + last);
    }
    if (std::string nick = text("/senderNick"); !nick.empty()) names.push_back(std::move(nick));
    return names;
}

void report_display_name_entry(core::AppState* state, std::string_view channel_id,
                               const std::vector<std::string>& allowed, const Json& body) {
    const std::vector<std::string> ids = inbound_sender_ids(body);
    for (const std::string& name : inbound_display_names(body)) {
        // An id of the same text would have let the sender in: only a display name is left.
        if (!approvals::approver_listed(allowed, {name}) || approvals::approver_listed({name}, ids))
            continue;
        // Finds which entry matched, by testing each one alone, so the notice can quote it.
        // Dereferencing the result relies on approver_listed accepting a list exactly when one of
        // its entries matches by itself.
        const auto entry = std::ranges::find_if(
            allowed, [&](const std::string& a) { return approvals::approver_listed({a}, {name}); });
        static std::mutex mutex;
        static std::set<std::string> told;  // data folder, channel id and entry
        {
            std::lock_guard lock(mutex);
            const std::string key =
                fmt::format("{}\n{}\n{}", state ? state->data_dir.string() : "", channel_id,
                            util::to_lower_ascii(util::trim(*entry)));
            if (!told.insert(key).second) continue;
        }
        const std::string text = fmt::format(
            "IM 通道 {} "
            "拒绝了显示名为「{}」的发送人：允许名单条目「{}」与显示名相同，但显示名谁都能取，"
            "不再用于放行；请把该条目改为发送人的用户名或 ID",
            channel_id, name, util::trim(*entry));
        if (state) core::write_log_line(state->data_dir, "WARN", text);
        (void)core::emit_event(chat::kChatNoticeEvent, Json{{"notice", text}});
    }
}

// Returning false also records the message, so this must be called once per message and only when
// the message is about to be acted on. Without an event id the key uses the sender, the text and
// the minute: times 60 and 119 both give 1, while 120 gives 2.
bool is_duplicate_inbound(std::string_view channel_id, std::string_view sender, std::string_view event_id,
                          std::string_view text, int64_t now) {
    const std::string ev = util::trim(event_id);
    const std::string key =
        !ev.empty() ? fmt::format("{}:m:{}", channel_id, ev)
                    : fmt::format("{}:t:{}:{}:{}", channel_id, fnv1a(sender), fnv1a(text), now / 60);
    auto& log = dedup_log();
    std::lock_guard lock(log.mutex);
    // Old entries go before the lookup, so a key first seen 600 seconds ago or earlier counts as
    // new. A repeat does not refresh the time; the window runs from the first sighting.
    std::erase_if(log.entries, [&](const auto& e) { return now - e.second >= 600; });
    for (const auto& e : log.entries)
        if (e.first == key) return true;
    log.entries.emplace_back(key, now);
    while (log.entries.size() > 512) log.entries.pop_front();
    return false;
}

void reset_inbound_dedup() {
    auto& log = dedup_log();
    std::lock_guard lock(log.mutex);
    log.entries.clear();
}

// "a.b" becomes "a_b_" and 8 hex digits, and "a:b" gets the same start with another hash. Blank
// text yields an underscore and a hash, which is why im_session_key handles an empty chat id
// itself.
std::string session_key_part(std::string_view text) {
    const std::string t = util::trim(text);
    if (clean_part(t)) return t;
    std::string sanitized;
    size_t i = 0;
    while (i < t.size()) {
        const unsigned char c = static_cast<unsigned char>(t[i]);
        // The lead byte gives the length of a UTF-8 character, so a multi-byte character becomes
        // one underscore instead of several. A truncated last character may push i past the end,
        // which simply ends the loop.
        size_t len = 1;
        if (c >= 0xF0) len = 4;
        else if (c >= 0xE0) len = 3;
        else if (c >= 0xC0) len = 2;
        const bool keep = len == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                       (c >= '0' && c <= '9') || c == '-' || c == '_');
        sanitized.push_back(keep ? static_cast<char>(c) : '_');
        i += len;
    }
    return hashed_name(sanitized, t);
}

std::string im_session_key(std::string_view channel_id, std::string_view chat_id) {
    const std::string chat = util::trim(chat_id);
    return fmt::format("im:{}:{}", session_key_part(channel_id),
                       chat.empty() ? std::string("default") : session_key_part(chat));
}

// "im:c:1" becomes "im_c_1". A stem above 48 bytes is shortened, with the hash taken from the key
// before its colons were replaced.
std::string session_file_stem(std::string_view key) {
    std::string stem(key);
    for (char& c : stem)
        if (c == ':') c = '_';
    if (stem.size() <= 48) return stem;
    return hashed_name(stem, key);
}

}  // namespace tq::im
