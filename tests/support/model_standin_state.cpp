#include "support/model_standin_state.hpp"

#include "core/key_identity.hpp"
#include "core/secret_store.hpp"
#include "gateway/model_profile.hpp"

namespace tq::test {

Status use_model_standin(core::AppState& state, ModelStandin& models) {
    models.set_key(std::string(kStandinKey));
    gateway::ModelProfile p;
    p.id = "p1";
    p.name = "Model p1";
    p.kind = "openai";
    p.base_url = models.base_url();
    p.model = "m-p1";
    p.active = true;
    p.has_api_key = true;
    TRY_VOID(core::store_key(state.secrets, core::model_key_slot(p), kStandinKey));
    *state.models.lock() = {p};
    state.settings.lock()->ollama_url = "http://127.0.0.1:1";
    return ok();
}

}  // namespace tq::test
