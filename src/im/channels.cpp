/*
 * Keeps the IM channel records, held in AppState as one JSON value and mirrored to a file in the
 * data directory. Each change here takes the im_channels lock, turns the JSON into records, edits
 * them, puts the JSON back and writes the file before the lock goes. Secrets live in the secret
 * store under a key built from the channel id, and the records carry only flags read back from it.
 * Saving a channel may also start the webhook listener, after the lock is released.
 */
#include "im/channels.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/app_state.hpp"
#include "core/key_identity.hpp"
#include "core/secret_store.hpp"
#include "core/store_files.hpp"
#include "im/listener.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"

namespace tq::im {

namespace fs = std::filesystem;
using json::Json;

const json::Record<ImChannelConfig>& json_record(const ImChannelConfig*) {
    using T = ImChannelConfig;
    // Built on the first call and shared by later ones. key_elsewhere, key_damaged and key_fault
    // are not in the table, so write_value leaves them out and channels_for_page adds them by
    // hand.
    static const json::Record<T> r("ImChannelConfig", {
        json::required("id", &T::id),
        json::required("name", &T::name),
        json::required("kind", &T::kind),
        json::defaulted("botId", &T::bot_id),
        json::defaulted("enabled", &T::enabled, true),
        json::defaulted("outboundWebhookUrl", &T::outbound_webhook_url),
        json::defaulted("targetChatId", &T::target_chat_id),
        json::defaulted("hasSecret", &T::has_secret),
        json::defaulted("allowedSenders", &T::allowed_senders),
        json::defaulted("lastEventAt", &T::last_event_at),
        json::defaulted("eventCount", &T::event_count),
    });
    return r;
}

const json::Record<SaveImChannelInput>& json_record(const SaveImChannelInput*) {
    using T = SaveImChannelInput;
    static const json::Record<T> r("SaveImChannelInput", {
        json::defaulted("id", &T::id),
        json::required("name", &T::name),
        json::required("kind", &T::kind),
        json::defaulted("botId", &T::bot_id),
        json::defaulted("enabled", &T::enabled),
        json::defaulted("outboundWebhookUrl", &T::outbound_webhook_url),
        json::defaulted("targetChatId", &T::target_chat_id),
        json::defaulted("secret", &T::secret),
        json::defaulted("allowedSenders", &T::allowed_senders),
    });
    return r;
}

namespace {

// save_im_channel stores a kind outside this list as generic_webhook.
constexpr std::string_view kKinds[] = {"wecom", "feishu", "dingtalk", "telegram", "generic_webhook"};

Json list_value(const ImChannelList& list) { return json::write_value(list); }

// The in-memory list is always a list of valid records: every writer goes
// through this file.
ImChannelList from_state_value(const Json& value) {
    // A value that does not read as a channel list counts as an empty one, so callers have no
    // error to handle.
    auto list = read_im_channels_value(value);
    return list ? std::move(*list) : ImChannelList{};
}

// Drops unwanted characters instead of refusing the id: " a b/1" becomes "ab1". The result may be
// empty, and save_im_channel then makes an id.
std::string filtered_id(std::string_view given) {
    std::string out;
    for (char c : util::trim_view(given))
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
            c == '-')
            out.push_back(c);
    return out;
}

// The caller must hold the im_channels lock, because slot is the value it guards. Memory changes
// first, so a failed write returns an error while the change stays in force.
Status store_and_save(core::AppState& state, Json& slot, const ImChannelList& list) {
    slot = list_value(list);
    return save_im_channels(state.data_dir, list);
}

}  // namespace

std::string channel_secret_key(std::string_view channel_id) {
    return fmt::format("{}{}", kSecretPrefix, channel_id);
}

Result<ImChannelList> read_im_channels_value(const Json& value) {
    return json::read_value<ImChannelList>(value);
}

Status save_im_channels(const fs::path& data_dir, const ImChannelList& list) {
    return core::write_json_atomic(data_dir / kChannelsFile, list_value(list));
}

ImChannelList load_im_channels(const fs::path& data_dir) {
    const fs::path path = data_dir / kChannelsFile;
    core::StoreText file = core::read_store_text(path);
    // A file that gave no text yields an empty list with no backup; only text that was read but
    // does not parse is copied aside.
    if (file.state != core::StoreLoad::loaded) return {};
    auto list = json::read_text<ImChannelList>(file.text);
    if (!list) {
        core::back_up_damaged_store(path, file.text);
        return {};
    }
    return std::move(*list);
}

// Returns records built under the lock, which is released on return, so the caller's list can fall
// behind later changes.
ImChannelList channel_list(core::AppState& state) {
    auto g = state.im_channels.lock();
    return from_state_value(*g);
}

std::optional<ImChannelConfig> find_channel(core::AppState& state, std::string_view id) {
    for (auto& c : channel_list(state))
        if (c.id == id) return std::move(c);
    return std::nullopt;
}

Json channels_for_page(core::AppState& state, ImChannelList list) {
    Json out = Json::array();
    for (auto& c : list) {
        // Must come before write_value, which would otherwise write out the flags the list arrived
        // with.
        core::set_key_flags(state.secrets, c);
        Json value = json::write_value(c);
        value["keyElsewhere"] = c.key_elsewhere;
        value["keyDamaged"] = c.key_damaged;
        if (!c.key_fault.empty()) value["keyFault"] = c.key_fault;
        out.push_back(std::move(value));
    }
    return out;
}

// Reads the flags from the secret store instead of assuming the secret is there. An unknown id
// changes no record, but the list is still written.
Status mark_im_secret_stored(core::AppState& state, std::string_view id) {
    auto g = state.im_channels.lock();
    ImChannelList list = from_state_value(*g);
    for (auto& c : list)
        if (c.id == id) core::set_key_flags(state.secrets, c);
    return store_and_save(state, *g, list);
}

// Builds a fresh record from the input, then replaces the stored one with the same id or adds a
// new one. Only the allowed senders, when omitted, and the event counters carry over; other
// omitted fields take their defaults, so an edit must send the whole form.
Result<ImChannelList> save_im_channel(core::AppState& state, SaveImChannelInput in) {
    if (util::trim(in.name).empty()) return fail("IM 通道名称不能为空");
    // An id that matches no stored channel is kept and creates a channel under it; one with no
    // usable characters, such as "#!", is replaced by a generated id.
    std::string id = in.id ? filtered_id(*in.id) : std::string();
    if (id.empty()) id = util::make_id("im_", 6);
    ImChannelList copy;
    {
        auto g = state.im_channels.lock();
        ImChannelList list = from_state_value(*g);
        auto it = std::find_if(list.begin(), list.end(), [&](const auto& c) { return c.id == id; });
        ImChannelConfig rec;
        rec.id = id;
        rec.name = util::trim(in.name);
        rec.kind = std::find(std::begin(kKinds), std::end(kKinds), in.kind) != std::end(kKinds)
                       ? in.kind
                       : "generic_webhook";
        rec.bot_id = util::trim(in.bot_id.value_or(""));
        rec.enabled = in.enabled.value_or(true);
        rec.outbound_webhook_url = util::trim(in.outbound_webhook_url.value_or(""));
        rec.target_chat_id = util::trim(in.target_chat_id.value_or(""));
        // An omitted sender list keeps the stored one, while an empty list that was sent replaces
        // it.
        if (in.allowed_senders)
            rec.allowed_senders = std::move(*in.allowed_senders);
        else if (it != list.end())
            rec.allowed_senders = it->allowed_senders;
        // The user saved this channel: a secret typed here is for its chat
        // and address, and one it could read before follows the edit.
        if (in.secret && !util::trim(*in.secret).empty())
            TRY_VOID(core::store_key(state.secrets, core::im_secret_slot(rec), *in.secret));
        else
            TRY_VOID(core::follow_edit(
                state.secrets,
                it != list.end() ? std::optional(core::im_secret_slot(*it)) : std::nullopt,
                core::im_secret_slot(rec)));
        // Read after the key was stored or moved, so the flags describe the record being saved. A
        // failure in that step has already returned with the list untouched.
        core::set_key_flags(state.secrets, rec);
        // The counters must be copied before the assignment overwrites the old record through the
        // same iterator. A new channel goes to the front.
        if (it != list.end()) {
            rec.last_event_at = it->last_event_at;
            rec.event_count = it->event_count;
            *it = std::move(rec);
        } else {
            list.insert(list.begin(), std::move(rec));
        }
        // The edit stays in memory even when the write fails; the next save
        // writes it again.
        *g = list_value(list);
        TRY_VOID(save_im_channels(state.data_dir, list));
        copy = std::move(list);
    }
    // Works on the copy, since the lock is gone by now. Any enabled channel counts, so saving a
    // disabled one can still start the listener for another.
    if (std::any_of(copy.begin(), copy.end(), [](const auto& c) { return c.enabled; }))
        start_listener_if_stopped(state);
    return copy;
}

Result<ImChannelList> delete_im_channel(core::AppState& state, const std::string& id) {
    (void)core::delete_secret(state.secrets, channel_secret_key(id));
    auto g = state.im_channels.lock();
    ImChannelList list = from_state_value(*g);
    // An unknown id is no error: nothing is erased, and the same list is written and returned.
    std::erase_if(list, [&](const auto& c) { return c.id == id; });
    TRY_VOID(store_and_save(state, *g, list));
    return list;
}

Result<ImChannelList> clear_im_channel_secret(core::AppState& state, std::string_view given) {
    const std::string id = util::trim(given);
    if (id.empty()) return fail("缺少 IM 通道 id，无法清除密钥");
    auto g = state.im_channels.lock();
    ImChannelList list = from_state_value(*g);
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& c) { return c.id == id; });
    if (it == list.end()) return fail(fmt::format("IM 通道不存在：{}", id));
    // The secret goes first: if the store fails, the flags and the file stay as they were. The
    // lock is held from the lookup on, so the iterator remains valid.
    TRY_VOID(core::delete_secret(state.secrets, channel_secret_key(id)));
    core::set_key_flags(state.secrets, *it);
    TRY_VOID(store_and_save(state, *g, list));
    return list;
}

}  // namespace tq::im
