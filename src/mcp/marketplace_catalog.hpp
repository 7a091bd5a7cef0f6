#pragma once
// The marketplace's embedded data (the builtin stdio packages with the
// refusal list, and the official connectors), the item record every source
// produces, and the small rules the search and the install share.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace tq::mcp {

struct BuiltinStdioEntry {
    std::string id;  // the npm package, scope included
    std::string name;
    std::string desc;
    bool needs_key = false;
    std::string key_hint;
};
const json::Record<BuiltinStdioEntry>& json_record(const BuiltinStdioEntry*);

struct RefusedMcpEntry {
    std::string id;
    std::string why;
};
const json::Record<RefusedMcpEntry>& json_record(const RefusedMcpEntry*);

struct EmbeddedMcpCatalog {
    std::vector<BuiltinStdioEntry> builtin_stdio;
    std::vector<RefusedMcpEntry> refused;
};
const json::Record<EmbeddedMcpCatalog>& json_record(const EmbeddedMcpCatalog*);

struct OfficialConnectorEntry {
    std::string id;
    std::string name;
    std::string auth;
    std::string transport;
    std::string url;
    std::string blurb;
    std::string token_label;
    std::string token_url;
    std::string token_hint;
    std::string consequence;
    bool builtin_zero_key = false;
};
const json::Record<OfficialConnectorEntry>& json_record(const OfficialConnectorEntry*);

struct MarketplaceItem {
    std::string id;
    std::string name;
    std::string source;
    std::string transport;
    std::string url;
    std::string command;
    std::vector<std::string> args;
    std::string package_id;
    std::string auth;
    std::string description;
    std::string key_hint;
    std::string token_url;
    std::string consequence;
    std::string repo_url;
    std::string risk_level;
    bool verified_official = false;
    uint64_t use_count = 0;
    std::optional<std::string> refused_reason;
};
const json::Record<MarketplaceItem>& json_record(const MarketplaceItem*);

// The compiled-in documents, as text.
std::string_view embedded_mcp_catalog_document();
std::string_view official_connectors_document();

// Parsed once per process; empty lists when a document does not parse.
const EmbeddedMcpCatalog& embedded_mcp_catalog();
void marketplace_static_once();
const std::vector<OfficialConnectorEntry>& official_connectors();

struct StdioLaunch {
    std::string command;
    std::vector<std::string> args;
};
// "npx" "-y" {package}, run as an argument vector; never fails.
StdioLaunch build_stdio_launch(std::string_view package);

// The refusal reason of a whole package name (trimmed, ASCII case ignored).
std::optional<std::string> refused_reason(std::string_view name);
// The item id made from a name: at most 48 characters, "mcp_ext" when empty.
std::string marketplace_slug(std::string_view name);
// Whether the item belongs to the domestic ecosystem category ("cn").
bool match_marketplace_category(const MarketplaceItem& item);

// Package names that may reach a launch command, by registry grammar.
bool is_npm_package_name(std::string_view name);
bool is_pypi_package_name(std::string_view name);
bool is_oci_reference(std::string_view name);
bool is_smithery_name(std::string_view name);

}  // namespace tq::mcp
