#pragma once
// Who may read a stored secret. Every secret a sender uses is kept with the
// identity of the record it was entered for, and read through read_key with
// the identity of the record asking: a record of another identity (another
// address, command or chat, however it arrived) reads nothing.
//
// The identities, one per kind:
//   model     kind, scheme, host, effective port and path of the base URL
//             (blanks and one trailing "/" aside; the path's case counts)
//   MCP       transport, URL, command, args and env
//   IM        kind, outbound URL, target chat, bot id and allowed senders
//   HTTP tool scheme, host, effective port and the path prefix the tool was
//             imported with, if any
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/secret_store.hpp"
#include "gateway/model_profile.hpp"
#include "im/channels.hpp"
#include "mcp/mcp_server.hpp"
#include "tools/http_tool_spec.hpp"
#include "util/result.hpp"

namespace tq::core {

// A secret's entry name in the store and the identity that may read it.
struct KeySlot {
    std::string name;
    std::string identity;
};

std::string model_identity(const gateway::ModelProfile& profile);
std::string mcp_identity(const mcp::McpServerConfig& server);
std::string im_identity(const im::ImChannelConfig& channel);
std::string http_tool_identity(const tools::HttpToolSpec& tool);

KeySlot model_key_slot(const gateway::ModelProfile& profile);
KeySlot mcp_token_slot(const mcp::McpServerConfig& server);
KeySlot mcp_refresh_slot(const mcp::McpServerConfig& server);
KeySlot im_secret_slot(const im::ImChannelConfig& channel);
KeySlot http_var_slot(const tools::HttpToolSpec& tool, std::string_view var);
// A built-in lookup that reads an HTTP variable for its own fixed address.
KeySlot builtin_var_slot(std::string_view var);

// The one reader every sender uses.
std::optional<std::string> read_key(SecretStore& secrets, const KeySlot& slot);
// Stores (or, blank, removes) the secret for the slot's identity.
Status store_key(SecretStore& secrets, const KeySlot& slot, std::string_view secret);
SecretFor key_state(SecretStore& secrets, const KeySlot& slot);
// The user saved a record in an editor: a secret its earlier form could read
// (or one entered before the record was first saved) follows it to its new
// identity. `before` is absent for a new record.
Status follow_edit(SecretStore& secrets, const std::optional<KeySlot>& before,
                   const KeySlot& after);

// Each record's key flags from the store: has_* only when its key is stored
// for its identity, key_elsewhere when one is stored for another,
// key_damaged when the stored entry opens for no one, key_fault when it is
// known why: another machine's or account's key, or an unreadable key file.
void set_key_flags(SecretStore& secrets, gateway::ModelProfile& profile);
void set_key_flags(SecretStore& secrets, mcp::McpServerConfig& server);
void set_key_flags(SecretStore& secrets, im::ImChannelConfig& channel);
template <class T>
void set_key_flags(SecretStore& secrets, std::vector<T>& records) {
    for (auto& r : records) set_key_flags(secrets, r);
}

// A value typed for HTTP variable `var` (not for one tool) is for the one
// identity of the tools naming it; with no such tool it is kept unbound until
// the user saves a tool that names it. Tools of several identities naming it
// refuse the value: it would be for one of them only. A tool whose path
// climbs out of its prefix names no address of its own and is left without
// the value: the answer is the names of such tools, so they can be told.
Result<std::vector<std::string>> store_http_var(SecretStore& secrets,
                                                const tools::HttpToolList& tools,
                                                std::string_view var, std::string_view value);
// A secret entered before its record was saved: kept unbound, read by no one
// until the user saves the record (follow_edit binds it then).
Status store_unbound_key(SecretStore& secrets, std::string_view name, std::string_view secret);
// The secret typed in the editor of a record not saved yet, for that editor
// alone: nothing once the entry is bound to any identity.
std::optional<std::string> read_unbound_key(SecretStore& secrets, std::string_view name);

// The page's text for a record whose secret was stored for another identity.
inline constexpr std::string_view kKeyForAnotherAddressText = "密钥是为另一个地址保存的";

// Secrets stored before identities were kept are bound, once, to the
// identity of the record of their slot as it stands at that start (the
// first record of an id; each HTTP variable to the first tool naming it).
// Entries no record names are bound to no identity anyone has.
Status bind_existing_keys(SecretStore& secrets, const std::vector<gateway::ModelProfile>& models,
                          const mcp::McpServerList& servers, const im::ImChannelList& channels,
                          const tools::HttpToolList& tools);

// The previous version kept a record's key aside ("parked:<tag>:<entry>",
// the tag naming the address it was stored for) when a restore moved the
// record elsewhere, and marked HTTP variables in use at a host ("bound:").
// Each parked key is bound to the record now at the address it was parked
// for, where that record's own entry is empty; the markers go. A model's old
// address names its identity whole, so a parked model key is bound whenever
// its model comes back there; MCP and IM addresses named less than their
// identities do now, so their parked keys are bound only at the first start
// of this version, to the records the user's own stores hold then.
Status bind_parked_keys(SecretStore& secrets, const std::vector<gateway::ModelProfile>& models,
                        const mcp::McpServerList& servers, const im::ImChannelList& channels);

}  // namespace tq::core
