#pragma once
// The marketplace's page commands: search, install and the directory key.
#include "mcp/marketplace_catalog.hpp"
#include "util/http_client.hpp"
#include "util/result.hpp"

namespace tq::core {
class CommandTable;
}

namespace tq::mcp {

void register_marketplace_commands(core::CommandTable& table);

// A Smithery item whose registry record names an https deployment becomes
// that remote endpoint; any failure leaves the item as it came.
void resolve_smithery_endpoint(const util::HttpClient& http, MarketplaceItem& item);

// https://, or plain http to exactly 127.0.0.1 or localhost without user info.
bool is_allowed_remote_url(const std::string& url);

}  // namespace tq::mcp
