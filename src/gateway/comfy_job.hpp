#pragma once
// A picture or short video rendered by a local ComfyUI server for a model
// call whose candidate is of kind "comfyui": liveness check, weight probe,
// workflow submission, history polling, output download, Markdown answer.
#include <chrono>
#include <string>
#include <string_view>

#include "chat/records.hpp"
#include "gateway/answer_text.hpp"
#include "gateway/model_profile.hpp"
#include "util/cancel.hpp"
#include "util/http_client.hpp"
#include "util/result.hpp"

namespace tq::gateway {

struct ComfyJobResult {
    std::string answer;    // Markdown with the file as a data URL, or the stop text
    std::string thinking;  // one summary line; empty when stopped
    chat::DiagnosticNotice notice;
    bool stopped = false;
};

struct ComfyJobTiming {
    std::chrono::milliseconds poll_interval{800};
    std::chrono::milliseconds deadline{std::chrono::seconds(480)};
};

// `reporter` (may be empty) gets progress lines as reasoning (empty answer
// text) and the finished Markdown once as answer text. The prompt goes to
// the local server unmasked. An error is the user-facing failure text.
Result<ComfyJobResult> run_comfy_job(const util::HttpClient& client, const ModelProfile& profile,
                                     std::string_view prompt, const util::CancelHandle& cancel,
                                     const StreamDeltaCallback& reporter,
                                     const ComfyJobTiming& timing = {});

// MIME type of an output file: from its name, else a video type the server
// declared, else image/png.
std::string comfy_output_mime(std::string_view filename, std::string_view content_type = {});

// Query value escaping (RFC 3986 unreserved characters kept).
std::string percent_encode(std::string_view value);

}  // namespace tq::gateway
