/*
 * Binds command names to handlers that turn page arguments into gateway calls and the results into
 * JSON. A handler reads its arguments first, copies what it needs out of the shared AppState under
 * a short lock, then runs the slow work on that copy. TRY ends a handler at the first failure and
 * passes the error on as the reply, so the order of the TRY lines decides which error the page
 * sees and what has already happened by then.
 */
#include "gateway/periphery_commands.hpp"

#include "backup/record_rules.hpp"
#include "chat/usage_report.hpp"
#include "core/app_state.hpp"
#include "gateway/arena.hpp"
#include "gateway/catalogue.hpp"
#include "gateway/conn_test.hpp"
#include "gateway/discovery.hpp"
#include "gateway/engine_probe.hpp"
#include "gateway/eval_suites.hpp"
#include "gateway/hw_probe.hpp"
#include "gateway/ledger_status.hpp"
#include "gateway/local_engines.hpp"

namespace tq::gateway {

namespace {

using core::AppState;
using core::Args;

// Starts from an explicit array so that an empty profile list is sent as [] and not as null.
Json profiles_reply(const std::vector<ModelProfile>& profiles) {
    Json out = Json::array();
    for (const auto& p : profiles) out.push_back(serialize_model_profile(p));
    return out;
}

// Falls back to one client shared by all callers when the state has none. It is static because a
// reference is returned, which must outlive this call.
const util::HttpClient& http_of(AppState& state) {
    static const util::HttpClient fallback;
    return state.http ? *state.http : fallback;
}

// The URL is copied out so that the settings lock is released at the end of that statement and not
// held while the engines are probed.
std::vector<LocalEngineStatus> probe_engines(AppState& state) {
    const std::string ollama_url = state.settings.lock()->ollama_url;
    return probe_local_engines(http_of(state), ollama_url);
}


// The import rule is asked before any argument is read, so a refusal leaves the profiles
// untouched. The reply is the list the installation returns, not just the new entry.
Result<Json> install_preset_cmd(AppState& state, const Args& args) {
    TRY(backup::import_rule("providerPreset", "models"));
    const std::string preset_id = TRY(args.text("presetId"));
    const auto api_key = TRY(args.opt_text("apiKey"));
    const auto base_override = TRY(args.opt_text("baseUrlOverride"));
    const auto model_override = TRY(args.opt_text("modelOverride"));
    auto list = TRY(install_provider_preset(state, preset_id, api_key, base_override, model_override));
    return profiles_reply(list);
}

// Serves both the status and the clear command. Clearing empties the cooldowns only; the rest of
// the ledger stays.
Result<Json> ledger_status_cmd(AppState& state, bool clear) {
    RouterStatus status;
    {
        // Clearing and snapshot share one lock, so no routing can add a cooldown between them and
        // the reply shows the cleared state. The JSON is built after the lock is gone.
        auto ledger = state.router.lock();
        if (clear) ledger->cooldowns.clear();
        status = router_status_snapshot(*ledger);
    }
    return router_ledger_json(status);
}

Result<Json> import_local_cmd(AppState& state, const Args& args) {
    TRY(backup::import_rule("localEngineImport", "models"));
    const std::string engine = TRY(args.text("engineName"));
    const std::string base = TRY(args.text("baseUrl"));
    const std::string model = TRY(args.text("modelName"));
    return profiles_reply(TRY(add_local_engine_profile(state, engine, base, model)));
}

Result<Json> hardware_probe_cmd(AppState& state, const Args&) {
    RamAndVram figures;
    try {
        figures = query_ram_and_vram();
    } catch (...) {
        // A failed hardware query still gives a reply, built on these fixed figures. The engine
        // probe runs outside the try, so an exception from it is not absorbed here.
        figures = {16, "CPU", 0};
    }
    return json::write_value(runtime_hardware_probe(figures, probe_engines(state)));
}

Result<Json> fetch_models_cmd(AppState& state, const Args& args) {
    const DiscoveryRequest req = TRY(resolve_discovery_request(state, args));
    return provider_models_json(TRY(fetch_models_for_provider(req, http_of(state))));
}

Result<Json> test_profile_cmd(AppState& state, const Args& args) {
    const std::string id = TRY(args.text("id"));
    return json::write_value(TRY(test_model_connectivity(id, state)));
}

Result<Json> arena_cmd(AppState& state, const Args& args) {
    const auto ids = TRY(args.text_list("modelIds"));
    const std::string prompt = TRY(args.text("prompt"));
    // The comparison works on a copy: profiles edited while the models answer do not affect it,
    // and the lock is not held during the calls.
    const std::vector<ModelProfile> profiles = *state.models.lock();
    return json::write_value(TRY(arena_compare(profiles, ids, prompt, one_profile_call(state))));
}

Result<Json> eval_cmd(AppState& state, const Args& args) {
    const auto bot_id = TRY(args.opt_text("botId"));
    const auto model_id = TRY(args.opt_text("modelId"));
    const auto cases = TRY(args.record<std::vector<EvalCaseInput>>("cases"));
    // Bots and models are copied in separate statements, so the two locks are never held together
    // and no lock order has to be kept. The copies may therefore stem from slightly different
    // moments.
    const std::vector<agents::BotProfile> bots = agents::clone_bot_profiles(*state.bots.lock());
    const std::vector<ModelProfile> profiles = *state.models.lock();
    return json::write_value(TRY(run_eval_suite(bots, profiles, bot_id, model_id, cases, one_profile_call(state))));
}

}  // namespace

// Handlers with the table's signature are passed directly; lambdas adapt the others, such as the
// two commands that differ only in the clear flag.
void register_periphery_commands(core::CommandTable& table) {
    table.add("provider_catalog_list", [](AppState&, const Args&) -> Result<Json> { return provider_catalog_json(); });
    table.add("provider_install_preset", install_preset_cmd);
    table.add("router_ledger_status", [](AppState& s, const Args&) { return ledger_status_cmd(s, false); });
    table.add("router_clear_cooldowns", [](AppState& s, const Args&) { return ledger_status_cmd(s, true); });
    table.add("import_local_engine_model", import_local_cmd);
    table.add("probe_local_engines",
              [](AppState& s, const Args&) -> Result<Json> { return json::write_value(probe_engines(s)); });
    table.add("runtime_hardware_probe", hardware_probe_cmd);
    table.add("check_ollama",
              [](AppState& s, const Args&) -> Result<Json> { return json::write_value(check_ollama(s)); });
    table.add("import_ollama_models", [](AppState& s, const Args&) -> Result<Json> {
        // Checked before the import starts, as in the other two importing commands.
        TRY(backup::import_rule("ollamaImport", "models"));
        return ollama_import_json(TRY(import_ollama_models(s)));
    });
    table.add("test_model_profile", test_profile_cmd);
    table.add("fetch_provider_models", fetch_models_cmd);
    table.add("arena_compare_cmd", arena_cmd);
    table.add("eval_run_suite_cmd", eval_cmd);
    table.add("usage_cost_report_cmd",
              [](AppState& s, const Args&) -> Result<Json> { return chat::usage_cost_report_cmd(s); });
}

}  // namespace tq::gateway
