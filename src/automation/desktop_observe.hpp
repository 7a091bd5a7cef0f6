#pragma once
// The desktop agent's eyes: a read-only snapshot of the windows and the
// foreground window's controls, and screen captures (BMP into the
// workspace, PNG for a vision model).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tq::automation {

inline constexpr size_t kMaxVisibleWindows = 30;
inline constexpr size_t kMaxForegroundControls = 60;

struct WindowRect {
    int32_t left = 0, top = 0, right = 0, bottom = 0, centerX = 0, centerY = 0;
};
WindowRect make_window_rect(int32_t left, int32_t top, int32_t right, int32_t bottom);

struct DesktopWindow {
    int64_t hwnd = 0;
    std::string title;
    std::string className;
    uint32_t pid = 0;
    WindowRect rect;
};

struct DesktopControl {
    int64_t hwnd = 0;
    std::string title;
    std::string className;
    WindowRect rect;
};

struct DesktopObservation {
    bool ok = true;
    std::string platform = "linux-x11";
    int32_t screenWidth = 0;
    int32_t screenHeight = 0;
    std::string foregroundTitle;
    std::string foregroundClass;
    uint32_t foregroundPid = 0;
    std::optional<WindowRect> foregroundRect;
    std::optional<std::string> suspiciousModal;
    std::vector<DesktopWindow> visibleWindows;
    std::vector<DesktopControl> foregroundControls;
    std::optional<std::string> screenshotRelPath;
    std::string capturedAt;
};

const json::Record<WindowRect>& json_record(const WindowRect*);
const json::Record<DesktopWindow>& json_record(const DesktopWindow*);
const json::Record<DesktopControl>& json_record(const DesktopControl*);
const json::Record<DesktopObservation>& json_record(const DesktopObservation*);

// Never fails: whatever cannot be read stays empty, null or shorter. Without
// an X display the observation is empty.
DesktopObservation observe_desktop(const std::filesystem::path& workspace_root, bool capture_screenshot);

// "检测到敏感模态弹窗：{title}" when the title names a sensitive dialog.
std::optional<std::string> sensitive_dialog(std::string_view title);

struct ScreenCapture {
    std::string dataUrl;
    int32_t screenWidth = 0;
    int32_t screenHeight = 0;
    uint32_t imageWidth = 0;
    uint32_t imageHeight = 0;
};

// The screen scaled to at most 1024 pixels wide, as a PNG data URL.
Result<ScreenCapture> capture_screen_png();

// The 24-bit BMP file of bottom-up BGR rows padded to `stride`.
std::string bmp_file(int32_t width, int32_t height, size_t stride, std::string_view bgr_bottom_up);
// Nearest-neighbour scaling of bottom-up BGR rows to top-down RGB rows of
// `w` x `h`; then an 8-bit RGB PNG.
std::string scale_to_rgb(int32_t width, int32_t height, size_t stride, std::string_view bgr_bottom_up, uint32_t w,
                         uint32_t h);
Result<std::string> encode_png(uint32_t w, uint32_t h, std::string_view rgb);

}  // namespace tq::automation
