#pragma once
// Installing a skills-market item: its content (carried, downloaded or the
// fallback text) and its place in the installed list.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "skills/installed_skills.hpp"
#include "skills/skills_market.hpp"
#include "util/http_client.hpp"

namespace tq::skills {

inline constexpr size_t kInstalledContentChars = 18000;

// Whether the address may be downloaded: it begins with an allowed prefix
// and libcurl reads it as that prefix's scheme and host, without user info.
bool skill_download_allowed(std::string_view url);
// Tests stand a loopback server in for the code host: one more allowed
// prefix ("http://127.0.0.1:PORT/"); none resets.
void set_skill_download_stand_in(std::optional<std::string> prefix);

// The instruction text of a downloaded SKILL.md: marks skipped, front matter
// dropped, trimmed and cut to 18000 characters.
std::string skill_content_from_body(std::string_view body);

// The downloaded text, or empty when the address is not allowed or the
// download fails in any way (redirects only to allowed addresses).
std::string download_skill_markdown(const util::HttpClient& http, std::string_view raw_md_url);

// The content an install stores: the item's own, the download's, or the
// fallback heading with the description and the repository link.
std::string market_item_content(const util::HttpClient& http, const SkillMarketItem& item);

// Updates the entry with the item's id in place (enabled again), or puts a
// new skill first.
void apply_market_item(std::vector<InstalledSkill>& skills, const SkillMarketItem& item, std::string content,
                       std::string_view now);

}  // namespace tq::skills
