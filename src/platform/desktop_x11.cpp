/*
 * Talks to the X server for window lists, screen pixels and synthetic input, over a connection
 * that X11Desktop opens, registers and closes. Xlib reports errors asynchronously through
 * process-wide handlers, so the router files them by connection and methods collect them with
 * take_x_error() after a call that waits for the server. Input methods queue XTest events and
 * finish with one sync that turns a recorded error or a lost server into the caller's failure
 * text. Typing also borrows unused keycodes for characters the keyboard lacks; that bookkeeping is
 * shared by the whole process under its own mutex.
 */
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <unistd.h>
// Xlib names its return code Status; the program's Status is another.
#undef Status

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/desktop.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tq::platform {
namespace {

// ---------------------------------------------------------------- error router

struct Route {
    // The X error code that came first, 0 when none. Later ones are dropped until take_x_error()
    // clears it, as they are often only consequences of the first.
    int first_error = 0;
    // Stays set until the connection is registered anew or unregistered.
    bool lost = false;
};

std::mutex& routes_mutex() {
    static std::mutex m;
    return m;
}
std::map<Display*, Route>& routes() {
    static std::map<Display*, Route> r;
    return r;
}
std::atomic<XErrorHandler> previous_error{nullptr};
std::atomic<XIOErrorHandler> previous_io{nullptr};

// Xlib calls this for errors on any connection in the process. The inner block releases
// routes_mutex before the earlier handler runs, so that foreign code is never entered with the
// lock held.
int route_error(Display* dpy, XErrorEvent* ev) {
    {
        std::lock_guard lock(routes_mutex());
        auto it = routes().find(dpy);
        if (it != routes().end()) {
            if (!it->second.first_error) it->second.first_error = ev->error_code;
            return 0;
        }
    }
    XErrorHandler prev = previous_error.load();
    return prev ? prev(dpy, ev) : 0;
}

int route_io_error(Display* dpy) {
    {
        std::lock_guard lock(routes_mutex());
        auto it = routes().find(dpy);
        if (it != routes().end()) {
            it->second.lost = true;
            return 0;  // the connection's exit handler returns too: its calls fail
        }
    }
    XIOErrorHandler prev = previous_io.load();
    return prev ? prev(dpy) : 0;
}

// Replaces Xlib's default exit handler, which would end the process once the I/O error handler
// returns.
void keep_connection_after_loss(Display*, void*) {}

// Installs the router, again when someone replaced it since; whatever it
// replaces becomes the handler for connections not registered here.
void install_router() {
    static std::mutex install;
    std::lock_guard lock(install);
    XErrorHandler e = XSetErrorHandler(route_error);
    // Storing route_error as its own predecessor would make it call itself without end for an
    // unregistered connection.
    if (e != route_error) previous_error.store(e);
    XIOErrorHandler io = XSetIOErrorHandler(route_io_error);
    if (io != route_io_error) previous_io.store(io);
}

// ---------------------------------------------------------------- properties

Atom atom(Display* dpy, const char* name) { return XInternAtom(dpy, name, False); }

// A property's items (8-, 16- or 32-bit; Xlib hands 32-bit items as longs).
struct Property {
    Atom type = None;
    int format = 0;
    std::vector<unsigned char> bytes;
    unsigned long items = 0;
};

// Empty when the request fails or the property is not set. A property of another type than asked
// for comes back with zero items, since the server then sends no data. The length limit counts
// 32-bit units, so 65536 of them allow 262144 bytes; anything beyond is cut off.
std::optional<Property> read_property(Display* dpy, Window w, Atom prop, Atom type) {
    Atom actual = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, w, prop, 0, 1 << 16, False, type, &actual, &format, &items, &after, &data) !=
            Success ||
        actual == None) {
        if (data) XFree(data);
        return std::nullopt;
    }
    Property p;
    p.type = actual;
    p.format = format;
    p.items = items;
    // Size of an item in client memory, not on the wire. Where long has 8 bytes, two 32-bit items
    // take 16 bytes here.
    size_t unit = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
    if (data) p.bytes.assign(data, data + items * unit);
    if (data) XFree(data);
    return p;
}

std::vector<unsigned long> read_cardinals(Display* dpy, Window w, const char* name, Atom type) {
    auto p = read_property(dpy, w, atom(dpy, name), type);
    std::vector<unsigned long> out;
    // Only format 32 is laid out as longs; reading another format through the pointer below would
    // run past the buffer.
    if (!p || p->format != 32) return out;
    const auto* v = reinterpret_cast<const unsigned long*>(p->bytes.data());
    out.assign(v, v + p->items);
    return out;
}

std::string read_text(Display* dpy, Window w, const char* name, Atom type) {
    auto p = read_property(dpy, w, atom(dpy, name), type);
    if (!p || p->format != 8) return {};
    return std::string(p->bytes.begin(), p->bytes.end());
}

// WM_NAME is accepted in any type as older clients set it in other encodings, hence the pass
// through sanitize_utf8.
std::string window_title(Display* dpy, Window w) {
    std::string title = read_text(dpy, w, "_NET_WM_NAME", atom(dpy, "UTF8_STRING"));
    if (title.empty()) title = read_text(dpy, w, "WM_NAME", AnyPropertyType);
    return util::trim(util::sanitize_utf8(title));
}

// For "term\0Term\0" the first NUL is at 4, the rest is "Term\0", and cutting at its NUL leaves
// "Term".
std::string window_class(Display* dpy, Window w) {
    auto p = read_property(dpy, w, XA_WM_CLASS, XA_STRING);
    if (!p || p->format != 8) return {};
    std::string both(p->bytes.begin(), p->bytes.end());
    // "instance\0class\0"
    auto nul = both.find('\0');
    if (nul == std::string::npos) return util::trim(both);
    std::string cls = both.substr(nul + 1);
    if (auto end = cls.find('\0'); end != std::string::npos) cls.resize(end);
    return util::trim(util::sanitize_utf8(cls));
}

}  // namespace

void register_x_connection(XDisplay* dpy) {
    if (!dpy) return;
    {
        std::lock_guard lock(routes_mutex());
        // Entered before the handlers are installed, so the connection has its route from the
        // first error they see. Registering again clears what was recorded.
        routes()[dpy] = Route{};
    }
    install_router();
    XSetIOErrorExitHandler(dpy, keep_connection_after_loss, nullptr);
}

void unregister_x_connection(XDisplay* dpy) {
    std::lock_guard lock(routes_mutex());
    routes().erase(dpy);
}

// Reading also clears, so an error is reported once. Errors arrive only with replies or a sync; a
// request merely queued has not failed yet from this function's view.
int take_x_error(XDisplay* dpy) {
    std::lock_guard lock(routes_mutex());
    auto it = routes().find(dpy);
    if (it == routes().end()) return 0;
    return std::exchange(it->second.first_error, 0);
}

// False as well for a connection that is not registered.
bool x_connection_lost(XDisplay* dpy) {
    std::lock_guard lock(routes_mutex());
    auto it = routes().find(dpy);
    return it != routes().end() && it->second.lost;
}

uint32_t own_pid() { return static_cast<uint32_t>(::getpid()); }

// ---------------------------------------------------------------- connection

std::unique_ptr<X11Desktop> X11Desktop::open() {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return nullptr;
    register_x_connection(dpy);
    return std::unique_ptr<X11Desktop>(new X11Desktop(dpy));
}

X11Desktop::~X11Desktop() {
    // Fetches errors still under way while the connection has its route; after unregistering they
    // would go to the earlier handler. A lost connection has nothing left to wait for.
    if (!x_connection_lost(dpy_)) XSync(dpy_, False);
    unregister_x_connection(dpy_);
    XCloseDisplay(dpy_);
}

int32_t X11Desktop::screen_width() const { return DisplayWidth(dpy_, DefaultScreen(dpy_)); }
int32_t X11Desktop::screen_height() const { return DisplayHeight(dpy_, DefaultScreen(dpy_)); }

uint64_t X11Desktop::active_window() const {
    auto v = read_cardinals(dpy_, DefaultRootWindow(dpy_), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    return v.empty() ? 0 : v[0];
}

std::vector<uint64_t> X11Desktop::client_windows() const {
    auto v = read_cardinals(dpy_, DefaultRootWindow(dpy_), "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
    // The property lists windows from bottom to top, so it is reversed: {a, b, c} becomes c, b, a.
    return {v.rbegin(), v.rend()};
}

DesktopWindowInfo X11Desktop::describe(uint64_t id) const {
    DesktopWindowInfo info;
    info.id = id;
    Window w = static_cast<Window>(id);
    XWindowAttributes attrs;
    // Also the test whether the window still exists. If not, the error is cleared so that no later
    // call is blamed for it, and only the id is filled in.
    if (!XGetWindowAttributes(dpy_, w, &attrs)) {
        take_x_error(dpy_);  // gone meanwhile
        return info;
    }
    info.viewable = attrs.map_state == IsViewable;
    info.title = window_title(dpy_, w);
    info.class_name = window_class(dpy_, w);
    if (auto pid = read_cardinals(dpy_, w, "_NET_WM_PID", XA_CARDINAL); !pid.empty())
        info.pid = static_cast<uint32_t>(pid[0]);
    Atom hidden = atom(dpy_, "_NET_WM_STATE_HIDDEN");
    for (unsigned long s : read_cardinals(dpy_, w, "_NET_WM_STATE", XA_ATOM))
        if (s == hidden) info.hidden = true;
    int x = 0, y = 0;
    Window child = 0;
    // Gives the client area's origin on the root window. The position in the attributes is
    // relative to the parent, which is usually a frame made by the window manager.
    if (XTranslateCoordinates(dpy_, w, DefaultRootWindow(dpy_), 0, 0, &x, &y, &child)) {
        auto ext = read_cardinals(dpy_, w, "_NET_FRAME_EXTENTS", XA_CARDINAL);
        long l = 0, r = 0, t = 0, b = 0;
        // The order is left, right, top, bottom. A client area of 800 by 600 at (100, 130) with
        // extents 1, 1, 30, 1 gives the rectangle 99, 100, 901, 731. Without the property the
        // client area alone is used.
        if (ext.size() == 4) l = static_cast<long>(ext[0]), r = static_cast<long>(ext[1]),
                             t = static_cast<long>(ext[2]), b = static_cast<long>(ext[3]);
        info.rect = ScreenRect{static_cast<int32_t>(x - l), static_cast<int32_t>(y - t),
                               static_cast<int32_t>(x + attrs.width + r),
                               static_cast<int32_t>(y + attrs.height + b)};
    }
    // The window may vanish between the requests above, so a recorded error discards the
    // rectangle; the other fields keep what was read.
    if (take_x_error(dpy_)) info.rect.reset();
    return info;
}

// The starting window itself is not in the result. With a limit of 3, two children and four
// grandchildren under the first, it returns both children and one grandchild.
std::vector<DesktopWindowInfo> X11Desktop::descendants(uint64_t id, size_t limit) const {
    std::vector<DesktopWindowInfo> out;
    std::deque<Window> queue{static_cast<Window>(id)};
    while (!queue.empty() && out.size() < limit) {
        Window w = queue.front();
        queue.pop_front();
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned n = 0;
        if (!XQueryTree(dpy_, w, &root, &parent, &children, &n)) {
            take_x_error(dpy_);
            // A window that closed since it was queued is skipped and the search continues with
            // the others.
            continue;
        }
        for (unsigned i = 0; i < n && out.size() < limit; ++i) {
            out.push_back(describe(children[i]));
            queue.push_back(children[i]);
        }
        if (children) XFree(children);
    }
    return out;
}

// Success means that the server took the requests. Whether the window manager acts on the message
// is not checked.
Status X11Desktop::activate(uint64_t id) const {
    Window w = static_cast<Window>(id);
    XMapWindow(dpy_, w);
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = atom(dpy_, "_NET_ACTIVE_WINDOW");
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 2;  // from a pager: the window manager obeys
    ev.xclient.data.l[1] = CurrentTime;
    // The message names the window but is sent to the root with these two masks, which is how it
    // reaches the window manager under EWMH.
    XSendEvent(dpy_, DefaultRootWindow(dpy_), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XSync(dpy_, False);
    if (take_x_error(dpy_) || x_connection_lost(dpy_)) return fail("window activation failed");
    return ok();
}

// ---------------------------------------------------------------- capture

namespace {

// Number of zero bits below the mask: 0xff00 gives 8. The check for zero ends the loop for an
// empty mask, which would otherwise never reach a set bit.
int shift_of(unsigned long mask) {
    int s = 0;
    while (mask && !(mask & 1)) mask >>= 1, ++s;
    return s;
}

// Scales a channel of any width to 0..255. For the 5-bit mask 0xf800, max is 31 and a value of 16
// becomes 16 * 255 / 31 = 131, while 31 becomes 255.
uint8_t channel(unsigned long pixel, unsigned long mask) {
    if (!mask) return 0;
    unsigned long v = (pixel & mask) >> shift_of(mask);
    unsigned long max = mask >> shift_of(mask);
    return static_cast<uint8_t>(max == 255 ? v : v * 255 / max);
}

}  // namespace

Result<X11Desktop::Pixels> X11Desktop::capture() const {
    constexpr std::string_view kFailure = "XGetImage 采集屏幕像素失败";
    Pixels px;
    px.width = screen_width();
    px.height = screen_height();
    if (px.width <= 0 || px.height <= 0) return fail("无法获取主显示器分辨率");
    XImage* img = XGetImage(dpy_, DefaultRootWindow(dpy_), 0, 0, static_cast<unsigned>(px.width),
                            static_cast<unsigned>(px.height), AllPlanes, ZPixmap);
    // Clears the error of a refused capture; the null image below is what reports it.
    take_x_error(dpy_);
    if (!img) return fail(std::string(kFailure));
    auto destroy = [](XImage* i) { XDestroyImage(i); };
    std::unique_ptr<XImage, decltype(destroy)> guard(img, destroy);
    // Images without colour masks or with fewer than 15 bits per pixel hold no direct colours to
    // split into channels.
    if (!img->red_mask || !img->green_mask || !img->blue_mask || img->bits_per_pixel < 15)
        return fail(std::string(kFailure));
    // Rounds up to a multiple of 4: a width of 1366 needs 4098 bytes and gets 4100. The buffer is
    // filled with zeros, so the padding is defined.
    px.stride = (static_cast<size_t>(px.width) * 3 + 3) / 4 * 4;
    px.bgr_bottom_up.assign(px.stride * static_cast<size_t>(px.height), '\0');
    // In this layout memory already holds blue, green, red and an unused byte, so three bytes are
    // copied as they are. Other layouts take the slower XGetPixel, which deals with byte order and
    // depth.
    const bool fast = img->bits_per_pixel == 32 && img->red_mask == 0xff0000 && img->green_mask == 0xff00 &&
                      img->blue_mask == 0xff && img->byte_order == LSBFirst;
    for (int32_t y = 0; y < px.height; ++y) {
        // Flips the picture: source row 0 lands in the last row of the buffer. The source is
        // advanced by bytes_per_line because its rows may have padding of their own.
        char* row = px.bgr_bottom_up.data() + static_cast<size_t>(px.height - 1 - y) * px.stride;
        const auto* src = reinterpret_cast<const uint8_t*>(img->data) + static_cast<size_t>(y) * img->bytes_per_line;
        for (int32_t x = 0; x < px.width; ++x) {
            char* out = row + static_cast<size_t>(x) * 3;
            if (fast) {
                out[0] = static_cast<char>(src[x * 4]);
                out[1] = static_cast<char>(src[x * 4 + 1]);
                out[2] = static_cast<char>(src[x * 4 + 2]);
            } else {
                unsigned long p = XGetPixel(img, x, y);
                out[0] = static_cast<char>(channel(p, img->blue_mask));
                out[1] = static_cast<char>(channel(p, img->green_mask));
                out[2] = static_cast<char>(channel(p, img->red_mask));
            }
        }
    }
    return px;
}

// ---------------------------------------------------------------- input

namespace {

bool has_xtest(Display* dpy) {
    int ev = 0, err = 0, major = 0, minor = 0;
    return XTestQueryExtension(dpy, &ev, &err, &major, &minor);
}

// Ends a batch of fake events: anything the server refused fails the call.
Status finish_input(Display* dpy, std::string_view failure) {
    // Waits until the server has processed the whole batch, as an error could otherwise arrive
    // after the check and be charged to the next call.
    XSync(dpy, False);
    if (take_x_error(dpy) || x_connection_lost(dpy)) return fail(std::string(failure));
    return ok();
}

// Typing maps characters onto spare keycodes; two typists at once would
// type each other's characters.
std::mutex& typing_mutex() {
    static std::mutex m;
    return m;
}

KeySym keysym_of(char32_t c) {
    if (c == U'\n') return XK_Return;
    if (c == U'\t') return XK_Tab;
    if (c == U'\b') return XK_BackSpace;
    // In the printable Latin-1 ranges a keysym equals its code point. Others get the Unicode flag
    // below: U+4E2D becomes 0x01004E2D.
    if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return c;
    return 0x01000000 | c;
}

// A key typing `sym` as the keyboard stands: its keycode and whether Shift
// is needed; nullopt when the keyboard has no such key.
struct Stroke {
    KeyCode code = 0;
    bool shift = false;
};
// Looks only at the first group, plain and with Shift, so "a" and "A" give the same keycode with a
// different flag. A symbol reachable only through another modifier or group counts as missing, and
// type_text() then uses a spare keycode.
std::optional<Stroke> existing_stroke(Display* dpy, KeySym sym) {
    KeyCode code = XKeysymToKeycode(dpy, sym);
    if (!code) return std::nullopt;
    if (XkbKeycodeToKeysym(dpy, code, 0, 0) == sym) return Stroke{code, false};
    if (XkbKeycodeToKeysym(dpy, code, 0, 1) == sym) return Stroke{code, true};
    return std::nullopt;
}

// The server's keyboard mapping as it stands.
struct KeyboardMapping {
    // `per` is the number of keysyms per keycode. The rows lie one after another from `min`, so
    // with min 8 and per 7 keycode 10 starts at index 14.
    int min = 0, max = 0, per = 0;
    std::vector<KeySym> syms;
    KeySym first(KeyCode code) const {
        return code >= min && code <= max && per > 0 ? syms[static_cast<size_t>((code - min) * per)] : NoSymbol;
    }
    // Keycodes with no symbol at all, from the top down.
    std::vector<KeyCode> spare() const {
        std::vector<KeyCode> out;
        for (int code = max; per > 0 && code >= min; --code) {
            auto row = syms.begin() + (code - min) * per;
            if (std::all_of(row, row + per, [](KeySym s) { return s == NoSymbol; }))
                out.push_back(static_cast<KeyCode>(code));
        }
        return out;
    }
};

KeyboardMapping read_mapping(Display* dpy) {
    KeyboardMapping m;
    XDisplayKeycodes(dpy, &m.min, &m.max);
    KeySym* map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(m.min), m.max - m.min + 1, &m.per);
    // The empty mapping has per 0, which makes first() answer NoSymbol and spare() nothing without
    // touching the vector.
    if (!map) return KeyboardMapping{};
    m.syms.assign(map, map + static_cast<size_t>(m.max - m.min + 1) * static_cast<size_t>(m.per));
    XFree(map);
    return m;
}

void set_keycode(Display* dpy, KeyCode code, KeySym sym) {
    // The same symbol on both levels, so the character comes out alike with or without Shift held.
    KeySym syms[2] = {sym, sym};
    XChangeKeyboardMapping(dpy, code, 2, syms, 1);
}

// A client reads the whole mapping again when it handles a change notice,
// and only then translates the key events queued behind it. A spare keycode
// that changed again in between (or was put back) types the wrong character
// or none, so the keycodes given characters stay mapped after typing (no key
// of the keyboard sends them) and one is given another character only once
// its last press is this long past.
constexpr auto kMappingSettle = std::chrono::milliseconds(60);

// A keycode lent to one character, the symbol it was given and the time of its last press, from
// which the settling time is measured.
struct TypingKey {
    KeyCode code = 0;
    KeySym sym = NoSymbol;
    std::chrono::steady_clock::time_point pressed{};
};

// The spare keycodes given characters, per display, least recently pressed
// first. Under the typing mutex.
std::map<std::string, std::deque<TypingKey>>& typing_keys() {
    static std::map<std::string, std::deque<TypingKey>> keys;
    return keys;
}

}  // namespace

Status X11Desktop::press_keys(const std::vector<std::string>& names, std::string_view failure) const {
    if (!has_xtest(dpy_)) return fail(std::string(failure));
    // Every keycode first, so a failure never leaves a key held.
    std::vector<KeyCode> codes;
    for (const auto& name : names) {
        KeySym sym = XStringToKeysym(name.c_str());
        // Only the keycode is taken, not the level: a name that needs Shift is pressed without it
        // unless the caller lists Shift too.
        KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(dpy_, sym);
        if (!code) return fail(std::string(failure));
        codes.push_back(code);
    }
    // Pressed in the given order and released in reverse, so modifiers listed first are held
    // around the keys after them.
    for (KeyCode c : codes) XTestFakeKeyEvent(dpy_, c, True, CurrentTime);
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) XTestFakeKeyEvent(dpy_, *it, False, CurrentTime);
    return finish_input(dpy_, failure);
}

// Each character uses, in this order, a keycode already lent to it, a key of the keyboard, an
// unused keycode, or the lent one pressed longest ago. With two spare keycodes and none lent yet,
// typing 中文中字 gives one each to 中 and 文, reuses the first for the second 中, and then reassigns
// that of 文 to 字.
Status X11Desktop::type_text(std::u32string_view text, std::string_view failure) const {
    if (!has_xtest(dpy_)) return fail(std::string(failure));
    // Held for the whole text, waits included, so another typist starts only after this one has
    // finished.
    std::lock_guard lock(typing_mutex());
    KeyCode shift = XKeysymToKeycode(dpy_, XK_Shift_L);
    // Kept by display name rather than connection, so keycodes lent through an earlier connection
    // are found again.
    std::deque<TypingKey>& keys = typing_keys()[DisplayString(dpy_)];
    const KeyboardMapping mapping = read_mapping(dpy_);
    // A keycode somebody else has mapped since is no longer ours.
    std::erase_if(keys, [&](const TypingKey& k) { return mapping.first(k.code) != k.sym; });
    // Read once per call. Keycodes kept in `keys` have a symbol in this mapping and so cannot
    // appear here; next_spare hands out each of the others once.
    std::vector<KeyCode> spare = mapping.spare();
    auto ours = [&](KeyCode code) {
        return std::ranges::any_of(keys, [&](const TypingKey& k) { return k.code == code; });
    };
    size_t next_spare = 0;
    auto press = [&](Stroke stroke) {
        if (stroke.shift && shift) XTestFakeKeyEvent(dpy_, shift, True, CurrentTime);
        XTestFakeKeyEvent(dpy_, stroke.code, True, CurrentTime);
        XTestFakeKeyEvent(dpy_, stroke.code, False, CurrentTime);
        if (stroke.shift && shift) XTestFakeKeyEvent(dpy_, shift, False, CurrentTime);
    };
    Status result = ok();
    for (char32_t c : text) {
        KeySym sym = keysym_of(c);
        auto key = std::ranges::find(keys, sym, &TypingKey::sym);
        if (key == keys.end()) {
            // The connection's own copy of the mapping is stale for our
            // keycodes; only the keyboard's keys are taken from it.
            if (auto stroke = existing_stroke(dpy_, sym); stroke && !ours(stroke->code)) {
                press(*stroke);
                continue;
            }
            if (next_spare < spare.size()) {
                key = keys.insert(keys.end(), TypingKey{spare[next_spare++], sym, {}});
            } else if (!keys.empty()) {
                // The front has rested longest, so it needs the shortest wait. If it was pressed
                // 20 ms ago, the thread sleeps for the remaining 40 ms.
                key = keys.begin();
                auto since = std::chrono::steady_clock::now() - key->pressed;
                if (since < kMappingSettle) {
                    XSync(dpy_, False);
                    std::this_thread::sleep_for(kMappingSettle - since);
                }
                key->sym = sym;
            } else {
                // No key, no spare keycode and none lent. Characters before this one have already
                // been sent.
                result = fail(std::string(failure));
                break;
            }
            set_keycode(dpy_, key->code, sym);
            XSync(dpy_, False);
        }
        press(Stroke{key->code, false});
        XFlush(dpy_);  // the settle counts from when the press left
        // Copied before erase() invalidates the iterator, then put at the back, which keeps the
        // deque ordered by last press.
        TypingKey pressed = *key;
        pressed.pressed = std::chrono::steady_clock::now();
        keys.erase(key);
        keys.push_back(pressed);
    }
    // Runs after a failure too, so events already queued are sent and their errors collected here;
    // the earlier failure is the one returned.
    Status sent = finish_input(dpy_, failure);
    if (!result) return result;
    return sent;
}

Status X11Desktop::click(int32_t x, int32_t y, bool right, bool twice, std::string_view failure) const {
    if (!has_xtest(dpy_)) return fail(std::string(failure));
    XTestFakeMotionEvent(dpy_, DefaultScreen(dpy_), x, y, CurrentTime);
    // X numbers the left button 1 and the right button 3.
    unsigned button = right ? 3 : 1;
    for (int i = 0; i < (twice ? 2 : 1); ++i) {
        XTestFakeButtonEvent(dpy_, button, True, CurrentTime);
        XTestFakeButtonEvent(dpy_, button, False, CurrentTime);
    }
    return finish_input(dpy_, failure);
}

Status X11Desktop::wheel(int32_t notches, std::string_view failure) const {
    if (!has_xtest(dpy_)) return fail(std::string(failure));
    // X has no wheel event in the core protocol: button 4 is one notch up, 5 one notch down. So -3
    // clicks button 5 three times, and 0 sends no click at all.
    unsigned button = notches > 0 ? 4 : 5;
    for (int32_t i = 0; i < std::abs(notches); ++i) {
        XTestFakeButtonEvent(dpy_, button, True, CurrentTime);
        XTestFakeButtonEvent(dpy_, button, False, CurrentTime);
    }
    return finish_input(dpy_, failure);
}

}  // namespace tq::platform
