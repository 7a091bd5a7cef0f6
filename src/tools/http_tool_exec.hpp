#pragma once
// One call of a user-defined HTTP tool: the template filled from the
// caller's arguments, secret headers read from the secret store, the URL
// policy and (for every host but the loopback names) the outbound guard with
// the connection pinned to the checked address, no redirects, 15 s for the
// whole exchange, a body read to 16 MiB, echoed secrets masked and the answer
// cut to 20,000 characters. Never fails: every failure is an outcome.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "tools/http_tool_spec.hpp"
#include "util/cancel.hpp"
#include "util/http_client.hpp"
#include "util/json.hpp"

namespace tq::core {
class SecretStore;
}

namespace tq::tools {

struct HttpCallOutcome {
    bool ok = false;
    uint16_t status = 0;  // 0: no response arrived
    std::string url_redacted;
    std::string body;
    std::optional<std::string> error;
};
const json::Record<HttpCallOutcome>& json_record(const HttpCallOutcome*);

inline constexpr std::chrono::seconds kHttpToolTimeout{15};
inline constexpr size_t kHttpToolBodyChars = 20'000;
inline constexpr size_t kHttpToolMaxBodyBytes = 16u << 20;

// Why `spec` may not be called now, whoever asks (the agent, an approved
// ticket, the page's test): held by a restore until the user takes it, or
// switched off; the user's own test (`user_test`) may try a tool they
// switched off, never a held one.
std::optional<std::string> http_tool_refusal(const std::filesystem::path& data_dir,
                                             const HttpToolSpec& spec, bool user_test = false);

// `secrets` may be null (no secret is ever found); `shared` is the client the
// request is sent through.
HttpCallOutcome execute_http_tool(const HttpToolSpec& spec, const json::Json& args, core::SecretStore* secrets,
                                  const util::HttpClient& shared,
                                  std::optional<util::CancelHandle> cancel = std::nullopt);

}  // namespace tq::tools
