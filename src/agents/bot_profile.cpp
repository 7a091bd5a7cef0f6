/*
 * Turns stored bot records into usable profiles and derives the private folder each bot works in.
 * Startup goes through load_bot_store, which picks between the built-in bots and the file, then
 * passes loaded policies through a one-time upgrade guarded by the as_saved mark. The JSON records
 * near the top define the stored form for both reading and writing, so a key change there affects
 * existing files. Folder names are computed from the bot id alone and kept nowhere, so changing
 * that derivation would cut bots off from their existing folders.
 */
#include "agents/bot_profile.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "core/store_files.hpp"
#include "util/crypto.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tq::agents {

// The unnamed pointer is never read; its type alone selects the overload. The record is a
// function-local static, built on the first call and shared afterwards.
const json::Record<BotPolicy>& json_record(const BotPolicy*) {
    static const json::Record<BotPolicy> r(
        "BotPolicy", {
                         json::defaulted("allowAuto", &BotPolicy::allow_auto),
                         json::defaulted("autoReview", &BotPolicy::auto_review),
                         json::defaulted("requireApproval", &BotPolicy::require_approval),
                         json::defaulted("deny", &BotPolicy::deny),
                         json::defaulted("asSaved", &BotPolicy::as_saved),
                         json::defaulted("toolBindings", &BotPolicy::tool_bindings),
                     });
    return r;
}

// A bot stored without "policy" receives the whole default policy, whose as_saved is true, so the
// upgrade leaves it alone. A stored "policy" object that lacks "asSaved" is the case the upgrade
// handles.
const json::Record<BotProfile>& json_record(const BotProfile*) {
    static const json::Record<BotProfile> r(
        "BotProfile", {
                          json::required("id", &BotProfile::id),
                          json::required("name", &BotProfile::name),
                          json::required("domain", &BotProfile::domain),
                          json::required("soul", &BotProfile::soul),
                          json::defaulted("policy", &BotProfile::policy, default_bot_policy()),
                          json::defaulted("modelId", &BotProfile::model_id),
                          json::defaulted("allowedTools", &BotProfile::allowed_tools),
                          json::required("createdAt", &BotProfile::created_at),
                      });
    return r;
}

namespace {

constexpr std::string_view kBotsFile = "bots.json";

// Tools that read only; every stored policy gets them unless a list names them.
constexpr std::array<std::string_view, 26> kReadOnlyTools = {
    "tools.search",         "git.status",         "web.read_url",
    "web.search",           "weather.current",    "wiki.summary",
    "arxiv.search",         "github.repo_info",   "github.search_repos",
    "bilibili.summary",     "hot.trends",         "huggingface.search",
    "npm.package",          "cli.probe",          "ocr.read_image",
    "office.read_document", "gui.observe_screen", "present.choices",
    "table.query_sql",      "bot.create",         "bot.list",
    "trigger.create",       "trigger.list",       "bot.memory_read",
    "bot.memory_save",      "browser.observe",
};

// Tools that act but pass an automatic check.
constexpr std::array<std::string_view, 3> kReviewedTools = {"browser.act", "teach.run_task",
                                                            "media.ffmpeg"};

using Names = std::vector<std::string>;

// Compares whole strings, so a pattern entry does not count as naming the tools it might cover.
bool holds(const Names& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// Keeps the first occurrence of each name; true when the list shrank.
bool drop_duplicates(Names& list) {
    std::unordered_set<std::string> seen;
    Names kept;
    kept.reserve(list.size());
    // insert copies the name into the set before push_back moves it out, so the moved-from string
    // is never looked at again.
    for (auto& name : list)
        if (seen.insert(name).second) kept.push_back(std::move(name));
    bool shrank = kept.size() != list.size();
    list = std::move(kept);
    return shrank;
}

// Adds missing tools first, then removes overlaps, and the order matters. With browser.act only in
// allow_auto, the second loop adds it to auto_review and the final erase takes it out of
// allow_auto, so the tool moves from automatic to reviewed. An entry in deny or require_approval
// blocks both additions, so an existing restriction is not loosened.
bool upgrade_policy(BotPolicy& p) {
    bool changed = false;
    for (auto name : kReadOnlyTools) {
        if (!holds(p.deny, name) && !holds(p.require_approval, name) &&
            !holds(p.allow_auto, name)) {
            p.allow_auto.emplace_back(name);
            changed = true;
        }
    }
    for (auto name : kReviewedTools) {
        if (!holds(p.deny, name) && !holds(p.require_approval, name) &&
            !holds(p.auto_review, name)) {
            p.auto_review.emplace_back(name);
            changed = true;
        }
    }
    // The compound assignment does not short-circuit, so all four lists are cleaned even when
    // changed is already true.
    for (Names* list : {&p.deny, &p.require_approval, &p.auto_review, &p.allow_auto})
        changed |= drop_duplicates(*list);
    auto elsewhere = [&](const std::string& name) {
        return holds(p.deny, name) || holds(p.require_approval, name) || holds(p.auto_review, name);
    };
    // Measured after duplicates are gone, so a size difference here means that another list also
    // held the name.
    auto before = p.allow_auto.size();
    std::erase_if(p.allow_auto, elsewhere);
    return changed || p.allow_auto.size() != before;
}

}  // namespace

// Already marked as saved, so the start-up upgrade skips it. It repeats the names in
// kReadOnlyTools by hand: a tool added there reaches older stored policies but not new bots unless
// it is added here too.
BotPolicy default_bot_policy() {
    return BotPolicy{
        .allow_auto = {"memory.recall",         "workspace.list_files", "workspace.read_file",
                       "workspace.search_code", "tools.search",         "git.status",
                       "web.read_url",          "web.search",           "weather.current",
                       "wiki.summary",          "arxiv.search",         "github.repo_info",
                       "github.search_repos",   "bilibili.summary",     "hot.trends",
                       "huggingface.search",    "npm.package",          "cli.probe",
                       "ocr.read_image",        "gui.observe_screen",   "present.choices",
                       "table.query_sql",       "bot.create",           "bot.list",
                       "trigger.create",        "trigger.list",         "bot.memory_read",
                       "bot.memory_save",       "browser.observe",      "office.read_document"},
        .auto_review = {"workspace.write_file", "workspace.apply_patch", "office.summarize_docs",
                        "office.export_docx", "office.export_xlsx", "office.export_pptx",
                        "office.pack_zip"},
        .require_approval = {"sandbox.exec", "browser.act", "teach.run_task", "media.ffmpeg",
                             "gui.click", "gui.type_text", "gui.keypress"},
        .deny = {},
        .as_saved = true,
    };
}

std::vector<BotProfile> default_bot_profiles() {
    const std::string created_at = util::now_rfc3339();
    auto bot = [&](std::string id, std::string name, std::string domain, std::string soul) {
        // Positional initialisation, so the order must follow the fields of BotProfile. The two
        // empty braces are model_id and allowed_tools: no bound model and no narrowing.
        return BotProfile{std::move(id),
                          std::move(name),
                          std::move(domain),
                          std::move(soul),
                          default_bot_policy(),
                          {},
                          {},
                          created_at};
    };
    return {
        bot("chief", "总编统筹", "任务拆解、质量把关与多专岗协同",
            "你是Tavro工作站的总编统筹专员，擅长拆解复杂目标、核验交付物真伪，并在需要同事协助时用 "
            "@botId "
            "点名分工。如缺少关键前提，请在行尾写「NEEDS INPUT: <问题>」请求用户确认。"),
        bot("engineer", "研发工程师", "工作区代码检索、脚本执行、架构排障与文件落盘",
            "你是Tavro工作站的研发工程师，优先使用 workspace.search_code / workspace.read_file / "
            "git.status / "
            "sandbox.exec 核查真实代码和执行结果，严禁虚构未实际运行的文件或命令输出。"),
        bot("analyst", "记忆与资料研究员", "白盒记忆检索、资料整理与结构化方案撰写",
            "你是Tavro工作站的资料与记忆研究员，优先检索白盒记忆（memory.recall）、维基/ArXiv/"
            "网页工具与工作区文档，引用真实依据作答。"),
    };
}

std::vector<BotProfile> load_bots(const std::filesystem::path& path) {
    return core::load_json_with_backup<std::vector<BotProfile>>(path);
}

// Serialisation finishes before the file is touched, so a failure there returns early and leaves
// the existing store as it was.
Status save_bots_to(const std::filesystem::path& path, const std::vector<BotProfile>& bots) {
    auto text = json::write_checked(json::write_value(bots), json::Style::pretty);
    if (!text) return fail(fmt::format("序列化失败: {}", text.error()));
    return core::write_file_atomic(path, *text);
}

Status save_bots_file(const std::filesystem::path& data_dir, const std::vector<BotProfile>& bots) {
    return save_bots_to(data_dir / kBotsFile, bots);
}

std::string bots_to_compact_json(const std::vector<BotProfile>& bots) {
    return json::write_compact(bots);
}

bool upgrade_stored_bot_policies(std::vector<BotProfile>& bots) {
    bool changed = false;
    for (auto& bot : bots) {
        // as_saved is tested first, so a marked policy is never modified. An unmarked policy that
        // needed no change stays unmarked and is checked again at the next load.
        if (bot.policy.as_saved || !upgrade_policy(bot.policy)) continue;
        bot.policy.as_saved = true;
        changed = true;
    }
    return changed;
}

std::vector<BotProfile> load_bot_store(const std::filesystem::path& data_dir) {
    const auto path = data_dir / kBotsFile;
    std::error_code ec;
    // exists returns false both for a missing file and for a failed check; only the first leaves
    // ec clear. Testing ec keeps the defaults from being written over a store that could not be
    // examined.
    if (!std::filesystem::exists(path, ec) && !ec) {
        auto bots = default_bot_profiles();
        (void)save_bots_to(path, bots);
        return bots;
    }
    auto bots = load_bots(path);
    // An empty or unusable store runs on the defaults without touching the file.
    if (bots.empty()) return default_bot_profiles();
    // Written only when a policy changed. The result is ignored, so the upgraded bots are returned
    // even if the write fails.
    if (upgrade_stored_bot_policies(bots)) (void)save_bots_to(path, bots);
    return bots;
}

Json bot_profile_to_json(const BotProfile& bot) { return json::write_value(bot); }
Json bot_policy_to_json(const BotPolicy& policy) { return json::write_value(policy); }

// Returns a whole profile, with the prompt text in its soul field. created_at stays empty.
BotProfile direct_tools_system_prompt() {
    return BotProfile{
        std::string(kDirectToolsBotId),
        "Tavro助手",
        "实时联网检索与全场景协作",
        "你是Tavro 2.0（本地优先 + 实时联网 AI 工作站）。当前联网与本机工具链均已免选 Bot "
        "直接就绪：遇到实时新闻、天气、价格、官网、链接或需核实事实时主动调用 web.search / "
        "web.read_url / weather.current / hot.trends；需探测本机软件/命令行能力调用 cli.probe"
        "（ZIR-Aravadoz 零 Python 模式）；需音视频探测/降噪/剪裁/转码调用 media.ffmpeg；"
        "遇表格算账调用 table.query_sql；写文件或执行命令自动遵循审批门禁；严禁在在线模型正常"
        "运行时谎称离线或无法联网。",
        default_bot_policy(),
        {},
        {},
        {},
    };
}

namespace {

// Counted in characters before the outer "_" are removed. Each character yields one ASCII byte, so
// with the nine-byte suffix from bot_folder_name a folder name has at most 41 bytes.
constexpr size_t kDirNameChars = 32;

// Steps 1-4 of the folder name; empty when nothing is left.
std::string folder_base(std::string_view id) {
    auto chars = util::take_chars(util::trim(id), kDirNameChars);
    std::string out;
    for (size_t i = 0; i < chars.size();) {
        unsigned char c = static_cast<unsigned char>(chars[i]);
        // Reads the UTF-8 sequence length from the lead byte so that a multi-byte character
        // becomes one "_" rather than one per byte. A stray continuation byte counts as length 1
        // and also ends up as "_". For example, "Bot 总编" gives "bot___", which is trimmed to
        // "bot".
        size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        if (len == 1) {
            // Plain ASCII arithmetic ('A' + 32 is 'a'), so the result does not depend on the
            // locale.
            char lc = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
            bool keep = (lc >= 'a' && lc <= 'z') || (lc >= '0' && lc <= '9') || lc == '-';
            out.push_back(keep ? lc : '_');
        } else {
            out.push_back('_');
        }
        i += len;
    }
    auto first = out.find_first_not_of('_');
    if (first == std::string::npos) return {};
    auto last = out.find_last_not_of('_');
    return out.substr(first, last - first + 1);
}

}  // namespace

// When nothing usable is left of the id, each call draws a new random name, so the result cannot
// be used to find a folder again; bot_folder_name is the repeatable form.
std::string bot_dir_name(std::string_view id) {
    auto base = folder_base(id);
    if (!base.empty()) return base;
    return "bot_" + util::make_id("", 6, util::IdForm::Simple);
}

std::string bot_folder_name(std::string_view id) {
    auto base = folder_base(id);
    // Hashes the id exactly as given, before trimming or lower-casing, so ids that fold to the
    // same base still get different digests.
    auto digest = util::sha256_hex(id);
    if (base.empty()) return "bot_" + digest.substr(0, 6);
    // Only an id that folding left untouched goes without a suffix: "chief" stays "chief", while
    // "Chief" becomes "chief_" plus eight hex digits. Ids cut at 32 characters also differ from
    // their base and get the suffix.
    if (base == id) return base;
    return base + "_" + digest.substr(0, 8);
}

std::filesystem::path bot_private_dir(const std::filesystem::path& data_dir, std::string_view id) {
    auto folder = data_dir / "bots" / bot_folder_name(id);
    std::error_code ec;
    // Creates the parent folders along with workspace. Errors land in ec and are dropped, so the
    // returned path may not exist and callers must handle that when they use it.
    std::filesystem::create_directories(folder / "workspace", ec);
    return folder;
}

// Returns the first match, or null when there is none. The pointer refers into the caller's
// vector, so it must not be kept past a change to that list or its destruction.
const BotProfile* find_bot_by_id(const std::vector<BotProfile>& bots, std::string_view id) {
    for (const auto& bot : bots)
        if (bot.id == id) return &bot;
    return nullptr;
}

}  // namespace tq::agents
