#pragma once
// Keys that follow records brought in from a file (a restore, a legacy
// import). A stored key, token or secret variable is only ever sent to the
// endpoint it was stored for: a record whose endpoint differs from this
// machine's record of the same id comes back without the key. The key is not
// lost: it is parked under the endpoint it belonged to, and a record that
// names that endpoint again (the restore's safety snapshot) takes it back.
#include <string>
#include <string_view>
#include <vector>

#include "gateway/model_profile.hpp"
#include "im/channels.hpp"
#include "mcp/mcp_server.hpp"
#include "tools/http_tool_spec.hpp"
#include "util/result.hpp"

namespace tq::core {
class SecretStore;
}

namespace tq::backup {

// Each binds the keys of `current` (this machine's records before the
// change) to the `restored` records that replace them, sets each restored
// record's key flag and names every record that lost a key in `warnings`.
Status bind_model_keys(core::SecretStore& secrets,
                       const std::vector<gateway::ModelProfile>& current,
                       std::vector<gateway::ModelProfile>& restored,
                       std::vector<std::string>& warnings);
Status bind_mcp_keys(core::SecretStore& secrets, const mcp::McpServerList& current,
                     mcp::McpServerList& restored, std::vector<std::string>& warnings);
Status bind_im_keys(core::SecretStore& secrets, const im::ImChannelList& current,
                    im::ImChannelList& restored, std::vector<std::string>& warnings);

// Secret variables are shared by name, so they cannot move with one record:
// a restored tool keeps a variable that holds a value only when a tool of
// this machine at the same host names it (or named it before an earlier
// restore); otherwise the header names a fresh per-host variable (or goes,
// when that one is taken too).
void bind_http_secret_vars(core::SecretStore& secrets, const tools::HttpToolList& current,
                           tools::HttpToolList& restored, std::vector<std::string>& warnings);

// A key left in a record's slot with no record of this machine behind it was
// stored for no endpoint anyone can name: it is parked, never handed to a
// record that arrives with that id.
Status park_orphan_key(core::SecretStore& secrets, std::string_view name);

// Model base URLs compared as the user would: blanks and trailing slashes
// do not make another endpoint.
std::string model_endpoint(std::string_view kind, std::string_view base_url);

}  // namespace tq::backup
