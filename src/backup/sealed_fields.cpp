#include "backup/sealed_fields.hpp"

#include "core/secret_store.hpp"
#include "platform/data_protection.hpp"
#include "util/encoding.hpp"

namespace tq::backup {

Result<std::string> seal_field(std::string_view value) {
    if (value.empty()) return std::string();
    auto sealed = platform::DataProtection::for_current_user().protect(value);
    if (!sealed) return fail(std::string(core::kSealFailedText));
    return std::string(core::kSecretPrefix) + util::base64_encode(*sealed);
}

std::string open_field(std::string_view value) {
    if (!value.starts_with(core::kSecretPrefix)) return std::string(value);
    auto raw = util::base64_decode(value.substr(core::kSecretPrefix.size()));
    if (!raw) return {};
    auto plain = platform::DataProtection::for_current_user().unprotect(*raw);
    return plain ? std::move(*plain) : std::string();
}

Status seal_mcp_env(mcp::McpServerConfig& server) {
    for (auto& [name, value] : server.env) value = TRY(seal_field(value));
    return ok();
}

Status seal_http_headers(tools::HttpToolSpec& tool) {
    for (auto& h : tool.headers)
        if (h.value) *h.value = TRY(seal_field(*h.value));
    return ok();
}

Status seal_teach_steps(automation::TeachTask& task) {
    for (auto& step : task.steps) step.value = TRY(seal_field(step.value));
    return ok();
}

void open_mcp_env(mcp::McpServerConfig& server) {
    for (auto& [name, value] : server.env) value = open_field(value);
}

void open_http_headers(tools::HttpToolSpec& tool) {
    for (auto& h : tool.headers)
        if (h.value) *h.value = open_field(*h.value);
}

void open_teach_steps(automation::TeachTask& task) {
    for (auto& step : task.steps) step.value = open_field(step.value);
}

}  // namespace tq::backup
