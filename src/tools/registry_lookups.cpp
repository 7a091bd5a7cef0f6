// github.repo_info, github.search_repos, huggingface.search and npm.package.
#include <fmt/format.h>

#include "core/key_identity.hpp"
#include "core/secret_store.hpp"
#include "tools/builtin_common.hpp"
#include "tools/lookup_tools.hpp"
#include "util/url.hpp"

namespace tq::tools {

namespace {

// Applies to both GitHub lookups through github_profile; the Hugging Face and npm requests use
// kRegistryTimeout instead.
constexpr auto kGithubTimeout = std::chrono::seconds(10);
constexpr auto kRegistryTimeout = std::chrono::seconds(9);
constexpr std::string_view kGithubTokenVar = "GITHUB_TOKEN";
// Used twice: as the `size` sent with an npm search and as the cap on the entries read from its
// answer. The npm lookup takes no limit from the caller.
constexpr size_t kNpmSearchSize = 5;

// Accepts ASCII letters and digits plus the characters listed in `extra`; the explicit ranges keep
// the answer independent of the locale. With "-_" the text "a.b" is refused at the dot, with "-._"
// it passes. An empty `s` passes too, so the caller has to test for emptiness itself.
bool only_chars(std::string_view s, std::string_view extra) {
    for (char c : s) {
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && extra.find(c) == std::string_view::npos) return false;
    }
    return true;
}

// The token is looked up again for each request, so nothing is cached here. With a null store, no
// stored token or an empty one, the profile simply has no Authorization header and the request
// goes out anonymously.
FetchProfile github_profile(core::SecretStore* secrets) {
    FetchProfile p{kGithubTimeout, kProductUserAgent, {{"Accept", "application/vnd.github+json"}}};
    if (secrets)
        if (auto token = core::read_key(*secrets, core::builtin_var_slot(kGithubTokenVar));
            token && !token->empty())
            p.headers.emplace_back("Authorization", fmt::format("Bearer {}", *token));
    return p;
}

// The members named in `fields` ({result key, answer key}) as received.
Json pick(const Json& from, std::initializer_list<std::pair<const char*, const char*>> fields) {
    Json out = Json::object();
    // Each result key is assigned even when the answer lacks the member, so the result has the
    // same set of keys whatever was received.
    for (const auto& [to, key] : fields) out[to] = member_or_null(from, key);
    return out;
}

// A body without an `items` array gives an empty list, not a failure. `limit` is applied again
// here although the request already carried it as per_page, so a longer answer is still cut.
Json github_repo_items(const Json& body, size_t limit) {
    Json items = Json::array();
    Json list = member_or_null(body, "items");
    if (!list.is_array()) return items;
    for (size_t i = 0; i < list.size() && i < limit; ++i)
        items.push_back(json::sorted(pick(list[i], {{"fullName", "full_name"},
                                                    {"stars", "stargazers_count"},
                                                    {"language", "language"},
                                                    {"description", "description"},
                                                    {"htmlUrl", "html_url"}})));
    return items;
}

// Here the answer itself is the array, with no wrapping object as in the GitHub and npm searches;
// any other body gives an empty list.
Json huggingface_items(const Json& body, size_t limit) {
    Json items = Json::array();
    if (!body.is_array()) return items;
    for (size_t i = 0; i < body.size() && i < limit; ++i)
        items.push_back(json::sorted(pick(
            body[i], {{"id", "id"}, {"likes", "likes"}, {"downloads", "downloads"}, {"task", "pipeline_tag"}})));
    return items;
}

Json npm_search_items(const Json& body) {
    Json items = Json::array();
    Json list = member_or_null(body, "objects");
    if (!list.is_array()) return items;
    // `i` counts the entries received, not the items kept. If one of five entries has no package,
    // the result has four items and no sixth entry is tried.
    for (size_t i = 0; i < list.size() && i < kNpmSearchSize; ++i) {
        // Has to come before the lookup of "package" below, which relies on an object holding that
        // member.
        if (!list[i].is_object() || !list[i].contains("package")) continue;
        items.push_back(json::sorted(pick(list[i]["package"],
                                          {{"name", "name"}, {"version", "version"}, {"description", "description"}})));
    }
    return items;
}

}  // namespace

Json run_github_repo_info(const util::HttpClient& http, const Json& args, core::SecretStore* secrets) {
    auto owner = text_arg_or_empty(args, "owner");
    auto repo = text_arg_or_empty(args, "repo");
    // Checked before they become path elements, so nothing can be injected.
    if (owner.empty() || repo.empty() || !only_chars(owner, "-_") || !only_chars(repo, "-._"))
        return tool_failure("owner 或 repo 格式不合法");
    auto url = fmt::format("{}/repos/{}/{}", builtin_service_hosts().github, owner, repo);
    auto got = fetch(http, url, github_profile(secrets));
    // No answer at all and an answer with a failing status are reported separately, so the message
    // tells a failed request from a refusal by the service.
    if (!got) return tool_failure(fmt::format("GitHub 查询失败: {}", got.error()));
    if (!got->success()) return tool_failure(fmt::format("GitHub API HTTP {}", got->status));
    return tool_success(pick(got->json_or_null(), {{"fullName", "full_name"},
                                                     {"description", "description"},
                                                     {"stars", "stargazers_count"},
                                                     {"language", "language"},
                                                     {"defaultBranch", "default_branch"},
                                                     {"htmlUrl", "html_url"}}));
}

Json run_github_search_repos(const util::HttpClient& http, const Json& args, core::SecretStore* secrets) {
    auto query = text_arg_or_empty(args, "query");
    // The same value goes into per_page and into github_repo_items, so the request and the
    // trimming agree.
    size_t limit = count_arg(args, "limit");
    if (query.empty()) return tool_failure("检索关键词不能为空");
    // The query is free text, so it is encoded; a raw "&" would otherwise start a new parameter.
    // Sorting by stars is left to the service, and github_repo_items keeps the order received.
    auto url = fmt::format("{}/search/repositories?q={}&sort=stars&order=desc&per_page={}",
                           builtin_service_hosts().github, util::url_query_encode(query), limit);
    auto got = fetch(http, url, github_profile(secrets));
    if (!got) return tool_failure(fmt::format("GitHub 搜索失败: {}", got.error()));
    if (!got->success()) return tool_failure(fmt::format("GitHub 搜索 HTTP {}", got->status));
    Json r = Json::object();
    r["items"] = github_repo_items(got->json_or_null(), limit);
    r["query"] = query;
    return tool_success(std::move(r));
}

Json run_huggingface_search(const util::HttpClient& http, const Json& args) {
    auto query = text_arg_or_empty(args, "query");
    // Anything other than "datasets" means models. As only these two words can result, `kind` goes
    // into the path below without encoding.
    std::string kind = raw_text_arg(args, "kind") == "datasets" ? "datasets" : "models";
    size_t limit = count_arg(args, "limit");
    if (query.empty()) return tool_failure("搜索关键词不能为空");
    auto url = fmt::format("{}/api/{}?search={}&limit={}", builtin_service_hosts().huggingface, kind,
                           util::url_query_encode(query), limit);
    auto got = fetch(http, url, {kRegistryTimeout, kProductUserAgent});
    if (!got) return tool_failure(fmt::format("Hugging Face 查询失败: {}", got.error()));
    if (!got->success()) return tool_failure(fmt::format("Hugging Face HTTP {}", got->status));
    Json r = Json::object();
    r["items"] = huggingface_items(got->json_or_null(), limit);
    // Reports the kind that was really searched, which differs from the argument when that was
    // missing or unknown.
    r["kind"] = kind;
    r["query"] = query;
    return tool_success(std::move(r));
}

Json run_npm_package(const util::HttpClient& http, const Json& args) {
    auto query = text_arg_or_empty(args, "query");
    // Any mode other than "info", including a missing one, runs a search.
    bool info = raw_text_arg(args, "mode") == "info";
    if (query.empty()) return tool_failure("包名或关键词不能为空");
    const auto base = builtin_service_hosts().npm;
    const auto encoded = util::url_query_encode(query);
    // The two addresses answer in different shapes: the first describes the latest version of one
    // package, the second wraps a list of matches. The body must therefore be read according to
    // `info` below.
    auto url = info ? fmt::format("{}/{}/latest", base, encoded)
                    : fmt::format("{}/-/v1/search?text={}&size={}", base, encoded, kNpmSearchSize);
    auto got = fetch(http, url, {kRegistryTimeout, kProductUserAgent});
    if (!got) return tool_failure(fmt::format("npm 查询失败: {}", got.error()));
    if (!got->success()) return tool_failure(fmt::format("npm HTTP {}", got->status));
    Json body = got->json_or_null();
    // An info result is the flat object of picked members; only a search result has `items` and
    // the echoed `query`.
    if (info)
        return tool_success(pick(body, {{"name", "name"},
                                        {"version", "version"},
                                        {"license", "license"},
                                        {"description", "description"},
                                        {"homepage", "homepage"}}));
    Json r = Json::object();
    r["items"] = npm_search_items(body);
    r["query"] = query;
    return tool_success(std::move(r));
}

}  // namespace tq::tools
