#pragma once
// Which proxy an outbound request goes through: the proxy environment
// variables first, then the desktop's proxy settings (GNOME, read through
// GSettings). Plugged into the shared HTTP client's per-request proxy hook.
#include <optional>
#include <string>
#include <string_view>

namespace tq::tools {

// None: go direct. Otherwise "{scheme}://{address}", or a configured value
// that already names its scheme, as configured.
std::optional<std::string> proxy_for_url(std::string_view url);

bool is_local_host(std::string_view host);
// Bypass list entries separated by ";" or ",": "<local>", "*suffix",
// "prefix*" or an exact host.
bool no_proxy_match(std::string_view host, std::string_view bypass_list);
// A single address for every scheme, or a per-scheme list "http=..;https=..;socks=..".
std::optional<std::string> proxy_url_from_setting(std::string_view value, std::string_view url);

// The desktop proxy settings in the form the lookup reads.
struct SystemProxySettings {
    bool enabled = false;
    std::string server;  // per-scheme list
    std::string bypass;  // entries separated by ";"
};

// Reads org.gnome.system.proxy through the `gsettings` program; disabled
// when the program is missing, fails or the mode is not "manual".
SystemProxySettings read_system_proxy_settings();
// Parses the output of `gsettings list-recursively org.gnome.system.proxy`.
SystemProxySettings parse_gsettings_proxy(std::string_view listing);

// Makes the next lookup read the desktop settings again.
void reset_system_proxy_cache();

// Routes every request of the shared HTTP client through proxy_for_url.
void install_system_proxy_resolver();

}  // namespace tq::tools
