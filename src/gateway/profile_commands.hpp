#pragma once
// The model-profile editor's commands: create or replace a profile from the
// form, and put another model name on a profile (optionally making it the
// default).
#include <optional>
#include <string>

#include "core/dispatcher.hpp"
#include "util/json.hpp"

namespace tq::gateway {

inline constexpr std::string_view kEmptyModelNameText = "模型名称不能为空";

struct SaveModelInput {
    std::optional<std::string> id;
    std::string name;
    std::string kind;
    std::string baseUrl;
    std::string model;
    std::optional<float> temperature;
    std::optional<bool> active;
    std::optional<std::string> apiKey;
    std::optional<std::string> tier;
    std::optional<double> costPer1kUsd;
};
const json::Record<SaveModelInput>& json_record(const SaveModelInput*);

Result<core::Json> cmd_save_model_profile(core::AppState& state, const core::Args& args);
Result<core::Json> cmd_switch_profile_model(core::AppState& state, const core::Args& args);

void register_profile_commands(core::CommandTable& table);

}  // namespace tq::gateway
