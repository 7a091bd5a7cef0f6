#pragma once
// User-defined HTTP tools: the records, their store http_tools.json, the
// validation every record passes before it is stored and the URL policy the
// executor applies again to every filled URL. Records name secret variables
// ("http_secret:{VAR}" in the secret store), never the secrets themselves.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tq::tools {

struct HttpToolHeader {
    std::string name;
    std::optional<std::string> env_key;  // the secret variable; set: `value` is null
    std::string prefix;                  // put before the secret ("Bearer ")
    bool optional = false;               // a missing secret leaves the header out
    std::optional<std::string> value;    // the literal value when no variable
};
const json::Record<HttpToolHeader>& json_record(const HttpToolHeader*);

struct HttpToolParam {
    std::string name;
    std::string location = "query";  // "query", "body" or "path"
    std::string description;
    bool required = false;
};
const json::Record<HttpToolParam>& json_record(const HttpToolParam*);

struct HttpToolSpec {
    std::string id;
    std::string name;
    std::string description;
    std::string method = "GET";
    std::string url;  // "{name}" marks a path parameter
    // The base path the tool was imported under ("/v2" of a server
    // "https://host/v2"): its secret variables belong to that path alone.
    std::string path_prefix;
    std::vector<HttpToolHeader> headers;
    std::vector<HttpToolParam> params;
    std::string consequence;
    bool enabled = true;
    std::string created_at;
};
const json::Record<HttpToolSpec>& json_record(const HttpToolSpec*);

using HttpToolList = std::vector<HttpToolSpec>;

inline constexpr std::string_view kHttpToolsFile = "http_tools.json";
inline constexpr size_t kMaxHttpToolUrlBytes = 2000;

// "http_secret:{VAR}"
std::string http_secret_key(std::string_view env_key);

// Strict record readers (a repeated key, a missing required key or a wrong
// type refuses the whole record with the reader's message).
Result<HttpToolSpec> read_http_tool_spec(const json::Json& value);
Result<HttpToolList> read_http_tool_list(const json::Json& value);
Result<std::vector<HttpToolHeader>> read_http_tool_header(const json::Json& value);
Result<std::vector<HttpToolParam>> read_http_tool_param(const json::Json& value);
// Every key in its order; `envKey` and `value` as null when absent.
json::Json serialize_http_tool_spec(const HttpToolSpec& spec);
json::Json serialize_http_tool_params(const std::vector<HttpToolParam>& params);
json::Json serialize_http_tools(const HttpToolList& tools);

// A missing file is an empty list; a damaged one is copied aside first.
HttpToolList load_http_tools(const std::filesystem::path& data_dir);
// The one writer of http_tools.json.
Status save_http_tools(const std::filesystem::path& data_dir, const HttpToolList& tools);
// A deep copy, taken by tool runs and replies.
HttpToolList clone_http_tools(const HttpToolList& tools);

// Normalises name, description, method, url, headers and params, gives an
// id and a creation time when blank; the first rule broken is the message.
Result<HttpToolSpec> validate_http_tool_spec(HttpToolSpec spec);

// The URL policy: https, plain http only to a loopback host, no credentials,
// no local, internal or private-address host.
Status validate_http_tool_url(std::string_view url);

struct EndpointUrl {
    std::string scheme;  // lower case
    std::string host;    // lower case; an IPv6 literal in brackets, canonical
    bool has_credentials = false;
};
// An absolute http or https URL, parsed as the shared client parses it.
Result<EndpointUrl> parse_endpoint_url(std::string_view url);

// Exactly "localhost", "127.0.0.1" and "::1" (brackets allowed). Narrower
// than the client's own loopback test on purpose: other loopback addresses
// fall under the private-address refusal.
bool is_loopback_host(std::string_view host);

// Whether a literal header or query value looks like a credential.
bool looks_like_plain_secret(std::string_view value);

// The secret variable an import gives a host's credential: `base` + "_" +
// the host upper-cased with each "." as "_" when that loses nothing (letters,
// digits and dots only, 64 characters at most); otherwise the folded name
// cut short + "__" + the first 12 hex digits of SHA-256 of the exact host.
// `host` may carry a path prefix ("api.example.test/v2"): it then counts as
// part of the exact host.
std::string per_host_env_key(std::string_view base, std::string_view host);

}  // namespace tq::tools
