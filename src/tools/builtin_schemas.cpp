// The declarations of the fourteen built-in tools as models see them.
#include <vector>

#include "agents/tool_catalog.hpp"
#include "tools/builtin_tools.hpp"

namespace tq::tools {

using json::Json;

namespace {

// One argument of a tool, filled by position in the lists below. A null description and empty
// choices mean that the key is left out of the schema, so naming choices requires writing out the
// `required` flag before them.
struct Param {
    const char* name;
    const char* type;
    const char* description = nullptr;
    bool required = false;
    std::vector<const char*> choices = {};
};

// Builds the JSON Schema object for the parameters and wraps it as a function declaration. `Param`
// order sets the order of the "required" array, while the final sort settles the order of object
// keys.
Json declaration(const char* name, std::string_view description, std::vector<Param> params) {
    Json properties = Json::object();
    Json required = Json::array();
    for (const auto& p : params) {
        Json decl = Json::object();
        // The test is needed because a JSON string cannot be built from a null char pointer.
        if (p.description) decl["description"] = p.description;
        if (!p.choices.empty()) decl["enum"] = p.choices;
        decl["type"] = p.type;
        properties[p.name] = std::move(decl);
        if (p.required) required.push_back(p.name);
    }
    Json parameters = Json::object();
    parameters["properties"] = std::move(properties);
    // Left out when nothing is mandatory, as for cli_probe, git_status and hot_trends.
    // "properties" stays even when it is empty.
    if (!required.empty()) parameters["required"] = std::move(required);
    parameters["type"] = "object";
    return json::sorted(agents::function_schema(name, description, std::move(parameters)));
}

}  // namespace

// Names here use underscores where dispatch_builtin_tool compares dotted ones, so web_read_url
// here is web.read_url there. A tool added here also needs a branch there, or a call to it ends as
// an unknown tool.
Json builtin_tool_schemas() {
    Json list = Json::array();
    // `tools` is declared as one comma-separated string, though probe_cli_tools also takes an
    // array. `inspectHelp` must arrive as a JSON boolean, because the string "true" does not
    // switch it on.
    list.push_back(declaration(
        "cli_probe",
        "探测本机已安装原生软件与 CLI 工具链（ffmpeg/ffprobe/git/node/rg/7z/magick/adb/tesseract），"
        "返回真实路径、版本与支持子命令，直聊免选 Bot 直接可用（cli.probe / Agent-Native CLI）",
        {{"tools", "string",
          "要探测的逗号分隔 CLI 名称（留空则探测全部常用工具链），例如 ffmpeg,git,node,7z,rg"},
         {"inspectHelp", "boolean", "是否顺带提取已安装工具的 --help 关键用法片段（默认 false）"}}));
    // `action` is the only argument in the list with an enum. The target formats are named in the
    // description alone, so the schema does not hold a model to them.
    list.push_back(declaration(
        "media_ffmpeg",
        "安全调用本机 FFmpeg/FFprobe 处理工作区内音视频：探测编码时长(probe)、频谱降噪(denoise)、"
        "精确裁剪(trim)、提取音轨(extract_audio)与格式转换(convert)，免选 Bot 直接可用（media.ffmpeg）",
        {{"action", "string", "操作类型：probe / denoise / trim / extract_audio / convert（默认 probe）", false,
          {"probe", "denoise", "trim", "extract_audio", "convert"}},
         {"input", "string", "工作区内输入音视频相对路径", true},
         {"output", "string", "可选：工作区内输出相对路径（省略则自动生成安全文件名）"},
         {"start", "string", "trim 起始时间（如 5 或 00:00:05）"},
         {"duration", "string", "trim 持续时长秒数或时间戳（如 10 或 00:00:10）"},
         {"targetFormat", "string", "目标格式：mp4 / webm / gif / mp3 / wav / m4a / flac / aac / ogg"},
         {"noiseFloor", "number", "denoise 降噪底噪强度 dB（-80 到 -10，默认 -25）"}}));
    list.push_back(declaration("web_read_url",
                               "免密抓取并提取公网网页的纯净正文内容（web.read_url，Jina Reader + 直连双通道）",
                               {{"url", "string", "公网 http/https 网址", true}}));
    list.push_back(declaration("web_search",
                               "免密实时联网搜索公开互联网最新资讯、文档与事实（web.search，DuckDuckGo + Bing 双通道）",
                               {{"query", "string", "检索关键词", true}}));
    list.push_back(declaration("weather_current", "免密查询城市实时天气温度、湿度与风速（Open-Meteo，weather.current）",
                               {{"city", "string", "城市名称（如北京、上海、深圳）", true}}));
    list.push_back(declaration("wiki_summary", "免密查询中文维基百科词条权威摘要（wiki.summary）",
                               {{"term", "string", "词条名称", true}}));
    // `maxResults` has no description, so its schema is just {"type": "integer"}.
    list.push_back(declaration("arxiv_search", "免密检索 ArXiv 最新学术论文标题、作者与摘要（arxiv.search）",
                               {{"query", "string", "英文论文关键词", true}, {"maxResults", "integer"}}));
    // Takes no arguments: the repository is found from the workspace root that the dispatcher
    // passes in.
    list.push_back(declaration("git_status",
                               "只读检查当前工作区 Git 分支状态、变更文件与最近 5 条提交（git.status，完全离线）", {}));
    // The null descriptions only hold the place so that `required` can be set after them.
    list.push_back(declaration("github_repo_info",
                               "免密读取 GitHub 公开仓库星标、简介与默认分支信息（github.repo_info）",
                               {{"owner", "string", nullptr, true}, {"repo", "string", nullptr, true}}));
    // The default of 5 and the limit of 10 in this text are the same numbers as in count_arg, so
    // the two should change together.
    list.push_back(declaration("github_search_repos", "免密按星标排行检索 GitHub 公开开源项目（github.search_repos）",
                               {{"query", "string", "开源技术或项目关键词", true},
                                {"limit", "integer", "返回数量（默认 5，上限 10）"}}));
    list.push_back(declaration("bilibili_summary",
                               "免密获取 B 站视频标题、UP 主、分区、播放量与简介（bilibili.summary）",
                               {{"bvid", "string", "B 站 BV 号，如 BV1GJ411x7h7", true}}));
    list.push_back(declaration("hot_trends", "免密获取百度/微博当前公开实时热搜趋势榜单（hot.trends）",
                               {{"platform", "string", "平台：baidu / weibo / all"}}));
    list.push_back(declaration("huggingface_search",
                               "免密检索 Hugging Face 开源模型或数据集及下载量（huggingface.search）",
                               {{"query", "string", "模型或数据集关键词", true},
                                {"kind", "string", "models（默认）或 datasets"},
                                {"limit", "integer"}}));
    // `query` is mandatory in both modes, while `mode` may be omitted, with search described as
    // its default.
    list.push_back(declaration("npm_package", "免密查询 npm 开源包最新版本、许可协议与关键词检索（npm.package）",
                               {{"query", "string", "精确包名或搜索关键词", true},
                                {"mode", "string", "search（默认）或 info"}}));
    return list;
}

}  // namespace tq::tools
