/*
 * Embeds two JSON documents in the binary, parses each one once into process-wide tables, and
 * supplies the rules that turn package names into ids, launches or refusals. The assembly labels
 * bound the raw bytes, the json_record overloads map keys to fields, and the first caller of
 * embedded_mcp_catalog or official_connectors pays for that parse. Afterwards the tables are read
 * without a lock, since nothing here changes them again. The slug and the grammar checks depend on
 * their argument alone, while refused_reason also consults the catalog.
 */
#include "mcp/marketplace_catalog.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include <fmt/format.h>

#include "util/text.hpp"

// The two documents' bytes, assembled from src/mcp/data/.
__asm__(".section .rodata\n"
        ".balign 16\n"
        "tq_mcp_catalog_begin:\n"
        ".incbin \"" TQ_MCP_CATALOG_PATH "\"\n"
        "tq_mcp_catalog_end:\n"
        ".byte 0\n"
        ".balign 16\n"
        "tq_mcp_connectors_begin:\n"
        ".incbin \"" TQ_MCP_CONNECTORS_PATH "\"\n"
        "tq_mcp_connectors_end:\n"
        ".byte 0\n"
        ".previous\n");

// The labels are not declared global in the assembly, so they resolve only within this object file
// and the block must stay in this source. Declaring them as arrays makes each name stand for the
// address itself.
extern "C" const char tq_mcp_catalog_begin[] __asm__("tq_mcp_catalog_begin");
extern "C" const char tq_mcp_catalog_end[] __asm__("tq_mcp_catalog_end");
extern "C" const char tq_mcp_connectors_begin[] __asm__("tq_mcp_connectors_begin");
// Both end labels precede the extra zero byte, so end minus begin is the document's length without
// it.
extern "C" const char tq_mcp_connectors_end[] __asm__("tq_mcp_connectors_end");

namespace tq::mcp {
namespace {

// Counts bytes, which equal characters here because a slug holds ASCII only.
constexpr size_t kSlugChars = 48;
constexpr std::string_view kEmptySlug = "mcp_ext";
constexpr size_t kNpmNameMax = 214;
constexpr size_t kOciReferenceMax = 255;

// Keywords are compared with ASCII-lowered text, so a capital letter here would never match. The
// array size must equal the number of entries: a spare slot would hold an empty view, which is
// found in any text and would put every item in the category.
constexpr std::array<std::string_view, 19> kCnMarketplaceKeywords{
    "feishu", "lark", "飞书", "amap", "高德", "baidu", "百度", "antv", "cloudbase", "腾讯",
    "魔搭", "modelscope", "阿里", "微信", "钉钉", "小红书", "语雀", "china", "zhihu"};

// Spelled out as ranges so that the answer ignores the locale and bytes above 0x7F are simply
// false.
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// One npm name part: a letter or digit, then letters, digits and "._~-".
bool is_npm_part(std::string_view part) {
    // The first-character rule also keeps out names such as "-y", which a launcher would read as
    // an option, and "..".
    if (part.empty() || !is_ascii_alnum(part.front())) return false;
    return std::all_of(part.begin(), part.end(), [](char c) {
        return is_ascii_alnum(c) || c == '.' || c == '_' || c == '~' || c == '-';
    });
}

}  // namespace

// The pointer argument is unnamed and unread; its type only selects the overload. The record is a
// function-local static, built on the first call and shared from then on.
const json::Record<BuiltinStdioEntry>& json_record(const BuiltinStdioEntry*) {
    static const json::Record<BuiltinStdioEntry> r("BuiltinStdioEntry", {
        json::required("id", &BuiltinStdioEntry::id),
        json::required("name", &BuiltinStdioEntry::name),
        json::defaulted("desc", &BuiltinStdioEntry::desc),
        json::defaulted("needsKey", &BuiltinStdioEntry::needs_key),
        json::defaulted("keyHint", &BuiltinStdioEntry::key_hint),
    });
    return r;
}

const json::Record<RefusedMcpEntry>& json_record(const RefusedMcpEntry*) {
    static const json::Record<RefusedMcpEntry> r("RefusedMcpEntry", {
        json::required("id", &RefusedMcpEntry::id),
        json::required("why", &RefusedMcpEntry::why),
    });
    return r;
}

const json::Record<EmbeddedMcpCatalog>& json_record(const EmbeddedMcpCatalog*) {
    static const json::Record<EmbeddedMcpCatalog> r("EmbeddedMcpCatalog", {
        json::required("builtinStdio", &EmbeddedMcpCatalog::builtin_stdio),
        json::required("refused", &EmbeddedMcpCatalog::refused),
    });
    return r;
}

const json::Record<OfficialConnectorEntry>& json_record(const OfficialConnectorEntry*) {
    static const json::Record<OfficialConnectorEntry> r("OfficialConnectorEntry", {
        json::required("id", &OfficialConnectorEntry::id),
        json::required("name", &OfficialConnectorEntry::name),
        json::defaulted("auth", &OfficialConnectorEntry::auth),
        json::defaulted("transport", &OfficialConnectorEntry::transport),
        json::defaulted("url", &OfficialConnectorEntry::url),
        json::defaulted("blurb", &OfficialConnectorEntry::blurb),
        json::defaulted("tokenLabel", &OfficialConnectorEntry::token_label),
        json::defaulted("tokenUrl", &OfficialConnectorEntry::token_url),
        json::defaulted("tokenHint", &OfficialConnectorEntry::token_hint),
        json::defaulted("consequence", &OfficialConnectorEntry::consequence),
        json::defaulted("builtinZeroKey", &OfficialConnectorEntry::builtin_zero_key),
    });
    return r;
}

// These keys are a two-way contract: the page receives items under them and install_cmd reads an
// item back through the same record, so a renamed key affects both directions.
const json::Record<MarketplaceItem>& json_record(const MarketplaceItem*) {
    static const json::Record<MarketplaceItem> r("MarketplaceItem", {
        json::required("id", &MarketplaceItem::id),
        json::required("name", &MarketplaceItem::name),
        json::required("source", &MarketplaceItem::source),
        json::required("transport", &MarketplaceItem::transport),
        json::defaulted("url", &MarketplaceItem::url),
        json::defaulted("command", &MarketplaceItem::command),
        json::defaulted("args", &MarketplaceItem::args),
        json::defaulted("packageId", &MarketplaceItem::package_id),
        json::defaulted("auth", &MarketplaceItem::auth),
        json::defaulted("description", &MarketplaceItem::description),
        json::defaulted("keyHint", &MarketplaceItem::key_hint),
        json::defaulted("tokenUrl", &MarketplaceItem::token_url),
        json::defaulted("consequence", &MarketplaceItem::consequence),
        json::defaulted("repoUrl", &MarketplaceItem::repo_url),
        json::defaulted("riskLevel", &MarketplaceItem::risk_level),
        json::defaulted("verifiedOfficial", &MarketplaceItem::verified_official),
        json::defaulted("useCount", &MarketplaceItem::use_count),
        json::defaulted("refusedReason", &MarketplaceItem::refused_reason),
    });
    return r;
}

// The view points into read-only data of the binary, so it stays valid for the whole process.
std::string_view embedded_mcp_catalog_document() {
    return {tq_mcp_catalog_begin, static_cast<size_t>(tq_mcp_catalog_end - tq_mcp_catalog_begin)};
}

std::string_view official_connectors_document() {
    return {tq_mcp_connectors_begin, static_cast<size_t>(tq_mcp_connectors_end - tq_mcp_connectors_begin)};
}

// The lambda runs on the first call, and C++ makes other threads wait for it. A failed parse is
// stored as an empty catalog and is not tried again.
const EmbeddedMcpCatalog& embedded_mcp_catalog() {
    static const EmbeddedMcpCatalog catalog = [] {
        auto read = json::read_text<EmbeddedMcpCatalog>(embedded_mcp_catalog_document());
        return read ? std::move(*read) : EmbeddedMcpCatalog{};
    }();
    return catalog;
}

namespace {
// Guards the one write to g_connectors; readers must pass through marketplace_static_once first.
std::once_flag g_static_once;
std::vector<OfficialConnectorEntry> g_connectors;
}  // namespace

void marketplace_static_once() {
    // A failed parse also completes the flag, so the list then stays empty for the life of the
    // process.
    std::call_once(g_static_once, [] {
        auto read = json::read_text<std::vector<OfficialConnectorEntry>>(official_connectors_document());
        if (read) g_connectors = std::move(*read);
    });
}

const std::vector<OfficialConnectorEntry>& official_connectors() {
    marketplace_static_once();
    return g_connectors;
}

// Does not check the name; a caller passing outside input must test it first, as
// registry_package_launch does. The package stays a single argument, so it needs no shell quoting.
StdioLaunch build_stdio_launch(std::string_view package) {
    return {"npx", {"-y", std::string(package)}};
}

// Compares whole names, so a row for "foo" does not refuse "foo-bar". Rows are lowered during the
// scan, which lets the document keep its own spelling, and the first matching row gives the
// reason.
std::optional<std::string> refused_reason(std::string_view name) {
    const std::string key = util::to_lower_ascii(util::trim(name));
    if (key.empty()) return std::nullopt;
    for (const RefusedMcpEntry& row : embedded_mcp_catalog().refused)
        if (util::to_lower_ascii(row.id) == key) return row.why;
    return std::nullopt;
}

// Replaces each character outside letters, digits and "-" by one "_", then strips "_" at both
// ends. "@scope/My Pkg" becomes "_scope_my_pkg" and then "scope_my_pkg".
std::string marketplace_slug(std::string_view name) {
    const std::string text = util::to_lower_ascii(util::trim(name));
    std::string slug;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (is_ascii_alnum(c) || c == '-') {
            slug.push_back(c);
            continue;
        }
        slug.push_back('_');
        // A multi-byte character is one character: skip its continuation bytes.
        if (static_cast<unsigned char>(c) >= 0xC0)
            while (i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) ++i;
    }
    const size_t first = slug.find_first_not_of('_');
    // A name written wholly in other scripts leaves nothing but underscores, so it gets the
    // fallback id as an empty name does.
    if (first == std::string::npos) return std::string(kEmptySlug);
    slug = slug.substr(first, slug.find_last_not_of('_') - first + 1);
    if (slug.size() > kSlugChars) slug.resize(kSlugChars);
    return slug;
}

// Joining the fields with spaces stops a keyword from matching across the border of two fields, as
// no keyword contains a space.
bool match_marketplace_category(const MarketplaceItem& item) {
    const std::string text =
        util::to_lower_ascii(fmt::format("{} {} {}", item.name, item.description, item.package_id));
    return std::any_of(kCnMarketplaceKeywords.begin(), kCnMarketplaceKeywords.end(),
                       [&](std::string_view k) { return text.find(k) != std::string::npos; });
}

bool is_npm_package_name(std::string_view name) {
    if (name.empty() || name.size() > kNpmNameMax) return false;
    if (name.front() != '@') return is_npm_part(name);
    // For "@scope/pkg" the slash is at 6, so the parts are "scope" and "pkg". A second slash would
    // fall into the last part and fail there, and "@/pkg" fails on its empty scope.
    const size_t slash = name.find('/');
    if (slash == std::string_view::npos) return false;
    return is_npm_part(name.substr(1, slash - 1)) && is_npm_part(name.substr(slash + 1));
}

bool is_pypi_package_name(std::string_view name) {
    // Letters and digits at both ends, ".", "_" and "-" only inside.
    if (name.empty() || !is_ascii_alnum(name.front()) || !is_ascii_alnum(name.back())) return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return is_ascii_alnum(c) || c == '.' || c == '_' || c == '-'; });
}

// A lowercase letter or digit must come first, so the reference cannot be taken for a docker
// option; later characters may also carry a registry path, a tag or a digest.
bool is_oci_reference(std::string_view name) {
    if (name.empty() || name.size() > kOciReferenceMax) return false;
    const char first = name.front();
    if (!((first >= 'a' && first <= 'z') || (first >= '0' && first <= '9'))) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return is_ascii_alnum(c) || c == '.' || c == '_' || c == '-' || c == '/' || c == ':' || c == '@';
    });
}

// Accepts "name", "@name", "scope/name" and "@scope/name": the leading "@" is dropped before the
// split, so it is optional with or without a scope.
bool is_smithery_name(std::string_view name) {
    if (name.empty() || name.size() > kNpmNameMax) return false;
    std::string_view rest = name.front() == '@' ? name.substr(1) : name;
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return is_npm_part(rest);
    return is_npm_part(rest.substr(0, slash)) && is_npm_part(rest.substr(slash + 1));
}

}  // namespace tq::mcp
