#pragma once
// Opening outside links in the user's browser, and making sure the local
// short-drama workshop's development server runs before its page is opened.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tq::core {

class CommandTable;

inline constexpr uint16_t kWorkshopPort = 5173;

// What opening a link reaches outside this module; tests swap parts of it.
struct LinkEnv {
    uint16_t workshop_port = kWorkshopPort;
    std::chrono::seconds workshop_start_limit{45};
    std::chrono::milliseconds tab_search_limit{650};
    // Hands a checked link to the desktop; an error is the desktop's text.
    std::function<Status(const std::string& url)> launch;
    // Brings an open workshop tab to the front; true when it found one.
    std::function<bool(const std::filesystem::path& data_dir)> find_tab;
};
// The desktop's default handler and the workshop tab search.
LinkEnv default_link_env();

// Looks whether a plain-http loopback link's port listens; starts nothing.
Status check_local_service(std::string_view url, const LinkEnv& env = default_link_env());
// Checks the scheme, the refused characters and the loopback port, then opens.
Status open_url_in_browser(std::string_view url, const LinkEnv& env = default_link_env());
// The authorisation URL of an OAuth flow: the same checks as
// open_url_in_browser.
Status open_authorization_url(std::string_view url, const LinkEnv& env = default_link_env());
// As open_url_in_browser, but the workshop link first gets its server started
// and an already open workshop tab is reused.
Status open_url_task(std::string_view url, const std::filesystem::path& data_dir,
                     const LinkEnv& env = default_link_env());

// Finds and raises a browser window or tab showing the workshop page: by
// window title first, then through the browsers' accessibility trees. True
// when one was brought to the front; logs what it decided.
bool find_drama_tab(const std::filesystem::path& data_dir);

// The rules of that search, on lower-cased program names and titles.
bool is_browser_exe(std::string_view file_name);
bool is_blank_new_tab(std::string_view title);
// 2: the workshop's own title, 1: its address or page words, 0: not it.
int drama_title_priority(std::string_view title);

// open_external_url.
void register_link_commands(CommandTable& table);

}  // namespace tq::core
