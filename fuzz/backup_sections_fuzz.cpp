// A snapshot file is chosen by the user and may come from another machine
// or an older edition. Each section present goes through the reader its
// restore uses; trigger rules also get their next-run previews, which parse
// their schedules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "agents/bot_profile.hpp"
#include "agents/group_records.hpp"
#include "approvals/ticket.hpp"
#include "automation/teach_store.hpp"
#include "chat/records.hpp"
#include "chat/session_store.hpp"
#include "core/settings.hpp"
#include "gateway/model_profile.hpp"
#include "im/channels.hpp"
#include "mcp/mcp_server.hpp"
#include "tools/http_tool_spec.hpp"
#include "triggers/store.hpp"
#include "util/json.hpp"

// Parses the input as JSON and hands each top-level member with a known key to the reader for that
// section. Sections are independent: a reader's refusal is dropped and the loop moves on to the
// next member. No result is compared with anything, so a failure shows only as a crash, a hang or
// a sanitizer report.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto snapshot = tq::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    // Text that does not parse ends here, and so does a top-level array or scalar such as [1],
    // since the loop needs member keys.
    if (!snapshot || !snapshot->is_object()) return 0;
    for (auto it = snapshot->begin(); it != snapshot->end(); ++it) {
        const std::string& key = it.key();
        const tq::json::Json& value = it.value();
        // Keys are compared exactly, case included; a member with another key matches no branch
        // and is skipped.
        if (key == "settings") {
            (void)tq::core::settings_from_value(value);
        } else if (key == "models") {
            (void)tq::json::read_value<std::vector<tq::gateway::ModelProfile>>(value);
        } else if (key == "bots") {
            (void)tq::json::read_value<std::vector<tq::agents::BotProfile>>(value);
        } else if (key == "sessions") {
            // The ids come straight from the input, so the stem is built from arbitrary strings.
            if (auto sessions = tq::json::read_value<std::vector<tq::chat::ChatSession>>(value))
                for (const auto& s : *sessions) (void)tq::chat::session_file_stem(s.id);
        } else if (key == "groups") {
            (void)tq::agents::read_groups_value(value);
        } else if (key == "tickets") {
            (void)tq::approvals::read_approval_ticket(value);
        } else if (key == "mcpServers") {
            (void)tq::json::read_value<tq::mcp::McpServerList>(value);
        } else if (key == "httpTools") {
            (void)tq::tools::read_http_tool_list(value);
        } else if (key == "imChannels") {
            (void)tq::im::read_im_channels_value(value);
        } else if (key == "triggers") {
            // Previews are refreshed only when the list was read, as a failed result holds no
            // rules to dereference.
            if (auto rules = tq::triggers::read_trigger_rules_value(value))
                tq::triggers::refresh_next_run_previews(*rules);
        } else if (key == "teachTasks") {
            (void)tq::automation::read_teach_task(value);
        }
    }
    return 0;
}
