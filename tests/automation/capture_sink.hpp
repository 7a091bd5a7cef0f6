#pragma once
// Events sent to the page, captured for a test.
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/shell_hooks.hpp"

namespace tq::test {

class CaptureSink : public core::EventSink {
public:
    void emit(std::string_view name, const nlohmann::ordered_json& payload) override {
        std::lock_guard lock(mutex);
        events.emplace_back(std::string(name), payload);
    }
    std::mutex mutex;
    std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
};

}  // namespace tq::test
