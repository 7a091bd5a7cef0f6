/*
 * Decides per URL whether a request goes through a proxy. proxy_for_url rules out local and
 * bypassed hosts, then takes the environment setting, and turns to the desktop settings when the
 * environment names no proxy. Those settings come from a gsettings run whose listing is parsed
 * into the same per-scheme list and bypass syntax that the environment path uses, so both share
 * the matching and selection code. A mutex-guarded cache keeps the result for a few seconds, which
 * spares most bursts of requests a new process. Nothing here takes effect on the HTTP client until
 * install_system_proxy_resolver has been called.
 */
#include "tools/net_proxy.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>

#include "util/http_client.hpp"
#include "util/process.hpp"
#include "util/program_lookup.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tq::tools {

namespace {

constexpr auto kSettingsMaxAge = std::chrono::seconds(3);
// Bounds how long a lookup can stall, since the cache lock is held while gsettings runs.
constexpr auto kGsettingsTimeLimit = std::chrono::milliseconds(2000);
constexpr std::string_view kProxySchema = "org.gnome.system.proxy";

// Set and valid UTF-8, even when empty.
std::optional<std::string> env_value(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !util::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

// A variable that is set but empty still ends the search: an empty NO_PROXY hides no_proxy, and an
// empty HTTPS_PROXY hides ALL_PROXY.
std::optional<std::string> first_present(std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (auto v = env_value(n)) return v;
    return std::nullopt;
}

struct TargetParts {
    std::string scheme;
    std::string host;
};

// Lenient on purpose: a URL the lookup cannot read goes on to the client,
// which refuses it itself.
TargetParts split_target(std::string_view url) {
    TargetParts t;
    size_t sep = url.find("://");
    if (sep == std::string_view::npos) return t;
    t.scheme = std::string(url.substr(0, sep));
    std::string_view rest = url.substr(sep + 3);
    // The authority is cut off before looking for "@", so an "@" in the path or query cannot be
    // mistaken for the end of user information.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    // An IPv6 host keeps its brackets, and its inner colons must not be read as the port
    // separator: "[::1]:80" gives "[::1]".
    if (rest.starts_with('[')) {
        size_t close = rest.find(']');
        t.host =
            std::string(rest.substr(0, close == std::string_view::npos ? rest.size() : close + 1));
    } else {
        t.host = std::string(rest.substr(0, rest.find(':')));
    }
    return t;
}

bool is_https(std::string_view scheme) { return util::to_lower_ascii(scheme) == "https"; }

struct SettingsCache {
    std::mutex mutex;
    SystemProxySettings settings;
    std::optional<std::chrono::steady_clock::time_point> read_at;
};

SettingsCache& cache() {
    static SettingsCache c;
    return c;
}

SystemProxySettings cached_system_settings() {
    SettingsCache& c = cache();
    // Held across the read, so concurrent lookups wait for one gsettings run instead of each
    // starting their own. The settings are returned as a copy, which callers use after the lock is
    // gone.
    std::lock_guard lock(c.mutex);
    auto now = std::chrono::steady_clock::now();
    // A failed read is cached like a good one, so a missing gsettings is not searched for on each
    // request. The steady clock keeps changes of the wall clock from affecting the age.
    if (!c.read_at || now - *c.read_at >= kSettingsMaxAge) {
        c.settings = read_system_proxy_settings();
        c.read_at = now;
    }
    return c.settings;
}

// One GVariant value as gsettings prints it: 'text' (with \ escapes), a
// number, or an array of texts ("@as []" when empty).
std::string unquote(std::string_view v) {
    std::string out;
    if (v.size() < 2 || v.front() != '\'' || v.back() != '\'') return std::string(v);
    for (size_t i = 1; i + 1 < v.size(); ++i) {
        // Drops the backslash and keeps the character after it, so 'it\'s' becomes it's. A
        // backslash right before the closing quote is kept, as there is nothing left to escape.
        if (v[i] == '\\' && i + 2 < v.size()) ++i;
        out += v[i];
    }
    return out;
}

// Collects what stands between quotes and skips the commas and spaces around it: ['localhost',
// '*.lan'] gives two entries. Text that is not an array gives none.
std::vector<std::string> string_array(std::string_view v) {
    std::vector<std::string> out;
    if (v.starts_with("@as ")) v.remove_prefix(4);
    if (!v.starts_with('[') || !v.ends_with(']')) return out;
    v = v.substr(1, v.size() - 2);
    size_t i = 0;
    while (i < v.size()) {
        size_t open = v.find('\'', i);
        if (open == std::string_view::npos) break;
        size_t j = open + 1;
        std::string item;
        while (j < v.size() && v[j] != '\'') {
            if (v[j] == '\\' && j + 1 < v.size()) ++j;
            item += v[j++];
        }
        out.push_back(std::move(item));
        i = j + 1;
    }
    return out;
}

}  // namespace

// Brackets are stripped first, so "[::1]" matches. An empty host counts as local, which sends a
// URL without "://" directly to the client.
bool is_local_host(std::string_view host) {
    while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
    while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
    std::string h = util::to_lower_ascii(host);
    return h.empty() || h == "localhost" || h == "127.0.0.1" || h == "::1" ||
           h.ends_with(".localhost") || h.ends_with(".local");
}

// Local hosts match whatever the list says. Otherwise the entries are tried in order, ignoring
// case and surrounding spaces.
bool no_proxy_match(std::string_view host, std::string_view bypass_list) {
    if (is_local_host(host)) return true;
    std::string h = util::to_lower_ascii(host);
    size_t start = 0;
    // The last piece moves start one past the end, which stops the loop; an empty list passes
    // through once and matches nothing.
    while (start <= bypass_list.size()) {
        size_t end = bypass_list.find_first_of(";,", start);
        if (end == std::string_view::npos) end = bypass_list.size();
        std::string piece =
            util::to_lower_ascii(util::trim(bypass_list.substr(start, end - start)));
        start = end + 1;
        if (piece.empty()) continue;
        if (piece == "<local>") {
            if (h.find('.') == std::string::npos) return true;
            continue;
        }
        // "*.example.com" matches "a.example.com" but not "example.com", as the dot belongs to the
        // suffix. A lone "*" leaves an empty suffix and matches every host.
        if (piece.starts_with('*')) {
            if (h.ends_with(std::string_view(piece).substr(1))) return true;
        } else if (piece.ends_with('*')) {
            if (h.starts_with(std::string_view(piece).substr(0, piece.size() - 1))) return true;
        } else if (h == piece) {
            return true;
        }
    }
    return false;
}

std::optional<std::string> proxy_url_from_setting(std::string_view value, std::string_view url) {
    std::string v = util::trim(value);
    if (v.empty()) return std::nullopt;
    auto with_scheme = [](std::string_view scheme, const std::string& address) {
        return address.find("://") != std::string::npos ? address
                                                        : fmt::format("{}://{}", scheme, address);
    };
    // An equals sign is what marks a per-scheme list, so a single address must not contain one.
    if (v.find('=') == std::string::npos) return with_scheme("http", v);

    std::string http, https, socks;
    for (const std::string& piece : util::split(v, ";")) {
        size_t eq = piece.find('=');
        if (eq == std::string::npos) continue;
        std::string key = util::to_lower_ascii(util::trim(std::string_view(piece).substr(0, eq)));
        std::string address = util::trim(std::string_view(piece).substr(eq + 1));
        if (key == "http")
            http = address.empty() ? "" : with_scheme("http", address);
        else if (key == "https")
            https = address.empty() ? "" : with_scheme("http", address);
        else if (key == "socks" || key == "socks5")
            socks = address.empty() ? "" : with_scheme("socks5", address);
    }
    const bool secure = is_https(split_target(url).scheme);
    const std::string* order[3] = {&http, &https, &socks};
    if (secure) std::swap(order[0], order[1]);
    for (const std::string* slot : order)
        if (!slot->empty()) return *slot;
    return std::nullopt;
}

std::optional<std::string> proxy_for_url(std::string_view url) {
    TargetParts target = split_target(url);
    if (is_local_host(target.host)) return std::nullopt;

    auto bypass = first_present({"NO_PROXY", "no_proxy"});
    if (bypass && !bypass->empty() && no_proxy_match(target.host, *bypass)) return std::nullopt;

    auto setting = is_https(target.scheme)
                       ? first_present({"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
                       : first_present({"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"});
    // A blank setting does not mean a direct connection; the lookup goes on to the desktop
    // settings.
    if (setting && !util::trim(*setting).empty()) return proxy_url_from_setting(*setting, url);

    SystemProxySettings system = cached_system_settings();
    if (system.enabled && !system.server.empty() && !no_proxy_match(target.host, system.bypass))
        return proxy_url_from_setting(system.server, url);
    return std::nullopt;
}

SystemProxySettings parse_gsettings_proxy(std::string_view listing) {
    // schema -> key -> value
    std::map<std::string, std::map<std::string, std::string>, std::less<>> values;
    // Each line is schema, key and value. The split stops after the second space, so an array
    // value keeps its inner spaces.
    for (const std::string& raw : util::split(listing, "\n")) {
        std::string line = util::trim(raw);
        size_t s1 = line.find(' ');
        if (s1 == std::string::npos) continue;
        size_t s2 = line.find(' ', s1 + 1);
        if (s2 == std::string::npos) continue;
        values[line.substr(0, s1)][line.substr(s1 + 1, s2 - s1 - 1)] =
            util::trim(line.substr(s2 + 1));
    }
    auto get = [&](std::string_view schema, std::string_view key) -> std::string {
        auto s = values.find(schema);
        if (s == values.end()) return {};
        auto k = s->second.find(std::string(key));
        return k == s->second.end() ? std::string() : k->second;
    };

    SystemProxySettings out;
    const std::string root(kProxySchema);
    out.enabled = unquote(get(root, "mode")) == "manual";
    std::vector<std::string> pieces;
    // Port 0 counts as unset. Host 'proxy.lan' with port 8080 under the http schema becomes
    // "http=proxy.lan:8080", the form proxy_url_from_setting takes apart again.
    for (auto [scheme, key] : {std::pair{"http", "http"}, {"https", "https"}, {"socks", "socks"}}) {
        std::string schema = fmt::format("{}.{}", root, scheme);
        std::string host = util::trim(unquote(get(schema, "host")));
        std::string port = get(schema, "port");
        if (host.empty() || port.empty() || port == "0") continue;
        // An IPv6 literal needs brackets before its port.
        if (host.find(':') != std::string::npos && !host.starts_with('['))
            host = fmt::format("[{}]", host);
        pieces.push_back(fmt::format("{}={}:{}", key, host, port));
    }
    out.server = util::join(pieces, ";");
    out.bypass = util::join(string_array(get(root, "ignore-hosts")), ";");
    return out;
}

SystemProxySettings read_system_proxy_settings() {
    auto program = util::find_program("gsettings");
    if (!program) return {};
    util::ProcessSpec spec;
    spec.argv = {program->string(), "list-recursively", std::string(kProxySchema)};
    spec.time_limit = kGsettingsTimeLimit;
    spec.stdout_cap = 256u << 10;
    spec.stderr_cap = 16u << 10;
    auto run = util::run_process(spec);
    // The default value has enabled off, so a failed or timed-out run leaves requests without a
    // desktop proxy.
    if (!run || !run->success()) return {};
    return parse_gsettings_proxy(run->out);
}

void reset_system_proxy_cache() {
    SettingsCache& c = cache();
    std::lock_guard lock(c.mutex);
    c.read_at.reset();
    c.settings = {};
}

void install_system_proxy_resolver() {
    // The client calls this per request, so a changed setting applies without reinstalling, at the
    // latest once the cached copy has aged out.
    util::set_proxy_resolver([](const std::string& url) {
        auto proxy = proxy_for_url(url);
        return proxy ? util::ProxyChoice::via(std::move(*proxy)) : util::ProxyChoice::direct();
    });
}

}  // namespace tq::tools
