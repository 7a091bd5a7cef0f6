/*
 * Sorts environment entries by what util::classify_env_name and util::env_name_effect say of their
 * names; values are never examined. admit_outside_env changes the record in place, and the other
 * functions only report.
 */
#include "mcp/server_env.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "util/env_names.hpp"

namespace tq::mcp {

std::vector<std::string> admit_outside_env(McpServerConfig& server) {
    std::vector<std::string> dropped;
    for (auto it = server.env.begin(); it != server.env.end();) {
        if (util::classify_env_name(it->first) == util::EnvNameKind::plain) {
            ++it;
            continue;
        }
        // The name is copied before erase destroys the entry; erase returns the following one, so
        // nothing is skipped.
        dropped.push_back(it->first);
        it = server.env.erase(it);
    }
    // Only a record with entries left has something to review; one emptied here is not pending.
    server.env_pending = !server.env.empty();
    server.env_confirmed = false;
    return dropped;
}

std::string dropped_env_note(std::string_view server_name, const std::vector<std::string>& names) {
    return fmt::format("MCP {} 已移除可加载代码或改变网络去向的环境变量：{}", server_name,
                       fmt::join(names, "、"));
}

std::vector<std::string> code_loading_env_names(const std::map<std::string, std::string>& env) {
    std::vector<std::string> names;
    for (const auto& [name, value] : env)
        if (util::classify_env_name(name) == util::EnvNameKind::loads_code) names.push_back(name);
    return names;
}

json::Json env_marks(const std::map<std::string, std::string>& env) {
    json::Json marks = json::Json::object();
    for (const auto& [name, value] : env)
        if (const auto effect = util::env_name_effect(name); !effect.empty())
            marks[name] = std::string(effect);
    return marks;
}

}  // namespace tq::mcp
