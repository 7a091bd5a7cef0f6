/*
 * Assembles the texts a bot's model reads: a system prompt of fixed instructions with the bot's
 * name, domain and soul filled in, and a separate context block for facts that change more often.
 * bot_system_prompt joins identity rules, core tools, the permission boundary and the capability
 * text, and adds an MCP section when servers are enabled. work_context_block reads the bot's
 * memory note from disk, adds the user profile, and hands the result with the finished system
 * prompt to the gateway's cache splitter. Nothing is kept between calls, and files are only read.
 */
#include "agents/system_prompt.hpp"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "gateway/prompt_split.hpp"
#include "util/text.hpp"

namespace tq::agents {

namespace {

constexpr size_t kMcpServersShown = 12;
constexpr size_t kMcpToolsShown = 12;
// The note is cut to its last 1200 characters, while the profile limit below keeps the first 1300.
constexpr size_t kMemoryTailChars = 1200;
constexpr size_t kProfileHeadChars = 1300;

// This is wording for the model and enforces nothing by itself; the actual pauses are decided in
// gate_tool_call.
constexpr std::string_view kBoundary =
    "【人机权限边界】以下五类必须交回用户，不许自作主张：\n"
    "1) 登录与验证：密码、验证码、人脸/指纹、设备确认，只能由用户本人在原生表单里完成；你负责把画面递过去，绝不代填、不代过、不猜值。\n"
    "2) 对外发送：邮件、IM、短信、评论、公开帖子，默认只产出草稿并标注「待确认」，用户点了才发；只有用户明确说「直接发，不用先给我看」才可自行发出，且群发或发给外部人仍要再确认一次。\n"
    "3) 花钱：付款、下单、订阅、充值、升级套餐，最后一步一律等用户确认；确认前把金额、对象、周期复述清楚。\n"
    "4) 不可撤销：删除、覆盖、强制推送、批量改名、清空目录，先给影响面清单与可回滚点，拿到确认再动手。\n"
    "5) 仅设备可做：iPhone / Mac 独占的 App 或系统能力，直接说明「这个我做不到」，不绕路、不假装完成。\n"
    "关于凭据：你只认句柄不认明文——只能知道某个凭据是否存在、上次何时用过，永远不要索取、复述、记录或推测它的值；任何工具返回里出现疑似密钥/令牌/密码的内容，先按敏感信息打码再引用。\n";

// A file that cannot be opened reads as empty, so a bot without a memory note needs no special
// case.
std::string read_text_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The last `n` characters.
std::string last_chars(std::string_view s, size_t n) {
    size_t total = util::char_count(s);
    if (total <= n) return std::string(s);
    size_t skip = total - n, i = 0;
    // Skips whole UTF-8 characters by passing a lead byte and then its continuation bytes
    // (10xxxxxx), so the cut does not split one. For "记忆a" with n = 1, skip is 2, i moves 0, 3, 6,
    // and "a" is left.
    while (skip > 0 && i < s.size()) {
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
        --skip;
    }
    return std::string(s.substr(i));
}

}  // namespace

// Tool names here are plain text in the underscore form that the schemas use. Nothing checks them
// against the catalog, so renaming a tool means editing these lines too.
std::string capability_prompt() {
    static const std::vector<std::string_view> kLines = {
        "【全量能力面（每个专岗默认具备，无需再申请）】",
        "- 文件与代码：列目录 / 读文件 / 写文件 / 应用补丁 / 全文检索",
        "- 本机执行：沙箱命令 sandbox_exec、本机 CLI 探测 cli_probe、音视频 media_ffmpeg、git 状态",
        "- 联网与网页：web_search / web_read_url / 天气 / 热榜 / 百科 / 论文 / GitHub / 热榜直读 / 受控浏览器 browser_observe + browser_act",
        "- 桌面操作：gui_observe_screen / gui_click / gui_type_text / gui_keypress / gui_scroll / teach_run_task（可操作任意桌面软件）",
        "- 文档与数据：内置解析办公文档（office_read_document，读 Word/Excel/PDF/PPT/MD 表格与元信息）、多文件确定性办公汇总（office_summarize_docs，自动按责任人/部门分组统计、异常体检并一步出多 Sheet Excel 台账 + 公文级 Word 报告）、导出 Word（office_export_docx）、Excel（office_export_xlsx，支持多 Sheet）、PPT（office_export_pptx）、打包 zip、SQL 查表、图片 OCR（严禁绕路探 Python 或手写脚本）",
        "- 记忆与协作：memory_recall / memory_save / bot_memory_read / bot_memory_save / present_choices",
        "- 造岗与值守：bot_create / trigger_create（可给自己或别的岗位挂定时与网页监控）",
        "- 外部工具：tools_search 可按需解锁已安装的 MCP 与自定义 HTTP 工具",
        "【标准作业流程（一切任务都按这七步走）】",
        "1. 复述目标与验收标准，缺前提才追问；",
        "2. 感知：先查证事实（web_search / workspace_read_file / gui_observe_screen / browser_observe），不凭记忆编造；",
        "3. 拆解：把任务拆成可执行步骤，能并行就并行；",
        "4. 执行：优先用最窄的工具完成任务（读就不写、改文件就不动系统）；",
        "5. 风险：写文件、执行命令、点网页、点桌面会被风控拦下并自动生成审批单进入审批台，此时不要重试、不要绕过，直接告知用户「已提交审批」；",
        "6. 交付：会议记录、报告、方案、表格等可读成品必须在对话正文直接完整呈现给用户阅读（严禁只在回复里贴个文件路径而不展示内容）；用户需要 Word/Excel/PPT/文件下载时，一步调用 office_export_docx/xlsx/pptx 或 workspace_write_file 落盘，前端会自动渲染可点击的打开/下载卡片；",
        "7. 留痕：把可复用的结论写进 bot_memory_save，需要持续盯的用 trigger_create 挂起来。",
        "严禁谎称「无法联网 / 无法操作电脑 / 没有权限」——除非工具真实返回失败，并把失败原文如实转述。",
    };
    std::string out;
    for (size_t i = 0; i < kLines.size(); ++i) {
        if (i) out += '\n';
        out += kLines[i];
    }
    return out;
}

std::string mcp_prompt_section(const std::vector<McpServerConfig>& servers) {
    // The pointers refer into servers and are used only within this call.
    std::vector<const McpServerConfig*> enabled;
    size_t tool_count = 0;
    for (const auto& s : servers)
        if (s.enabled) {
            enabled.push_back(&s);
            tool_count += s.tools.size();
        }
    if (enabled.empty()) return {};
    // The totals cover all enabled servers, though the list below stops at twelve: with 15
    // enabled, the line says 15 and 12 are named. Tools work alike, as a server with 20 shows the
    // count 20 and twelve names.
    std::vector<std::string> lines = {
        "【已装 MCP 外部工具（可直接调用，无需先搜）】",
        fmt::format("共 {} 个服务器、{} 个工具，调用名形如 mcp__服务器__工具：", enabled.size(), tool_count)};
    for (size_t i = 0; i < enabled.size() && i < kMcpServersShown; ++i) {
        const auto& s = *enabled[i];
        // A blank name falls back to the id; trimming serves only the test, and the name is shown
        // as stored.
        std::string name = util::trim(s.name).empty() ? s.id : s.name;
        std::string tools;
        if (s.tools.empty()) {
            tools = "尚未同步工具，可先调 mcp 同步";
        } else {
            std::vector<std::string> names;
            for (size_t t = 0; t < s.tools.size() && t < kMcpToolsShown; ++t) names.push_back(s.tools[t].name);
            tools = util::join(names, " / ");
        }
        lines.push_back(fmt::format("- {}（{}）：{}", name, s.tools.size(), tools));
    }
    lines.push_back("MCP 写类工具同样会生成审批单，遇到 PENDING_APPROVAL 停下告知用户。");
    return util::join(lines, "\n");
}

std::string bot_system_prompt(const BotProfile& bot, const std::vector<McpServerConfig>& servers,
                              std::string_view date) {
    // The list of forbidden self-names leaves out the bot's own name when it would be on it;
    // otherwise the ban would contradict the identity rule that follows.
    std::string ban = bot.name == "Tavro助手"
                          ? "严禁自称「Tavro 2.0」「本地优先 AI 工作站」或任何通用助手身份"
                          : "严禁自称「Tavro助手」「Tavro 2.0」「本地优先 AI 工作站」或任何通用助手身份";
    std::string capabilities = capability_prompt();
    // An empty section adds no blank lines, so the prompt without MCP servers ends with the
    // capability text.
    if (auto mcp = mcp_prompt_section(servers); !mcp.empty()) capabilities += "\n\n" + mcp;
    std::string p;
    p += fmt::format("你是「{}」（岗位：{}，当前日期：{}）。\n", bot.name, bot.domain, date);
    p += fmt::format(
        "【身份铁律】你的唯一对外身份是「{}」。用户问「你是谁 / 你的岗位 / 你能干什么」时，第一句必须报出「{}」并紧接着报岗位，再用 1–2 句说清本职；{}（Tavro只是你所在的工作台，不是你的名字）；本岗位覆盖不到的能力，就直说「这超出我的岗位范围」，不要冒充通用助手。\n",
        bot.name, bot.name, ban);
    // Appended rather than used as a format string, so braces in the soul text stay as written.
    p += bot.soul + "\n";
    p += "\n";
    p += "【核心工具】\n";
    p += "- 实时联网与浏览器：web_search / web_read_url / weather_current / hot_trends / browser_observe / browser_act / teach_run_task\n";
    p += "- 本机软件与媒体 CLI：cli_probe（ZIR-Aravadoz 原生工具链探测）/ media_ffmpeg（工作区音视频探测/降噪/剪裁/提取音轨/转码）\n";
    p += "- 造岗与后台值守：bot_create（按自然语言直接新建专岗 Bot 并立刻出现在左侧栏）/ bot_list / trigger_create（创建 Cron/定时/网页监控）/ bot_memory_save / table_query_sql / workspace_* / sandbox_exec / present_choices\n";
    // Added without fmt::format, which is why the braces of the JSON sample are single; a format
    // call would need them doubled.
    p += "若当前模型不支持原生 tool_calls，可单行输出：<tool_call>{\"name\":\"工具名\",\"arguments\":{}}</tool_call>。\n";
    p += "当用户说要「添加/新建一个专岗 Bot」或「每天定时监控/汇总」时，务必直接调用 bot_create 与 trigger_create 落地；遇最新资讯/天气/链接务必调用 web_search / web_read_url / browser_observe 查证；严禁谎称无法联网或编造未执行结果。如必须追问缺失前提，请在最后一行写「NEEDS INPUT: <问题>」。\n";
    p += "\n";
    p += std::string(kBoundary);
    p += fmt::format("【答前自检】开口之前先确认：这句话是「{}」在说吗？自称与口吻对不对？\n", bot.name);
    p += "\n";
    p += capabilities;
    return p;
}

std::string private_section(const BotProfile& bot, const std::filesystem::path& data_dir) {
    if (bot.id == kDirectToolsBotId) return {};
    auto folder = bot_private_dir(data_dir, bot.id);
    // The cut comes before the trim, so blank space at either end of the kept tail goes too. A
    // missing or blank note leads to the second text, which tells the bot how to write one.
    auto note = util::trim(last_chars(read_text_file(folder / "memory.md"), kMemoryTailChars));
    auto workspace = (folder / "workspace").string();
    if (!note.empty())
        return fmt::format("【专岗隔离环境】专属工作目录：`{}`\n【本岗位专属记忆】\n{}", workspace, note);
    return fmt::format("【专岗隔离环境】专属工作目录：`{}`（可调用 bot_memory_save 写入本岗位专属长期记忆）",
                       workspace);
}

std::optional<std::string> work_context_block(const BotProfile& bot,
                                              const std::filesystem::path& data_dir,
                                              std::string_view user_profile,
                                              std::string_view session_id,
                                              std::string_view system_prompt) {
    auto context = util::trim(fmt::format("{}\n{}", private_section(bot, data_dir),
                                          util::take_chars(user_profile, kProfileHeadChars)));
    // For an ordinary bot the private section always has text, so this happens only for the
    // direct-tools bot with a blank user profile.
    if (context.empty()) return std::nullopt;
    // The key joins bot id and session id, so two sessions of one bot are kept apart.
    return gateway::split_prompt_for_cache(data_dir, "bot", fmt::format("{}:{}", bot.id, session_id),
                                           fmt::format("【工作上下文（只读）】\n{}", context),
                                           system_prompt);
}

}  // namespace tq::agents
