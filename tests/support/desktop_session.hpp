#pragma once
// One X desktop with an accessibility bus for the desktop-automation tests:
// Xvfb with openbox and a private session bus. The accessibility library is
// set up once per process on the bus it first sees, so the session lives
// until the test program ends; each test points this process at it for its
// own duration only (`enter`).
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/scoped_env.hpp"
#include "support/x_session.hpp"

namespace tq::test {

struct ProbeWindow {
    std::unique_ptr<Child> child;
    uint64_t xid = 0;
    uint32_t pid = 0;
    // The red area's screen rectangle (the plain probe only).
    int area_x = 0, area_y = 0, area_w = 0, area_h = 0;
};

class DesktopSession {
public:
    // Null, with the reason, when Xvfb, openbox or dbus-daemon is missing.
    static DesktopSession* shared(std::string& why);

    const XSession& x() const { return *x_; }
    // Sets DISPLAY and the session bus address until `env` goes.
    void enter(ScopedEnv& env) const;
    // Starts `program` (the GTK probe or a copy of it) with `args` and waits
    // until its window is on screen.
    ProbeWindow launch(const std::string& program, const std::vector<std::string>& args);
    // The window xdotool reports active.
    uint64_t active_window() const;

private:
    std::unique_ptr<XSession> x_;
    std::unique_ptr<Child> bus_;
    std::string bus_address_;
};

}  // namespace tq::test
