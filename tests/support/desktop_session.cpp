/*
 * Brings up an X session and then a dbus-daemon on its display, and shares the pair with the whole
 * process. The session is kept only if both parts started, so the other methods use the display
 * and bus address unchecked. A launched program reports its window in printed lines, which are
 * parsed into the returned struct.
 */
#include "support/desktop_session.hpp"

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "util/program_lookup.hpp"

namespace tq::test {

using namespace std::chrono_literals;

DesktopSession* DesktopSession::shared(std::string& why) {
    static std::unique_ptr<DesktopSession> session;
    static std::string failure;
    // Set before the attempt, so a failed start is not repeated: later callers get null and the
    // stored reason at once.
    static bool tried = false;
    if (!tried) {
        tried = true;
        auto s = std::unique_ptr<DesktopSession>(new DesktopSession());
        s->x_ = XSession::start(failure);
        if (s->x_ && !util::find_program("dbus-daemon")) failure = "dbus-daemon is not installed";
        if (s->x_ && failure.empty()) {
            s->bus_ = std::make_unique<Child>(
                std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1"},
                desktop_env(s->x_->display()));
            auto line = s->bus_->expect("unix:", 15s);
            if (!line) failure = "the session bus did not start";
            else s->bus_address_ = *line;
        }
        if (failure.empty() && s->x_) session = std::move(s);
    }
    why = failure;
    return session.get();
}

ProbeWindow DesktopSession::launch(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    ProbeWindow w;
    auto env = desktop_env(x_->display());
    env.insert({{"DBUS_SESSION_BUS_ADDRESS", bus_address_}, {"GDK_BACKEND", "x11"}, {"GTK_THEME", "Adwaita"}});
    w.child = std::make_unique<Child>(argv, env);
    auto ready = w.child->expect("ready ", 30s);
    if (!ready) return w;
    // The prefix is six characters: "ready 41 977" leaves "41 977", so xid is 41 and pid 977.
    // Without that line both stay 0.
    std::istringstream in(ready->substr(6));
    in >> w.xid >> w.pid;
    const bool tabs = std::find(args.begin(), args.end(), "--tabs") != args.end();
    // With --tabs no area line is awaited; then, or after 5 s without one, the rectangle stays
    // zero.
    if (auto area = tabs ? std::nullopt : w.child->expect("area ", 5s)) {
        std::istringstream a(area->substr(5));
        a >> w.area_x >> w.area_y >> w.area_w >> w.area_h;
    }
    return w;
}

void DesktopSession::enter(ScopedEnv& env) const {
    env.set("DISPLAY", x_->display());
    env.set("DBUS_SESSION_BUS_ADDRESS", bus_address_);
}

uint64_t DesktopSession::active_window() const {
    return std::strtoull(x_->run({"xdotool", "getactivewindow"}).c_str(), nullptr, 10);
}

}  // namespace tq::test
