#include "skills/installed_skills.hpp"

#include <fmt/format.h>

#include <system_error>

#include "core/store_files.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tq::skills {

const json::Record<InstalledSkill>& json_record(const InstalledSkill*) {
    static const json::Record<InstalledSkill> r("InstalledSkill",
                                                {
                                                    json::required("id", &InstalledSkill::id),
                                                    json::required("name", &InstalledSkill::name),
                                                    json::defaulted("category", &InstalledSkill::category),
                                                    json::defaulted("description", &InstalledSkill::description),
                                                    json::defaulted("source", &InstalledSkill::source),
                                                    json::defaulted("repoUrl", &InstalledSkill::repo_url),
                                                    json::defaulted("content", &InstalledSkill::content),
                                                    json::defaulted("enabled", &InstalledSkill::enabled, true),
                                                    json::defaulted("useCount", &InstalledSkill::use_count),
                                                    json::required("installedAt", &InstalledSkill::installed_at),
                                                });
    return r;
}

namespace {

constexpr size_t kSlugChars = 60;

std::filesystem::path store_path(const std::filesystem::path& data_dir) {
    return data_dir / "skills_installed.json";
}

std::string one_line(std::string_view s) { return util::replace_all(s, "\n", " "); }

struct Seed {
    std::string_view id, name, category, description, content;
};

// The shipped starter set; the curated catalogue carries the same rows.
constexpr Seed kSeeds[] = {
    {"code-review", "代码审查", "编程开发", "按正确性、安全、设计、性能、可维护性的顺序审查代码",
     "# 代码审查\n\n先查正确性：边界条件、空值与错误路径、并发、资源释放、差一错误；再看安全、设计、性能与可维护性。"
     "\n\n每条发现标注等级（严重 / 建议 / 可选），写明位置、问题、原因和具体修复；拿不准的地方标注“需确认”。"},
    {"debug", "调试排错", "编程开发", "最小复现、逐一证伪假设、修复根因并补回归测试",
     "# 调试排错\n\n1. 最小化复现问题。\n2. 从最深的自有栈帧读错误。\n3. 提出两到三个假设并逐一证伪。\n"
     "4. 修复根因并补充回归测试。\n\n一次只改变一个变量；动损坏数据前先备份。"},
    {"tech-design", "技术方案设计", "编程开发", "七节结构的技术方案文档",
     "# 技术方案设计\n\n1. 背景、目标与非目标\n2. 现状与约束\n3. 两到三个候选方案的取舍与决定\n4. 详细设计\n"
     "5. 容量、性能、安全与可观测性\n6. 里程碑、上线与回滚\n7. 风险与未决问题"},
    {"unslop", "Unslop 去AI塑料感 (代码/UI/文案)", "编程开发", "去掉代码、界面与文案中的机械化冗余",
     "# Unslop\n\n代码：删去多余的防御代码、虚假的选项与回退、复述代码的注释。\n界面：去掉渐变卡片模板、表情装饰、虚假数字与进度。\n"
     "文案：去掉空洞的开头结尾、流行词和机械的三段式。\n\n按文件和行号报告发现，并附真实的构建或测试输出。"},
    {"mcp-builder", "mcp-builder", "编程开发", "用官方 SDK 构建本地 MCP 服务的工程规则",
     "# mcp-builder\n\n使用协议官方 SDK，工具输入做模式校验；支持 stdio 与 streamable-HTTP；只绑定回环地址并要求 Bearer 令牌；"
     "工具保持原子化，限制输入长度并拒绝路径穿越；端到端测试覆盖未认证的情形。"},
    {"desktop-automation", "脚本操作电脑与软件", "编程开发", "优先命令行与 API 的桌面自动化",
     "# 脚本操作电脑与软件\n\n优先官方命令行与 API，其次批处理脚本，再次应用自带脚本，模拟输入只作最后手段。"
     "交付可运行脚本：步骤说明、演练模式、破坏性批量操作前先备份、错误处理、凭据取自环境变量。只自动化用户有权操作的软件和数据。"},
};

}  // namespace

std::string skill_slug(std::string_view name) {
    const std::string lower = util::to_lower_unicode(util::trim(name));
    std::string out;
    for (size_t i = 0; i < lower.size();) {
        const unsigned char c = static_cast<unsigned char>(lower[i]);
        if (c < 0x80) {
            out.push_back(std::isalnum(c) || c == '_' ? static_cast<char>(c) : '-');
            ++i;
            continue;
        }
        // One "-" for each non-ASCII character, whatever its length in bytes.
        size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        out.push_back('-');
        i += len;
    }
    const size_t b = out.find_first_not_of('-');
    if (b == std::string::npos) return std::string(kDefaultSkillId);
    out = out.substr(b, out.find_last_not_of('-') - b + 1);
    if (out.size() > kSlugChars) out.resize(kSlugChars);
    return out;
}

std::vector<InstalledSkill> builtin_skills(std::string_view installed_at) {
    std::vector<InstalledSkill> out;
    for (const Seed& s : kSeeds)
        out.push_back({skill_slug(s.id), std::string(s.name), std::string(s.category), std::string(s.description),
                       "curated_offline", "", std::string(s.content), true, 0, std::string(installed_at)});
    return out;
}

std::vector<InstalledSkill> load_installed_skills(const std::filesystem::path& data_dir) {
    const std::filesystem::path path = store_path(data_dir);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) && !ec) {
        std::vector<InstalledSkill> seeded = builtin_skills(util::now_rfc3339());
        (void)core::write_json_atomic(path, seeded);
        return seeded;
    }
    return core::load_json_with_backup<std::vector<InstalledSkill>>(path);
}

std::string skill_markdown(const InstalledSkill& skill) {
    return fmt::format("---\nname: {}\ncategory: {}\ndescription: {}\nsource: {}\n---\n\n{}\n", one_line(skill.name),
                       one_line(skill.category), one_line(skill.description), one_line(skill.source),
                       util::trim(skill.content));
}

Status save_installed_skills(const std::filesystem::path& data_dir, const std::vector<InstalledSkill>& skills) {
    TRY_VOID(core::write_json_atomic(store_path(data_dir), skills));
    std::error_code ec;
    std::filesystem::create_directories(data_dir / "skills", ec);
    for (const InstalledSkill& s : skills)
        (void)core::write_file_atomic(data_dir / "skills" / skill_slug(s.id) / "SKILL.md", skill_markdown(s));
    return ok();
}

void insert_installed_skill_first(std::vector<InstalledSkill>& skills, InstalledSkill skill) {
    skills.insert(skills.begin(), std::move(skill));
}

json::Json skills_to_json(const std::vector<InstalledSkill>& skills) { return json::write_value(skills); }

}  // namespace tq::skills
