/*
 * Finds an application's frame in the AT-SPI accessibility tree, reads the nodes below it and acts
 * on them. A walk starts by taking a process-wide mutex, initialises the library on first use and
 * dispatches signals that queued up since the last walk; it then holds the mutex until it is
 * destroyed. Nodes are handed out as bare handles while the walk itself keeps their references and
 * releases them at its end, still under the mutex. A failed library call never surfaces as an
 * error object: queries answer with an empty or neutral value, actions with false.
 */
#include <atspi/atspi.h>
#include <dlfcn.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/desktop.hpp"
#include "util/text.hpp"

namespace tq::platform {
namespace {

// D-Bus time-outs of every call: a hung application costs at most this long
// per call instead of the library's default 25 seconds.
constexpr int kCallTimeoutMs = 300;
// Grace period after an application starts, in milliseconds, before the call time-out is enforced
// on it.
constexpr int kStartupTimeoutMs = 1000;
// Caps the signals handled at the start of one walk, so an application that emits them without
// pause cannot keep begin() looping; the rest wait for the next walk.
constexpr int kMaxPendingDispatch = 1000;

std::mutex& walk_mutex() {
    static std::mutex m;
    return m;
}

// The library's signals go to a context of its own, dispatched only under
// the walk lock. Not where the toolkit's accessibility bridge is loaded: it
// shares the library's bus connection and serves this program's own window
// to screen readers from the toolkit's main loop.
GMainContext* atspi_context = nullptr;

// RTLD_NOLOAD makes dlopen answer only for a library already in the process, so asking does not
// load the bridge. A successful answer still adds a reference, which dlclose gives back.
bool toolkit_bridge_loaded() {
    void* bridge = dlopen("libatk-bridge-2.0.so.0", RTLD_NOW | RTLD_NOLOAD);
    if (bridge) dlclose(bridge);
    return bridge != nullptr;
}

// Starts the library once and remembers the outcome: -1 not tried, 0 failed, 1 ready. A failure is
// final for the process, since later calls only read the stored state. The caller must hold
// walk_mutex, which is what guards both the state and atspi_context.
bool ensure_atspi() {
    static int state = -1;  // under walk_mutex
    if (state < 0) {
        state = 0;
        if (std::getenv("DBUS_SESSION_BUS_ADDRESS") || std::getenv("DISPLAY")) {
            int r = atspi_init();
            // atspi_init answers 1 when the library was already initialised, which is as good as 0
            // here.
            if (r == 0 || r == 1) {
                // With the bridge loaded atspi_context stays null, and begin() then skips its
                // dispatch loop and leaves the signals to the toolkit's main loop.
                if (!toolkit_bridge_loaded()) {
                    atspi_context = g_main_context_new();
                    atspi_set_main_context(atspi_context);
                }
                atspi_set_timeout(kCallTimeoutMs, kStartupTimeoutMs);
                state = 1;
            }
        }
    }
    return state == 1;
}

// Undoes the type erasure of the node handle, which is a void pointer so that the header needs no
// AT-SPI types.
AtspiAccessible* raw(const std::shared_ptr<void>& h) { return static_cast<AtspiAccessible*>(h.get()); }

// Frees the error and resets the pointer, because GLib expects a null GError when the same
// variable is passed to the next call. Does nothing when there was no error.
void drop(GError*& err) {
    if (err) g_error_free(err);
    err = nullptr;
}

struct RoleName {
    AtspiRole role;
    const char* name;
};
// Roles by the UI Automation control type a user of that API would see.
constexpr RoleName kRoleNames[] = {
    {ATSPI_ROLE_PUSH_BUTTON, "Button"},
    {ATSPI_ROLE_TOGGLE_BUTTON, "Button"},
    {ATSPI_ROLE_CALENDAR, "Calendar"},
    {ATSPI_ROLE_CHECK_BOX, "CheckBox"},
    {ATSPI_ROLE_COMBO_BOX, "ComboBox"},
    {ATSPI_ROLE_TEXT, "Edit"},
    {ATSPI_ROLE_ENTRY, "Edit"},
    {ATSPI_ROLE_PASSWORD_TEXT, "Edit"},
    {ATSPI_ROLE_LINK, "Hyperlink"},
    {ATSPI_ROLE_IMAGE, "Image"},
    {ATSPI_ROLE_ICON, "Image"},
    {ATSPI_ROLE_LIST_ITEM, "ListItem"},
    {ATSPI_ROLE_LIST, "List"},
    {ATSPI_ROLE_LIST_BOX, "List"},
    {ATSPI_ROLE_MENU, "Menu"},
    {ATSPI_ROLE_POPUP_MENU, "Menu"},
    {ATSPI_ROLE_MENU_BAR, "MenuBar"},
    {ATSPI_ROLE_MENU_ITEM, "MenuItem"},
    {ATSPI_ROLE_CHECK_MENU_ITEM, "MenuItem"},
    {ATSPI_ROLE_RADIO_MENU_ITEM, "MenuItem"},
    {ATSPI_ROLE_PROGRESS_BAR, "ProgressBar"},
    {ATSPI_ROLE_RADIO_BUTTON, "RadioButton"},
    {ATSPI_ROLE_SCROLL_BAR, "ScrollBar"},
    {ATSPI_ROLE_SLIDER, "Slider"},
    {ATSPI_ROLE_SPIN_BUTTON, "Spinner"},
    {ATSPI_ROLE_STATUS_BAR, "StatusBar"},
    {ATSPI_ROLE_PAGE_TAB_LIST, "Tab"},
    {ATSPI_ROLE_PAGE_TAB, "TabItem"},
    {ATSPI_ROLE_LABEL, "Text"},
    {ATSPI_ROLE_STATIC, "Text"},
    {ATSPI_ROLE_HEADING, "Text"},
    {ATSPI_ROLE_TOOL_BAR, "ToolBar"},
    {ATSPI_ROLE_TOOL_TIP, "ToolTip"},
    {ATSPI_ROLE_TREE, "Tree"},
    {ATSPI_ROLE_TREE_TABLE, "Tree"},
    {ATSPI_ROLE_TREE_ITEM, "TreeItem"},
    {ATSPI_ROLE_GROUPING, "Group"},
    {ATSPI_ROLE_PANEL, "Pane"},
    {ATSPI_ROLE_FILLER, "Pane"},
    {ATSPI_ROLE_SCROLL_PANE, "Pane"},
    {ATSPI_ROLE_SPLIT_PANE, "Pane"},
    {ATSPI_ROLE_TABLE_CELL, "DataItem"},
    {ATSPI_ROLE_DOCUMENT_FRAME, "Document"},
    {ATSPI_ROLE_DOCUMENT_WEB, "Document"},
    {ATSPI_ROLE_DOCUMENT_TEXT, "Document"},
    {ATSPI_ROLE_FRAME, "Window"},
    {ATSPI_ROLE_WINDOW, "Window"},
    {ATSPI_ROLE_DIALOG, "Window"},
    {ATSPI_ROLE_HEADER, "Header"},
    {ATSPI_ROLE_TABLE_COLUMN_HEADER, "HeaderItem"},
    {ATSPI_ROLE_TABLE_ROW_HEADER, "HeaderItem"},
    {ATSPI_ROLE_TABLE, "Table"},
    {ATSPI_ROLE_TITLE_BAR, "TitleBar"},
    {ATSPI_ROLE_SEPARATOR, "Separator"},
};

}  // namespace

// The mutex and the references collected under it. The pointers are raw, so destroying a Lock
// unlocks the mutex but unrefs nothing; the walk's destructor does that first.
struct AccessibilityWalk::Lock {
    std::unique_lock<std::mutex> held{walk_mutex()};
    std::vector<AtspiAccessible*> owned;  // released when the walk ends
};

// Blocks until a walk on another thread has ended. The mutex is not recursive, so a thread must
// destroy its walk before it begins another. On failure the local Lock goes out of scope and frees
// the mutex again.
std::unique_ptr<AccessibilityWalk> AccessibilityWalk::begin() {
    auto lock = std::make_unique<Lock>();
    if (!ensure_atspi()) return nullptr;
    // Signals that arrived since the last walk keep the library's cache true.
    for (int i = 0; atspi_context && i < kMaxPendingDispatch && g_main_context_iteration(atspi_context, FALSE); ++i) {
    }
    auto walk = std::unique_ptr<AccessibilityWalk>(new AccessibilityWalk());
    walk->lock_ = std::move(lock);
    return walk;
}

// The body runs before lock_ is destroyed, so the references are dropped while the mutex is still
// held. An object fetched twice is in the list twice, once for each reference received.
AccessibilityWalk::~AccessibilityWalk() {
    if (lock_)
        for (AtspiAccessible* a : lock_->owned) g_object_unref(a);
}

// Looks through the children of the desktop for applications with this pid, then through their
// frames for the title. Both titles are trimmed, so "Notes " matches "Notes". An application with
// a single frame yields it under any title; with two or more and no match, the search goes on to
// the next application of the same pid.
AccessibleNode AccessibilityWalk::frame_of(uint32_t pid, std::string_view title) {
    GError* err = nullptr;
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop) return {};
    lock_->owned.push_back(desktop);
    AccessibleNode found;
    gint apps = atspi_accessible_get_child_count(desktop, &err);
    drop(err);
    const std::string wanted = util::trim(title);
    for (gint i = 0; i < apps && !found; ++i) {
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, &err);
        drop(err);
        if (!app) continue;
        lock_->owned.push_back(app);
        guint app_pid = atspi_accessible_get_process_id(app, &err);
        drop(err);
        if (app_pid != pid) continue;
        AccessibleNode app_node;
        // The deleter does nothing because the reference already belongs to the owned list; a real
        // one would release it twice.
        app_node.handle_ = std::shared_ptr<void>(app, [](void*) {});
        size_t frames = child_count(app_node);
        AccessibleNode only;
        for (size_t f = 0; f < frames; ++f) {
            AccessibleNode frame = child(app_node, f);
            if (!frame) continue;
            // Remembered only as a fallback; an exact title match below still wins.
            if (frames == 1) only = frame;
            auto n = name(frame);
            if (n && util::trim(*n) == wanted) {
                found = frame;
                break;
            }
        }
        if (!found) found = only;
    }
    return found;
}

// A negative count is turned into 0, as the cast to size_t would make it a huge loop bound for
// callers.
size_t AccessibilityWalk::child_count(const AccessibleNode& node) {
    if (!node) return 0;
    GError* err = nullptr;
    gint n = atspi_accessible_get_child_count(raw(node.handle_), &err);
    drop(err);
    return n > 0 ? static_cast<size_t>(n) : 0;
}

// Empty when the node is empty, the call fails or there is no such child. Otherwise the new
// reference goes to the walk's list and the node carries only the pointer.
AccessibleNode AccessibilityWalk::child(const AccessibleNode& node, size_t index) {
    if (!node) return {};
    GError* err = nullptr;
    AtspiAccessible* a = atspi_accessible_get_child_at_index(raw(node.handle_), static_cast<gint>(index), &err);
    drop(err);
    if (!a) return {};
    lock_->owned.push_back(a);
    AccessibleNode out;
    out.handle_ = std::shared_ptr<void>(a, [](void*) {});
    return out;
}

std::optional<std::string> AccessibilityWalk::name(const AccessibleNode& node) {
    if (!node) return std::nullopt;
    GError* err = nullptr;
    gchar* n = atspi_accessible_get_name(raw(node.handle_), &err);
    drop(err);
    if (!n) return std::nullopt;
    std::string out(n);
    g_free(n);
    return out;
}

// Screen coordinates, not relative to the window. Empty for objects without the Component
// interface. The interface pointer is a reference of its own, released before the result is
// checked so that both outcomes free it.
std::optional<AccessibleRect> AccessibilityWalk::extents(const AccessibleNode& node) {
    if (!node) return std::nullopt;
    AtspiComponent* comp = atspi_accessible_get_component_iface(raw(node.handle_));
    if (!comp) return std::nullopt;
    GError* err = nullptr;
    AtspiRect* r = atspi_component_get_extents(comp, ATSPI_COORD_TYPE_SCREEN, &err);
    drop(err);
    g_object_unref(comp);
    if (!r) return std::nullopt;
    AccessibleRect out{r->x, r->y, r->width, r->height};
    g_free(r);
    return out;
}

std::string AccessibilityWalk::control_type(const AccessibleNode& node) {
    if (!node) return {};
    GError* err = nullptr;
    AtspiRole role = atspi_accessible_get_role(raw(node.handle_), &err);
    // Noted before drop() clears the pointer: the error, not the returned role, tells that the
    // call failed.
    bool failed = err != nullptr;
    drop(err);
    if (failed) return {};
    for (const auto& r : kRoleNames)
        if (r.role == role) return r.name;
    return {};
}

// Sorts roles for the tab search. A failed call counts as `other`, the same as a role not listed
// here.
AccessibleKind AccessibilityWalk::kind(const AccessibleNode& node) {
    if (!node) return AccessibleKind::other;
    GError* err = nullptr;
    AtspiRole role = atspi_accessible_get_role(raw(node.handle_), &err);
    bool failed = err != nullptr;
    drop(err);
    if (failed) return AccessibleKind::other;
    switch (role) {
        case ATSPI_ROLE_PAGE_TAB:
            return AccessibleKind::tab_item;
        case ATSPI_ROLE_PAGE_TAB_LIST:
            return AccessibleKind::tab_list;
        case ATSPI_ROLE_LIST:
        case ATSPI_ROLE_LIST_BOX:
        case ATSPI_ROLE_MENU:
        case ATSPI_ROLE_MENU_BAR:
        case ATSPI_ROLE_MENU_ITEM:
        case ATSPI_ROLE_SCROLL_BAR:
        case ATSPI_ROLE_SLIDER:
        case ATSPI_ROLE_STATUS_BAR:
        case ATSPI_ROLE_TREE:
        case ATSPI_ROLE_TREE_TABLE:
        case ATSPI_ROLE_TABLE:
        case ATSPI_ROLE_DOCUMENT_FRAME:
        case ATSPI_ROLE_DOCUMENT_WEB:
        case ATSPI_ROLE_DOCUMENT_TEXT:
            return AccessibleKind::container;
        default:
            return AccessibleKind::other;
    }
}

// Empty means the state could not be read, which callers can tell apart from a plain false.
std::optional<bool> AccessibilityWalk::selected(const AccessibleNode& node) {
    if (!node) return std::nullopt;
    AtspiStateSet* set = atspi_accessible_get_state_set(raw(node.handle_));
    if (!set) return std::nullopt;
    bool on = atspi_state_set_contains(set, ATSPI_STATE_SELECTED);
    g_object_unref(set);
    return on;
}

// The index counts the children of the parent, as in child(), not the selected ones. True needs
// both a positive answer and no error.
bool AccessibilityWalk::select_child(const AccessibleNode& parent, size_t index) {
    if (!parent) return false;
    AtspiSelection* sel = atspi_accessible_get_selection_iface(raw(parent.handle_));
    if (!sel) return false;
    GError* err = nullptr;
    gboolean done = atspi_selection_select_child(sel, static_cast<gint>(index), &err);
    bool failed = err != nullptr;
    drop(err);
    g_object_unref(sel);
    return done && !failed;
}

// With actions "focus" and "Press" the second is run, as names are compared in lower case. With
// only "expand", named_only makes it return false without acting; otherwise action 0 runs.
bool AccessibilityWalk::do_default_action(const AccessibleNode& node, bool named_only) {
    if (!node) return false;
    AtspiAction* action = atspi_accessible_get_action_iface(raw(node.handle_));
    if (!action) return false;
    GError* err = nullptr;
    gint n = atspi_action_get_n_actions(action, &err);
    drop(err);
    gint chosen = -1;
    // Stops at the first match; an action whose name cannot be read is passed over but keeps its
    // index.
    for (gint i = 0; i < n && chosen < 0; ++i) {
        gchar* nm = atspi_action_get_action_name(action, i, &err);
        drop(err);
        if (!nm) continue;
        std::string s = util::to_lower_ascii(nm);
        g_free(nm);
        if (s == "click" || s == "press" || s == "activate") chosen = i;
    }
    if (chosen < 0 && !named_only && n > 0) chosen = 0;
    bool done = false;
    if (chosen >= 0) {
        done = atspi_action_do_action(action, chosen, &err);
        if (err) done = false;
        drop(err);
    }
    g_object_unref(action);
    return done;
}

}  // namespace tq::platform
