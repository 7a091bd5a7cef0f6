/*
 * Looks up a command by name, runs its handler inline or as a spawned task, and hands the outcome
 * to the call's answer callback. A fixed table gives the run mode and store access of each known
 * command; registration copies both into the row, so dispatch decides from the row alone. Commands
 * that write must first get a turn at the restore gate. Handlers read their JSON arguments through
 * Args, whose typed readers share converters and error texts and report to a probe while one is
 * active. Exceptions thrown by a handler become failed answers before delivery.
 */
#include "core/dispatcher.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/core.h>
#include <malloc.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <thread>

#include "core/app_state.hpp"
#include "core/log.hpp"
#include "core/restore_gate.hpp"
#include "util/utf8.hpp"

namespace tq::core {

namespace {

// An Inline command runs on the thread that called dispatch_command and holds it until the handler
// is done; a Task goes to the spawner. Of the access values only Writes makes dispatch take a
// writer's turn, so a command that changes stored data but is listed as Reads would run beside a
// restore. A handler can be registered only for a name listed here.
const std::vector<KnownCommand> kKnownCommands = {
    // core
    {"get_bootstrap", RunMode::Inline, StoreAccess::Reads},
    {"create_session", RunMode::Inline, StoreAccess::Writes},
    {"get_session_detail", RunMode::Inline, StoreAccess::Reads},
    {"delete_turn", RunMode::Inline, StoreAccess::Writes},
    {"stop_chat", RunMode::Inline, StoreAccess::Reads},
    {"set_active_model", RunMode::Inline, StoreAccess::Writes},
    {"delete_model_profile", RunMode::Inline, StoreAccess::Writes},
    {"clear_model_key", RunMode::Inline, StoreAccess::Writes},
    {"update_settings", RunMode::Inline, StoreAccess::Writes},
    // core2
    {"eval_condition", RunMode::Inline, StoreAccess::Reads},
    {"read_recent_logs", RunMode::Inline, StoreAccess::Reads},
    {"wallpaper_scan_local", RunMode::Inline, StoreAccess::Reads},
    {"wallpaper_load_media", RunMode::Inline, StoreAccess::Reads},
    {"wallpaper_save_local", RunMode::Inline, StoreAccess::Writes},
    {"save_model_key_native", RunMode::Task, StoreAccess::Writes},
    {"save_secret_native", RunMode::Task, StoreAccess::Writes},
    {"open_external_url", RunMode::Task, StoreAccess::Reads},
    // gateway
    {"save_model_profile", RunMode::Inline, StoreAccess::Writes},
    {"provider_catalog_list", RunMode::Inline, StoreAccess::Reads},
    {"provider_install_preset", RunMode::Inline, StoreAccess::Writes},
    {"router_ledger_status", RunMode::Inline, StoreAccess::Reads},
    {"router_clear_cooldowns", RunMode::Inline, StoreAccess::Writes},
    {"import_local_engine_model", RunMode::Inline, StoreAccess::Writes},
    {"probe_local_engines", RunMode::Task, StoreAccess::Reads},
    {"runtime_hardware_probe", RunMode::Task, StoreAccess::Reads},
    {"check_ollama", RunMode::Task, StoreAccess::Reads},
    {"import_ollama_models", RunMode::Task, StoreAccess::Writes},
    {"test_model_profile", RunMode::Task, StoreAccess::Reads},
    {"fetch_provider_models", RunMode::Task, StoreAccess::Reads},
    {"arena_compare_cmd", RunMode::Task, StoreAccess::Reads},
    {"eval_run_suite_cmd", RunMode::Task, StoreAccess::Reads},
    // chat
    {"rename_session", RunMode::Inline, StoreAccess::Writes},
    {"delete_session", RunMode::Inline, StoreAccess::Writes},
    {"search_sessions", RunMode::Inline, StoreAccess::Reads},
    {"select_choice_card", RunMode::Inline, StoreAccess::Writes},
    {"truncate_session_from_turn", RunMode::Inline, StoreAccess::Writes},
    {"compact_session_context", RunMode::Inline, StoreAccess::Writes},
    {"session_manage_action", RunMode::Inline, StoreAccess::Writes},
    {"switch_profile_model", RunMode::Inline, StoreAccess::Writes},
    {"usage_cost_report_cmd", RunMode::Inline, StoreAccess::Reads},
    {"open_workspace_file", RunMode::Inline, StoreAccess::Reads},
    {"download_workspace_file", RunMode::Inline, StoreAccess::Reads},
    {"voice_status_cmd", RunMode::Inline, StoreAccess::Reads},
    {"voice_speak_cmd", RunMode::Inline, StoreAccess::Reads},
    {"voice_stop_cmd", RunMode::Inline, StoreAccess::Reads},
    {"send_chat", RunMode::Task, StoreAccess::Writes},
    {"voice_listen_cmd", RunMode::Task, StoreAccess::Reads},
    // agents
    {"save_bot", RunMode::Inline, StoreAccess::Writes},
    {"delete_bot", RunMode::Inline, StoreAccess::Writes},
    {"delete_group", RunMode::Inline, StoreAccess::Writes},
    {"stop_group", RunMode::Inline, StoreAccess::Reads},
    {"run_group_task", RunMode::Task, StoreAccess::Writes},
    {"answer_group_question", RunMode::Task, StoreAccess::Writes},
    {"run_council_round", RunMode::Task, StoreAccess::Writes},
    // approvals
    {"approval_desk_snapshot", RunMode::Inline, StoreAccess::Reads},
    {"approval_desk_sweep", RunMode::Inline, StoreAccess::Writes},
    {"approval_desk_policy", RunMode::Inline, StoreAccess::Writes},
    {"capability_catalog", RunMode::Inline, StoreAccess::Reads},
    {"resolve_approval_ticket", RunMode::Task, StoreAccess::Writes},
    {"approval_desk_decide", RunMode::Task, StoreAccess::Writes},
    {"approval_desk_decide_bot", RunMode::Task, StoreAccess::Writes},
    {"approval_desk_expired_notice", RunMode::Task, StoreAccess::Writes},
    // workspace
    {"workspace_list", RunMode::Inline, StoreAccess::Reads},
    {"workspace_read", RunMode::Inline, StoreAccess::Reads},
    {"workspace_write", RunMode::Inline, StoreAccess::Writes},
    {"workspace_search", RunMode::Inline, StoreAccess::Reads},
    {"workspace_pack_zip", RunMode::Inline, StoreAccess::Writes},
    {"workspace_apply_patch_cmd", RunMode::Inline, StoreAccess::Writes},
    {"checkpoints_list", RunMode::Inline, StoreAccess::Reads},
    {"checkpoint_rollback_cmd", RunMode::Inline, StoreAccess::Writes},
    {"undo_last_action", RunMode::Inline, StoreAccess::Writes},
    {"pty_start", RunMode::Inline, StoreAccess::Reads},
    {"pty_write", RunMode::Inline, StoreAccess::Reads},
    {"pty_resize", RunMode::Inline, StoreAccess::Reads},
    {"pty_read", RunMode::Inline, StoreAccess::Reads},
    {"pty_kill", RunMode::Inline, StoreAccess::Reads},
    {"pty_shells", RunMode::Inline, StoreAccess::Reads},
    {"sandbox_run", RunMode::Task, StoreAccess::Reads},
    {"pick_workspace_folder", RunMode::Task, StoreAccess::Reads},
    // tools
    {"http_tools_list", RunMode::Inline, StoreAccess::Reads},
    {"http_tool_save", RunMode::Inline, StoreAccess::Writes},
    {"http_tool_delete", RunMode::Inline, StoreAccess::Writes},
    {"http_tool_set_enabled", RunMode::Inline, StoreAccess::Writes},
    {"http_tool_set_secret", RunMode::Inline, StoreAccess::Writes},
    {"http_tool_import_openapi", RunMode::Inline, StoreAccess::Writes},
    {"http_tool_import_curl", RunMode::Inline, StoreAccess::Writes},
    {"http_tool_test", RunMode::Task, StoreAccess::Reads},
    {"run_builtin_tool_cmd", RunMode::Task, StoreAccess::Writes},
    // memory
    {"memory_list", RunMode::Inline, StoreAccess::Reads},
    {"memory_read", RunMode::Inline, StoreAccess::Reads},
    {"memory_upsert", RunMode::Inline, StoreAccess::Writes},
    {"memory_delete", RunMode::Inline, StoreAccess::Writes},
    {"memory_cache_stats", RunMode::Inline, StoreAccess::Reads},
    {"save_user_profile", RunMode::Inline, StoreAccess::Writes},
    {"mem_facts_list", RunMode::Inline, StoreAccess::Reads},
    {"mem_facts_extract", RunMode::Inline, StoreAccess::Writes},
    {"mem_facts_delete", RunMode::Inline, StoreAccess::Writes},
    {"pageindex_inspect", RunMode::Task, StoreAccess::Reads},
    {"repo_map_generate", RunMode::Inline, StoreAccess::Reads},
    {"workspace_fuzzy_find", RunMode::Inline, StoreAccess::Reads},
    {"git_workbench_status_cmd", RunMode::Inline, StoreAccess::Reads},
    {"git_workbench_commit_cmd", RunMode::Inline, StoreAccess::Writes},
    {"workspace_run_tests", RunMode::Inline, StoreAccess::Reads},
    {"rsi_get_dashboard", RunMode::Inline, StoreAccess::Reads},
    {"rsi_record_credit", RunMode::Inline, StoreAccess::Writes},
    {"rsi_restore_memory", RunMode::Inline, StoreAccess::Writes},
    {"rsi_report_connector", RunMode::Inline, StoreAccess::Writes},
    {"rsi_distill_skill", RunMode::Inline, StoreAccess::Writes},
    {"rsi_review_proposal", RunMode::Inline, StoreAccess::Writes},
    {"memory_recall", RunMode::Task, StoreAccess::Reads},
    {"memory_fts5_search", RunMode::Task, StoreAccess::Reads},
    // mcp
    {"mcp_list_servers", RunMode::Inline, StoreAccess::Reads},
    {"mcp_save_server", RunMode::Inline, StoreAccess::Writes},
    {"mcp_delete_server", RunMode::Inline, StoreAccess::Writes},
    {"mcp_set_glama_key", RunMode::Inline, StoreAccess::Writes},
    {"mcp_discover_workspace", RunMode::Inline, StoreAccess::Writes},
    {"skills_list_installed", RunMode::Inline, StoreAccess::Reads},
    {"skills_save_custom", RunMode::Inline, StoreAccess::Writes},
    {"skills_delete_installed", RunMode::Inline, StoreAccess::Writes},
    {"mcp_sync_tools", RunMode::Task, StoreAccess::Writes},
    {"mcp_call_tool", RunMode::Task, StoreAccess::Reads},
    {"mcp_inspect_capabilities", RunMode::Task, StoreAccess::Reads},
    {"mcp_marketplace_search", RunMode::Task, StoreAccess::Reads},
    {"mcp_marketplace_install", RunMode::Task, StoreAccess::Writes},
    {"mcp_oauth_connect", RunMode::Task, StoreAccess::Writes},
    {"skills_marketplace_search", RunMode::Task, StoreAccess::Reads},
    {"skills_marketplace_install", RunMode::Task, StoreAccess::Writes},
    // automation
    {"teach_list_tasks", RunMode::Inline, StoreAccess::Reads},
    {"teach_save_task", RunMode::Inline, StoreAccess::Writes},
    {"teach_delete_task", RunMode::Inline, StoreAccess::Writes},
    {"gui_observe_screen", RunMode::Inline, StoreAccess::Reads},
    {"gui_execute_action", RunMode::Inline, StoreAccess::Writes},
    {"gui_set_emergency_stop", RunMode::Inline, StoreAccess::Reads},
    {"gui_list_audit", RunMode::Inline, StoreAccess::Reads},
    {"ocr_image_attachment", RunMode::Task, StoreAccess::Reads},
    {"teach_status", RunMode::Task, StoreAccess::Reads},
    {"teach_start_record", RunMode::Task, StoreAccess::Reads},
    {"teach_cancel_start", RunMode::Inline, StoreAccess::Reads},
    {"teach_stop_record", RunMode::Task, StoreAccess::Writes},
    {"teach_replay_task", RunMode::Task, StoreAccess::Reads},
    {"gui_vision_step", RunMode::Task, StoreAccess::Reads},
    {"browser_som_observe", RunMode::Task, StoreAccess::Reads},
    {"browser_som_act", RunMode::Task, StoreAccess::Reads},
    {"sandbox_browser_action", RunMode::Task, StoreAccess::Reads},
    // office
    {"parse_document_attachment", RunMode::Task, StoreAccess::Reads},
    // im
    {"im_channels_list", RunMode::Inline, StoreAccess::Reads},
    {"im_channel_save", RunMode::Inline, StoreAccess::Writes},
    {"im_channel_delete", RunMode::Inline, StoreAccess::Writes},
    {"im_webhook_status", RunMode::Inline, StoreAccess::Reads},
    {"im_webhook_stop", RunMode::Inline, StoreAccess::Reads},
    {"triggers_list", RunMode::Inline, StoreAccess::Reads},
    {"trigger_save", RunMode::Inline, StoreAccess::Writes},
    {"trigger_delete", RunMode::Inline, StoreAccess::Writes},
    {"im_channel_clear_secret", RunMode::Task, StoreAccess::Writes},
    {"im_channel_test_send", RunMode::Task, StoreAccess::Reads},
    {"im_webhook_start", RunMode::Task, StoreAccess::Writes},
    {"trigger_run_now", RunMode::Task, StoreAccess::Writes},
    // companion
    {"companion_status", RunMode::Inline, StoreAccess::Reads},
    {"companion_stop", RunMode::Inline, StoreAccess::Reads},
    {"companion_create_pair_code", RunMode::Inline, StoreAccess::Reads},
    {"companion_revoke_device", RunMode::Inline, StoreAccess::Writes},
    {"companion_start", RunMode::Task, StoreAccess::Writes},
    // backup
    {"backup_data_bundle", RunMode::Inline, StoreAccess::Writes},
    {"restore_data_bundle", RunMode::Task, StoreAccess::Restore},
    {"restore_held_list", RunMode::Inline, StoreAccess::Reads},
    {"restore_take_held", RunMode::Inline, StoreAccess::Writes},
    {"legacy_detect_dirs", RunMode::Inline, StoreAccess::Reads},
    {"legacy_import_data", RunMode::Inline, StoreAccess::Writes},
    {"launch_verified_update", RunMode::Inline, StoreAccess::Reads},
    {"check_update_manifest", RunMode::Task, StoreAccess::Reads},
    {"download_verified_update", RunMode::Task, StoreAccess::Reads},
};

}  // namespace

const std::vector<KnownCommand>& known_commands() { return kKnownCommands; }

std::optional<RunMode> known_run_mode(std::string_view name) {
    // Built on the first call and kept for the life of the process; the language runs this
    // initialiser once even when threads race to it. It is a snapshot, so a first call from
    // another file's static initialiser, made before kKnownCommands is constructed, would leave
    // the index empty for good.
    static const std::unordered_map<std::string_view, RunMode> index = [] {
        std::unordered_map<std::string_view, RunMode> m;
        // emplace keeps the first entry for a name, so a duplicate row further down the table
        // would have no effect on lookups.
        for (const auto& k : kKnownCommands) m.emplace(k.name, k.mode);
        return m;
    }();
    auto it = index.find(name);
    if (it == index.end()) return std::nullopt;
    return it->second;
}

std::optional<StoreAccess> known_store_access(std::string_view name) {
    // Built from the same table as the run-mode index, so a name found in one is found in the
    // other. CommandTable::add and add_text depend on that when they dereference the result
    // unchecked.
    static const std::unordered_map<std::string_view, StoreAccess> index = [] {
        std::unordered_map<std::string_view, StoreAccess> m;
        for (const auto& k : kKnownCommands) m.emplace(k.name, k.access);
        return m;
    }();
    auto it = index.find(name);
    if (it == index.end()) return std::nullopt;
    return it->second;
}

std::string command_not_found_text(std::string_view name) {
    return fmt::format("Command {} not found", name);
}

namespace {

// The run mode of a known command; a row outside the command set is a
// programming fault, caught by the table test.
RunMode mode_or_abort(std::string_view name) {
    auto mode = known_run_mode(name);
    if (!mode) {
        // A string_view need not end in a zero byte, so the length is passed as the precision.
        std::fprintf(stderr, "unknown command registered: %.*s\n", static_cast<int>(name.size()),
                     name.data());
        std::abort();
    }
    return *mode;
}

}  // namespace

void CommandTable::add(std::string_view name, Handler handler) {
    // Braced initialisers are evaluated left to right: mode_or_abort ends the process on an
    // unknown name before known_store_access is dereferenced. Moving the mode behind the access in
    // the row would lose that guard. Adding a name a second time replaces its earlier row.
    rows_[std::string(name)] =
        CommandRow{mode_or_abort(name), std::move(handler), {}, *known_store_access(name)};
}

void CommandTable::add_text(std::string_view name, TextHandler handler) {
    // The plain handler stays empty here and the text handler stays empty in add; call_handler
    // tells the two kinds of row apart by testing which one is set.
    rows_[std::string(name)] =
        CommandRow{mode_or_abort(name), {}, std::move(handler), *known_store_access(name)};
}

// The pointer leads into the table itself, and dispatch_command hands it to tasks that run later.
// The table must therefore outlive those tasks, and a row must not be replaced while one of them
// may still use it.
const CommandRow* CommandTable::find(std::string_view name) const {
    auto it = rows_.find(std::string(name));
    return it == rows_.end() ? nullptr : &it->second;
}

// ---- arguments ---------------------------------------------------------------

std::string describe_unexpected(const Json& v) {
    // Names the value as it appears in the error texts. Scalars are shown with their content,
    // arrays and objects by kind only, which keeps a large argument out of the message. Floats and
    // strings go through a JSON dump, so 2.0 reads floating point `2.0` and stays distinct from
    // integer `2`, and a string comes out quoted and escaped.
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
        case Json::value_t::number_float: {
            std::string s = Json(v.get<double>()).dump();
            return fmt::format("floating point `{}`", s);
        }
        case Json::value_t::string: return fmt::format("string {}", Json(v.get<std::string>()).dump());
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        // Reached by the remaining JSON library kinds, binary and discarded values.
        default: return "value";
    }
}

namespace {

// For a value of the wrong kind: the text "x" given for a port yields: invalid type: string "x",
// expected u16.
std::string invalid_type(const Json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_unexpected(v), expected);
}

// For a value of the right kind that does not fit: 70000 given for a port yields: invalid value:
// integer `70000`, expected u16.
std::string invalid_value(const Json& v, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", describe_unexpected(v), expected);
}

// Integer conversion with range check; floats are never integers here.
template <class T>
Result<T> to_integer(const Json& v, std::string_view expected) {
    // Has to come before the signed test, because is_number_integer is true for unsigned values
    // too. Read as int64_t, an unsigned value above the signed maximum would turn negative.
    if (v.is_number_unsigned()) {
        uint64_t u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return fail(invalid_value(v, expected));
        return static_cast<T>(u);
    }
    // The JSON parser stores non-negative integers as unsigned, so parsed text arrives here with
    // negative numbers; values built in code may be signed and positive as well.
    if (v.is_number_integer()) {
        int64_t i = v.get<int64_t>();
        if constexpr (std::is_unsigned_v<T>) {
            // The sign is tested before the cast below. Cast to uint64_t, -1 becomes the largest
            // 64-bit value, which for a u64 argument equals the limit and would pass as in range.
            if (i < 0) return fail(invalid_value(v, expected));
            if (static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max()))
                return fail(invalid_value(v, expected));
        } else {
            // Both bounds are compared as int64_t. For T = int64_t neither test can fail, so the
            // checks matter only for narrower signed types.
            if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
                i > static_cast<int64_t>(std::numeric_limits<T>::max()))
                return fail(invalid_value(v, expected));
        }
        return static_cast<T>(i);
    }
    // Floats end here even when they are whole: 3.0 is refused as floating point `3.0` and is not
    // converted to 3.
    return fail(invalid_type(v, expected));
}

Result<std::string> to_text(const Json& v) {
    if (!v.is_string()) return fail(invalid_type(v, "a string"));
    return v.get<std::string>();
}

Result<bool> to_bool(const Json& v) {
    if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
    return v.get<bool>();
}

Result<double> to_double(const Json& v) {
    // Integers are accepted as well, so 5 reads as 5.0. Beyond 2^53 an integer may be rounded to
    // the nearest double.
    if (!v.is_number()) return fail(invalid_type(v, "f64"));
    return v.get<double>();
}

Result<std::vector<std::string>> to_text_list(const Json& v) {
    if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
    std::vector<std::string> out;
    out.reserve(v.size());
    // Stops at the first element that is not a string and returns its error, which describes the
    // element but not its position. A null element counts as such a failure; an empty array gives
    // an empty list.
    for (const auto& e : v) out.push_back(TRY(to_text(e)));
    return out;
}

}  // namespace

namespace {

// The mutex guards the list of reads. The flag is atomic so that argument readers can test it
// without taking the lock when no probe is running.
struct ProbeState {
    std::mutex mutex;
    std::atomic<bool> active{false};
    std::vector<ArgRead> reads;
};

// One state serves the whole process and all threads, so probes must not overlap: a second one
// clears what the first has gathered, and the end of either stops the recording for both.
ProbeState& probe_state() {
    static ProbeState state;
    return state;
}

}  // namespace

ArgsProbe::ArgsProbe() {
    auto& p = probe_state();
    std::lock_guard lock(p.mutex);
    // Cleared before recording starts, so the probe begins with an empty list even if a late read
    // was added after the previous probe ended.
    p.reads.clear();
    p.active = true;
}

ArgsProbe::~ArgsProbe() {
    auto& p = probe_state();
    std::lock_guard lock(p.mutex);
    p.active = false;
    p.reads.clear();
}

std::vector<ArgRead> ArgsProbe::take() {
    auto& p = probe_state();
    std::lock_guard lock(p.mutex);
    // Empties the list without ending the recording: a second take returns only the reads noted
    // since the first.
    return std::exchange(p.reads, {});
}

// Relaxed order is enough, because the flag publishes no other data; the list is reached only
// under the mutex.
bool Args::args_probe_active() { return probe_state().active.load(std::memory_order_relaxed); }

void Args::note(std::string_view key, bool required, std::string_view kind, Json sample,
                std::vector<std::string> optional_fields) const {
    auto& p = probe_state();
    // Tested before the lock, which keeps the usual path without a probe cheap. A reader that
    // passes the test just as the probe ends can still add its entry afterwards; the next probe's
    // constructor drops it.
    if (!p.active.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(p.mutex);
    p.reads.push_back(ArgRead{command_, std::string(key), required, std::string(kind), std::move(sample),
                              std::move(optional_fields)});
}

Args::Args(std::string_view command, const Json& object)
    : command_(command), object_(object.is_object() ? object : Json::object()) {}

// Gives argument errors a common frame. The converters return only the cause, and the key and
// command are added here, once, on the way out.
std::string Args::error(std::string_view key, std::string_view cause) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, cause);
}

// For key id of command delete_bot the full text is: invalid args `id` for command `delete_bot`:
// command delete_bot missing required key id.
std::string Args::missing(std::string_view key) const {
    return error(key, fmt::format("command {} missing required key {}", command_, key));
}

// Treats an explicit null like an absent key, which is what the optional readers want. The pointer
// leads into object_ and is valid no longer than this Args.
const Json* Args::find(std::string_view key) const {
    auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return nullptr;
    return &*it;
}

// Unlike find, this is true for a key whose value is null, so a handler can tell a null that was
// sent from a key that was left out.
bool Args::present(std::string_view key) const { return object_.contains(key); }

// Has three outcomes: an absent or null key succeeds with an empty optional, a value the converter
// accepts succeeds with that value, and a refused one fails with the framed error. A wrong type is
// thus an error for optional arguments too and is not taken as absent.
template <class T, class Conv>
Result<std::optional<T>> Args::read_opt(std::string_view key, Conv conv) const {
    const Json* v = find(key);
    if (!v) return std::optional<T>{};
    auto r = conv(*v);
    if (!r) return fail(error(key, r.error()));
    return std::optional<T>(std::move(*r));
}

namespace {
// Strips the two layers read_opt returns. A failure already carries the key and command and passes
// through unchanged; a success without a value becomes the missing-key error.
template <class T>
Result<T> require(Result<std::optional<T>> r, const Args& args, std::string_view key) {
    if (!r) return fail(r.error());
    if (!*r)
        return fail(args.error(key, fmt::format("command {} missing required key {}", args.command(), key)));
    return std::move(**r);
}
}  // namespace

// Generates the optional and the required reader for a type. Both note the read before converting,
// so the probe also sees reads that then fail. The required one tests for null itself: read_opt
// would fold null into absence, and the caller would be told the key is missing instead of invalid
// type: null. NullExpected should match the text the converter uses, or null and other wrong kinds
// would be reported with different expectations.
#define TQ_ARG_PAIR(Name, OptName, T, Conv, NullExpected)                                   \
    Result<std::optional<T>> Args::OptName(std::string_view key) const {                    \
        note(key, false, NullExpected);                                                     \
        return read_opt<T>(key, Conv);                                                      \
    }                                                                                       \
    Result<T> Args::Name(std::string_view key) const {                                      \
        note(key, true, NullExpected);                                                      \
        auto it = object_.find(key);                                                        \
        if (it != object_.end() && it->is_null())                                           \
            return fail(error(key, invalid_type(*it, NullExpected)));                       \
        return require<T>(read_opt<T>(key, Conv), *this, key);                              \
    }

// The preprocessor splits arguments at commas outside parentheses. The lambdas pass because their
// commas stand inside a call's parentheses; a type such as a two-parameter template would need an
// alias first.
TQ_ARG_PAIR(text, opt_text, std::string, to_text, "a string")
TQ_ARG_PAIR(boolean, opt_bool, bool, to_bool, "a boolean")
TQ_ARG_PAIR(i64, opt_i64, int64_t, [](const Json& v) { return to_integer<int64_t>(v, "i64"); }, "i64")
TQ_ARG_PAIR(u64, opt_u64, uint64_t, [](const Json& v) { return to_integer<uint64_t>(v, "u64"); }, "u64")
TQ_ARG_PAIR(u32, opt_u32, uint32_t, [](const Json& v) { return to_integer<uint32_t>(v, "u32"); }, "u32")
TQ_ARG_PAIR(port, opt_port, uint16_t, [](const Json& v) { return to_integer<uint16_t>(v, "u16"); }, "u16")
TQ_ARG_PAIR(number, opt_number, double, to_double, "f64")
TQ_ARG_PAIR(text_list, opt_text_list, std::vector<std::string>, to_text_list, "a sequence")

#undef TQ_ARG_PAIR

Result<Json> Args::value(std::string_view key) const {
    // A null is returned here as an ordinary value, and only an absent key fails. opt_value
    // differs: it goes through find and reports null as no value.
    note(key, true, "value");
    auto it = object_.find(key);
    if (it == object_.end()) return fail(missing(key));
    return *it;
}

Result<std::optional<Json>> Args::opt_value(std::string_view key) const {
    note(key, false, "value");
    const Json* v = find(key);
    if (!v) return std::optional<Json>{};
    return std::optional<Json>(*v);
}

// ---- dispatch ----------------------------------------------------------------

namespace {

boost::asio::thread_pool& task_pool() {
    // hardware_concurrency may return 0 when the count is unknown, so the minimum also covers that
    // case: 0 and 2 both give 4 threads, 16 gives 16. The pool is created on first use.
    static boost::asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
    return pool;
}

// Turns the result of either kind of handler into one answer. A failure carries its message as a
// JSON string; a text reply leaves the value null and fills text, which answer_text later uses to
// choose between them.
CommandAnswer call_handler(const CommandRow& row, AppState& state, const CommandCall& call) {
    Args args(call.name, call.args);
    if (row.text_handler) {
        Result<ReplyText> r = row.text_handler(state, args);
        if (!r) return CommandAnswer{false, Json(r.error()), {}};
        return CommandAnswer{true, Json(), std::move(r->text)};
    }
    Result<Json> r = row.handler(state, args);
    if (!r) return CommandAnswer{false, Json(r.error()), {}};
    return CommandAnswer{true, std::move(*r), {}};
}

// A command that throws (memory run out on a hostile file, a library's own
// exception) is answered as failed and logged; it never ends the process.
CommandAnswer run_handler(const CommandRow& row, AppState& state, const CommandCall& call) {
    std::string why;
    try {
        return call_handler(row, state, call);
    } catch (const std::bad_alloc&) {
        why = "内存不足";
    } catch (const std::exception& e) {
        // An exception's message may hold arbitrary bytes, while the text built from it goes into
        // a JSON string and the log.
        why = util::sanitize_utf8(e.what());
    } catch (...) {
        why = "未知异常";
    }
    const std::string text = fmt::format("命令 {} 内部错误：{}", call.name, why);
    write_log_line(state.data_dir, "ERROR", text);
    return CommandAnswer{false, Json(text), {}};
}

// Values in an answer's first two levels past which it counts as large (a
// list of thousands of sessions, not the usual reply).
constexpr size_t kLargeAnswerValues = 2000;

// Looks only two levels deep, so the cost grows with the number of top-level items and not with
// the whole tree. An object with a 3000-entry list and a short string counts 2 + 3000 = 3002,
// which is above the limit of 2000. A scalar counts 1 whatever its length.
size_t answer_breadth(const Json& v) {
    if (!v.is_structured()) return 1;
    size_t n = v.size();
    for (const auto& item : v)
        if (item.is_structured()) n += item.size();
    return n;
}

// Text past which a reply written as text counts as large.
constexpr size_t kLargeAnswerBytes = 1 << 20;

void deliver(const CommandCall& call, CommandAnswer answer) {
    // Measured before the answer is moved into the callback, since a moved-from answer no longer
    // tells its size. Either measure is enough: text above 1048576 bytes, or more than 2000
    // values.
    const bool large =
        answer.text.size() > kLargeAnswerBytes || answer_breadth(answer.value) > kLargeAnswerValues;
    // The callback may be empty; the command has run all the same and its answer is dropped.
    if (call.answer) call.answer(std::move(answer));
    // The freed tree of a large answer stays resident in the allocator's
    // free lists (tens of MiB for the start-up answer of a big data folder);
    // hand those pages back once the answer has gone out.
    if (large) ::malloc_trim(0);
}

}  // namespace

TaskSpawner default_task_spawner() {
    // Pool threads live until exit, which may never run OpenSSL's per-thread
    // clean-up; a task's TLS or hashing state is freed when the task ends.
    return [](std::function<void()> fn) {
        boost::asio::post(task_pool(), [fn = std::move(fn)] {
            fn();
            OPENSSL_thread_stop();
        });
    };
}

// Blocks until the outstanding tasks are done and the pool's threads have ended. The static pool
// is not started again, so this belongs at the end of the process: a task posted afterwards would
// not run.
void join_task_pool() { task_pool().wait(); }

bool dispatch_command(const CommandTable& table, AppState& state, CommandCall call,
                      const TaskSpawner& spawn) {
    const CommandRow* row = table.find(call.name);
    // False means only that no row has this name, and the callback is then not called. Once a row
    // is found the function returns true, even if the command is refused or fails; the answer
    // itself carries that.
    if (!row) return false;
    if (row->access == StoreAccess::Writes) {
        // While a restore runs a write would be swept away by it: refused
        // with the reason. A writer keeps its turn until it has answered,
        // a task (a chat turn, a group run) included, so a restore starting
        // beside it waits for it (or stops it) before its safety snapshot.
        auto turn = state.restore_gate.writer();
        if (!turn) {
            deliver(call, CommandAnswer{false, Json(turn.error()), {}});
            return true;
        }
        // The turn is a local here, so it is held through the handler and the delivery and
        // released on return. The task path below gives it up before delivering.
        if (row->mode == RunMode::Inline) {
            deliver(call, run_handler(*row, state, call));
            return true;
        }
        // std::function needs a callable that can be copied, so the turn sits behind a shared
        // pointer: copies of the closure share a single turn. The optional lets the task end it
        // early with reset, and if the task is discarded without running, destroying the last copy
        // releases it.
        auto held = std::make_shared<std::optional<RestoreGate::Turn>>(std::move(*turn));
        // The row and state are not copied, so both must outlive the task. The call is moved in,
        // which is why this function does not touch it again after spawning.
        spawn([row, &state, call = std::move(call), held]() mutable {
            CommandAnswer answer = run_handler(*row, state, call);
            // The turn goes before the answer: a caller that starts a
            // restore on hearing it never waits behind this task.
            held->reset();
            deliver(call, std::move(answer));
        });
        return true;
    }
    // Reads and Restore both arrive here without a turn. A restore waits for the writers, so if
    // its own command held a turn it would be waiting for itself.
    if (row->mode == RunMode::Inline) {
        deliver(call, run_handler(*row, state, call));
        return true;
    }
    spawn([row, &state, call = std::move(call)]() mutable { deliver(call, run_handler(*row, state, call)); });
    return true;
}

std::string reply_text(const Json& value) {
    // Writes compact JSON on one line with non-ASCII characters kept as UTF-8. Invalid bytes are
    // replaced, because the default handling throws, and this call stands outside run_handler's
    // catch clauses.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string answer_text(CommandAnswer answer) {
    // An empty text marks an answer that lives in value, as failed answers do. A text handler
    // should therefore not succeed with an empty string: its value is null, and the reply would
    // read null.
    return answer.text.empty() ? reply_text(answer.value) : std::move(answer.text);
}

}  // namespace tq::core
