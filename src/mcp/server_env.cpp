#include "mcp/server_env.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "util/env_names.hpp"

namespace tq::mcp {

std::vector<std::string> drop_injection_env(std::map<std::string, std::string>& env) {
    std::vector<std::string> dropped;
    for (auto it = env.begin(); it != env.end();) {
        if (!util::is_injection_env_name(it->first)) {
            ++it;
            continue;
        }
        dropped.push_back(it->first);
        it = env.erase(it);
    }
    return dropped;
}

std::string dropped_env_note(std::string_view server_name, const std::vector<std::string>& names) {
    return fmt::format("MCP {} 已移除可注入代码的环境变量：{}", server_name, fmt::join(names, "、"));
}

}  // namespace tq::mcp
