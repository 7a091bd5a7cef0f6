#pragma once
// The X11 desktop as the desktop agent and the workshop-tab search see it:
// top-level windows by EWMH, the screen's pixels, synthetic input by XTest,
// and the accessibility tree by AT-SPI 2.
//
// Xlib's error handler is process-wide while the toolkit, the hotkey and
// these calls each use connections of their own, so one router records the
// errors of registered connections by Display* and hands every other error
// to the handler that was there before (the toolkit's, which would end the
// process on an error it did not expect).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

struct _XDisplay;

namespace tq::platform {

using XDisplay = ::_XDisplay;

// ---------------------------------------------------------------- errors

// Routes the errors of `dpy` to this module until unregistered; a lost
// server makes the connection's calls fail instead of ending the process.
void register_x_connection(XDisplay* dpy);
void unregister_x_connection(XDisplay* dpy);
// The first error code recorded for `dpy` since the last call (0: none).
int take_x_error(XDisplay* dpy);
// Whether the server of `dpy` was lost.
bool x_connection_lost(XDisplay* dpy);

// ---------------------------------------------------------------- windows

struct ScreenRect {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
};

struct DesktopWindowInfo {
    uint64_t id = 0;
    std::string title;       // _NET_WM_NAME, else WM_NAME, trimmed
    std::string class_name;  // the class part of WM_CLASS
    uint32_t pid = 0;        // _NET_WM_PID, 0 when unknown
    std::optional<ScreenRect> rect;  // frame included
    bool viewable = false;
    bool hidden = false;  // _NET_WM_STATE_HIDDEN (minimised)
};

// One display connection, registered with the error router for its lifetime.
class X11Desktop {
public:
    // Null without an X display.
    static std::unique_ptr<X11Desktop> open();
    ~X11Desktop();
    X11Desktop(const X11Desktop&) = delete;
    X11Desktop& operator=(const X11Desktop&) = delete;

    XDisplay* display() const { return dpy_; }
    int32_t screen_width() const;
    int32_t screen_height() const;
    // _NET_ACTIVE_WINDOW; 0 when none.
    uint64_t active_window() const;
    // _NET_CLIENT_LIST_STACKING, front to back (minimised windows included).
    std::vector<uint64_t> client_windows() const;
    DesktopWindowInfo describe(uint64_t window) const;
    // Descendants by XQueryTree, breadth first, at most `limit`.
    std::vector<DesktopWindowInfo> descendants(uint64_t window, size_t limit) const;
    // Maps the window and asks the window manager to activate it.
    Status activate(uint64_t window) const;

    // The root window's pixels as 24-bit rows, bottom row first, blue green
    // red, each row padded to a multiple of 4 bytes.
    struct Pixels {
        int32_t width = 0, height = 0;
        size_t stride = 0;
        std::string bgr_bottom_up;
    };
    Result<Pixels> capture() const;

    // Synthetic input; each answers the given failure text when XTest is
    // missing or the server reports an error at the final sync.
    Status press_keys(const std::vector<std::string>& key_names, std::string_view failure) const;
    Status type_text(std::u32string_view text, std::string_view failure) const;
    Status click(int32_t x, int32_t y, bool right, bool twice, std::string_view failure) const;
    Status wheel(int32_t notches, std::string_view failure) const;

private:
    explicit X11Desktop(XDisplay* dpy) : dpy_(dpy) {}
    XDisplay* dpy_;
};

// The process's own id, for skipping its own windows.
uint32_t own_pid();

// ---------------------------------------------------------------- accessibility

enum class AccessibleKind {
    other,
    tab_item,   // page tab
    tab_list,   // page tab list
    container,  // lists, menus, trees, tables, documents … (not entered by the tab search)
};

// One accessible object; copies share it.
class AccessibleNode {
public:
    AccessibleNode() = default;
    explicit operator bool() const { return handle_ != nullptr; }

private:
    friend class AccessibilityWalk;
    std::shared_ptr<void> handle_;
};

struct AccessibleRect {
    int32_t x = 0, y = 0, width = 0, height = 0;
};

// Holds the process-wide accessibility lock (the library is not thread-safe)
// for one walk. Every call has a short time-out, so a hung application stalls
// nothing; nodes must not be used after the walk that produced them ends,
// except through a later walk.
class AccessibilityWalk {
public:
    // Null when there is no accessibility bus.
    static std::unique_ptr<AccessibilityWalk> begin();
    ~AccessibilityWalk();

    // The frame of the application with `pid` whose name is `title`; the
    // application's only frame when none is named so.
    AccessibleNode frame_of(uint32_t pid, std::string_view title);
    size_t child_count(const AccessibleNode& node);
    AccessibleNode child(const AccessibleNode& node, size_t index);
    std::optional<std::string> name(const AccessibleNode& node);
    std::optional<AccessibleRect> extents(const AccessibleNode& node);
    // The UI Automation control-type name of the node's role ("Button",
    // "Edit" …); empty when none fits.
    std::string control_type(const AccessibleNode& node);
    AccessibleKind kind(const AccessibleNode& node);
    std::optional<bool> selected(const AccessibleNode& node);
    // Selects `index` among the children of `parent` through its selection.
    bool select_child(const AccessibleNode& parent, size_t index);
    // Runs the first action named click, press or activate, else action 0.
    bool do_default_action(const AccessibleNode& node, bool named_only);

private:
    AccessibilityWalk() = default;
    struct Lock;
    std::unique_ptr<Lock> lock_;
};

}  // namespace tq::platform
