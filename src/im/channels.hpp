#pragma once
// IM channel records: one instant-messaging bot tied to one of the user's
// bots, stored in im_channels.json. The record never carries the secret; the
// secret store holds it under "im_secret:{id}".
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tq::core {
struct AppState;
}

namespace tq::im {

inline constexpr std::string_view kChannelsFile = "im_channels.json";
inline constexpr std::string_view kSecretPrefix = "im_secret:";

struct ImChannelConfig {
    std::string id;
    std::string name;
    std::string kind;
    std::string bot_id;
    bool enabled = true;
    std::string outbound_webhook_url;
    std::string target_chat_id;
    bool has_secret = false;
    std::vector<std::string> allowed_senders;
    std::string last_event_at;
    uint64_t event_count = 0;
    // A secret is stored, for another chat or address: set from the secret
    // store when the list goes to the page, not stored with the record.
    bool key_elsewhere = false;
    // The stored entry opens for no one: set from the secret store too.
    bool key_damaged = false;
    // Why a stored key opens for no one, when more than damage can be told:
    // "otherKey" (sealed under another machine's, account's or key file's
    // key) or "keyFile" (this user's key file cannot be read); set from the
    // secret store too, and sent only when set.
    std::string key_fault{};
};
const json::Record<ImChannelConfig>& json_record(const ImChannelConfig*);

using ImChannelList = std::vector<ImChannelConfig>;

std::string channel_secret_key(std::string_view channel_id);

// A list value with the record defaults; another shape fails with the
// reader's message.
Result<ImChannelList> read_im_channels_value(const json::Json& value);
Status save_im_channels(const std::filesystem::path& data_dir, const ImChannelList& list);
// Start-up: a damaged file is copied aside and read as empty.
ImChannelList load_im_channels(const std::filesystem::path& data_dir);

// The stored list as records (AppState keeps its JSON form).
ImChannelList channel_list(core::AppState& state);
std::optional<ImChannelConfig> find_channel(core::AppState& state, std::string_view id);
// The list as the page sees it: each record's key flags read from the secret
// store now, with keyElsewhere, which the stored form does not carry.
json::Json channels_for_page(core::AppState& state, ImChannelList list);
// The native secret dialog stored a secret for this channel.
Status mark_im_secret_stored(core::AppState& state, std::string_view id);

struct SaveImChannelInput {
    std::optional<std::string> id;
    std::string name;
    std::string kind;
    std::optional<std::string> bot_id;
    std::optional<bool> enabled;
    std::optional<std::string> outbound_webhook_url;
    std::optional<std::string> target_chat_id;
    std::optional<std::string> secret;
    std::optional<std::vector<std::string>> allowed_senders;
};
const json::Record<SaveImChannelInput>& json_record(const SaveImChannelInput*);

Result<ImChannelList> save_im_channel(core::AppState& state, SaveImChannelInput input);
Result<ImChannelList> delete_im_channel(core::AppState& state, const std::string& id);
Result<ImChannelList> clear_im_channel_secret(core::AppState& state, std::string_view id);

}  // namespace tq::im
