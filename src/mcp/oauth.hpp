#pragma once
// OAuth 2.1 authorisation of remote MCP servers: discovery of the
// authorisation server, dynamic client registration, the authorisation-code
// flow with PKCE in the user's browser with a loopback redirect, and the
// token exchange. The access token becomes the server's credential.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/links.hpp"
#include "mcp/mcp_server.hpp"
#include "util/http_client.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tq::core {
class SecretStore;
struct AppState;
class Args;
}  // namespace tq::core

namespace tq::mcp {

// The code-hosting service whose hosted MCP endpoint offers no discovery:
// its public host names, kept together so tests can point them at a stand-in.
struct CodeHostEndpoints {
    std::string mcp_host = "api.githubcopilot.com";  // matched inside a server URL
    std::string web_origin = "https://github.com";   // carries /login/oauth/...
    std::string scope = "repo read:user";
};

inline constexpr uint16_t kOAuthFixedPort = 47533;
inline constexpr int kOAuthCommandWaitSeconds = 180;

// What a flow reaches outside itself.
struct OAuthEnv {
    CodeHostEndpoints code_host;
    uint16_t fixed_port = kOAuthFixedPort;
    core::LinkEnv links = core::default_link_env();
};
// The environment the page's command uses; tests replace it.
OAuthEnv oauth_env();
void set_oauth_env(OAuthEnv env);

struct OAuthEndpoints {
    std::string authorization;
    std::string token;
    std::string registration;  // empty: none offered
    std::string resource;      // empty: none sent
    std::string scope;         // empty: none requested
    std::string server;        // the MCP server's URL the discovery began at
};

struct PkcePair {
    std::string verifier;
    std::string challenge;
};

struct OAuthFlowResult {
    std::string server_id;
    std::string scope;
    bool has_refresh_token = false;
    uint64_t expires_in = 0;
};

// The URL's origin (scheme://host[:port], the port only when not the
// scheme's default), or the message that refuses it.
Result<std::string> validate_oauth_endpoint(std::string_view url);
// The authorisation-server metadata URLs to try for an issuer, in order.
std::vector<std::string> oauth_metadata_urls(std::string_view issuer);
PkcePair make_pkce_pair();
// The resource_metadata URL a WWW-Authenticate value names.
std::optional<std::string> extract_resource_metadata(std::string_view header_value);

// Discovers the endpoints of a server (probe, protected-resource metadata,
// authorisation-server metadata).
Result<OAuthEndpoints> discover_oauth_endpoints(const util::HttpClient& http, std::string_view server_url);

// "mcp_refresh:{id}": where a server's OAuth refresh token is kept.
std::string mcp_refresh_key(std::string_view server_id);

// Runs the whole flow against the server's URL and stores the tokens under
// "mcp_secret:{id}" and "mcp_refresh:{id}" for the server as it stands.
// Takes no lock on the server list.
Result<OAuthFlowResult> run_oauth_flow(const util::HttpClient& http, core::SecretStore& secrets,
                                       const McpServerConfig& server,
                                       const std::optional<std::string>& client_id,
                                       const std::optional<std::string>& client_secret,
                                       int wait_seconds, bool prefer_fixed_port,
                                       const OAuthEnv& env = oauth_env());

// mcp_oauth_connect.
Result<json::Json> oauth_connect_command(core::AppState& state, const core::Args& args);

}  // namespace tq::mcp
