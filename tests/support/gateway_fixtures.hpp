#pragma once
// Profiles and a key reader for tests of the gateway's model calls.
#include <optional>
#include <string>
#include <string_view>

#include "gateway/model_profile.hpp"
#include "gateway/model_select.hpp"

namespace tq::test {

inline gateway::ModelProfile profile(std::string id, std::string kind, std::string base) {
    gateway::ModelProfile p;
    p.id = id;
    p.name = "M-" + id;
    p.kind = std::move(kind);
    p.base_url = std::move(base);
    p.model = "model-" + id;
    p.active = true;
    return p;
}

inline const gateway::ModelKeyReader kKeys = [](const gateway::ModelProfile&) {
    return std::optional<std::string>("sk-test");
};

}  // namespace tq::test
