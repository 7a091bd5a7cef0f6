/*
 * Answers page requests out of the embedded, compressed asset table. A request path is cut,
 * decoded and matched against the sorted keys, the entry found is decompressed, and its content
 * type then decides which policy goes with it. HTML also gets the saved theme written into its
 * root tag. The script hashes in that policy come from the same table, collected once by
 * build_app_context, so serve relies on a context built there.
 */
#include "shell/assets.hpp"

#include <algorithm>

#include <brotli/decode.h>
#include <fmt/format.h>

#include "shell/asset_table.hpp"

namespace tq::shell {
namespace {

const AssetEntry* find_asset(std::string_view key) {
    auto entries = asset_entries();
    // A binary search, so the table must stay sorted by the byte order of its keys. It yields the
    // first key not below the wanted one, which may be a different key, hence the comparison after
    // it.
    auto it = std::lower_bound(entries.begin(), entries.end(), key,
                               [](const AssetEntry& e, std::string_view k) { return e.key < k; });
    if (it == entries.end() || std::string_view(it->key) != key) return nullptr;
    return &*it;
}

Result<std::string> unpack(const AssetEntry& e) {
    std::string out(e.size, '\0');
    // Goes in as the room in the buffer and comes back as the bytes written; a body shorter than
    // the table says counts as damaged.
    size_t size = e.size;
    auto rc = BrotliDecoderDecompress(e.packed_size, asset_blob() + e.offset, &size,
                                      reinterpret_cast<uint8_t*>(out.data()));
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || size != e.size)
        return fail(fmt::format("内置页面文件损坏: {}", e.key));
    return out;
}

bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

}  // namespace

std::string asset_content_type(std::string_view key, std::string_view body) {
    // Signatures first, as the page's fonts and images are typed by content.
    if (body.starts_with("wOF2")) return "application/font-woff";
    if (body.starts_with("wOFF")) return "application/font-woff";
    if (body.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
    if (body.starts_with("GIF87a") || body.starts_with("GIF89a")) return "image/gif";
    if (body.starts_with("\xff\xd8\xff")) return "image/jpeg";
    if (ends_with(key, ".html") || ends_with(key, ".htm")) return "text/html";
    if (ends_with(key, ".js") || ends_with(key, ".mjs")) return "text/javascript";
    if (ends_with(key, ".css")) return "text/css";
    if (ends_with(key, ".json")) return "application/json";
    if (ends_with(key, ".svg")) return "image/svg+xml";
    if (ends_with(key, ".woff2") || ends_with(key, ".woff")) return "application/font-woff";
    if (ends_with(key, ".png")) return "image/png";
    if (ends_with(key, ".ico")) return "image/vnd.microsoft.icon";
    if (ends_with(key, ".txt")) return "text/plain";
    return "application/octet-stream";
}

std::string with_page_theme(std::string html, std::string_view theme) {
    if (theme != "light" && theme != "dark") return html;
    const size_t open = html.find("<html");
    if (open == std::string::npos) return html;
    const size_t end = html.find('>', open);
    // The match may lie in a later element; the test against `end` keeps the change inside the
    // root tag.
    const size_t at = html.find("data-theme=\"", open);
    if (end == std::string::npos || at == std::string::npos || at > end) return html;
    const size_t value = at + std::string_view("data-theme=\"").size();
    const size_t close = html.find('"', value);
    if (close == std::string::npos || close > end) return html;
    // In `<html data-theme="dark">` value is 18 and close is 22, so just the four letters of dark
    // are replaced.
    html.replace(value, close - value, theme);
    return html;
}

std::string_view page_background_colour(std::string_view theme) {
    // The --bg of the two base palettes in styles.css.
    return theme == "light" ? "#f4f7fb" : "#0e0e11";
}

std::string AppContext::content_security_policy() const {
    std::string hashes;
    for (const auto& h : script_hashes) hashes += " " + h;
    std::string policy(kBasePolicy);
    // Extend script-src only; style-src keeps 'unsafe-inline' for style attributes.
    const std::string_view script_src = "script-src 'self'";
    // kBasePolicy has to contain this exact text, since the hashes go in right behind it.
    auto at = policy.find(script_src);
    policy.insert(at + script_src.size(), hashes);
    // Lands in connect-src because that is the last directive of kBasePolicy; a directive added
    // after it would receive the origin instead.
    if (!channel_origin.empty()) policy += " " + channel_origin;
    return policy;
}

Result<AssetAnswer> AppContext::serve(std::string_view request_path) const {
    // Cut before decoding, so an escaped %3F stays part of the name instead of starting a query.
    std::string_view raw = request_path.substr(0, request_path.find_first_of("?#"));
    std::string path = percent_decode(raw);
    while (!path.empty() && path.back() == '/') path.pop_back();
    if (path.empty()) path = "index.html";
    if (path.front() != '/') path.insert(path.begin(), '/');

    // For "/docs/" the keys tried are /docs, /docs.html, /docs/index.html and finally /index.html,
    // so an unknown path still gets the main page.
    const AssetEntry* entry = find_asset(path);
    if (!entry) entry = find_asset(path + ".html");
    if (!entry) entry = find_asset(path + "/index.html");
    if (!entry) entry = find_asset("/index.html");
    if (!entry) return fail("内置页面缺少 index.html");

    AssetAnswer answer;
    answer.path = entry->key;
    answer.body = TRY(unpack(*entry));
    answer.content_type = asset_content_type(answer.path, answer.body);
    // Tested before the HTML branch, as the frame is HTML too and would otherwise get the page's
    // policy. The test uses the key that answered, so "/artifact-frame" is covered as well.
    if (answer.path == kArtifactFramePath) {
        answer.policy = std::string(kArtifactFramePolicy);
    } else if (answer.content_type == "text/html") {
        answer.policy = content_security_policy();
        if (saved_theme) answer.body = with_page_theme(std::move(answer.body), saved_theme());
    }
    return answer;
}

AppContext build_app_context(std::string channel_origin) {
    AppContext ctx;
    ctx.channel_origin = std::move(channel_origin);
    for (const auto& e : asset_entries())
        if (e.script_sha && *e.script_sha) ctx.script_hashes.push_back(fmt::format("'sha256-{}'", e.script_sha));
    return ctx;
}

}  // namespace tq::shell
