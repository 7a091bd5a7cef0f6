/*
 * Puts the channel list and the webhook hub behind named commands: a handler reads its arguments,
 * calls the channel, outbound or listener functions and returns JSON. Commands that change
 * channels answer with the whole list in its page form. The hub is also tied to start-up and
 * shutdown, through a list of weak state pointers that the final stop walks.
 */
#include "im/commands.hpp"

#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "backup/held_records.hpp"
#include "core/app_state.hpp"
#include "core/dispatcher.hpp"
#include "core/log.hpp"
#include "core/settings.hpp"
#include "core/shell_hooks.hpp"
#include "im/channels.hpp"
#include "im/listener.hpp"
#include "im/outbound.hpp"
#include "util/text.hpp"

namespace tq::im {

namespace {

using core::AppState;
using core::Args;
using json::Json;

// Shared ending of the commands that change channels: an error passes through unchanged, and a
// list gets its key flags read afresh.
Result<Json> list_reply(AppState& state, Result<ImChannelList> list) {
    if (!list) return fail(std::move(list).error());
    return channels_for_page(state, std::move(*list));
}

Result<Json> save_cmd(AppState& state, const Args& args) {
    auto input = TRY(args.record<SaveImChannelInput>("input"));
    // A channel a restore holds is switched on by taking it, where the user
    // sees where it would post.
    if (input.id && input.enabled.value_or(false))
        if (auto held = backup::held_refusal(state.data_dir, "imChannel", *input.id)) return fail(*held);
    return list_reply(state, save_im_channel(state, std::move(input)));
}

Result<Json> delete_cmd(AppState& state, const Args& args) {
    auto id = TRY(args.text("id"));
    return list_reply(state, delete_im_channel(state, id));
}

Result<Json> clear_secret_cmd(AppState& state, const Args& args) {
    auto id = TRY(args.text("id"));
    return list_reply(state, clear_im_channel_secret(state, id));
}

Result<Json> test_send_cmd(AppState& state, const Args& args) {
    auto id = TRY(args.text("id"));
    auto message = TRY(args.text("message"));
    // This is a copy, so the im_channels lock is not held while the message is sent.
    auto channel = find_channel(state, id);
    if (!channel) return fail("找不到该 IM 通道");
    std::string text = util::trim(message);
    // A message of only spaces trims to nothing and is replaced by the default text.
    if (text.empty()) text = kDefaultTestText;
    return Json(TRY(send_im_text(state, *channel, text, true)));
}

Result<Json> start_cmd(AppState& state, const Args& args) {
    auto requested = TRY(args.opt_u64("port"));
    std::optional<uint64_t> port = requested;
    // A missing port or one below 1024 falls back to the saved setting: 80 is replaced, 8080 is
    // kept.
    if (!port || *port < 1024) port = state.settings.lock()->im_webhook_port;
    auto status = TRY(start_im_webhook_hub(state, app_hub_host(state), effective_port(port)));
    {
        auto settings = state.settings.lock();
        // Saves the port the hub reports, not the one requested, so a later start without a port
        // uses it. A failed save is ignored because the hub is already running.
        settings->im_webhook_port = status.port;
        (void)core::save_settings(state.data_dir, *settings);
    }
    core::write_log_line(state.data_dir, "INFO", fmt::format("IM webhook hub started on :{}", status.port));
    return json::write_value(status);
}

// Guards started_states. Both are function-local statics, built on first use, so they do not
// depend on initialisation order between source files.
std::mutex& started_mutex() {
    static std::mutex m;
    return m;
}
// Weak pointers, so this list does not keep a state alive after its owners let go.
std::vector<std::weak_ptr<AppState>>& started_states() {
    static std::vector<std::weak_ptr<AppState>> s;
    return s;
}

}  // namespace

void register_commands(core::CommandTable& table) {
    table.add("im_channels_list", [](AppState& state, const Args&) -> Result<Json> {
        return channels_for_page(state, channel_list(state));
    });
    table.add("im_channel_save", save_cmd);
    table.add("im_channel_delete", delete_cmd);
    table.add("im_channel_clear_secret", clear_secret_cmd);
    table.add("im_channel_test_send", test_send_cmd);
    table.add("im_webhook_start", start_cmd);
    table.add("im_webhook_status", [](AppState& state, const Args&) -> Result<Json> {
        return json::write_value(im_webhook_hub_status(state));
    });
    table.add("im_webhook_stop", [](AppState& state, const Args&) -> Result<Json> {
        return json::write_value(stop_im_webhook_hub(state));
    });
}

void install_im_hub_startup(std::shared_ptr<AppState> state) {
    {
        std::lock_guard lock(started_mutex());
        started_states().push_back(state);
    }
    // The lambda holds a strong pointer, so the state lives at least as long as the registered
    // service. Nothing starts here; the listener waits until core runs the service.
    core::set_startup_service(core::StartupService::im_hub, [state] { start_listener_if_stopped(*state, true); });
}

// Locking each weak pointer skips states that are gone and keeps the others alive during their
// stop. Results are dropped so that the loop goes on to the next hub.
void stop_all_im_webhook_hubs() {
    std::lock_guard lock(started_mutex());
    for (const auto& weak : started_states())
        if (auto state = weak.lock()) (void)stop_im_webhook_hub(*state);
}

}  // namespace tq::im
