#pragma once
// Secrets typed into the native prompt, never into the page: the model key
// and the other secret targets (MCP server, IM channel, HTTP tool variable,
// the directory key). The page learns only whether something was stored and
// under which identifier.
#include <string_view>

#include "core/dispatcher.hpp"

namespace tq::core {

inline constexpr std::string_view kUnknownSecretTargetText = "未知的密钥落点：{}";
inline constexpr std::string_view kBadEnvKeyText = "密钥变量名必须为大写字母与下划线（如 YUQUE_TOKEN）";
inline constexpr std::string_view kPromptCrashedText = "系统密钥对话框异常：{}";

// "^[A-Z][A-Z0-9_]{1,63}$"
bool is_valid_env_key(std::string_view name);

// save_model_key_native and save_secret_native.
void register_native_secret_commands(CommandTable& table);

}  // namespace tq::core
