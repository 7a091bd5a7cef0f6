#pragma once
// Reading and checking one inbound IM request: the encrypted-event
// decryption, the webhook token, the values read from every platform's
// payload, the sender allowlist, duplicate suppression and the IM session key.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "im/outbound.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tq::core {
struct AppState;
}

namespace tq::im {

inline constexpr std::string_view kDefaultSender = "IM 用户";

// The plaintext JSON of an encrypted event, or the reason it failed (logged,
// never answered: every failure gets one reply).
Result<json::Json> decrypt_feishu_event(std::string_view encrypted, std::string_view encrypt_key);

// `head` is the header block (request line first). The token is read from
// the X-Tavro-Token or X-Telegram-Bot-Api-Secret-Token header, else from the
// body (`token`, "/header/token"); never from the URL, which tunnels and
// proxies write to their logs. It passes only when presented and equal to a
// non-empty token, or when the body was decrypted and the token is empty or
// equals the Encrypt Key.
bool webhook_token_ok(std::string_view head, const json::Json& body, const ChannelSecretParts& parts,
                      bool decrypted);

// The webhook request's target carries a `token` query parameter, as URLs
// set up before the token moved to the header or body do.
bool webhook_token_in_url(std::string_view head);
inline constexpr std::string_view kUrlTokenHint =
    "Webhook 地址中的 token 参数已不再读取：请从地址中去掉，改在请求头 X-Tavro-Token（Telegram 为 "
    "secret_token）或请求体的 token 字段中提供令牌";
// Logs and shows the user kUrlTokenHint, once per channel while the program runs.
void report_url_token(core::AppState* state, std::string_view channel_id);

// The sender as shown: it may be a display name anyone can choose.
std::string inbound_sender_name(const json::Json& body);
// What may decide (the sender allowlist, approving): every identifier of the
// sender the platform keeps unique (Telegram username or numeric id, Feishu
// open/union/user id, DingTalk staff or sender id, WeCom UserID, a generic
// webhook's top-level `sender`), never a display name. Empty when the
// payload has none.
std::vector<std::string> inbound_sender_ids(const json::Json& body);
std::string inbound_chat_id(const json::Json& body);
std::string inbound_event_id(const json::Json& body);
std::optional<std::string> inbound_callback_data(const json::Json& body);
std::string inbound_text(const json::Json& body);
// A text that is itself a JSON object with a `text` member becomes that member.
std::string unwrap_json_text(std::string text);

bool sender_allowed(const std::vector<std::string>& allowed,
                    const std::vector<std::string>& sender_ids);

// The names the sender shows, which anyone can choose: Telegram's first name
// (alone and with the last name) and DingTalk's nick.
std::vector<std::string> inbound_display_names(const json::Json& body);
// For a refused sender: an allowlist entry equal to one of its display names
// and to none of its ids was written as a display name, which lets nobody
// in. Logs it and tells the user, once per channel and entry while the
// program runs.
void report_display_name_entry(core::AppState* state, std::string_view channel_id,
                               const std::vector<std::string>& allowed, const json::Json& body);

bool is_duplicate_inbound(std::string_view channel_id, std::string_view sender,
                          std::string_view event_id, std::string_view text, int64_t now_unix);
// Tests: forget every recorded message.
void reset_inbound_dedup();

// "im:{channel}:{chat}". Clean short parts stay as they are; any other part
// gets a hash suffix so two conversations never share a key.
std::string im_session_key(std::string_view channel_id, std::string_view chat_id);
std::string session_key_part(std::string_view text);
// The file stem of a session key.
std::string session_file_stem(std::string_view key);

}  // namespace tq::im
