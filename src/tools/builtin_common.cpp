/*
 * Turns a tool's JSON arguments into plain values, fetches a URL into bounded memory and shapes
 * what comes back into a result object or tidied text. A request runs from fetch through
 * capped_request, whose body callback fills a caller-owned string, and fetched_from then joins
 * that string with the response's status and content type. The argument readers share one lookup
 * that answers null for a non-object, so absent arguments need no special case. The one shared
 * state is the override of the service hosts, which is read and replaced under its lock.
 */
#include "tools/builtin_common.hpp"
#include "util/json_lenient.hpp"

#include <algorithm>

#include "util/charset.hpp"
#include "util/guarded.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tq::tools {

namespace {

Guarded<std::optional<BuiltinServiceHosts>>& host_override() {
    static Guarded<std::optional<BuiltinServiceHosts>> h;
    return h;
}

// The pointer refers into `args` and is valid only while that object lives unchanged.
const Json* member(const Json& args, std::string_view key) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(std::string(key));
    return it == args.end() ? nullptr : &*it;
}

}  // namespace

BuiltinServiceHosts builtin_service_hosts() {
    auto h = host_override().lock();
    // The caller gets its own copy, so a tool already building URLs keeps one consistent set of
    // hosts if the override changes meanwhile.
    return h->value_or(BuiltinServiceHosts{});
}

void set_builtin_service_hosts(std::optional<BuiltinServiceHosts> hosts) {
    *host_override().lock() = std::move(hosts);
}

std::optional<std::string> raw_text_arg(const Json& args, std::string_view key) {
    const Json* v = member(args, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<std::string> text_arg(const Json& args, std::string_view key) {
    auto raw = raw_text_arg(args, key);
    if (!raw) return std::nullopt;
    // A string of blanks gives a present but empty value, not nullopt, so a caller that needs text
    // must also test for emptiness.
    return util::trim(*raw);
}

std::string text_arg_or_empty(const Json& args, std::string_view key) {
    return text_arg(args, key).value_or(std::string());
}

size_t count_arg(const Json& args, std::string_view key) {
    constexpr size_t kDefault = 5, kMax = 10;
    const Json* v = member(args, key);
    if (!v) return kDefault;
    uint64_t n = 0;
    if (v->is_number_unsigned())
        n = v->get<uint64_t>();
    else if (v->is_number_integer() && v->get<int64_t>() >= 0)
        n = static_cast<uint64_t>(v->get<int64_t>());
    else
        return kDefault;
    if (n == 0) return 1;
    // The clamp compares in 64 bits before narrowing to size_t.
    return n >= kMax ? kMax : static_cast<size_t>(n);
}

Json tool_failure(std::string_view message) {
    Json r = Json::object();
    r["error"] = message;
    r["ok"] = false;
    return r;
}

Json tool_success(Json members) {
    // Overwrites any "ok" the caller put in. `members` must be an object or null, since indexing
    // another type by key throws.
    members["ok"] = true;
    return json::sorted(std::move(members));
}

Json member_or_null(const Json& value, std::string_view key) {
    const Json* v = member(value, key);
    return v ? *v : Json(nullptr);
}

Json pointer_or_null(const Json& value, std::string_view pointer) {
    try {
        // A malformed pointer throws here and ends as null, just like a path that leads nowhere.
        auto ptr = Json::json_pointer(std::string(pointer));
        if (value.contains(ptr)) return value.at(ptr);
    } catch (const std::exception&) {
    }
    return nullptr;
}

std::string Fetched::text() const { return util::decode_body_text(bytes, content_type); }

Json Fetched::json_or_null() const { return json::parse_lenient(text()).value_or(Json()); }

util::HttpRequest capped_request(std::string url, const FetchProfile& profile, std::string* sink) {
    util::HttpRequest req;
    req.url = std::move(url);
    if (!profile.user_agent.empty()) req.headers.emplace_back("User-Agent", profile.user_agent);
    for (const auto& h : profile.headers) req.headers.push_back(h);
    req.total_timeout = profile.timeout;
    req.follow_redirects = true;
    req.max_redirects = kMaxRedirects;
    // The callback keeps the raw `sink` pointer, so the string must outlive the send. Anything
    // already in it counts towards the cap: with 16,777,000 of 16,777,216 bytes held, a chunk of
    // 500 adds 216 and the false answer ends the reading.
    req.on_body = [sink](std::string_view chunk) {
        size_t room = kMaxBodyBytes - sink->size();
        sink->append(chunk.substr(0, room));
        return chunk.size() < room;
    };
    return req;
}

Fetched fetched_from(const util::HttpResponse& response, std::string bytes) {
    return Fetched{response.status, std::move(bytes), response.header("content-type").value_or("")};
}

Result<Fetched> fetch(const util::HttpClient& http, std::string url, const FetchProfile& profile) {
    std::string body;
    auto res = http.send(capped_request(std::move(url), profile, &body));
    // Only a failed exchange is an error. A 404 or 500 comes back as a Fetched, so callers check
    // success().
    if (!res) return fail(res.error().message);
    return fetched_from(*res, std::move(body));
}

std::string decode_html_entities(std::string_view text) {
    static constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
        {"&amp;", "&"}, {"&lt;", "<"},  {"&gt;", ">"},
        {"&quot;", "\""}, {"&#39;", "'"}, {"&nbsp;", " "},
    };
    std::string out(text);
    // The order decides the result: "&amp;lt;" first becomes "&lt;" and then "<".
    for (const auto& [from, to] : kEntities) out = util::replace_all(out, from, to);
    return out;
}

std::string strip_tags(std::string_view text) {
    static const util::Regex tag = util::Regex::must("<[^>]+>", "tag pattern", kPatternMatchLimit);
    auto out = tag.replace_all(text, "");
    // If the replacement fails, the text is returned with its tags.
    return out ? *out : std::string(text);
}

std::string collapse_white_space(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool blank = false;
    for (size_t i = 0; i < text.size();) {
        auto step = util::decode_utf8(text, i);
        bool ws = false;
        switch (step.code_point) {
            case ' ': case '\t': case '\n': case '\r': case '\v': case '\f': case 0x85: case 0xA0:
            case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
                ws = true;
                break;
            default:
                ws = step.code_point >= 0x2000 && step.code_point <= 0x200A;
        }
        if (ws) {
            // A blank is only remembered here and written before the next visible character, so
            // leading and trailing runs vanish: " a \n b " becomes "a b".
            blank = !out.empty();
        } else {
            if (blank) out.push_back(' ');
            blank = false;
            out.append(text.substr(i, step.length));
        }
        // Advances by at least one byte, so a zero-length decoding step cannot loop forever.
        i += std::max<size_t>(step.length, 1);
    }
    return out;
}

}  // namespace tq::tools
