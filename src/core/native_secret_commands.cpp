/*
 * Handles the two commands that ask the user for a secret in the native prompt and store it. Each
 * first settles the identifier, then blocks on the prompt, and only with a non-blank answer stores
 * the value and updates what the record or the settings say about it. A secret goes to the slot of
 * an existing record, or under a plain name when no record has that identifier yet. The reply
 * carries the identifier and a saved flag but never the secret; errors leave early through TRY.
 */
#include "core/native_secret_commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "core/app_state.hpp"
#include "core/key_identity.hpp"
#include "core/secret_store.hpp"
#include "core/shell_hooks.hpp"
#include "core/store_files.hpp"
#include "gateway/model_profile.hpp"
#include "im/channels.hpp"
#include "mcp/commands.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"

namespace tq::core {
namespace {

// The prompt blocks this pool thread until the user answers; an exception
// out of it is reported, never let through the pool.
Result<std::optional<std::string>> ask_for_secret() {
    try {
        return prompt_secret_native();
    } catch (const std::exception& e) {
        return fail(fmt::format(fmt::runtime(kPromptCrashedText), e.what()));
    } catch (...) {
        return fail(fmt::format(fmt::runtime(kPromptCrashedText), "unknown"));
    }
}

// A blank identifier counts as absent. The callers send a made-up one back in the reply, so the
// page can save the new record under the identifier its secret was stored for.
std::string given_or_new(const std::optional<std::string>& given, std::string_view prefix, size_t n) {
    std::string id = given ? util::trim(*given) : std::string();
    return id.empty() ? util::make_id(prefix, n) : id;
}

Result<Json> cmd_save_model_key_native(AppState& state, const Args& args) {
    auto given = TRY(args.opt_text("modelId"));
    std::string id = given_or_new(given, "mdl_", 8);
    // Asked before the models lock is taken; otherwise the list would stay locked for as long as
    // the user takes to answer.
    auto secret = TRY(ask_for_secret());
    // No answer and a blank answer both mean nothing is saved, and the command still succeeds.
    // Trimming serves this test only; the value is handed on as typed.
    const bool saved = secret && !util::trim(*secret).empty();
    std::vector<std::string> left_out;  // HTTP tools the value is not for
    Json models = Json::array();
    {
        // Held across lookup, store, file write and building the reply, so the models sent back
        // are the list just saved.
        auto list = state.models.lock();
        if (saved) {
            // Typed for the record as it stands; a record not saved yet
            // takes the key when the user saves it.
            auto it = std::find_if(list->begin(), list->end(),
                                   [&](const gateway::ModelProfile& p) { return p.id == id; });
            if (it != list->end()) {
                // A failed store returns here, before the flags change or the models file is
                // written.
                TRY_VOID(store_key(state.secrets, model_key_slot(*it), *secret));
                set_key_flags(state.secrets, *it);
            } else {
                TRY_VOID(
                    store_unbound_key(state.secrets, gateway::model_key_secret_name(id), *secret));
            }
            TRY_VOID(gateway::save_models_file(state.data_dir, *list));
        }
        for (const auto& p : *list) models.push_back(gateway::serialize_model_profile(p));
    }
    return Json{{"modelId", id}, {"saved", saved}, {"models", std::move(models)}};
}

// The target text is turned into this once, before the prompt, so an unknown target fails without
// the user having typed anything.
enum class Target { mcp_server, im_channel, http_env, glama };

Result<Json> cmd_save_secret_native(AppState& state, const Args& args) {
    std::string target = util::trim(TRY(args.text("target")));
    auto given = TRY(args.opt_text("id"));
    Target which;
    std::string id;
    std::string key;
    if (target == "mcp_server") {
        which = Target::mcp_server;
        id = given_or_new(given, "mcp_", 6);
        key = "mcp_secret:" + id;
    } else if (target == "im_channel") {
        which = Target::im_channel;
        id = given_or_new(given, "im_", 6);
        key = "im_secret:" + id;
    } else if (target == "http_env") {
        which = Target::http_env;
        // No identifier is made up here, as it is the name of the variable itself. A missing one
        // stays empty and fails the check below.
        id = given ? util::trim(*given) : std::string();
        // Lower case is accepted and raised, ASCII letters only and whatever the locale:
        // "yuque_token" becomes "YUQUE_TOKEN".
        std::transform(id.begin(), id.end(), id.begin(),
                       [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
        if (!is_valid_env_key(id)) return fail(std::string(kBadEnvKeyText));
        key = "http_secret:" + id;
    } else if (target == "glama") {
        which = Target::glama;
        // There is a single key of this kind, so a given identifier is ignored and the reply
        // carries an empty one.
        key = "marketplace:glama_api_key";
    } else {
        return fail(fmt::format(fmt::runtime(kUnknownSecretTargetText), target));
    }

    auto secret = TRY(ask_for_secret());
    const bool saved = secret && !util::trim(*secret).empty();
    std::vector<std::string> left_out;  // HTTP tools the value is not for
    if (saved) {
        // Typed for the record as it stands; a record not saved yet takes
        // the secret when the user saves it.
        std::optional<KeySlot> slot;
        if (which == Target::mcp_server) {
            // The lock ends with this branch, before the secret is stored and before
            // mark_mcp_secret_stored is handed the whole state.
            auto list = state.mcp_servers.lock();
            for (const auto& s : *list)
                if (s.id == id && !slot) slot = mcp_token_slot(s);
        } else if (which == Target::im_channel) {
            if (auto channel = im::find_channel(state, id)) slot = im_secret_slot(*channel);
        }
        if (which == Target::http_env)
            left_out = TRY(store_http_var(
                state.secrets, tools::clone_http_tools(*state.http_tools.lock()), id, *secret));
        else if (which == Target::glama)
            TRY_VOID(dpapi_encrypt_secret(state.secrets, key, *secret));
        else if (slot)
            TRY_VOID(store_key(state.secrets, *slot, *secret));
        else
            TRY_VOID(store_unbound_key(state.secrets, key, *secret));
        // Reached only after the store succeeded, so no record is marked as having a secret that
        // was never written.
        switch (which) {
            case Target::mcp_server: {
                TRY_VOID(mcp::mark_mcp_secret_stored(state, id));
                break;
            }
            case Target::im_channel: {
                TRY_VOID(im::mark_im_secret_stored(state, id));
                break;
            }
            case Target::glama: {
                // The flag follows what the secret store reports after the write rather than being
                // set to true outright.
                bool present = has_secret(state.secrets, key);
                auto settings = state.settings.lock();
                settings->glama_api_key_set = present;
                TRY_VOID(save_settings(state.data_dir, *settings));
                break;
            }
            // There is nothing to mark for a variable; store_http_var above did all the work.
            case Target::http_env:
                break;
        }
    }
    Json reply{{"target", target}, {"id", id}, {"saved", saved}};
    // Named so the page can tell them; the reply is unchanged without them.
    if (!left_out.empty()) reply["leftOut"] = left_out;
    return reply;
}

}  // namespace

bool is_valid_env_key(std::string_view name) {
    // The length test comes first so that name[0] is never read from an empty name. One leading
    // letter plus up to 63 more characters makes 64: "A" is refused, "A1" passes, "1A" is refused.
    if (name.size() < 2 || name.size() > 64 || name[0] < 'A' || name[0] > 'Z') return false;
    return std::all_of(name.begin() + 1, name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

void register_native_secret_commands(CommandTable& table) {
    // Task commands: the pool frees OpenSSL's per-thread state after each one.
    table.add("save_model_key_native", cmd_save_model_key_native);
    table.add("save_secret_native", cmd_save_secret_native);
}

}  // namespace tq::core
