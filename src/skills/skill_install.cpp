/*
 * Decides what text an installed market skill gets and where it lands in the installed list. Text
 * carried by the item is taken first, then a download from an allowed address with its front
 * matter removed, then a short text made from the item's own fields. The allowed addresses are a
 * fixed table plus one optional prefix kept behind a mutex. Storing the result is left to the
 * caller, as the last step changes only the list it is given.
 */
#include "skills/skill_install.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "util/curl_url.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tq::skills {
namespace {

constexpr auto kDownloadTimeout = std::chrono::seconds(10);
constexpr std::string_view kBom = "\xEF\xBB\xBF";

struct DownloadPrefix {
    std::string_view prefix, scheme, host;
};
// The code host's raw files and its gists' raw files.
constexpr DownloadPrefix kDownloadPrefixes[] = {
    {"https://raw.githubusercontent.com/", "https", "raw.githubusercontent.com"},
    {"https://gist.githubusercontent.com/", "https", "gist.githubusercontent.com"},
};

std::mutex g_stand_in_mu;
std::optional<std::string> g_stand_in;

bool under_prefix(std::string_view url, std::string_view prefix, std::string_view scheme,
                  std::string_view host) {
    // The prefix is compared as text, while the scheme and host come from the parsed address; both
    // views have to agree.
    if (!url.starts_with(prefix)) return false;
    auto parts = util::parse_curl_url(url);
    return parts && !parts->has_user_info && parts->scheme == scheme && parts->host == host;
}

}  // namespace

void set_skill_download_stand_in(std::optional<std::string> prefix) {
    std::lock_guard lock(g_stand_in_mu);
    g_stand_in = std::move(prefix);
}

bool skill_download_allowed(std::string_view url) {
    for (const DownloadPrefix& p : kDownloadPrefixes)
        if (url.starts_with(p.prefix)) return under_prefix(url, p.prefix, p.scheme, p.host);
    std::lock_guard lock(g_stand_in_mu);
    if (!g_stand_in) return false;
    auto stand_in = util::parse_curl_url(*g_stand_in);
    return stand_in && under_prefix(url, *g_stand_in, stand_in->scheme, stand_in->host);
}

std::string skill_content_from_body(std::string_view text) {
    while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
    std::string_view body = text;
    // The length of the opening marker line, 4 or 5 bytes by its line ending; 0 means there is no
    // front matter.
    const size_t opening = text.starts_with("---\n") ? 4 : text.starts_with("---\r\n") ? 5 : 0;
    if (opening) {
        const std::string_view rest = text.substr(opening);
        // For "---\nname: x\n---\n\nHi" the closing mark is found at 7 of the rest, the body
        // starts at 11, and dropping the line breaks leaves "Hi". Without a closing mark the whole
        // text stays the body.
        if (size_t close = rest.find("\n---"); close != std::string_view::npos) {
            body = rest.substr(close + 4);
            while (!body.empty() && (body.front() == '\r' || body.front() == '\n')) body.remove_prefix(1);
        }
    }
    return util::take_chars(util::trim(body), kInstalledContentChars);
}

std::string download_skill_markdown(const util::HttpClient& http, std::string_view raw_md_url) {
    const std::string url = util::trim(raw_md_url);
    if (url.empty() || !skill_download_allowed(url)) return {};
    util::HttpRequest req;
    req.url = url;
    req.headers = {{"User-Agent", std::string(kProductUserAgent)}};
    req.total_timeout = kDownloadTimeout;
    req.max_body_bytes = kMaxBodyBytes;
    req.follow_redirects = true;
    // An allowed address may redirect elsewhere, so the target has to pass the same check as the
    // first address.
    req.redirect_check = [](const std::string& next) -> Result<std::optional<std::string>> {
        if (!skill_download_allowed(next)) return fail("redirect to an address that is not allowed");
        return std::optional<std::string>();
    };
    auto got = http.send(req);
    if (!got || got->status < 200 || got->status > 299) return {};
    std::string text = util::sanitize_utf8(got->body);
    return util::trim_view(text).empty() ? std::string() : text;
}

std::string market_item_content(const util::HttpClient& http, const SkillMarketItem& item) {
    // Carried text is returned as it is, without the front matter step or the length cut.
    if (!util::trim_view(item.content).empty()) return item.content;
    std::string content;
    if (std::string body = download_skill_markdown(http, item.raw_md_url); !body.empty())
        content = skill_content_from_body(body);
    // Still blank when nothing was downloaded or when the file held only front matter.
    if (util::trim_view(content).empty())
        content = fmt::format("# {}\n\n{}\n\n参考来源：{}", item.name, item.description, item.repo_url);
    return content;
}

void apply_market_item(std::vector<InstalledSkill>& skills, const SkillMarketItem& item, std::string content,
                       std::string_view now) {
    // Installed ids are slugs, so the item's id is turned into one before the comparison.
    const std::string id = skill_slug(item.id);
    auto it = std::find_if(skills.begin(), skills.end(), [&](const InstalledSkill& s) { return s.id == id; });
    // A repeated install keeps the entry's position, source, use count and install time; `now` is
    // used only for a new entry.
    if (it != skills.end()) {
        it->name = item.name;
        it->category = item.category;
        it->description = item.description;
        it->repo_url = item.repo_url;
        it->content = std::move(content);
        it->enabled = true;
        return;
    }
    insert_installed_skill_first(skills, {id, item.name, item.category, item.description, item.source, item.repo_url,
                                          std::move(content), true, 0, std::string(now)});
}

}  // namespace tq::skills
