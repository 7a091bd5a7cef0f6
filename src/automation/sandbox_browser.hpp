#pragma once
// The one sandbox browser of the process: its slot and lock, its start and
// end, the agents' observe and act on it, and the pane's actions.
#include <array>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "automation/som.hpp"
#include "util/cancel.hpp"

namespace tq::automation {

struct SandboxBrowserSlot {
    // Held for a whole observe, act or pane action (pauses included).
    std::mutex lock;
    std::optional<SandboxBrowserSession> session;
};
SandboxBrowserSlot& sandbox_browser_slot();

struct SomActResult {
    bool ok = false;
    std::string url;
    std::string title;
    std::string action;
    uint32_t markId = 0;
    bool pageChanged = false;
    std::vector<SomElement> elements;
    std::string pageExcerpt;
    std::string screenshotDataUrl;
    std::string note;
    bool userPage = false;  // as BrowserSnapshot's; kept out of the record
};
const json::Record<SomActResult>& json_record(const SomActResult*);

// The pane's one request.
struct SandboxBrowserReq {
    std::string action;
    std::optional<std::string> url;
    std::optional<double> x;
    std::optional<double> y;
    std::optional<std::string> text;
    std::optional<std::string> key;
    std::optional<double> deltaY;
    std::optional<bool> visible;
};
const json::Record<SandboxBrowserReq>& json_record(const SandboxBrowserReq*);
// The pane's `input`: the record as an object, or as a list of all eight
// values in field order.
Result<SandboxBrowserReq> read_sandbox_browser_req(const json::Json& input);

inline constexpr std::string_view kSandboxProfileFolder = "browser-sandbox-profile";

Result<std::string> check_sandbox_url(std::string_view url);

// Who named the address a call opens: an address the user typed into a
// field of the page keeps its pass; any other, and everything the page
// itself loads, go where the outbound guard lets them.
enum class BrowserCaller { Agent, User };

// The caller holds the slot's lock.
Result<std::pair<SandboxBrowserSession*, CdpClient>> open_sandbox_browser(
    SandboxBrowserSlot& slot, const std::filesystem::path& data_dir, const std::optional<std::string>& url,
    std::optional<bool> visible, bool force_navigate, BrowserCaller caller);
void close_sandbox_browser(std::optional<SandboxBrowserSession>& session);

// An act's address gets no pass: the marks panel sends its last answer's
// address there when its field is empty. The agent's act ends the pass of
// the page it acts on; the panel's (the user's) keeps it.
Result<BrowserSnapshot> browser_observe(const std::filesystem::path& data_dir, std::string_view url,
                                       BrowserCaller caller = BrowserCaller::Agent);
Result<SomActResult> browser_act(const std::filesystem::path& data_dir, std::string_view url,
                                 std::string_view action, uint32_t mark_id,
                                 std::optional<std::string> input_value,
                                 BrowserCaller caller = BrowserCaller::Agent);
Result<BrowserSnapshot> sandbox_browser_action(const std::filesystem::path& data_dir, const SandboxBrowserReq& req);

// A started browser and a session on its first page target.
struct BrowserLaunch {
    OwnedBrowser browser;
    CdpClient page;
};
// Starts the browser (args[0]) driven over its pipes (the arguments carry
// --remote-debugging-pipe) and waits for its first page; a failure ends it
// and removes `temp_profile`. A `cancel` that fires ends the wait as a failure.
Result<BrowserLaunch> start_browser_process(const std::vector<std::string>& args,
                                            std::filesystem::path temp_profile,
                                            const util::CancelHandle* cancel = nullptr);
Result<std::filesystem::path> make_temp_profile(std::string_view prefix);
void remove_stale_locks(const std::filesystem::path& profile);
// A browser we ended leaves its profile marked as crashed, and a window the
// user sees would open with an offer to restore pages: the profile is marked
// as closed normally. A missing or unreadable preferences file is left as is.
void forget_unclean_exit(const std::filesystem::path& profile);
// The switches of a browser window the user sees: no restore offer, no
// session brought back.
inline constexpr std::array<std::string_view, 3> kShownWindowSwitches = {
    "--hide-crash-restore-bubble", "--disable-session-crashed-bubble", "--restore-last-session=0"};

void click_at_point(CdpClient& client, int32_t x, int32_t y);
// keyDown/rawKeyDown and keyUp of a named key; `pane` keeps the pane's
// code 13 for names outside the key table, otherwise only `key` is sent.
void press_key(CdpClient& client, std::string_view name, bool pane);
// The same; answers the key-up's error.
Status press_key_checked(CdpClient& client, std::string_view name, bool pane);

// "[#{markId} {tag}] {label} {href}" of a mark on the last snapshot.
std::optional<std::string> last_snapshot_element(uint32_t mark_id);
// Ends the browser when nobody is using it; never waits.
void shutdown_sandbox_browser();

}  // namespace tq::automation
