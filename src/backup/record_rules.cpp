#include "backup/record_rules.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

namespace tq::backup {
namespace {

using enum RecordRule;

constexpr ListRule kRules[] = {
    // A snapshot file, in the order a restore runs its sections.
    {"restore", "settings", held, "setting", "外发设置保留本机值"},
    {"restore", "models", held, "model", "新地址的模型不进入列表，当前模型不变"},
    {"restore", "bots", held, "botPolicy",
     "比本机宽松的工具策略保留本机策略，列在待确认项中；与本机不同的岗位设定使该机器人的运行按读过外部数据对待，直到用户编辑它"},
    {"restore", "sessions", marked, "",
     "与本机不同的会话照常恢复，在其中的运行按读过外部数据对待"},
    {"restore", "damagedSessionFiles", marked, "",
     "无法解析的会话文件原样恢复，在其中的运行按读过外部数据对待"},
    {"restore", "groups", marked, "",
     "等待回复或审批的群聊丢弃排队指令，续跑时按读过外部数据对待"},
    {"restore", "tickets", held, "ticket", "本机没有的待审批单不上审批台；采用后结果只留在本机审批台，不回复到快照指定的 IM 会话"},
    {"restore", "mcpServers", held, "mcpServer",
     "启用的服务器停用，移除的环境变量随待确认项保存，采用时一并取回"},
    {"restore", "httpTools", held, "httpTool", "与本机记录不同的工具停用，列出方法与地址"},
    {"restore", "imChannels", held, "imChannel", "启用的通道停用，列出出站地址、目标会话与发送者"},
    {"restore", "triggers", held, "trigger", "启用的触发器停用"},
    {"restore", "teachTasks", held, "teachTask",
     "起始地址或步骤与本机不同的任务不进入列表，本机同名任务保留"},
    {"restore", "memoryNotesFull", added, "",
     "外来快照只添加笔记，与本机笔记同名的另起新名；加入的笔记被检索进运行时按读过外部数据对待，直到用户在记忆编辑器中保存它"},
    {"restore", "userProfile", held, "userProfile", "与本机不同的用户画像不替换本机画像，列出全文"},
    {"restore", "outsideMarks", own_only, "", ""},
    {"restore", "heldFromRestore", own_only, "", ""},
    {"restore", "appVersion", not_read, "", ""},
    {"restore", "exportedAt", not_read, "", ""},
    {"restore", "memoryNotes", not_read, "", ""},
    {"restore", "note", not_read, "", ""},
    {"restore", "schemaVersion", not_read, "", ""},
    // A previous edition's folder, by the page or unasked at first start.
    {"legacyImport", "models", held, "model", "新地址的模型不进入列表，当前模型不变"},
    {"legacyImport", "mcpServers", held, "", "以停用状态导入，环境变量待在编辑器中核对"},
    {"legacyImport", "httpTools", held, "httpTool", "以停用状态导入，列出方法与地址"},
    {"legacyImport", "memoryNotesFull", added, "",
     "只添加笔记：同名而内容不同的另起新名，相同的不再写入；加入的笔记被检索进运行时按读过外部数据对待"},
    {"legacyImport", "userProfile", held, "userProfile", "与本机不同的用户画像不替换本机画像，列出全文"},
    // What the user pasted into the editor is theirs.
    {"curlImport", "httpTools", plain, "", ""},
    {"openapiImport", "httpTools", plain, "", ""},
    // A project's own MCP file.
    {"workspaceMcp", "mcpServers", held, "", "以停用状态加入，环境变量待在编辑器中核对"},
    // What the user picked in a marketplace, its launch or address shown there.
    {"mcpMarketplace", "mcpServers", plain, "", ""},
    {"skillsMarketplace", "installedSkills", plain, "", ""},
    // The user's own local engine and the presets the user picked.
    {"ollamaImport", "models", plain, "", ""},
    {"localEngineImport", "models", plain, "", ""},
    {"providerPreset", "models", plain, "", ""},
    // A skill the user read and accepted in the review.
    {"rsiProposal", "installedSkills", plain, "", ""},
};

std::mutex& asked_lock() {
    static std::mutex mu;
    return mu;
}
std::set<std::pair<std::string, std::string>>& asked() {
    static std::set<std::pair<std::string, std::string>> pairs;
    return pairs;
}

}  // namespace

std::span<const ListRule> record_rules() { return kRules; }

Result<RecordRule> import_rule(std::string_view road, std::string_view list) {
    {
        std::lock_guard lock(asked_lock());
        asked().emplace(road, list);
    }
    const ListRule* row = road == "restore" ? nullptr : record_rule(road, list);
    if (!row) return fail(fmt::format("导入途径「{}」写入的「{}」没有规则，未写入", road, list));
    return row->rule;
}

std::set<std::pair<std::string, std::string>> asked_import_rules() {
    std::lock_guard lock(asked_lock());
    return asked();
}

const ListRule* record_rule(std::string_view road, std::string_view list) {
    const auto* it = std::find_if(std::begin(kRules), std::end(kRules), [&](const ListRule& r) {
        return r.road == road && r.list == list;
    });
    return it == std::end(kRules) ? nullptr : it;
}

}  // namespace tq::backup
