#pragma once
// The set-of-marks page model: a script numbers a page's interactive
// elements with red badges, and the snapshot joins that list with the page's
// title, address, text excerpt and a screenshot. The records here are also
// the sandbox browser's session state.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "automation/cdp_client.hpp"
#include "util/json.hpp"

namespace tq::automation {

inline constexpr uint32_t kMaxMarks = 60;
inline constexpr int32_t kDefaultViewportWidth = 1200;
inline constexpr int32_t kDefaultViewportHeight = 820;

struct SomElement {
    uint32_t markId = 0;
    std::string tag;
    std::string role;
    std::string text;
    std::string placeholder;
    std::string href;
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
};
const json::Record<SomElement>& json_record(const SomElement*);

struct BrowserSnapshot {
    bool open = false;
    bool running = false;
    bool visibleWindow = false;
    std::string url;
    std::string title;
    std::string screenshotDataUrl;
    std::vector<SomElement> elements;
    bool hasPasswordField = false;
    uint64_t iframeCount = 0;
    int32_t viewportWidth = kDefaultViewportWidth;
    int32_t viewportHeight = kDefaultViewportHeight;
    std::string note;
    std::string pageExcerpt;
    // Read by the agent from the page the user's typed pass held: what it
    // shows is the user's own (LAN) data. Kept out of the record.
    bool userPage = false;
};
const json::Record<BrowserSnapshot>& json_record(const BrowserSnapshot*);

// Where to click a mark; a frame context means the mark lives in a frame the
// top document cannot reach, so it is clicked at the stored point.
struct SomMarkPoint {
    int32_t x = 0;
    int32_t y = 0;
    std::optional<int64_t> frameContext;
};

// A running browser this process owns: ending it kills its process group,
// reaps it and removes its throw-away profile folder, if any.
class OwnedBrowser {
public:
    OwnedBrowser() = default;
    OwnedBrowser(pid_t pid, std::filesystem::path temp_profile) : pid_(pid), temp_profile_(std::move(temp_profile)) {}
    ~OwnedBrowser() { end(); }
    OwnedBrowser(OwnedBrowser&& o) noexcept;
    OwnedBrowser& operator=(OwnedBrowser&& o) noexcept;
    OwnedBrowser(const OwnedBrowser&) = delete;
    OwnedBrowser& operator=(const OwnedBrowser&) = delete;

    pid_t pid() const { return pid_; }
    bool exited() const;
    void end();

private:
    pid_t pid_ = -1;
    std::filesystem::path temp_profile_;
};

class BrowserGuard;

struct SandboxBrowserSession {
    // Declared first so it outlives the browser whose connections it carries.
    std::shared_ptr<BrowserGuard> guard;
    OwnedBrowser browser;
    CdpClient page;  // the session on the browser's first tab, over its pipe
    std::string url;
    std::string title;
    std::string screenshotDataUrl;
    std::vector<SomElement> elements;
    std::string note;
    std::string pageExcerpt;
    std::unordered_map<uint32_t, SomMarkPoint> markPoints;
    uint64_t iframeCount = 0;
    int32_t viewportWidth = kDefaultViewportWidth;
    int32_t viewportHeight = kDefaultViewportHeight;
    bool visibleWindow = false;
    bool hasPasswordField = false;
};

BrowserSnapshot closed_browser_snapshot();
json::Json serialize_browser_snapshot(const BrowserSnapshot& snapshot);
json::Json serialize_som_elements(const std::vector<SomElement>& elements);
// Sends browser:snapshot to the page; never fails.
void emit_browser_snapshot(const BrowserSnapshot& snapshot);
void emit_progress_snapshot(const SandboxBrowserSession* session, std::string_view url, std::string_view note);

// Runtime.evaluate parameters, and the text value of its reply.
json::Json evaluate_params(std::string_view expression, bool by_value = true);
std::optional<std::string> evaluated_text(const json::Json& reply);

// The marking script counting from `first_mark` (badges in a frame reached
// through its own world carry the numbers the list gives them).
std::string marking_script(uint32_t first_mark);
// Waits until the page and its frames have settled or the polls run out,
// or, checked at each poll, `ended` says there is nothing more to wait for.
// `committed`, when given, says whether the document the wait is for has
// replaced the one before it; until then the old one cannot settle the wait.
void wait_frames_ready_script(CdpClient& client, const std::function<bool()>& ended = {},
                              const std::function<bool()>& committed = {});
// Marks (or only reads) the page, captures it, stores the result in the
// session and emits it. Only the first evaluation can fail.
Result<BrowserSnapshot> snapshot_page(SandboxBrowserSession& session, CdpClient& client, bool mark);

}  // namespace tq::automation
