/*
 * Finds command-line programs outside the workspace, runs them under a time limit and reports
 * their versions as JSON. A probe collects and validates the requested names, looks each one up in
 * the PATH folders and then a few fixed ones, and starts what it finds to read its version and, on
 * request, its help. Folders and links that resolve into the workspace are skipped throughout, so
 * a file in the project cannot stand in for an installed tool. Everything runs in sequence on the
 * calling thread, and the only lasting state is the constant table of known tools.
 */
#include "tools/cli_bridge.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "tools/builtin_common.hpp"
#include "tools/media_tool.hpp"
#include "util/process.hpp"
#include "util/program_lookup.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tq::tools {

namespace fs = std::filesystem;

namespace {

// Measured in bytes, which equals characters for any accepted name because those are plain ASCII.
constexpr std::size_t kMaxNameBytes = 40;
// Applied before duplicates are removed, so repeated names use up places too.
constexpr std::size_t kMaxProbeNames = 20;
// This limit and the two below count characters, not bytes, so multi-byte text is never cut inside
// a character.
constexpr std::size_t kVersionChars = 160;
constexpr std::size_t kHelpChars = 1200;
constexpr std::size_t kTailChars = 600;
// Applies to each run, not to the whole probe. With help requested, the nine known tools make 9
// version runs and 8 help runs, so the worst case is about 17 × 4 = 68 seconds.
constexpr auto kProbeTimeout = std::chrono::seconds(4);

constexpr std::string_view kUserToolCapability = "自定义本地 CLI 工具";

// Resolves links and dots, which needs an existing path. Failure gives an empty path, and
// path_is_within answers false for that on either side.
fs::path canonical_or_empty(const fs::path& p) {
    std::error_code ec;
    auto c = fs::canonical(p, ec);
    return ec ? fs::path() : c;
}

// An absolute environment value, else nothing (a relative one would mean
// the working folder).
std::optional<fs::path> absolute_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || *v != '/') return std::nullopt;
    return fs::path(v);
}

// These are searched after PATH, for sessions whose PATH lacks them. A relative or unset
// XDG_DATA_HOME falls back to the folder under HOME, and without HOME just the system folders
// remain, plus the data folder if it is set.
std::vector<fs::path> fixed_folders() {
    std::vector<fs::path> dirs = {"/usr/local/bin", "/usr/bin", "/bin", "/snap/bin"};
    const auto home = absolute_env("HOME");
    if (home) dirs.push_back(*home / ".local/bin");
    if (auto data = absolute_env("XDG_DATA_HOME"))
        dirs.push_back(*data / "tavro-qenta/bin");
    else if (home)
        dirs.push_back(*home / ".local/share/tavro-qenta/bin");
    if (home) dirs.push_back(*home / "Android/Sdk/platform-tools");
    return dirs;
}

// Compares resolved paths but returns the folders as PATH spells them. A linked folder that leads
// into the workspace is dropped, whereas one that does not resolve is kept and simply yields no
// program later.
std::vector<fs::path> path_dirs_outside(const fs::path& canonical_root) {
    const char* path_value = std::getenv("PATH");
    std::vector<fs::path> out;
    for (auto& dir : util::search_dirs_from(path_value ? path_value : "")) {
        auto c = canonical_or_empty(dir);
        if (!c.empty() && path_is_within(canonical_root, c)) continue;
        out.push_back(std::move(dir));
    }
    return out;
}

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

bool equals_ascii_ci(std::string_view a, std::string_view b) {
    // With equal lengths, a prefix match is a full match.
    return a.size() == b.size() && util::starts_with_ci(a, b);
}

std::string decode_lossy(std::string_view bytes) { return util::sanitize_utf8(bytes); }

// The last n characters.
std::string last_chars(std::string_view s, std::size_t n) {
    // Counts first, then skips whole characters from the front. For "héllo" and n = 3 the total is
    // 5, two characters are skipped (1 + 2 bytes) and "llo" remains.
    const std::size_t total = util::char_count(s);
    if (total <= n) return std::string(s);
    std::size_t skip = total - n, at = 0;
    while (skip > 0 && at < s.size()) {
        at += util::decode_utf8(s, at).length;
        --skip;
    }
    return std::string(s.substr(at));
}

std::vector<std::string> split_names(std::string_view text) {
    // Full-width and ASCII commas both become blanks, so "git，node, rg" gives three names, and the
    // empty piece between comma and blank is dropped. A tab inside a piece is not a separator and
    // fails validation later.
    std::string spaced = util::replace_all(util::replace_all(text, "，", " "), ",", " ");
    std::vector<std::string> out;
    for (auto& piece : util::split(spaced, " ")) {
        auto t = util::trim(piece);
        if (!t.empty()) out.push_back(std::move(t));
    }
    return out;
}

std::vector<std::string> raw_names(const json::Json& args) {
    std::vector<std::string> texts;
    if (args.is_object()) {
        auto tools = args.find("tools");
        // The presence of "tools" decides, whatever its type: {"tools": null, "tool": "git"}
        // yields no names, and the probe then covers the whole known table. Array elements that
        // are not strings are skipped.
        if (tools != args.end()) {
            if (tools->is_array()) {
                for (const auto& e : *tools)
                    if (e.is_string()) texts.push_back(e.get<std::string>());
            } else if (tools->is_string()) {
                texts.push_back(tools->get<std::string>());
            }
        } else if (auto tool = args.find("tool"); tool != args.end() && tool->is_string()) {
            texts.push_back(tool->get<std::string>());
        }
    }
    std::vector<std::string> names;
    for (const auto& t : texts)
        for (auto& n : split_names(t)) names.push_back(std::move(n));
    return names;
}

std::string first_line(std::string_view text) {
    for (auto& line : util::split(text, "\n")) {
        auto t = util::trim(line);
        if (!t.empty()) return t;
    }
    return {};
}

std::vector<std::string> to_strings(const std::vector<std::string_view>& v) {
    return {v.begin(), v.end()};
}

// Builds the report for one name and appends to `install_hints` when a known tool is missing.
// Finding the file is what counts as installed: if the version run fails or times out, the item
// stays installed and carries the failure text as its version.
json::Json probe_one(const std::string& name, const fs::path& root, bool inspect_help,
                     json::Json& install_hints) {
    const KnownCliTool* row = find_known_cli_tool(name);
    const std::string_view capability = row ? row->capability : kUserToolCapability;
    auto path = find_cli_executable(name, root);
    if (!path) {
        const std::string_view hint = row ? row->install_hint : std::string_view();
        if (!hint.empty()) install_hints.push_back(fmt::format("{}: {}", name, hint));
        return json::sorted(
            {{"name", name}, {"installed", false}, {"capability", capability}, {"installHint", hint}});
    }
    const auto version_args = row ? to_strings(row->version_args) : std::vector<std::string>{"--version"};
    std::string version;
    if (auto run = run_process_with_timeout(*path, version_args, kProbeTimeout); !run) {
        version = fmt::format("探测超时/异常: {}", run.error());
    } else {
        version = first_line(run->stdout_text);
        // Some programs print their version to stderr, so that is read when stdout has no visible
        // line. The exit code is not consulted.
        if (version.empty()) version = first_line(run->stderr_text);
        version = util::take_chars(version, kVersionChars);
    }
    json::Json item = {{"name", name},         {"installed", true},        {"path", path->string()},
                       {"version", version}, {"capability", capability}};
    const auto help_args = row ? to_strings(row->help_args) : std::vector<std::string>{"--help"};
    // An empty help list, as in the 7z row, means the tool is not started a second time. A failed
    // help run just leaves "helpExcerpt" out.
    if (inspect_help && !help_args.empty()) {
        if (auto run = run_process_with_timeout(*path, help_args, kProbeTimeout)) {
            const std::string& source =
                util::trim(run->stdout_text).empty() ? run->stderr_text : run->stdout_text;
            item["helpExcerpt"] = util::take_chars(source, kHelpChars);
        }
    }
    return json::sorted(std::move(item));
}

}  // namespace

// Compares whole path components, so "/work" contains "/work/bin" and itself but not "/work2".
// Nothing is resolved here, so both paths must already be canonical. The test for an empty root is
// needed because an empty sequence is a prefix of every path.
bool path_is_within(const fs::path& root, const fs::path& p) {
    if (root.empty()) return false;
    auto [r, q] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
    (void)q;
    return r == root.end();
}

const std::vector<KnownCliTool>& known_cli_tools() {
    // Built once and never changed, so the row pointers handed out by find_known_cli_tool stay
    // valid until the program exits. The row order is also the order of a probe without names.
    static const std::vector<KnownCliTool> rows = {
        {"ffmpeg", {"-version"}, {"-h"}, "音视频剪裁、频谱降噪、音轨提取与格式转码（Agent-Native CLI 核心媒体引擎）",
         "sudo apt install ffmpeg"},
        {"ffprobe", {"-version"}, {"-h"}, "音视频流编码、时长、采样率与分辨率 JSON 元数据探测",
         "sudo apt install ffmpeg"},
        {"git", {"--version"}, {"--help"}, "Git 版本控制、分支状态与差异审计", "sudo apt install git"},
        {"node", {"--version"}, {"--help"}, "Node.js 本地运行时与前端工程脚本执行", "sudo apt install nodejs"},
        {"rg", {"--version"}, {"--help"}, "Ripgrep 高速跨文件正则检索", "sudo apt install ripgrep"},
        {"7z", {"i"}, {}, "7-Zip 高压缩比归档打包与分卷解压", "sudo apt install p7zip-full"},
        {"magick", {"--version"}, {"-help"}, "ImageMagick 图像格式转换、批量缩放与滤镜处理",
         "sudo apt install imagemagick"},
        {"adb", {"version"}, {"help"}, "Android Debug Bridge 真机调试与设备自动化控制", "sudo apt install adb"},
        {"tesseract", {"--version"}, {"--help"}, "Tesseract 本地多语种图片 OCR 识别",
         "sudo apt install tesseract-ocr"},
    };
    return rows;
}

const KnownCliTool* find_known_cli_tool(std::string_view name) {
    for (const auto& row : known_cli_tools())
        if (equals_ascii_ci(row.name, name)) return &row;
    return nullptr;
}

// An error means that the program did not start or ran out of time. A program that ran and exited
// with a non-zero code is still a value, with `success` false, so callers must look at both.
Result<ProcessCapture> run_process_with_timeout(const fs::path& program, const std::vector<std::string>& args,
                                                std::chrono::seconds timeout) {
    util::ProcessSpec spec;
    spec.argv.push_back(program.string());
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.time_limit = timeout;
    spec.stdout_cap = kCaptureBytes;
    spec.stderr_cap = kCaptureBytes;
    // Four bytes a character at most: enough for the last 600 characters.
    spec.stderr_tail = kTailChars * 4;
    auto run = util::run_process(spec);
    if (!run) {
        // The runner words a start failure "cannot start {path}: {reason}".
        std::string reason = run.error();
        const std::string prefix = fmt::format("cannot start {}: ", spec.argv[0]);
        // Removes the runner's own wording so that the path does not appear twice in the message.
        // If the prefix differs, the reason is kept whole.
        if (reason.starts_with(prefix)) reason.erase(0, prefix.size());
        return fail(fmt::format("启动 {} 失败: {}", program.string(), reason));
    }
    if (run->timed_out) return fail(fmt::format("命令执行超过 {}s 已安全中止", timeout.count()));
    ProcessCapture capture;
    // A program ended by a signal gets the shell's convention: signal 9 becomes 137, which also
    // makes `success` false.
    capture.exit_code = run->exited() ? run->exit_code : 128 + run->term_signal;
    capture.success = capture.exit_code == 0;
    capture.stdout_text = decode_lossy(run->out);
    capture.stderr_text = decode_lossy(run->err);
    // The tail is taken by bytes (600 × 4 = 2400) and may start inside a character, so it is
    // decoded before the last 600 characters are counted off.
    capture.stderr_tail = last_chars(decode_lossy(run->err_tail), kTailChars);
    return capture;
}

// Accepts a bare file name only. Without "/" the name cannot leave the folder it is joined to, and
// an absolute path, which would replace that folder in the join, is ruled out as well. The ban on
// a leading dot also excludes "." and "..".
Result<std::string> validate_cli_tool_name(std::string_view name) {
    std::string trimmed = util::trim(name);
    if (trimmed.empty() || trimmed.size() > kMaxNameBytes) return fail("CLI 工具名称长度须在 1~40 字符之间");
    if (trimmed.front() == '.' || trimmed.front() == '-') return fail("CLI 工具名称不能以 . 或 - 开头");
    if (!std::all_of(trimmed.begin(), trimmed.end(), is_name_char))
        return fail(fmt::format("CLI 工具名称包含非法字符: {}", trimmed));
    return trimmed;
}

// PATH folders come first, so the user's own choice of a program wins over the fixed ones. A
// folder listed in both appears twice, which costs only a repeated look.
std::vector<fs::path> cli_search_dirs(const fs::path& workspace_root) {
    const fs::path root = canonical_or_empty(workspace_root);
    std::vector<fs::path> dirs = path_dirs_outside(root);
    for (auto& dir : fixed_folders()) {
        auto c = canonical_or_empty(dir);
        if (!c.empty() && path_is_within(root, c)) continue;
        dirs.push_back(std::move(dir));
    }
    return dirs;
}

// Joins the PATH folders alone, in their original order, without the fixed folders that
// cli_search_dirs adds. The result is empty when none remain.
std::string cli_path_value(const fs::path& workspace_root) {
    std::string out;
    for (const auto& dir : path_dirs_outside(canonical_or_empty(workspace_root))) {
        if (!out.empty()) out += ':';
        out += dir.string();
    }
    return out;
}

// The first match in search order wins. An invalid name and a missing program both give nullopt,
// so a caller that needs the reason must validate the name itself.
std::optional<fs::path> find_cli_executable(std::string_view name, const fs::path& workspace_root) {
    auto valid = validate_cli_tool_name(name);
    if (!valid) return std::nullopt;
    const fs::path root = canonical_or_empty(workspace_root);
    for (const auto& dir : cli_search_dirs(workspace_root)) {
        const fs::path candidate = dir / *valid;
        if (!util::is_executable_file(candidate)) continue;
        // A link from outside into the workspace counts as inside.
        if (path_is_within(root, canonical_or_empty(candidate))) continue;
        // Returned as found rather than resolved, so a program that acts on the name it was
        // started by still sees that name.
        return candidate;
    }
    return std::nullopt;
}

// Works in two passes: all names are validated before anything is started, so one bad name fails
// the whole call without running a program.
json::Json probe_cli_tools(const json::Json& args, const fs::path& workspace_root) {
    auto names = raw_names(args);
    if (names.size() > kMaxProbeNames) names.resize(kMaxProbeNames);
    std::vector<std::string> wanted;
    for (const auto& raw : names) {
        auto valid = validate_cli_tool_name(raw);
        if (!valid) return tool_failure(valid.error());
        bool seen = std::any_of(wanted.begin(), wanted.end(),
                                [&](const std::string& w) { return equals_ascii_ci(w, *valid); });
        // Keeps the first spelling: "git, GIT, node" leaves "git" and "node".
        if (!seen) wanted.push_back(std::move(*valid));
    }
    if (wanted.empty())
        for (const auto& row : known_cli_tools()) wanted.emplace_back(row.name);

    // The key must be tested first, because indexing a const object with a missing key is not
    // allowed.
    const bool inspect_help = args.is_object() && args.contains("inspectHelp") && args["inspectHelp"] == true;
    json::Json probed = json::Json::array();
    json::Json hints = json::Json::array();
    std::size_t installed = 0;
    for (const auto& name : wanted) {
        auto item = probe_one(name, workspace_root, inspect_help, hints);
        if (item["installed"] == true) ++installed;
        probed.push_back(std::move(item));
    }
    // Every wanted name adds exactly one item, so the counts add up to the length of "probed":
    // five names with three found give 3 and 2.
    return tool_success({{"probed", probed},
                         {"installedCount", installed},
                         {"missingCount", wanted.size() - installed},
                         {"installHints", hints},
                         {"zeroPythonMode", true}});
}

json::Json run_cli_bridge_tool(std::string_view name, const json::Json& args, const fs::path& workspace_root) {
    if (name == "media.ffmpeg") return run_media_ffmpeg(args, workspace_root);
    if (name == "cli.probe") return probe_cli_tools(args, workspace_root);
    return tool_failure(fmt::format("未知 CLI 桥接工具: {}", name));
}

}  // namespace tq::tools
