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
// As open_url_in_browser for the authorisation URL of an OAuth flow: the "&"
// signs between its query parameters pass; every other check applies.
Status open_authorization_url(std::string_view url, const LinkEnv& env = default_link_env());
// As open_url_in_browser, but the workshop link first gets its server started
// and an already open workshop tab is reused.
Status open_url_task(std::string_view url, const std::filesystem::path& data_dir,
                     const LinkEnv& env = default_link_env());

// Finds and raises a browser tab showing the workshop page. The browser
// automation that can do this is not part of the program yet: it finds none.
bool find_drama_tab(const std::filesystem::path& data_dir);

// open_external_url.
void register_link_commands(CommandTable& table);

}  // namespace tq::core
