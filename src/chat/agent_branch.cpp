#include "chat/agent_branch.hpp"

#include "chat/plain_answer.hpp"
#include "core/app_state.hpp"

namespace tq::chat {

AgentBranchOutcome run_agent_branch(core::AppState& state, const AgentBranchInput& in) {
    // Interim: the agent loop is not built yet; the turn answers on the plain path.
    PlainAnswerInput plain;
    plain.message_text = in.message_text;
    plain.prompt_text = in.prompt_text;
    plain.image_urls = in.image_urls;
    plain.session_id = in.session_id;
    plain.run_id = in.run_id;
    plain.session = in.session;
    plain.profiles = in.profiles;
    plain.reasoning_effort = in.reasoning_effort;
    plain.cancel = in.cancel;
    plain.ollama_url = in.ollama_url;
    plain.smart_routing = in.smart_routing;
    return AgentFinished{run_plain_answer(state, plain)};
}

}  // namespace tq::chat
