#pragma once
// Every text and card that goes to an IM platform is posted here: the
// platform's body for the channel's kind, its signature, and the URL rules
// (https through the outbound guard, plain http only to a loopback port).
#include <optional>
#include <string>
#include <string_view>

#include "im/channels.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tq::core {
class SecretStore;
struct AppState;
}  // namespace tq::core

namespace tq::im {

inline constexpr std::string_view kTelegramNeedsTokenText =
    "Telegram 通道需要配置 Bot Token（AES-256-GCM 密钥）或 Webhook 地址";
inline constexpr std::string_view kDefaultTestText = "Tavro Qenta 2.0 通道连通测试消息";

// The channel secret read apart. A secret with none of the seven keys serves
// every role whole; a split one gives each role only its own part.
struct ChannelSecretParts {
    std::string token;        // inbound webhook token
    std::string encrypt_key;  // inbound encrypted-event key
    std::string outbound;     // signing key, bot token, acknowledgements
};
ChannelSecretParts split_channel_secret(std::string_view secret);

// The channel's secret from the store, untrimmed; none when missing or
// unreadable.
std::optional<std::string> read_channel_secret(core::SecretStore& secrets,
                                               const ImChannelConfig& channel);
// The trimmed outbound credential, empty when there is none.
std::string outbound_credential(core::SecretStore& secrets, const ImChannelConfig& channel);

std::string sign_dingtalk_url(std::string_view url, std::string_view secret, int64_t unix_millis);
void sign_feishu_body(json::Json& body, std::string_view secret, int64_t unix_seconds);

// "{base}/bot{token}/{method}"; the base is the public Bot API host unless a
// test pointed it at a stand-in.
std::string telegram_api_url(std::string_view token, std::string_view method);
void set_telegram_api_base(std::optional<std::string> base);

// "HTTP {status} OK" for a 2xx answer, else the failure text.
Result<std::string> post_im_webhook(std::string_view url, const json::Json& body);
// Why `channel` may not post now, whoever asks; none when it may. The stored
// record of its id decides: gone, held by a restore, disabled, or posting
// elsewhere than the copy the caller holds (the chat a turn began in) all
// send nothing. The user's own test message (`user_test`) may try a channel
// they switched off, never a held one.
std::optional<std::string> channel_send_refusal(core::AppState& state,
                                                const ImChannelConfig& channel,
                                                bool user_test = false);
// Every text to a channel: refused with channel_send_refusal's reason.
Result<std::string> send_im_text(core::AppState& state, const ImChannelConfig& channel,
                                 std::string_view text, bool user_test = false);
// Starts a post whose outcome nobody waits for.
void spawn_im_post(std::string url, json::Json body);

}  // namespace tq::im
