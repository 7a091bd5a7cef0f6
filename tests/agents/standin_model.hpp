#pragma once
// A model profile that talks to a loopback stand-in, its key stored the way
// the program stores keys (cloud kinds only; local engines need none).
#include <gtest/gtest.h>

#include <string>

#include "core/app_state.hpp"
#include "core/key_identity.hpp"
#include "core/secret_store.hpp"
#include "gateway/model_profile.hpp"
#include "support/model_standins.hpp"

namespace tq::test {

inline gateway::ModelProfile standin_profile(core::AppState& state, const std::string& id, const std::string& name,
                                             const ModelStandin& standin, const std::string& kind = "openai") {
    gateway::ModelProfile p;
    p.id = id;
    p.name = name;
    p.kind = kind;
    p.base_url = standin.base_url();
    p.model = "m-" + id;
    p.has_api_key = kind != "ollama" && kind != "local";
    if (p.has_api_key) {
        EXPECT_TRUE(core::store_key(state.secrets, core::model_key_slot(p), "sk-standin-key"));
    }
    return p;
}

}  // namespace tq::test
