/*
 * Reads the X11 desktop into one DesktopObservation and turns raw screen pixels into BMP or PNG
 * bytes. observe_desktop describes the active window, lists the client windows, then fills the
 * control list from child windows and, when those are few, from the accessibility tree. Both
 * capture paths start from the same bottom-up BGR rows: write_screenshot puts a BMP header before
 * them unchanged, while capture_screen_png passes them through scale_to_rgb and encode_png. Only
 * the JSON record tables outlive a call, so both entry points open the display afresh.
 */
#include "automation/desktop_observe.hpp"

#include <png.h>

#include <array>
#include <csetjmp>
#include <cstdlib>
#include <deque>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "core/workspace_path.hpp"
#include "platform/desktop.hpp"
#include "util/encoding.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tq::automation {

namespace fs = std::filesystem;

// The pointer parameter only selects the overload and is not read. The table is a function-local
// static, built once on the first call, so the returned reference stays valid afterwards.
const json::Record<WindowRect>& json_record(const WindowRect*) {
    static const json::Record<WindowRect> r("WindowRect", {
        json::required("left", &WindowRect::left),
        json::required("top", &WindowRect::top),
        json::required("right", &WindowRect::right),
        json::required("bottom", &WindowRect::bottom),
        json::required("centerX", &WindowRect::centerX),
        json::required("centerY", &WindowRect::centerY),
    });
    return r;
}

const json::Record<DesktopWindow>& json_record(const DesktopWindow*) {
    static const json::Record<DesktopWindow> r("DesktopWindow", {
        json::required("hwnd", &DesktopWindow::hwnd),
        json::required("title", &DesktopWindow::title),
        json::required("className", &DesktopWindow::className),
        json::required("pid", &DesktopWindow::pid),
        json::required("rect", &DesktopWindow::rect),
    });
    return r;
}

const json::Record<DesktopControl>& json_record(const DesktopControl*) {
    static const json::Record<DesktopControl> r("DesktopControl", {
        json::required("hwnd", &DesktopControl::hwnd),
        json::required("title", &DesktopControl::title),
        json::required("className", &DesktopControl::className),
        json::required("rect", &DesktopControl::rect),
    });
    return r;
}

// Members held in std::optional are registered as defaulted, the rest as required. A field added
// to the struct needs a line here too.
const json::Record<DesktopObservation>& json_record(const DesktopObservation*) {
    static const json::Record<DesktopObservation> r("DesktopObservation", {
        json::required("ok", &DesktopObservation::ok),
        json::required("platform", &DesktopObservation::platform),
        json::required("screenWidth", &DesktopObservation::screenWidth),
        json::required("screenHeight", &DesktopObservation::screenHeight),
        json::required("foregroundTitle", &DesktopObservation::foregroundTitle),
        json::required("foregroundClass", &DesktopObservation::foregroundClass),
        json::required("foregroundPid", &DesktopObservation::foregroundPid),
        json::defaulted("foregroundRect", &DesktopObservation::foregroundRect),
        json::defaulted("suspiciousModal", &DesktopObservation::suspiciousModal),
        json::required("visibleWindows", &DesktopObservation::visibleWindows),
        json::required("foregroundControls", &DesktopObservation::foregroundControls),
        json::defaulted("screenshotRelPath", &DesktopObservation::screenshotRelPath),
        json::required("capturedAt", &DesktopObservation::capturedAt),
    });
    return r;
}

namespace {

// Threshold for the accessibility walk: 11 controls from child windows start it, 12 do not.
constexpr size_t kAccessibleCompletionBelow = 12;
// Counts every node looked at, also the rejected ones, so a large tree with few usable nodes still
// ends the walk.
constexpr size_t kMaxAccessibleVisits = 160;
// Children of the frame are level 0, and a node below this limit still hands on its children, so
// levels 0 to 4 are read.
constexpr int kMaxAccessibleLevel = 4;
// Compared with side + 1 during the walk, so 7 pixels pass and 6 do not.
constexpr int32_t kMinAccessibleSide = 8;
// Window and child minimums are compared with the plain edge difference: a window of 40 by 24 is
// kept, one 39 wide is dropped.
constexpr int32_t kMinWindowWidth = 40;
constexpr int32_t kMinWindowHeight = 24;
constexpr int32_t kMinChildSide = 6;
constexpr uint32_t kMaxPngWidth = 1024;
constexpr std::string_view kCaptureFolder = "exports/gui-captures";

// Lower-case keywords of dialogs nobody should click through blindly; the
// last five are the privilege and keyring prompts of a Linux desktop.
constexpr std::array<std::string_view, 12> kSensitiveDialogs = {
    "用户账户控制", "user account control", "windows 安全", "windows security", "确认删除", "confirm delete",
    "支付密码",     "authenticate",         "authentication required", "认证", "keyring", "密钥环",
};

WindowRect to_rect(const platform::ScreenRect& r) { return make_window_rect(r.left, r.top, r.right, r.bottom); }

// UTC to the second, made of digits and one hyphen, so it can stand in a file name as it is.
std::string utc_file_stamp() { return fmt::format("{:%Y%m%d-%H%M%S}", fmt::gmtime(std::time(nullptr))); }

// Appends to the controls already collected and stops at kMaxForegroundControls in total, so child
// windows keep their places at the front of the list.
void add_accessible_controls(platform::AccessibilityWalk& walk, const platform::DesktopWindowInfo& fg,
                             std::vector<DesktopControl>& controls) {
    platform::AccessibleNode frame = walk.frame_of(fg.pid, fg.title);
    if (!frame || walk.child_count(frame) == 0) return;
    // Breadth first: an entry is a parent and a child index, so the next
    // sibling is the next index.
    struct Entry {
        platform::AccessibleNode parent;
        size_t index;
        int level;
    };
    // Index 0 can be queued without a check because the frame is known to have a child; the same
    // holds for each child list queued below.
    std::deque<Entry> queue{{frame, 0, 0}};
    for (size_t visits = 0; visits < kMaxAccessibleVisits && !queue.empty(); ++visits) {
        Entry e = std::move(queue.front());
        queue.pop_front();
        if (controls.size() >= kMaxForegroundControls) break;
        platform::AccessibleNode node = walk.child(e.parent, e.index);
        // Queue the sibling before looking at the node itself, otherwise one unreadable child
        // would cut off all that follow it. It goes behind the waiting entries, so a long list
        // shares the visit budget with other branches.
        if (e.index + 1 < walk.child_count(e.parent)) queue.push_back({e.parent, e.index + 1, e.level});
        if (!node) continue;
        // Children are queued before the name and size tests, so a named button inside an unnamed
        // panel is still found.
        if (e.level < kMaxAccessibleLevel && walk.child_count(node) > 0) queue.push_back({node, 0, e.level + 1});
        auto name = walk.name(node);
        if (!name) continue;
        std::string title = util::trim(*name);
        if (title.empty()) continue;
        auto box = walk.extents(node);
        if (!box || box->width + 1 < kMinAccessibleSide || box->height + 1 < kMinAccessibleSide) continue;
        std::string type = walk.control_type(node);
        // An accessible node brings no window id here, so it carries that of the foreground
        // window. The "UIA" prefix in the class name tells these entries from real child windows.
        controls.push_back({static_cast<int64_t>(fg.id), std::move(title), type.empty() ? "UIA" : "UIA:" + type,
                            make_window_rect(box->x, box->y, box->x + box->width, box->y + box->height)});
    }
}

// Returns the path relative to the workspace root, or nullopt when either the capture or the write
// fails; the observation then simply has no screenshot.
std::optional<std::string> write_screenshot(const platform::X11Desktop& desktop, const fs::path& root) {
    auto px = desktop.capture();
    if (!px) return std::nullopt;
    const std::string rel = fmt::format("{}/screen-{}.bmp", kCaptureFolder, utc_file_stamp());
    auto written = core::write_workspace_file(root, rel, bmp_file(px->width, px->height, px->stride, px->bgr_bottom_up));
    if (!written) return std::nullopt;
    return rel;
}

// Emits the low byte first whatever the host byte order: 54 in 4 bytes becomes 36 00 00 00 in hex.
// `bytes` must not exceed 4, since a shift by 32 or more is undefined for this type.
void put_le(std::string& out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

// The sums are taken in 64 bits so that large coordinates cannot overflow. Division truncates
// toward zero: edges 10 and 21 give centre 15, edges -3 and 0 give -1.
WindowRect make_window_rect(int32_t left, int32_t top, int32_t right, int32_t bottom) {
    return {left, top, right, bottom, static_cast<int32_t>((int64_t{left} + right) / 2),
            static_cast<int32_t>((int64_t{top} + bottom) / 2)};
}

// The title is lower-cased because the keywords are stored that way; a new keyword has to be lower
// case too or it cannot match. The message repeats the title in its own spelling.
std::optional<std::string> sensitive_dialog(std::string_view title) {
    const std::string lower = util::to_lower_unicode(title);
    for (std::string_view k : kSensitiveDialogs)
        if (lower.find(k) != std::string::npos) return fmt::format("检测到敏感模态弹窗：{}", title);
    return std::nullopt;
}

DesktopObservation observe_desktop(const fs::path& workspace_root, bool capture_screenshot) {
    DesktopObservation obs;
    auto desktop = platform::X11Desktop::open();
    if (desktop) {
        obs.screenWidth = desktop->screen_width();
        obs.screenHeight = desktop->screen_height();
        std::optional<platform::DesktopWindowInfo> fg;
        // An active window of 0 means none. The foreground fields then keep their defaults and no
        // controls are collected.
        if (uint64_t active = desktop->active_window()) fg = desktop->describe(active);
        if (fg) {
            // Title and class are copied, not moved, because the accessibility walk still looks up
            // its frame by fg->title.
            obs.foregroundTitle = fg->title;
            obs.foregroundClass = fg->class_name;
            obs.foregroundPid = fg->pid;
            if (fg->rect) obs.foregroundRect = to_rect(*fg->rect);
        }
        for (uint64_t id : desktop->client_windows()) {
            // The limit counts accepted windows, so hidden, untitled or tiny ones do not use up
            // places.
            if (obs.visibleWindows.size() >= kMaxVisibleWindows) break;
            auto w = desktop->describe(id);
            if (!w.viewable || w.hidden || w.title.empty() || !w.rect) continue;
            if (w.rect->right - w.rect->left < kMinWindowWidth || w.rect->bottom - w.rect->top < kMinWindowHeight)
                continue;
            obs.visibleWindows.push_back(
                {static_cast<int64_t>(w.id), std::move(w.title), std::move(w.class_name), w.pid, to_rect(*w.rect)});
        }
        if (fg) {
            for (auto& c : desktop->descendants(fg->id, kMaxForegroundControls)) {
                if (obs.foregroundControls.size() >= kMaxForegroundControls) break;
                // A child needs a title or a class name, not both; many X child windows have no
                // title, and the class still identifies them.
                if (!c.viewable || (c.title.empty() && c.class_name.empty()) || !c.rect) continue;
                if (c.rect->right - c.rect->left < kMinChildSide || c.rect->bottom - c.rect->top < kMinChildSide)
                    continue;
                obs.foregroundControls.push_back(
                    {static_cast<int64_t>(c.id), std::move(c.title), std::move(c.class_name), to_rect(*c.rect)});
            }
            // The walk finds its frame by process id, so it is skipped when the id is unknown (0).
            if (obs.foregroundControls.size() < kAccessibleCompletionBelow && fg->pid != 0)
                if (auto walk = platform::AccessibilityWalk::begin())
                    add_accessible_controls(*walk, *fg, obs.foregroundControls);
        }
        if (capture_screenshot) obs.screenshotRelPath = write_screenshot(*desktop, workspace_root);
    }
    // Runs without a display as well: the title is then empty, contains no keyword, and the field
    // stays null.
    obs.suspiciousModal = sensitive_dialog(obs.foregroundTitle);
    obs.capturedAt = util::now_rfc3339();
    return obs;
}

// Writes a 14-byte file header and a 40-byte info header, 54 bytes in all, then the rows
// untouched. `pixels` should hold stride * height bytes, since the size fields are derived from
// both.
std::string bmp_file(int32_t width, int32_t height, size_t stride, std::string_view pixels) {
    std::string out;
    out.reserve(54 + pixels.size());
    const auto size = static_cast<uint32_t>(pixels.size());
    out += "BM";
    put_le(out, 54 + size, 4);
    put_le(out, 0, 4);
    put_le(out, 54, 4);
    put_le(out, 40, 4);
    put_le(out, static_cast<uint32_t>(width), 4);
    // A positive height declares the rows as bottom-up, which is how they arrive; a negative one
    // would show the picture upside down.
    put_le(out, static_cast<uint32_t>(height), 4);
    put_le(out, 1, 2);
    put_le(out, 24, 2);
    put_le(out, 0, 4);
    put_le(out, static_cast<uint32_t>(stride * static_cast<size_t>(height)), 4);
    put_le(out, 2835, 4);
    put_le(out, 2835, 4);
    put_le(out, 0, 4);
    put_le(out, 0, 4);
    out += pixels;
    return out;
}

// Both source dimensions must be at least 1, as H - 1 and W - 1 would wrap around at 0, and `bgr`
// must hold stride * height bytes.
std::string scale_to_rgb(int32_t width, int32_t height, size_t stride, std::string_view bgr, uint32_t w,
                         uint32_t h) {
    std::string rgb(static_cast<size_t>(w) * h * 3, '\0');
    const auto W = static_cast<uint64_t>(width), H = static_cast<uint64_t>(height);
    for (uint32_t r = 0; r < h; ++r) {
        // The product is 64-bit, so it cannot overflow. With H = 1080 and h = 576, output row 575
        // gives 575 * 1080 / 576 = 1078, which is stored at row 1079 - 1078 = 1.
        uint64_t sy = std::min<uint64_t>(r * H / h, H - 1);
        const char* row = bgr.data() + (H - 1 - sy) * stride;  // stored bottom-up
        for (uint32_t c = 0; c < w; ++c) {
            uint64_t sx = std::min<uint64_t>(c * W / w, W - 1);
            char* out = rgb.data() + (static_cast<size_t>(r) * w + c) * 3;
            // Swaps the first and third byte, turning BGR into RGB; the output has no row padding.
            out[0] = row[sx * 3 + 2];
            out[1] = row[sx * 3 + 1];
            out[2] = row[sx * 3];
        }
    }
    return rgb;
}

namespace {

// Shared with libpng through both its error pointer and its I/O pointer, so it must outlive the
// write struct.
struct PngState {
    std::string out;
    char message[256] = {};
    std::jmp_buf jump;
};

// libpng requires that an error handler does not return. The text is saved first, cut to 255
// characters, then control goes back to the setjmp of the running png_stage.
void png_fail(png_structp png, png_const_charp msg) {
    auto* st = static_cast<PngState*>(png_get_error_ptr(png));
    std::snprintf(st->message, sizeof st->message, "%s", msg ? msg : "");
    std::longjmp(st->jump, 1);
}
// Replaces the default handler, which would print warnings to stderr.
void png_warn(png_structp, png_const_charp) {}
void png_append(png_structp png, png_bytep data, png_size_t n) {
    static_cast<PngState*>(png_get_io_ptr(png))->out.append(reinterpret_cast<const char*>(data), n);
}
void png_flush(png_structp) {}

// Runs `stage` (0: header, 1: pixels) under libpng's error jump; no object
// with a destructor lives inside it.
bool png_stage(png_structp png, png_infop info, PngState& st, int stage, uint32_t w, uint32_t h,
               std::string_view rgb) {
    // The jump target is valid only while this call is active, so each stage sets its own. A jump
    // lands here with a non-zero value and becomes a plain false.
    if (setjmp(st.jump)) return false;
    if (stage == 0) {
        png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                     PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
    } else {
        for (uint32_t r = 0; r < h; ++r)
            png_write_row(png, reinterpret_cast<png_const_bytep>(rgb.data() + static_cast<size_t>(r) * w * 3));
        png_write_end(png, nullptr);
    }
    return true;
}

}  // namespace

// `rgb` must hold h rows of exactly w * 3 bytes, because rows are addressed by that step and the
// length is not checked.
Result<std::string> encode_png(uint32_t w, uint32_t h, std::string_view rgb) {
    PngState st;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &st, png_fail, png_warn);
    if (!png) return fail("初始化 PNG 编码器失败: png_create_write_struct");
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return fail("初始化 PNG 编码器失败: png_create_info_struct");
    }
    png_set_write_fn(png, &st, png_append, png_flush);
    Status result = ok();
    // The pixel stage runs only if the header stage succeeded; both failures leave their text in
    // st.message.
    if (!png_stage(png, info, st, 0, w, h, rgb))
        result = fail(fmt::format("初始化 PNG 编码器失败: {}", st.message));
    else if (!png_stage(png, info, st, 1, w, h, rgb))
        result = fail(fmt::format("写入 PNG 像素失败: {}", st.message));
    // Reached on success and failure alike, so the write struct is freed before either return.
    png_destroy_write_struct(&png, &info);
    if (!result) return fail(result.error());
    return std::move(st.out);
}

Result<ScreenCapture> capture_screen_png() {
    auto desktop = platform::X11Desktop::open();
    if (!desktop) {
        // A display that was named but would not open is the connection's
        // failure; no display at all has no screen to measure.
        if (const char* d = std::getenv("DISPLAY"); d && *d) return fail("XOpenDisplay 失败");
        return fail("无法获取主显示器分辨率");
    }
    const int32_t W = desktop->screen_width(), H = desktop->screen_height();
    // Rejecting zero here also protects the division by W below.
    if (W <= 0 || H <= 0) return fail("无法获取主显示器分辨率");
    auto px = TRY(desktop->capture());
    // Narrow screens are not enlarged. 1920 x 1080 becomes 1024 wide and 1024 * 1080 / 1920 = 576
    // high; the lower bound of 1 keeps a very flat screen from rounding down to no rows.
    const uint32_t w = std::min<uint32_t>(static_cast<uint32_t>(W), kMaxPngWidth);
    const uint32_t h = std::max<uint32_t>(1, static_cast<uint32_t>(uint64_t{w} * static_cast<uint64_t>(H) /
                                                                    static_cast<uint64_t>(W)));
    auto png = TRY(encode_png(w, h, scale_to_rgb(px.width, px.height, px.stride, px.bgr_bottom_up, w, h)));
    // Both sizes are returned so that a point in the image can be mapped back to the screen: x 512
    // of 1024 is x 960 of 1920.
    return ScreenCapture{"data:image/png;base64," + util::base64_encode(png), W, H, w, h};
}

}  // namespace tq::automation
