#pragma once
// The key-less lookups: weather, Wikipedia and arXiv; GitHub, Hugging Face
// and npm; the Baidu and Weibo trending lists and Bilibili videos.
#include <cstdint>
#include <string_view>

#include "util/http_client.hpp"
#include "util/json.hpp"

namespace tq::core {
class SecretStore;
}

namespace tq::tools {

std::string_view weather_code_name(int64_t code);

json::Json run_weather_current(const util::HttpClient& http, const json::Json& args);
json::Json run_wiki_summary(const util::HttpClient& http, const json::Json& args);
json::Json run_arxiv_search(const util::HttpClient& http, const json::Json& args);

// The GitHub tools send the user's stored GITHUB_TOKEN when one opens.
json::Json run_github_repo_info(const util::HttpClient& http, const json::Json& args,
                                core::SecretStore* secrets);
json::Json run_github_search_repos(const util::HttpClient& http, const json::Json& args,
                                   core::SecretStore* secrets);
json::Json run_huggingface_search(const util::HttpClient& http, const json::Json& args);
json::Json run_npm_package(const util::HttpClient& http, const json::Json& args);

json::Json run_hot_trends(const util::HttpClient& http, const json::Json& args);
json::Json run_bilibili_summary(const util::HttpClient& http, const json::Json& args);

}  // namespace tq::tools
