#pragma once
// Collects the events sent to the page while it is installed.
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/shell_hooks.hpp"

namespace tq::test {

class EventRecorder : public core::EventSink {
public:
    void emit(std::string_view name, const nlohmann::ordered_json& payload) override {
        std::lock_guard lock(mutex_);
        events_.emplace_back(std::string(name), payload);
    }
    std::vector<std::pair<std::string, nlohmann::ordered_json>> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, nlohmann::ordered_json>> events_;
};

// Installs a recorder for the scope of a test.
struct ScopedRecorder {
    std::shared_ptr<EventRecorder> recorder = std::make_shared<EventRecorder>();
    ScopedRecorder() { core::install_event_sink(recorder); }
    ~ScopedRecorder() { core::install_event_sink(nullptr); }
};

}  // namespace tq::test
