#pragma once
// A real X desktop (Xvfb, openbox, the AT-SPI bus) for the desktop agent's
// tests, with the small GTK probe window that reports every click, key and
// text it gets.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "automation/desktop_observe.hpp"
#include "automation/gui_executor.hpp"
#include "support/desktop_session.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tq::automation {

class DesktopFixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        session_ = test::DesktopSession::shared(why);
        if (!session_) GTEST_SKIP() << "no X desktop for the automation tests: " << why;
        session_->enter(env_);
        set_gui_emergency_stop(false);
    }

    test::ProbeWindow probe(std::vector<std::string> args = {}) {
        test::ProbeWindow w = session_->launch(TQ_GUI_PROBE_PATH, args);
        EXPECT_NE(w.xid, 0u) << w.child->error_output();
        return w;
    }

    // Observes until the foreground is `w` and its controls are listed: the
    // window manager and the accessibility registry catch up on their own.
    DesktopObservation observe_front(const test::ProbeWindow& w, size_t min_controls = 1) {
        DesktopObservation obs;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        do {
            obs = observe_desktop(dir_.path(), false);
            if (obs.foregroundPid == w.pid && obs.foregroundControls.size() >= min_controls) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } while (std::chrono::steady_clock::now() < end);
        return obs;
    }

    GuiStepResult act(GuiActionRequest r) { return execute_gui_action(dir_.path(), dir_.path(), r); }

    test::DesktopSession* session_ = nullptr;
    test::ScopedEnv env_;
    test::TempDir dir_;
};

inline const DesktopControl* control_named(const DesktopObservation& obs, std::string_view title) {
    for (const auto& c : obs.foregroundControls)
        if (c.title == title) return &c;
    return nullptr;
}

}  // namespace tq::automation
