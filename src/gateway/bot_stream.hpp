#pragma once
// The streamed model call of a bot run: no tools, every piece of answer and
// reasoning handed to the caller as it arrives, failover only while nothing
// was delivered, re-sends of a stream that broke or brought nothing before
// its first delta, and the partial answer kept when it breaks later.
#include "gateway/answer_text.hpp"
#include "gateway/tool_call.hpp"

namespace tq::gateway {

// `on_delta` gets (answer text, reasoning), never both empty, on the calling
// thread in arrival order; `call.tools` is not offered.
Result<ModelReply> stream_bot_completion(const util::HttpClient& client,
                                         const ModelKeyReader& read_key, const ModelCall& call,
                                         const StreamDeltaCallback& on_delta);
Result<ModelReply> stream_bot_completion(const util::HttpClient& client,
                                         core::SecretStore& secrets, const ModelCall& call,
                                         const StreamDeltaCallback& on_delta);

}  // namespace tq::gateway
