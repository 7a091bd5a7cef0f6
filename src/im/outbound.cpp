/*
 * Turns a text for an IM channel into a platform-specific JSON body, signs it where the kind calls
 * for that, and posts it. A channel text passes the refusal check first, then credential lookup,
 * secret redaction, body building and signing, and ends in the URL rules of post_im_webhook, which
 * spawn_im_post also uses on a background task. Failures come back as Result text rather than
 * exceptions of their own. The only state shared between calls is the Telegram base override, kept
 * under a mutex, and one HTTP client.
 */
#include "im/outbound.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <tuple>

#include "backup/held_records.hpp"
#include "core/app_state.hpp"
#include "core/dispatcher.hpp"
#include "core/key_identity.hpp"
#include "core/log.hpp"
#include "core/secret_store.hpp"
#include "tools/net_proxy.hpp"
#include "util/crypto.hpp"
#include "util/encoding.hpp"
#include "util/http_client.hpp"
#include "util/outbound_guard.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/url.hpp"
#include "util/utf8.hpp"

namespace tq::im {

using json::Json;

namespace {

constexpr std::string_view kTelegramApiBase = "https://api.telegram.org";
constexpr auto kPostTimeout = std::chrono::seconds(10);
constexpr size_t kErrorExcerptChars = 160;

// Guards base_slot. That function hands out a bare reference, so the lock must be held for as long
// as the reference is read or written.
std::mutex& base_mutex() {
    static std::mutex m;
    return m;
}
std::optional<std::string>& base_slot() {
    static std::optional<std::string> s;
    return s;
}

// Escapes everything outside the unreserved URL characters. Base64 signatures need this because
// they can hold '+', '/' and '=': "a+b=" becomes "a%2Bb%3D". The unsigned loop variable keeps
// bytes from 0x80 up at two hex digits instead of a negative number.
std::string percent_encode_strict(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~')
            out.push_back(static_cast<char>(c));
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

// Keeps no more of an error body than the excerpt needs.
util::HttpRequest post_request(std::string url, const Json& body) {
    util::HttpRequest req;
    req.method = "POST";
    req.url = std::move(url);
    req.headers = {{"Content-Type", "application/json"}};
    req.body = json::write_compact(body);
    req.total_timeout = kPostTimeout;
    // With redirects off, a 3xx answer reaches answer_text as a failure, and the post can't move
    // on to an address the URL rules never saw.
    req.follow_redirects = false;
    return req;
}

Result<std::string> answer_text(const util::HttpResult& res, std::string& collected) {
    if (!res) return fail(fmt::format("发送 IM 消息失败: {}", res.error().message));
    if (res->status >= 200 && res->status <= 299) return fmt::format("HTTP {} OK", res->status);
    // Sanitizing comes before the cut to characters, since collected bytes may end in the middle
    // of a UTF-8 sequence.
    std::string text = util::sanitize_utf8(collected.empty() ? res->body : collected);
    return fail(fmt::format("IM 平台返回 HTTP {}: {}", res->status, util::take_chars(text, kErrorExcerptChars)));
}

// Holds a reference to `collected`, so the string must outlive the send. The limit is 160 * 4 =
// 640 bytes, room for 160 characters of the longest UTF-8 form; a chunk is appended whole before
// the test, so the string may end up longer.
void collect_excerpt(util::HttpRequest& req, std::string& collected) {
    req.on_body = [&collected](std::string_view chunk) {
        collected.append(chunk);
        return collected.size() < kErrorExcerptChars * 4;
    };
}

}  // namespace

// Splits at ';' or line ends, then at the first '=', so a value may itself contain '='.
// "token=abc;sign=xyz" gives token "abc", outbound "xyz" and no encrypt_key, while plain "abc"
// fills all three. A repeated key keeps its last value, and a known key with an empty value still
// counts as split.
ChannelSecretParts split_channel_secret(std::string_view secret) {
    const std::string whole = util::trim(secret);
    ChannelSecretParts parts;
    if (whole.empty()) return parts;
    bool any = false;
    size_t start = 0;
    // `<=` admits one last empty segment after a trailing separator; substr at exactly size() is
    // valid. When no separator is left, end becomes size() and start passes it, which ends the
    // loop.
    while (start <= whole.size()) {
        size_t end = whole.find_first_of(";\r\n", start);
        if (end == std::string::npos) end = whole.size();
        std::string_view seg = util::trim_view(std::string_view(whole).substr(start, end - start));
        if (auto eq = seg.find('='); eq != std::string_view::npos) {
            const std::string key = util::to_lower_ascii(util::trim(seg.substr(0, eq)));
            std::string value = util::trim(seg.substr(eq + 1));
            if (key == "token" || key == "verify" || key == "verification_token") {
                parts.token = std::move(value);
                any = true;
            } else if (key == "encrypt" || key == "encrypt_key") {
                parts.encrypt_key = std::move(value);
                any = true;
            } else if (key == "sign" || key == "bot_token") {
                parts.outbound = std::move(value);
                any = true;
            }
        }
        start = end + 1;
    }
    if (!any) parts.token = parts.encrypt_key = parts.outbound = whole;
    return parts;
}

std::optional<std::string> read_channel_secret(core::SecretStore& secrets,
                                               const ImChannelConfig& channel) {
    return core::read_key(secrets, core::im_secret_slot(channel));
}

// A missing secret and a split secret without an outbound part both give an empty string, which
// send_im_text takes as "do not sign".
std::string outbound_credential(core::SecretStore& secrets, const ImChannelConfig& channel) {
    auto secret = read_channel_secret(secrets, channel);
    return secret ? split_channel_secret(*secret).outbound : std::string();
}

// Here the secret is the HMAC key and "timestamp\nsecret" the message, with the time in
// milliseconds. The same `ts` string is signed and sent, as the two must match. A URL that already
// has a query gets '&', otherwise '?'.
std::string sign_dingtalk_url(std::string_view url, std::string_view secret, int64_t unix_millis) {
    const std::string ts = std::to_string(std::max<int64_t>(unix_millis, 0));
    const std::string sig =
        util::base64_encode(util::hmac_sha256(secret, fmt::format("{}\n{}", ts, secret)));
    const char* sep = url.find('?') != std::string_view::npos ? "&" : "?";
    return fmt::format("{}{}timestamp={}&sign={}", url, sep, ts, percent_encode_strict(sig));
}

// Unlike DingTalk, "timestamp\nsecret" is the HMAC key, the message is empty and the time is in
// seconds. The fields go into the body itself, so this must run before the body is serialized.
void sign_feishu_body(Json& body, std::string_view secret, int64_t unix_seconds) {
    const std::string ts = std::to_string(std::max<int64_t>(unix_seconds, 0));
    body["timestamp"] = ts;
    body["sign"] = util::base64_encode(util::hmac_sha256(fmt::format("{}\n{}", ts, secret), ""));
}

std::string telegram_api_url(std::string_view token, std::string_view method) {
    std::lock_guard lock(base_mutex());
    const std::string base = base_slot().value_or(std::string(kTelegramApiBase));
    return fmt::format("{}/bot{}/{}", base, token, method);
}

void set_telegram_api_base(std::optional<std::string> base) {
    std::lock_guard lock(base_mutex());
    // Passing nullopt brings back the public host, as telegram_api_url falls back to it.
    base_slot() = std::move(base);
}

Result<std::string> post_im_webhook(std::string_view given, const Json& body) {
    const std::string url = util::trim(given);
    if (url.empty()) return fail("出站 Webhook URL 不能为空");
    auto parsed = util::parse_url(url);
    if (!parsed) return fail(fmt::format("出站 Webhook URL 非法: {}", parsed.error()));
    if (!parsed->userinfo.empty()) return fail("安全红线：禁止 Webhook URL 携带 userinfo 凭据段");
    static const util::HttpClient client;
    std::string collected;
    if (parsed->scheme == "http" && (parsed->host == "127.0.0.1" || parsed->host == "localhost") &&
        parsed->port && *parsed->port != 80) {
        // A loopback debug target: no guard, no proxy.
        auto req = post_request(url, body);
        req.reach = util::Reach::UserConfigured;
        req.proxy = util::ProxyChoice::direct();
        collect_excerpt(req, collected);
        return answer_text(client.send(req), collected);
    }
    if (parsed->scheme != "https")
        return fail("安全红线：外部 IM Webhook 仅允许 https://（或本机回环调试地址）");
    // Runs ahead of both the proxied and the direct path, and a failed check returns before any
    // request is built. The resulting target is what send_guarded works with.
    auto target = TRY(util::check_web_watch_ssrf(url));
    auto req = post_request(url, body);
    collect_excerpt(req, collected);
    if (auto proxy = tools::proxy_for_url(url); proxy && !util::trim(*proxy).empty()) {
        req.proxy = util::ProxyChoice::via(*proxy);
        return answer_text(client.send(req), collected);
    }
    return answer_text(util::send_guarded(client, std::move(req), target), collected);
}

// The checks run from the most final reason to the least. `user_test` lifts only the enabled
// check, so a test message still needs a stored, unheld channel with an unchanged address.
std::optional<std::string> channel_send_refusal(core::AppState& state, const ImChannelConfig& ch,
                                                bool user_test) {
    const std::string name = ch.name.empty() ? ch.id : ch.name;
    auto stored = find_channel(state, ch.id);
    if (!stored) return fmt::format("IM 通道「{}」已不存在，消息未发出", name);
    if (auto held = backup::held_refusal(state.data_dir, "imChannel", ch.id)) return held;
    if (!stored->enabled && !user_test) return fmt::format("IM 通道「{}」已停用，消息未发出", name);
    // What decides where a post lands; the name and counters do not.
    auto address = [](const ImChannelConfig& c) {
        // std::tuple copies its values, which matters because the trimmed strings are temporaries.
        // Trimming also means that added outer spaces don't count as a new address.
        return std::tuple(c.kind, util::trim(c.outbound_webhook_url), util::trim(c.target_chat_id));
    };
    if (address(*stored) != address(ch))
        return fmt::format("IM 通道「{}」的出站地址或目标会话已更改，消息未发出", name);
    return std::nullopt;
}

// Refusal is decided before the secret is read. Each kind then picks its body, and the signature
// is made with the current time right before the post.
Result<std::string> send_im_text(core::AppState& state, const ImChannelConfig& ch,
                                 std::string_view raw_text, bool user_test) {
    if (auto why = channel_send_refusal(state, ch, user_test)) return fail(std::move(*why));
    const std::string signing = outbound_credential(state.secrets, ch);
    // Redaction happens once, before the text enters a body, so every branch below must use `text`
    // and not `raw_text`.
    const std::string text = core::redact_secrets(raw_text);
    std::string url = util::trim(ch.outbound_webhook_url);
    Json body = Json::object();
    if (ch.kind == "wecom") {
        body = {{"markdown", {{"content", text}}}, {"msgtype", "markdown"}};
    } else if (ch.kind == "dingtalk") {
        body = {{"markdown", {{"text", text}, {"title", "Tavro专岗回执"}}}, {"msgtype", "markdown"}};
        if (!signing.empty()) url = sign_dingtalk_url(url, signing, util::now_unix_millis());
    } else if (ch.kind == "telegram") {
        // A configured URL wins over the bot token; the token is needed only to build the URL when
        // none is set.
        if (url.empty()) {
            if (signing.empty()) return fail(std::string(kTelegramNeedsTokenText));
            url = telegram_api_url(signing, "sendMessage");
        }
        body = {{"chat_id", ch.target_chat_id}, {"text", text}};
    } else if (ch.kind == "feishu") {
        body = {{"content", {{"text", text}}}, {"msg_type", "text"}};
        if (!signing.empty()) sign_feishu_body(body, signing, util::now_unix_seconds());
    } else {
        // Any other kind gets this generic, unsigned JSON object.
        body = {{"at", util::now_rfc3339()}, {"channel", ch.name}, {"source", "tavro-qenta"}, {"text", text}};
    }
    // Sorting comes after signing has added its fields. It can't spoil the Feishu signature, which
    // covers only the time and the secret.
    json::sort_keys(body);
    return post_im_webhook(url, body);
}

// Takes a finished URL and body: the refusal check, redaction and signing of send_im_text don't
// run here. Both values move into the task, so it doesn't depend on the caller's lifetime.
void spawn_im_post(std::string url, Json body) {
    core::default_task_spawner()([url = std::move(url), body = std::move(body)] {
        (void)post_im_webhook(url, body);
    });
}

}  // namespace tq::im
