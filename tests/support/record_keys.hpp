/*
 * Finds a record by id in the app state, works out the secret slot from that record and reads the
 * slot through core::read_key. An id that matches nothing gives nullopt.
 */
#pragma once
// The secret a record of the state reads, the way its sender reads it.
#include <optional>
#include <string>
#include <string_view>

#include "core/app_state.hpp"
#include "core/key_identity.hpp"
#include "im/channels.hpp"

namespace tq::test {

inline std::optional<std::string> model_key_of(core::AppState& state, std::string_view id) {
    for (const auto& m : *state.models.lock())
        if (m.id == id) return core::read_key(state.secrets, core::model_key_slot(m));
    return std::nullopt;
}

inline std::optional<std::string> mcp_token_of(core::AppState& state, std::string_view id,
                                               bool refresh = false) {
    // The first record with the id decides. `refresh` only switches the slot, from mcp_token_slot
    // to mcp_refresh_slot of the same record.
    for (const auto& s : *state.mcp_servers.lock())
        if (s.id == id)
            return core::read_key(state.secrets,
                                  refresh ? core::mcp_refresh_slot(s) : core::mcp_token_slot(s));
    return std::nullopt;
}

inline std::optional<std::string> im_secret_of(core::AppState& state, std::string_view id) {
    // Channels are looked up through im::find_channel instead of a loop over a list here.
    if (auto c = im::find_channel(state, id))
        return core::read_key(state.secrets, core::im_secret_slot(*c));
    return std::nullopt;
}

}  // namespace tq::test
