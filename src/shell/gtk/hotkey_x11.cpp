#include "shell/gtk/hotkey_x11.hpp"
// Before Xlib, whose Status macro would rename the program's own.
#include "platform/desktop.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <poll.h>
#include <pthread.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdlib>
#include <iterator>
#include <thread>

#include <fmt/format.h>

namespace tq::shell {
namespace {

constexpr int kPollMs = 20;

KeySym keysym_for(const std::string& key) {
    if (key == "SPACE") return XK_space;
    if (key == "ENTER") return XK_Return;
    if (key == "TAB") return XK_Tab;
    if (key == "ESC") return XK_Escape;
    if (key.size() > 1 && key[0] == 'F') return XK_F1 + (std::atoi(key.c_str() + 1) - 1);
    if (key.size() == 1 && key[0] >= 'A' && key[0] <= 'Z') return XK_a + (key[0] - 'A');
    if (key.size() == 1 && key[0] >= '0' && key[0] <= '9') return XK_0 + (key[0] - '0');
    return NoSymbol;
}

unsigned x_modifiers(uint8_t mods) {
    unsigned m = 0;
    if (mods & core::kModCtrl) m |= ControlMask;
    if (mods & core::kModAlt) m |= Mod1Mask;
    if (mods & core::kModShift) m |= ShiftMask;
    if (mods & core::kModMeta) m |= Mod4Mask;
    return m;
}

// The hotkey's own connection reports its errors to the shared router, never
// to the toolkit's handler (which ends the process on an error it did not
// cause); a lost server ends the listening instead of the process.
Display* open_connection() {
    Display* dpy = XOpenDisplay(nullptr);
    platform::register_x_connection(dpy);
    return dpy;
}

void close_connection(Display* dpy) {
    platform::unregister_x_connection(dpy);
    XCloseDisplay(dpy);
}

// Caps Lock, Num Lock and both together must not stop the key.
constexpr unsigned kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

class X11Grab : public core::HotkeyGrab {
public:
    X11Grab(Display* dpy, KeyCode code, unsigned mods, std::function<void()> action)
        : dpy_(dpy), code_(code), mods_(mods), action_(std::move(action)) {
        thread_ = std::thread([this] { listen(); });
        pthread_setname_np(thread_.native_handle(), "tavro-hotkey");
    }

    ~X11Grab() override {
        stop_ = true;
        thread_.join();  // ends within one polling interval or the running action
        if (!platform::x_connection_lost(dpy_)) {
            Window root = DefaultRootWindow(dpy_);
            for (unsigned v : kLockVariants) XUngrabKey(dpy_, code_, mods_ | v, root);
            XSync(dpy_, False);
        }
        close_connection(dpy_);
    }

private:
    void listen() {
        int fd = ConnectionNumber(dpy_);
        bool down = false;
        while (!stop_ && !platform::x_connection_lost(dpy_)) {
            while (XPending(dpy_) > 0) {
                XEvent ev;
                XNextEvent(dpy_, &ev);
                // With detectable auto-repeat a held key sends presses only:
                // the first press runs the action, the release re-arms it.
                if (ev.type == KeyPress && ev.xkey.keycode == code_) {
                    if (!down && action_) action_();
                    down = true;
                } else if (ev.type == KeyRelease && ev.xkey.keycode == code_) {
                    down = false;
                }
                if (stop_) return;
            }
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, kPollMs);
        }
    }

    Display* dpy_;
    KeyCode code_;
    unsigned mods_;
    std::function<void()> action_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class X11Registrar : public core::HotkeyRegistrar {
public:
    Result<std::unique_ptr<core::HotkeyGrab>> grab(const core::HotkeySpec& spec, std::string_view text,
                                                   std::function<void()> on_press) override {
        XInitThreads();
        Display* dpy = open_connection();
        if (!dpy) return fail("热键管理器初始化失败（当前桌面环境可能不支持）：无法连接 X11 显示");
        KeySym sym = keysym_for(spec.key);
        KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(dpy, sym);
        if (!code) {
            close_connection(dpy);
            return fail(fmt::format("全局热键 {} 注册失败（可能已被其他程序占用）：键盘上没有该键", text));
        }
        Bool supported = False;
        XkbSetDetectableAutoRepeat(dpy, True, &supported);
        unsigned mods = x_modifiers(spec.modifiers);
        Window root = DefaultRootWindow(dpy);
        // Checked requests: each grab's error comes back to this call on this
        // connection, whatever the process-wide X error handler is at the
        // moment (the toolkit swaps its own in and out on other threads).
        xcb_connection_t* conn = XGetXCBConnection(dpy);
        xcb_void_cookie_t cookies[std::size(kLockVariants)];
        for (size_t i = 0; i < std::size(kLockVariants); ++i)
            cookies[i] = xcb_grab_key_checked(conn, 1, static_cast<xcb_window_t>(root),
                                              static_cast<uint16_t>(mods | kLockVariants[i]), code,
                                              XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
        int error = 0;
        for (xcb_void_cookie_t cookie : cookies) {
            if (xcb_generic_error_t* e = xcb_request_check(conn, cookie)) {
                if (!error) error = e->error_code;
                std::free(e);
            }
        }
        if (error) {
            for (unsigned v : kLockVariants) XUngrabKey(dpy, code, mods | v, root);
            XSync(dpy, False);
            close_connection(dpy);
            std::string reason = error == BadAccess ? "该组合键已被其他程序占用"
                                                    : fmt::format("X11 错误 {}", error);
            return fail(fmt::format("全局热键 {} 注册失败（可能已被其他程序占用）：{}", text, reason));
        }
        XFlush(dpy);
        return std::unique_ptr<core::HotkeyGrab>(new X11Grab(dpy, code, mods, std::move(on_press)));
    }
};

}  // namespace

std::shared_ptr<core::HotkeyRegistrar> make_x11_hotkey_registrar() { return std::make_shared<X11Registrar>(); }

}  // namespace tq::shell
