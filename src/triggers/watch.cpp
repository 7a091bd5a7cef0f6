/*
 * Turns a rule into an observation: whether its target changed, and a short excerpt to show for
 * it. The file path hashes the raw bytes; the page path downloads, reduces the body to lines,
 * hashes those and compares them with the stored snapshot. Both keep what they remember between
 * visits in the rule itself and write it after the last step that can return an error, so a failed
 * visit leaves the old baseline in place. The two formatting functions at the end turn a line diff
 * into the page excerpt.
 */
#include "triggers/watch.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "core/workspace_path.hpp"
#include "util/crypto.hpp"
#include "util/http_client.hpp"
#include "util/outbound_guard.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "workspace/file_io.hpp"

namespace tq::triggers {

namespace {

// Two units are in use here: the Bytes limits cut raw input, while the Chars limits are handed to
// take_chars once the text is decoded.
constexpr size_t kPageBodyBytes = 131'072;
constexpr std::chrono::seconds kPageTimeout{8};
constexpr size_t kSnapshotChars = 12'000;
constexpr size_t kFirstExcerptChars = 500;
constexpr size_t kWatchExcerptChars = 900;
constexpr size_t kQuietExcerptChars = 600;
constexpr size_t kFileExcerptBytes = 1200;
constexpr size_t kListedLineChars = 160;

// A manual run reports a change even when the hash is the same, and so does a first visit, which
// has no stored hash yet. Otherwise "a1" against "a1" is quiet and "a1" against "b2" is a change.
bool counts_as_change(bool manual, const std::string& last_hash, const std::string& hash) {
    return manual || last_hash.empty() || last_hash != hash;
}

// The hash covers the whole file but the excerpt only its first 1200 bytes, so an edit further
// down reports a change with an unchanged excerpt. The cut can fall inside a UTF-8 sequence, which
// is why sanitizing comes after it.
Result<TriggerObservation> observe_file(TriggerRule& rule, bool manual, const std::filesystem::path& root) {
    TRY(core::confine_workspace_path(root, rule.target));
    auto ws = core::WorkspaceRoot::open(root);
    if (!ws) return fail(fmt::format("读取监控文件失败: {}", ws.error()));
    auto bytes = workspace::read_workspace_bytes(*ws, rule.target);
    if (!bytes) return fail(fmt::format("读取监控文件失败: {}", bytes.error()));
    const std::string hash = util::sha256_hex(*bytes);
    TriggerObservation o{.changed = counts_as_change(manual, rule.last_hash, hash),
                         .excerpt = util::trim(util::sanitize_utf8(std::string_view(*bytes).substr(
                             0, std::min(bytes->size(), kFileExcerptBytes))))};
    rule.last_hash = hash;
    return o;
}

// The page's first body bytes. Redirects are refused, not followed: the
// guard checked this URL's host only. A body that breaks off counts as empty.
Result<std::string> fetch_watched_page(const std::string& url) {
    const auto target = TRY(util::check_web_watch_ssrf(url));
    std::string body;
    std::optional<int> head_status;
    util::HttpRequest req;
    req.url = url;
    req.total_timeout = kPageTimeout;
    // The status is kept outside the response because a refused head ends the request without a
    // usable result; the checks below still need to tell a redirect from a plain HTTP error.
    req.on_headers = [&](int status, const util::HttpHeaders&) {
        head_status = status;
        return status >= 200 && status <= 299;
    };
    req.on_body = [&](std::string_view chunk) {
        // The body never grows past the cap, so this subtraction cannot wrap. With 131,000 bytes
        // held, room is 72: a 100-byte chunk adds 72 bytes and returns false to stop the download.
        // A chunk that fills the room exactly stops it too.
        const size_t room = kPageBodyBytes - body.size();
        body.append(chunk.substr(0, room));
        return chunk.size() < room;
    };
    // A fresh client per request: the pinned connection is never shared.
    const util::HttpClient client;
    auto res = util::send_guarded(client, std::move(req), target);
    // Only a request that failed before any status arrived is reported as a transport error.
    if (!res && !head_status) return fail(fmt::format("请求失败: {}", res.error().message));
    const int status = head_status.value_or(res ? res->status : 0);
    if (status >= 300 && status <= 399)
        return fail(fmt::format("SSRF 防护拦截：已禁止 web_watch 自动跟随 HTTP {} 重定向", status));
    if (status < 200 || status > 299) return fail(fmt::format("HTTP {}", status));
    if (!res) body.clear();
    return body;
}

// Dropping empty pieces makes an empty snapshot give an empty vector, which observe_page takes as
// having nothing to compare with.
std::vector<std::string> snapshot_lines(std::string_view snapshot) {
    std::vector<std::string> lines;
    for (auto& line : util::split(snapshot, "\n"))
        if (!line.empty()) lines.push_back(std::move(line));
    return lines;
}

std::string masked_text(const std::vector<std::string>& lines) {
    std::vector<std::string> masked;
    masked.reserve(lines.size());
    for (const auto& line : lines) masked.push_back(chat::replace_relative_times(line));
    return util::join(masked, "\n");
}

Result<TriggerObservation> observe_page(TriggerRule& rule, bool manual) {
    const std::string body = TRY(fetch_watched_page(rule.target));
    const auto lines = chat::watched_page_lines(body);
    const std::string hash = chat::watched_page_hash(lines);
    // The old hash has to be compared before it is overwritten at the end of this function.
    TriggerObservation o{.changed = counts_as_change(manual, rule.last_hash, hash), .excerpt = {}};

    const auto previous = snapshot_lines(rule.last_snapshot);
    // Without earlier lines a diff would list the whole page as added, so the start of the body is
    // quoted instead.
    if (previous.empty()) {
        o.excerpt = util::take_chars(util::sanitize_utf8(body), kFirstExcerptChars);
    } else {
        const LineChanges changes = chat::diff_watched_lines(previous, lines);
        const std::string listing = summarize_line_changes(changes);
        // An empty listing can still come with a run that goes on, a manual one for example, so
        // the current text is quoted with its relative times masked. Otherwise the count goes
        // first, and the length cut takes away the tail of the listing rather than the totals.
        o.excerpt = listing.empty()
                        ? util::take_chars(masked_text(lines), kQuietExcerptChars)
                        : util::take_chars(count_line_changes(changes) + "\n" + listing, kWatchExcerptChars);
    }
    rule.last_hash = hash;
    rule.last_snapshot = util::take_chars(util::join(lines, "\n"), kSnapshotChars);
    return o;
}

}  // namespace

// Any kind other than the two watched ones counts as changed and leaves the rule untouched.
Result<TriggerObservation> observe_trigger_target(TriggerRule& rule, bool manual,
                                                  const std::filesystem::path& workspace_root) {
    if (rule.kind == "file_watch") return observe_file(rule, manual, workspace_root);
    if (rule.kind == "web_watch") return observe_page(rule, manual);
    return TriggerObservation{.changed = true, .excerpt = rule.prompt};
}

std::string summarize_line_changes(const LineChanges& changes) {
    struct Group {
        std::string_view heading;
        const std::vector<std::string>& lines;
        size_t limit;
    };
    const Group groups[] = {
        {"新增", changes.added, 8},
        {"数值/内容更新", changes.updated, 4},
        {"移除", changes.removed, 4},
    };
    std::vector<std::string> out;
    for (const auto& g : groups) {
        if (g.lines.empty()) continue;
        out.push_back(fmt::format("{}:", g.heading));
        // Ten added lines show eight and then "+2 更多行"; four removed lines show all four and no
        // remainder line.
        const size_t shown = std::min(g.limit, g.lines.size());
        for (size_t i = 0; i < shown; ++i) out.push_back("• " + util::take_chars(g.lines[i], kListedLineChars));
        if (g.lines.size() > shown) out.push_back(fmt::format("+{} 更多行", g.lines.size() - shown));
    }
    return util::join(out, "\n");
}

std::string count_line_changes(const LineChanges& changes) {
    std::vector<std::string> parts;
    if (!changes.added.empty()) parts.push_back(fmt::format("{} 条新增", changes.added.size()));
    if (!changes.updated.empty()) parts.push_back(fmt::format("{} 条更新", changes.updated.size()));
    if (!changes.removed.empty()) parts.push_back(fmt::format("{} 条移除", changes.removed.size()));
    if (parts.empty()) return {};
    // The total is of full group sizes, not of the lines listed: 2 added and 1 removed give "共 3
    // 行实质变化（2 条新增、1 条移除）".
    const size_t total = changes.added.size() + changes.updated.size() + changes.removed.size();
    return fmt::format("共 {} 行实质变化（{}）", total, util::join(parts, "、"));
}

}  // namespace tq::triggers
