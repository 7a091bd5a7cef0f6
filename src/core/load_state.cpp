#include "core/load_state.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "approvals/im_cards.hpp"
#include "automation/teach_store.hpp"
#include "backup/legacy_import.hpp"
#include "backup/restore_journal.hpp"
#include "chat/session_store.hpp"
#include "companion/stores.hpp"
#include "core/app_state.hpp"
#include "core/entry.hpp"
#include "core/key_identity.hpp"
#include "core/log.hpp"
#include "core/store_files.hpp"
#include "im/cards.hpp"
#include "im/channels.hpp"
#include "knowledge/backfill.hpp"
#include "memory/memory_store.hpp"
#include "platform/data_protection.hpp"
#include "platform/pids_cgroup.hpp"
#include "skills/installed_skills.hpp"
#include "tools/net_proxy.hpp"
#include "triggers/store.hpp"
#include "util/ids.hpp"
#include "util/private_files.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "workspace/workspace_files.hpp"

namespace tq::core {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSettingsFile = "settings.json";
constexpr std::string_view kModelsFile = "models.json";
constexpr size_t kBackfillStackBytes = 2 * 1024 * 1024;
constexpr std::string_view kSmartRoutingMigratedLine =
    "Migrated legacy smart_routing_enabled=true default to strict selected-model mode";

bool file_missing(const fs::path& path) {
    std::error_code ec;
    return !fs::exists(path, ec) && !ec;
}

// ---------------------------------------------------------------- named call sites

std::shared_ptr<memory::MemoryStore> open_memory_store(const fs::path& data_dir) {
    return memory::open_memory_store(data_dir);
}

std::shared_ptr<CompanionHub> load_companion_store(const fs::path& data_dir, SecretStore& secrets) {
    return companion::load_companion_store(data_dir, secrets);
}

// The IM card registries are refilled from im_cards_state.json and
// im_approval_cards.json.
void restore_im_card_registries(const fs::path& data_dir) {
    approvals::load_approval_card_registry(data_dir);
    im::load_im_card_state(data_dir);
}

// The previous desktop edition's data, once per data folder.
void import_previous_edition(AppState& state) { backup::auto_import_legacy(state); }

void kb_backfill_thread(const fs::path& data_dir) { knowledge::kb_backfill_thread(data_dir); }

void start_knowledge_backfill(const fs::path& data_dir) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kBackfillStackBytes);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    auto* arg = new fs::path(data_dir);
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
            std::unique_ptr<fs::path> dir(static_cast<fs::path*>(p));
            // Background work beside the window's start: its own thread, so
            // lowering it touches no thread that runs the user's work.
            (void)::pthread_setname_np(::pthread_self(), "tq-kb-backfill");
            (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
            kb_backfill_thread(*dir);
            return nullptr;
        },
        arg);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete arg;
        std::fprintf(stderr, "cannot start the knowledge back-fill thread: %s\n",
                     std::generic_category().message(rc).c_str());
        std::abort();
    }
}

// Leftovers of workspace writes that a crash cut short. The tree can be
// large, so the walk runs beside the start at low priority; without a
// thread the leftovers wait for the next start.
void start_workspace_sweep(const fs::path& root) {
    if (root.empty()) return;
    try {
        std::thread([root] {
            (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
            sweep_dead_workspace_temp_files(root);
        }).detach();
    } catch (const std::system_error&) {
    }
}

// ---------------------------------------------------------------- steps

// What a crash left behind, and folders or files made readable to others by
// earlier versions.
void tidy_data_folder(const fs::path& data_dir) {
    sweep_dead_temp_files(data_dir);
    if (auto key = platform::default_user_key_path(); !key.empty())
        sweep_dead_temp_files(key.parent_path(), 1);
    // Sandbox groups a killed run of the program could not remove.
    if (::geteuid() == 0) (void)platform::PidsCgroup::remove_stale();
    for (const char* dir : {"memory", "memory/semantic", "memory/episodic", "shared", "workspace",
                            "webview", "webview-cache", "skills"})
        util::tighten_private_dir(data_dir / dir);
    for (const char* file : {"knowledge.db", "knowledge.db-wal", "knowledge.db-shm",
                             "webview/hsts-storage.sqlite", "webview-cache/hsts-storage.sqlite"})
        util::tighten_private_file(data_dir / file);
}

AppSettings load_settings(const fs::path& data_dir, SecretStore& secrets) {
    const fs::path path = data_dir / kSettingsFile;
    const auto workspace = [&] { return workspace::default_workspace_dir(data_dir).string(); };
    AppSettings settings;
    if (file_missing(path)) {
        settings = default_settings();
        settings.workspace_root = workspace();
        (void)write_settings_json(path, settings);
    } else {
        auto loaded = load_store<AppSettings>(path, default_settings());
        settings = std::move(loaded.value);
        if (loaded.state != StoreLoad::loaded) {
            // A damaged file must not point the workspace at whatever folder
            // the process started in. Memory only: the file stays as it is.
            settings.workspace_root = workspace();
        }
        bool write = false;
        if (loaded.state == StoreLoad::loaded && util::trim(settings.workspace_root).empty()) {
            settings.workspace_root = workspace();
            write = true;
        }
        if (settings.smart_routing_enabled && !settings.smart_routing_opt_in) {
            settings.smart_routing_enabled = false;
            write_log_line(data_dir, "INFO", kSmartRoutingMigratedLine);
            write = true;
        }
        if (write) (void)write_settings_json(path, settings);
    }
    settings.glama_api_key_set = has_secret(secrets, "marketplace:glama_api_key");
    return settings;
}

std::vector<gateway::ModelProfile> load_models(const fs::path& data_dir, SecretStore& secrets) {
    const fs::path path = data_dir / kModelsFile;
    std::vector<gateway::ModelProfile> models;
    if (file_missing(path)) {
        models = gateway::default_model_profiles();
        (void)gateway::save_model_profiles_to(path, models);
    } else {
        models = load_json_with_backup<std::vector<gateway::ModelProfile>>(path);
        // Held in memory only until the list is next saved.
        if (models.empty()) models = gateway::default_model_profiles();
    }
    (void)secrets;
    return models;
}

// A store that names one id twice keeps the first record of it.
template <class T>
void keep_first_of_ids(const fs::path& data_dir, std::string_view store, std::vector<T>& records) {
    for (const auto& id : util::drop_repeated_ids(records))
        write_log_line(data_dir, "WARN",
                       fmt::format("{}: a second record with id {} was left out", store, id));
}

// Keys stored before they were kept with their record's identity are bound
// once, to the records as the user's own stores hold them: before anything
// from outside (a previous edition's folder, a restore left unfinished) can
// put its records under the same ids.
void bind_existing_keys_once(AppState& state) {
    auto models = state.models.lock();
    auto servers = state.mcp_servers.lock();
    auto tools = state.http_tools.lock();
    im::ImChannelList channels =
        im::read_im_channels_value(*state.im_channels.lock()).value_or(im::ImChannelList{});
    if (auto bound = bind_existing_keys(state.secrets, *models, *servers, channels, *tools); !bound)
        write_log_line(state.data_dir, "ERROR", bound.error());
    if (auto bound = bind_parked_keys(state.secrets, *models, *servers, channels); !bound)
        write_log_line(state.data_dir, "ERROR", bound.error());
}

// Every record's key flags say what it can read, however it arrived.
void set_all_key_flags(AppState& state) {
    set_key_flags(state.secrets, *state.models.lock());
    set_key_flags(state.secrets, *state.mcp_servers.lock());
    auto value = state.im_channels.lock();
    im::ImChannelList channels = im::read_im_channels_value(*value).value_or(im::ImChannelList{});
    set_key_flags(state.secrets, channels);
    *value = json::write_value(channels);
}

}  // namespace

bool knowledge_backfill_wanted(std::optional<std::string_view> kb_warm) {
    if (!kb_warm || !util::is_valid_utf8(*kb_warm)) return true;
    const std::string word = util::to_lower_unicode(util::trim(*kb_warm));
    return !(word == "0" || word == "no" || word == "off" || word == "false");
}

std::shared_ptr<AppState> load_app_state() { return load_app_state_in(resolve_data_dir()); }

std::shared_future<std::shared_ptr<AppState>> start_loading_state(const fs::path& data_dir) {
    return std::async(std::launch::async, [data_dir] { return load_app_state_in(data_dir); }).share();
}

AppSettings read_saved_settings(const fs::path& data_dir) {
    const fs::path path = data_dir / kSettingsFile;
    std::error_code ec;
    // Only a plain file: a fifo would block the start.
    if (!fs::is_regular_file(path, ec)) return default_settings();
    // Read as the load reads it, but a damaged file is left for the load to copy aside.
    auto text = read_store_bytes(path);
    if (!text || !util::is_valid_utf8(*text)) return default_settings();
    auto settings = read_settings_text(*text);
    return settings ? std::move(*settings) : default_settings();
}

std::shared_ptr<AppState> load_app_state_in(const fs::path& data_dir) {
    if (auto format = check_data_format(data_dir); !format)
        write_log_line(data_dir, "ERROR", format.error());

    tidy_data_folder(data_dir);
    auto state = std::make_shared<AppState>(data_dir);
    state->memory = open_memory_store(data_dir);

    *state->settings.lock() = load_settings(data_dir, state->secrets);
    start_workspace_sweep(state->settings.lock()->workspace_root);
    *state->models.lock() = load_models(data_dir, state->secrets);
    keep_first_of_ids(data_dir, "models", *state->models.lock());
    *state->sessions.lock() = chat::load_session_list(data_dir);
    *state->bots.lock() = agents::load_bot_store(data_dir);
    *state->groups.lock() = agents::load_groups(data_dir);
    *state->tickets.lock() = approvals::load_ticket_store(data_dir);

    mcp::McpServerList mcp = mcp::load_mcp_servers(data_dir);
    keep_first_of_ids(data_dir, "mcp_servers", mcp);
    *state->mcp_servers.lock() = std::move(mcp);
    tools::HttpToolList http_tools = tools::load_http_tools(data_dir);
    keep_first_of_ids(data_dir, "http_tools", http_tools);
    *state->http_tools.lock() = std::move(http_tools);
    im::ImChannelList channels = im::load_im_channels(data_dir);
    keep_first_of_ids(data_dir, "im_channels", channels);
    *state->im_channels.lock() = json::write_value(channels);
    restore_im_card_registries(data_dir);
    bind_existing_keys_once(*state);

    import_previous_edition(*state);

    *state->triggers.lock() = triggers::read_trigger_rules(data_dir / triggers::kTriggersFile);
    *state->teach_tasks.lock() = automation::teach_tasks_json(automation::load_teach_tasks(data_dir));
    *state->skills.lock() = skills::load_installed_skills(data_dir);
    state->companion = load_companion_store(data_dir, state->secrets);
    state->im_inbound = std::make_shared<ImInboundHub>();
    // Every store is loaded: a restore the last run died in is settled now.
    (void)backup::recover_interrupted_restore(*state);
    set_all_key_flags(*state);
    for (auto& text : take_stores_moved_aside(data_dir)) {
        write_log_line(data_dir, "WARN", text);
        backup::add_startup_notice(data_dir, std::move(text));
    }

    write_log_line(
        data_dir, "INFO",
        fmt::format(
            "Tavro Qenta v{} initialized ({} models, {} bots, {} sessions, {} mcp, {} http_tools, "
            "{} im_channels, {} triggers, {} teach)",
            kAppVersion, state->models.lock()->size(), state->bots.lock()->size(),
            state->sessions.lock()->size(), state->mcp_servers.lock()->size(),
            state->http_tools.lock()->size(), state->im_channels.lock()->size(),
            state->triggers.lock()->size(), state->teach_tasks.lock()->size()));

    const char* kb_warm = std::getenv("TAVRO_KB_WARM");
    if (knowledge_backfill_wanted(kb_warm ? std::optional<std::string_view>(kb_warm)
                                          : std::nullopt))
        start_knowledge_backfill(data_dir);

    tools::install_system_proxy_resolver();
    state->http = std::make_shared<const util::HttpClient>();
    return state;
}

}  // namespace tq::core
