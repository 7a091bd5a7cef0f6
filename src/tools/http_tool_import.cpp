/*
 * Builds HTTP tool specs from an OpenAPI document or a pasted cURL command, and merges such specs
 * into an existing list. Both importers collect address, method, parameters and headers into a
 * spec and pass it through validate_http_tool_spec last; the OpenAPI one skips an operation that
 * fails there, the cURL one returns the error. A header recognised as a credential carries the
 * name of a secret variable, made by env_key_for, instead of a value. Nothing here locks or saves:
 * the merge works directly on the caller's list.
 */
#include "tools/http_tool_import.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "util/json_lenient.hpp"
#include "util/text.hpp"
#include "util/url.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace tq::tools {

namespace {

using json::Json;

constexpr std::string_view kOpenApiConsequence = "从 OpenAPI 文档导入的外部 HTTP 接口；默认受 4 档风控审批保护。";

// The member or element each key names in turn; null when one is missing.
const Json* walk(const Json& value, std::initializer_list<std::string_view> keys) {
    // The result points into `value` and is valid only as long as that document is.
    const Json* cur = &value;
    for (auto key : keys) {
        if (cur->is_object()) {
            auto it = cur->find(std::string(key));
            if (it == cur->end()) return nullptr;
            cur = &*it;
        } else if (cur->is_array()) {
            // For an array the key is read as a decimal index: "12" becomes 1 * 10 + 2 = 12.
            size_t index = 0;
            for (char c : key) {
                if (c < '0' || c > '9') return nullptr;
                index = index * 10 + static_cast<size_t>(c - '0');
            }
            // Without the check for an empty key, it would count as index 0.
            if (key.empty() || index >= cur->size()) return nullptr;
            cur = &(*cur)[index];
        } else {
            return nullptr;
        }
    }
    return cur;
}

// A member of another type gives null just as a missing one does, so callers need a single test.
const Json* string_at(const Json& value, std::initializer_list<std::string_view> keys) {
    const Json* v = walk(value, keys);
    return v && v->is_string() ? v : nullptr;
}

// Callers make sure the value is an object first, since only object members have keys. The byte
// order makes an import independent of the document's own order, which matters where a limit cuts
// the list.
std::vector<std::string> sorted_keys(const Json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    return keys;
}

std::string strip_trailing_slashes(std::string s) {
    while (s.ends_with('/')) s.pop_back();
    return s;
}

std::string upper_ascii(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// The variable a host's credential goes to; the bare base name only when the
// URL is unusable (validation then refuses the record anyway).
std::string env_key_for(std::string_view base, std::string_view url,
                        std::string_view path_prefix = {}) {
    // Host and prefix are joined before naming, as in "api.example.com/v1", so two bases on one
    // host are told apart by their paths.
    auto endpoint = parse_endpoint_url(url);
    return endpoint ? per_host_env_key(base, endpoint->host + std::string(path_prefix))
                    : std::string(base);
}

// The path of the document's base URL: its tools' secrets are for that path.
std::string base_path_of(std::string_view base) {
    auto parsed = util::parse_url(base);
    return parsed ? parsed->path : std::string();
}

Result<std::string> openapi_base(const Json& doc) {
    std::string base;
    // The OpenAPI 3 form comes first. Once servers[0].url is a string, the Swagger 2 fields are
    // not tried, even if it trims down to nothing and the import fails below.
    if (const Json* server = string_at(doc, {"servers", "0", "url"})) {
        base = strip_trailing_slashes(util::trim(server->get<std::string>()));
    } else if (doc.is_object() && doc.contains("host") && doc["host"].is_string()) {
        const Json* scheme = string_at(doc, {"schemes", "0"});
        const Json* base_path = string_at(doc, {"basePath"});
        base = fmt::format("{}://{}{}", scheme ? scheme->get<std::string>() : "https", doc["host"].get<std::string>(),
                           base_path ? strip_trailing_slashes(base_path->get<std::string>()) : "");
    }
    if (base.empty()) return fail("OpenAPI 文档缺少 servers[0].url 或 host 定义");
    return base;
}

std::string operation_description(const Json& op, std::string_view method, std::string_view path) {
    std::string text;
    // A summary that is present shuts out the description, even when it is not a string or is too
    // short; the generated text then takes over.
    if (op.is_object() && op.contains("summary"))
        text = op["summary"].is_string() ? op["summary"].get<std::string>() : "";
    else if (const Json* d = string_at(op, {"description"}))
        text = d->get<std::string>();
    text = util::trim(text);
    // Counted after trimming: "List" has 4 characters and is replaced by a sentence naming the
    // method and path.
    if (util::char_count(text) < 6) return fmt::format("调用 OpenAPI 接口 {} {}", method, path);
    return text;
}

void add_declared_params(const Json& holder, std::vector<HttpToolParam>& params) {
    const Json* list = walk(holder, {"parameters"});
    if (!list || !list->is_array()) return;
    for (const auto& p : *list) {
        // An entry that only holds a $ref has no name of its own and is passed over here.
        if (!p.is_object() || !p.contains("name") || !p["name"].is_string()) continue;
        std::string name = util::trim(p["name"].get<std::string>());
        std::string in = p.contains("in") && p["in"].is_string() ? p["in"].get<std::string>() : "query";
        // Header and cookie parameters are left out; one that gives no place has already been
        // taken as a query parameter.
        if (name.empty() || (in != "query" && in != "path")) continue;
        HttpToolParam param;
        param.name = name;
        param.location = in;
        param.description = p.contains("description") && p["description"].is_string()
                                ? p["description"].get<std::string>()
                                : name;
        // Without a usable `required` flag, a path parameter is required, as the URL cannot be
        // filled without it, and a query parameter is optional.
        param.required = p.contains("required") && p["required"].is_boolean() ? p["required"].get<bool>() : in == "path";
        params.push_back(std::move(param));
    }
}

// Parameters declared on the path item apply to each of its operations; an
// operation's own declaration of the same name and place replaces one.
void add_operation_params(const Json& path_item, const Json& op, std::vector<HttpToolParam>& params) {
    std::vector<HttpToolParam> shared, own;
    add_declared_params(path_item, shared);
    add_declared_params(op, own);
    // Both name and place must match: an operation's query "id" leaves the path item's path "id"
    // standing. The inherited parameters that remain come before the operation's own.
    for (auto& p : shared) {
        const bool replaced = std::any_of(own.begin(), own.end(), [&](const HttpToolParam& o) {
            return o.name == p.name && o.location == p.location;
        });
        if (!replaced) params.push_back(std::move(p));
    }
    for (auto& p : own) params.push_back(std::move(p));
}

void add_body_params(const Json& op, std::vector<HttpToolParam>& params) {
    // Only properties written directly in the JSON body's schema are found; any other content type
    // or a schema given by $ref adds no parameters.
    const Json* props = walk(op, {"requestBody", "content", "application/json", "schema", "properties"});
    if (!props || !props->is_object()) return;
    const Json* required = walk(op, {"requestBody", "content", "application/json", "schema", "required"});
    auto keys = sorted_keys(*props);
    // The cut follows the sort, so the first names in byte order survive. The min is needed
    // because resizing upwards would append empty names.
    keys.resize(std::min(keys.size(), kMaxImportedBodyParams));
    for (const auto& key : keys) {
        const Json& schema = (*props)[key];
        HttpToolParam param;
        param.name = key;
        param.location = "body";
        const Json* d = string_at(schema, {"description"});
        param.description = d ? d->get<std::string>() : key;
        // The `required` list sits beside the properties and may be missing or malformed; the
        // parameter is then optional.
        param.required = required && required->is_array() &&
                         std::any_of(required->begin(), required->end(),
                                     [&](const Json& r) { return r.is_string() && r.get<std::string>() == key; });
        params.push_back(std::move(param));
    }
}

// "filter[name]" becomes "filtername". A key with none of these characters comes back empty, and
// callers must skip it.
std::string keep_identifier_chars(std::string_view s) {
    std::string out;
    for (char c : s)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') out.push_back(c);
    return out;
}

// A header is a credential by its name or by what its value looks like.
bool credential_header(std::string_view name, std::string_view value) {
    // The words match anywhere in the name, so "X-Api-Key" and "Authorization" count, and so would
    // "X-Keyboard": in doubt the value is not kept.
    const std::string lower = util::to_lower_ascii(name);
    for (std::string_view word : {"token", "key", "auth", "secret", "password"})
        if (lower.find(word) != std::string::npos) return true;
    return lower == "cookie" || looks_like_plain_secret(value);
}

// From the end, the first path piece that is not empty and has no dot.
std::string curl_name_word(std::string_view tool_url) {
    auto pieces = util::split(tool_url, "/");
    for (size_t i = pieces.size(); i-- > 1;)
        if (!pieces[i].empty() && pieces[i].find('.') == std::string::npos) return pieces[i];
    return "custom_api";
}

}  // namespace

Result<HttpToolList> tools_from_openapi(std::string_view text) {
    auto parsed = json::read_lenient(text);
    if (!parsed) return fail(fmt::format("OpenAPI JSON 解析失败：{}", parsed.error()));
    const Json& doc = *parsed;
    const std::string base = TRY(openapi_base(doc));
    const std::string prefix = base_path_of(base);
    // Judged for the document as a whole: when it declares any scheme section, every tool gets the
    // credential header, whatever its operation says about security.
    const bool secured = walk(doc, {"components", "securitySchemes"}) != nullptr ||
                         (doc.is_object() && doc.contains("securityDefinitions"));
    if (!doc.is_object() || !doc.contains("paths") || !doc["paths"].is_object())
        return fail("OpenAPI 文档缺少 paths 定义");

    HttpToolList out;
    const Json& paths = doc["paths"];
    for (const auto& path : sorted_keys(paths)) {
        const Json& item = paths[path];
        if (!item.is_object()) continue;
        for (const auto& key : sorted_keys(item)) {
            // Upper-casing lets "get" and "GET" both match; other members of a path item, such as
            // "parameters" or "summary", drop out at the next test.
            const std::string method = upper_ascii(key);
            if (method != "GET" && method != "PUT" && method != "POST" && method != "PATCH" && method != "DELETE")
                continue;
            const Json& op = item[key];
            HttpToolSpec spec;
            const Json* op_id = string_at(op, {"operationId"});
            // Without an operationId, "get" and "/pets" give "get_/pets"; validation still has to
            // accept the name.
            spec.name = op_id ? op_id->get<std::string>() : fmt::format("{}_{}", util::to_lower_ascii(key), path);
            spec.description = operation_description(op, method, path);
            spec.method = method;
            spec.url = base + path;
            // This is the path of the base URL, not of the operation, so the document's tools on
            // one host share a single variable.
            spec.path_prefix = prefix;
            add_operation_params(item, op, spec.params);
            add_body_params(op, spec.params);
            // The header is optional: while the variable is empty, execute_http_tool leaves it out
            // instead of refusing the call.
            if (secured)
                spec.headers.push_back({.name = "Authorization",
                                        .env_key = env_key_for(kOpenApiTokenBase, spec.url, prefix),
                                        .prefix = "Bearer ",
                                        .optional = true,
                                        .value = std::nullopt});
            spec.consequence = kOpenApiConsequence;
            // An operation that fails validation is skipped without a message, so one bad entry
            // does not sink the whole import.
            auto valid = validate_http_tool_spec(std::move(spec));
            if (!valid) continue;
            out.push_back(std::move(*valid));
            // Only accepted tools count towards the limit; once it is reached, the remaining
            // operations are not looked at.
            if (out.size() >= kMaxOpenApiTools) return out;
        }
    }
    if (out.empty()) return fail("未在 OpenAPI 文档中解析出符合安全规范的 HTTPS/本机端点");
    return out;
}

// Splits roughly as a shell would: quotes group text but do not end a word, so a"b c"d is the one
// word "ab cd".
std::vector<std::string> split_curl_words(std::string_view input) {
    const std::string text = util::trim(input);
    enum class Quote { none, dbl, sgl } quote = Quote::none;
    std::vector<std::string> words;
    std::string word;
    auto end_word = [&] {
        // Empty words are dropped, so a bare pair of quotes produces nothing. The clear afterwards
        // is needed because a moved-from string has unspecified contents.
        if (!word.empty()) words.push_back(std::move(word));
        word.clear();
    };
    for (size_t i = 0; i < text.size();) {
        auto step = util::decode_utf8(text, i);
        // A length of 0 still moves on by one byte, otherwise the loop would never end on it.
        const size_t len = step.length ? step.length : 1;
        const std::string_view ch(text.data() + i, len);
        const char c = text[i];
        i += len;
        switch (quote) {
            case Quote::none:
                if (step.valid && util::is_white_space(step.code_point)) {
                    end_word();
                } else if (c == '"') {
                    quote = Quote::dbl;
                } else if (c == '\'') {
                    quote = Quote::sgl;
                } else if (c == '\\' && i < text.size() && text[i] == '\n') {
                    ++i;  // line continuation
                } else {
                    // A backslash that does not precede a newline also lands here and stays in the
                    // word.
                    word.append(ch);
                }
                break;
            case Quote::dbl:
                // Inside double quotes the backslash goes and the next character is taken as it
                // stands: {\"a\":1} becomes {"a":1}, and \n becomes a plain n. A backslash at the
                // very end is dropped.
                if (c == '\\') {
                    if (i < text.size()) {
                        auto next = util::decode_utf8(text, i);
                        const size_t n = next.length ? next.length : 1;
                        word.append(text, i, n);
                        i += n;
                    }
                } else if (c == '"') {
                    quote = Quote::none;
                } else {
                    word.append(ch);
                }
                break;
            case Quote::sgl:
                // Nothing is escaped inside single quotes; a backslash is an ordinary character
                // there.
                if (c == '\'')
                    quote = Quote::none;
                else
                    word.append(ch);
                break;
        }
    }
    // The last word has no white space after it to end it. A quote left open ends here too,
    // without an error.
    end_word();
    return words;
}

Result<HttpToolSpec> tool_from_curl(std::string_view command) {
    auto words = split_curl_words(command);
    if (words.empty()) return fail("cURL 命令不能为空");
    std::optional<std::string> method, url, body;
    std::vector<std::string> header_words;
    // Words that match no branch, "curl" itself and unknown options among them, are ignored.
    for (size_t i = 0; i < words.size(); ++i) {
        const auto& w = words[i];
        const bool has_next = i + 1 < words.size();
        if (w == "-X" || w == "--request") {
            if (has_next) method = upper_ascii(words[++i]);
        } else if (w == "-H" || w == "--header") {
            // A header without a colon is discarded but still consumed, so it is not read again as
            // an option or address.
            if (has_next && words[i + 1].find(':') != std::string::npos) header_words.push_back(words[i + 1]);
            if (has_next) ++i;
        } else if (w == "-d" || w == "--data" || w == "--data-raw" || w == "--data-binary") {
            if (has_next) {
                body = words[++i];
                // Data implies POST only while no method is set, and a later -X overwrites it, so
                // an explicit method wins in either order.
                if (!method) method = "POST";
            }
        } else if ((w.starts_with("https://") || w.starts_with("http://")) && !url) {
            url = w;
        }
    }
    if (!url) return fail("未能从 cURL 命令中识别出 http(s) 接口地址");
    const std::string verb = method.value_or("GET");

    HttpToolSpec spec;
    const auto question = url->find('?');
    // With no '?' the position is npos and the whole address is taken. The query is left off here
    // and turned into parameters below.
    spec.url = url->substr(0, question);
    const std::string env_key = env_key_for(kCurlTokenBase, spec.url);
    for (const auto& hw : header_words) {
        // A colon is certain to be found, since only words containing one were collected.
        const auto colon = hw.find(':');
        HttpToolHeader h;
        h.name = util::trim(std::string_view(hw).substr(0, colon));
        std::string value = util::trim(std::string_view(hw).substr(colon + 1));
        if (credential_header(h.name, value)) {
            // The credential itself is dropped; the user stores it as the variable.
            h.env_key = env_key;
            // With the scheme word kept as a prefix, the user may store the bare token;
            // execute_http_tool adds the prefix unless the stored value already starts with it.
            if (util::starts_with_ci(value, "bearer ")) h.prefix = "Bearer ";
        } else {
            h.value = std::move(value);
        }
        spec.headers.push_back(std::move(h));
    }
    // From "?page=2&flag" comes one optional parameter, "page". Its value 2 is not kept, and
    // "flag" is skipped for want of an '='.
    if (question != std::string::npos) {
        for (const auto& piece : util::split(std::string_view(*url).substr(question + 1), "&")) {
            auto eq = piece.find('=');
            if (eq == std::string::npos) continue;
            const std::string key = piece.substr(0, eq);
            if (auto name = keep_identifier_chars(key); !name.empty())
                spec.params.push_back({name, "query", fmt::format("查询参数 {}", key), false});
        }
    }
    // Only a body that parses as a JSON object yields parameters, one for each top-level key up to
    // the limit; the sample values are dropped.
    if (body && !body->empty()) {
        if (auto parsed = json::parse_lenient(*body); parsed && parsed->is_object()) {
            auto keys = sorted_keys(*parsed);
            keys.resize(std::min(keys.size(), kMaxImportedBodyParams));
            for (const auto& key : keys)
                if (auto name = keep_identifier_chars(key); !name.empty())
                    spec.params.push_back({name, "body", fmt::format("请求体字段 {}", key), false});
        }
    }
    spec.name = fmt::format("{}_{}", util::to_lower_ascii(verb), curl_name_word(spec.url));
    spec.description = fmt::format("由 cURL 导入的 {} 接口（{}）", verb, spec.url);
    spec.method = verb;
    spec.consequence =
        fmt::format("由 cURL 导入；明文凭据已自动剥离为 AES-256-GCM 变量 {}，请单独录入密钥。", env_key);
    return validate_http_tool_spec(std::move(spec));
}

// A tool of the same name is replaced whole but keeps its place in the list. Each search also sees
// entries just added, so of two imported specs with one name the later wins.
void merge_http_tools_by_name(HttpToolList& list, const HttpToolList& imported) {
    for (const auto& spec : imported) {
        auto it = std::find_if(list.begin(), list.end(), [&](const HttpToolSpec& s) { return s.name == spec.name; });
        if (it != list.end())
            *it = spec;
        else
            list.push_back(spec);
    }
}

}  // namespace tq::tools
