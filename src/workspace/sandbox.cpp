#include "workspace/sandbox.hpp"

#include <fmt/format.h>
#include <stdlib.h>
#include <unicode/ucnv.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/log.hpp"
#include "platform/bwrap.hpp"
#include "platform/landlock.hpp"
#include "platform/pids_cgroup.hpp"
#include "util/process.hpp"
#include "util/program_lookup.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tq::workspace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void to_json(nlohmann::ordered_json& j, const SandboxRunResult& r) {
    j = nlohmann::ordered_json{
        {"ok", r.ok},
        {"blocked", r.blocked},
        {"timedOut", r.timed_out},
        {"exitCode", r.exit_code},
        {"stdout", r.stdout_text},
        {"stderr", r.stderr_text},
        {"isolationMode", r.isolation_mode},
        {"durationMs", r.duration_ms},
    };
    // Only a run that started has something that capped it.
    if (!r.process_cap.empty()) j["processCap"] = r.process_cap;
}

namespace {

constexpr std::string_view kEmptyCommandText = "命令不能为空";
constexpr std::string_view kRedLineText =
    "命中 Qenta 内核沙箱安全红线：禁止执行破坏性、编码绕过或凭据外传命令（{}）";
constexpr std::string_view kStartFailedText = "启动沙箱子进程失败";
constexpr std::string_view kNoIsolationText =
    "未找到可用的 bubblewrap（bwrap），且内核不支持 Landlock，无法对命令隐藏程序数据目录与密钥目录，"
    "命令未执行；请安装 bubblewrap 后重试";
constexpr std::string_view kFenceInWorkspaceText =
    "工作区包含程序数据目录或密钥目录（{}），没有 bubblewrap 时无法对命令隐藏它，命令未执行；"
    "请安装 bubblewrap 或更换工作区";
constexpr std::string_view kTimeoutBwrapText = "命令超过 {}ms 上限，已由 bubblewrap 强行终止进程树";
constexpr std::string_view kTimeoutRlimitText = "命令超过 {}ms 上限，已强行终止进程组";
constexpr std::string_view kCutText = "[{} 超过 {} 字节上限，其余输出已丢弃]";
constexpr int32_t kTimeoutExitCode = 124;

constexpr uint64_t kMemoryCapBytes = 512ull * 1024 * 1024;
// The command's own tree (threads count too); bwrap adds its outer process
// and the namespace's init.
constexpr uint32_t kTaskCap = 16 + 2;
constexpr uint32_t kRedLineMatchLimit = 1'000'000;

// The first group holds the Windows rules (still useful against copied
// scripts); the second the POSIX ones: deleting the root, making file
// systems, raw writes to devices, fork bombs (a function that starts itself
// twice, one of them piped or in the background), piping a download into a
// shell, opening the whole tree to everyone, shutting the machine down.
constexpr std::string_view kRedLinePattern =
    R"((?i)(rm\s+-rf\s+[/\\]|Remove-Item\s+.*-Recurse\s+.*C:\\Windows|\b(?:rmdir|rd)\s+/[sq]|\bdel\s+/[fsq]|\bformat\s+[a-z]:|reg\s+add\s+HKLM|\bbcdedit\b|\bschtasks\b|\bsc\s+(?:delete|stop|config)\b|\btaskkill\s+/f|net\s+user\s+.*\/add|shutdown\s+/|(?:powershell|pwsh)[^\n]*\s+-e(?:nc|ncodedcommand)?\b|FromBase64String|Invoke-Expression|\biex\b|Invoke-RestMethod|\birm\b|Net\.WebClient|(?:certutil|bitsadmin)\s+.*-urlcache|(?:curl|wget|Invoke-WebRequest).*(?:DPAPI|id_rsa|\.env|credentials|secrets\.dpapi))"
    R"(|\brm\s+(?:-{1,2}[\w-]+\s+)*/\*?(?=\s|$|[;&|)])|--no-preserve-root)"
    R"(|\bmkfs(?:\.\w+)?\b)"
    R"(|\bdd\b[^\n]*\bof=/dev/(?!null\b|zero\b|stdout\b|stderr\b))"
    R"(|(\b\w+|:)\s*\(\)\s*\{[^}]*?(?<![\w-])\g{-1}\s*[|&][^}]*?(?<![\w-])\g{-1}(?![\w-]))"
    R"(|\bfunction\s+(\w+)\s*(?:\(\)\s*)?\{[^}]*?(?<![\w-])\g{-1}\s*[|&][^}]*?(?<![\w-])\g{-1}(?![\w-]))"
    R"(|\b(?:curl|wget)\b[^\n|]*\|\s*(?:sudo\s+)?(?:ba|da|z|k)?sh\b)"
    R"(|\bchmod\s+(?:-\w+\s+)*-R\s+(?:-\w+\s+)*0?777\s+/(?=\s|$|[;&|]))"
    R"(|(?:^|[;&|(]|\bsudo\s)\s*(?:shutdown|reboot|poweroff|halt)\b))";

const util::Regex& red_line() {
    static const util::Regex re =
        util::Regex::must(kRedLinePattern, "red line", kRedLineMatchLimit);
    return re;
}

// --- text helpers --------------------------------------------------------

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The last `n` characters of UTF-8 text.
std::string_view last_chars(std::string_view s, size_t n) {
    if (n == 0) return {};
    size_t i = s.size();
    size_t count = 0;
    while (i > 0) {
        --i;
        if (!is_continuation(static_cast<unsigned char>(s[i])) && ++count == n) return s.substr(i);
    }
    return s;
}

// The codeset the user's locale names ("zh_CN.GB18030" gives "GB18030");
// empty for UTF-8 and for no locale at all.
std::string locale_codeset() {
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* v = ::getenv(name);
        if (!v || !*v) continue;
        std::string_view s = v;
        auto dot = s.find('.');
        if (dot == std::string_view::npos) return {};
        s = s.substr(dot + 1);
        s = s.substr(0, s.find('@'));
        std::string lower = util::to_lower_ascii(s);
        if (lower == "utf-8" || lower == "utf8") return {};
        return std::string(s);
    }
    return {};
}

std::optional<std::string> convert_to_utf8(std::string_view bytes, const std::string& codeset) {
    UErrorCode status = U_ZERO_ERROR;
    std::string out(bytes.size() * 4 + 16, '\0');
    int32_t n = ucnv_convert("UTF-8", codeset.c_str(), out.data(), static_cast<int32_t>(out.size()),
                             bytes.data(), static_cast<int32_t>(bytes.size()), &status);
    if (U_FAILURE(status) || n < 0) return std::nullopt;
    out.resize(static_cast<size_t>(n));
    return out;
}

// UTF-8 as it is; else the locale's legacy codeset; else UTF-8 with
// replacement characters. A sequence cut by the output cap does not count
// against UTF-8 (it becomes one replacement character).
std::string decode_output(std::string_view bytes, bool truncated) {
    if (bytes.empty()) return {};
    if (util::is_valid_utf8(bytes)) return std::string(bytes);
    if (truncated && util::is_valid_utf8(bytes.substr(0, bytes.size() - util::incomplete_utf8_tail(bytes))))
        return util::sanitize_utf8(bytes);
    if (auto codeset = locale_codeset(); !codeset.empty())
        if (auto text = convert_to_utf8(bytes, codeset)) return *text;
    return util::sanitize_utf8(bytes);
}

void append_line(std::string& text, std::string_view line) {
    if (!text.empty()) text += '\n';
    text += line;
}

uint64_t elapsed_ms(Clock::time_point start) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

SandboxRunResult refusal(std::string text, std::string_view mode, uint64_t duration) {
    SandboxRunResult r;
    r.blocked = true;
    r.stderr_text = std::move(text);
    r.isolation_mode = std::string(mode);
    r.duration_ms = duration;
    return r;
}

// --- launching ---------------------------------------------------------------

// RLIMIT_DATA rather than RLIMIT_AS: runtimes such as node reserve far more
// address space than they use and would not start under an address cap.
// The command is passed as "$1", never pasted into the prelude.
std::vector<std::string> capped_shell(std::string_view command, uint64_t limit_ms) {
    const uint64_t cpu_seconds = limit_ms / 1000 + 2;
    return {
        "/bin/sh", "-c",
        fmt::format("ulimit -d {} 2>/dev/null; ulimit -t {} 2>/dev/null; exec /bin/sh -c \"$1\"",
                    kMemoryCapBytes / 1024, cpu_seconds),
        "sh", std::string(command)};
}

// How a sandboxed child is held besides its shell prelude.
struct ChildLimits {
    bool cgroup = true;            // inside a systemd scope when one can be made
    bool end_descendants = false;  // a keeper ends whatever the command left
    int landlock_fd = -1;
    uint64_t task_limit = 0;
    bool nproc_inside = false;     // the command line sets the process limit itself
};

struct ChildRun {
    util::ProcessResult process;
    std::string process_cap;  // what capped the child's tasks
};

// The one place a sandboxed child is started. The process limit never binds
// uid 0, so a program running as root caps the tree with a pids cgroup of
// its own; without one the run goes on and says that nothing capped it.
Result<ChildRun> run_child(std::vector<std::string> argv, util::Environment env, const fs::path& cwd,
                           uint64_t limit_ms, const ChildLimits& limits) {
    const bool root = ::geteuid() == 0;
    std::string cap = root ? std::string(kProcessCapNone) : std::string(kProcessCapRlimit);
    std::optional<platform::PidsCgroup> group;
    util::UniqueFd procs, memory_procs;
    if (root)
        if (auto made = platform::PidsCgroup::make(kTaskCap, kMemoryCapBytes))
            if (auto opened = made->open_procs()) {
                if (made->has_memory_group())
                    if (auto memory = made->open_memory_procs()) memory_procs = std::move(*memory);
                group.emplace(std::move(*made));
                procs = std::move(*opened);
            }
    if (group) {
        cap = kProcessCapPidsCgroup;
    } else if (limits.cgroup) {
        auto prefix = platform::cgroup_scope_prefix(kMemoryCapBytes, kTaskCap);
        if (!prefix.empty()) cap = kProcessCapScope;
        argv.insert(argv.begin(), prefix.begin(), prefix.end());
    }
    if (!root && !limits.nproc_inside && limits.task_limit == 0 && cap == kProcessCapRlimit)
        cap = kProcessCapNone;
    util::ProcessSpec spec;
    spec.argv = std::move(argv);
    spec.env = std::move(env);
    spec.cwd = cwd;
    spec.time_limit = std::chrono::milliseconds(limit_ms);
    spec.stdout_cap = kSandboxOutputCap;
    spec.stderr_cap = kSandboxOutputCap;
    spec.new_session = true;
    spec.kill_group_on_exit = true;
    spec.end_descendants = limits.end_descendants;
    spec.landlock_ruleset_fd = limits.landlock_fd;
    spec.task_limit = limits.task_limit;
    spec.cgroup_procs_fd = procs.get();
    spec.memory_cgroup_procs_fd = memory_procs.get();
    auto process = util::run_process(spec);
    if (!process) return std::unexpected(process.error());
    return ChildRun{std::move(*process), std::move(cap)};
}

SandboxRunResult shape(const ChildRun& run, std::string_view mode, uint64_t limit_ms,
                       Clock::time_point start) {
    const util::ProcessResult& p = run.process;
    SandboxRunResult r;
    r.isolation_mode = std::string(mode);
    r.process_cap = run.process_cap;
    r.timed_out = p.timed_out;
    if (p.timed_out)
        r.exit_code = kTimeoutExitCode;
    else if (p.term_signal != 0)
        r.exit_code = 128 + p.term_signal;
    else
        r.exit_code = p.exit_code;
    r.stdout_text = core::redact_secrets(decode_output(p.out, p.out_truncated));
    r.stderr_text = core::redact_secrets(decode_output(p.err, p.err_truncated));
    // What was dropped is said, so a cut output is never mistaken for the whole.
    if (p.out_truncated)
        append_line(r.stderr_text,
                    fmt::format(fmt::runtime(kCutText), "stdout", kSandboxOutputCap));
    if (p.err_truncated)
        append_line(r.stderr_text,
                    fmt::format(fmt::runtime(kCutText), "stderr", kSandboxOutputCap));
    if (p.timed_out)
        append_line(
            r.stderr_text,
            fmt::format(fmt::runtime(mode == kModeBwrap ? kTimeoutBwrapText : kTimeoutRlimitText),
                        limit_ms));
    r.ok = !r.timed_out && r.exit_code == 0;
    r.duration_ms = elapsed_ms(start);
    return r;
}

fs::path user_home() {
    const char* h = ::getenv("HOME");
    return h && *h == '/' ? fs::path(h) : fs::path{};
}

std::optional<SandboxRunResult> launch_bwrap(const fs::path& bwrap, std::string_view command,
                                             const fs::path& workdir, uint64_t limit_ms,
                                             const SandboxFences& fences, Clock::time_point start) {
    platform::BwrapLayout layout;
    layout.workdir = workdir;
    layout.real_home = user_home();
    if (!fences.data_dir.empty()) layout.masked.push_back(fences.data_dir);
    layout.masked.insert(layout.masked.end(), fences.hidden_paths.begin(),
                         fences.hidden_paths.end());
    // The process cap is set inside bwrap's user namespace, where it counts
    // the sandbox's tasks only (outside it would count all of the user's).
    std::vector<std::string> inner = capped_shell(command, limit_ms);
    ChildLimits limits;
    if (auto prlimit = util::find_program("prlimit")) {
        inner.insert(inner.begin(), {prlimit->string(), fmt::format("--nproc={}", kTaskCap), "--"});
        limits.nproc_inside = true;
    }
    auto argv = platform::bwrap_argv(bwrap, layout, inner);
    auto env = sandbox_environment(workdir, platform::kBwrapHome, platform::kBwrapTmp);
    auto p = run_child(std::move(argv), std::move(env), workdir, limit_ms, limits);
    if (!p) return std::nullopt;
    return shape(*p, kModeBwrap, limit_ms, start);
}

// A private home and temporary folder for one run, removed afterwards.
class RunScratch {
  public:
    RunScratch() {
        std::error_code ec;
        auto base = fs::temp_directory_path(ec);
        if (ec) base = "/tmp";
        std::string tmpl = (base / "tq-sandbox-XXXXXX").string();
        if (::mkdtemp(tmpl.data())) {
            root_ = tmpl;
            fs::create_directory(root_ / "home", ec);
            fs::create_directory(root_ / "tmp", ec);
        }
    }
    ~RunScratch() {
        std::error_code ec;
        if (!root_.empty()) fs::remove_all(root_, ec);
    }
    RunScratch(const RunScratch&) = delete;
    RunScratch& operator=(const RunScratch&) = delete;
    fs::path home() const { return root_.empty() ? fs::path{} : root_ / "home"; }
    fs::path tmp() const { return root_.empty() ? fs::path{} : root_ / "tmp"; }

  private:
    fs::path root_;
};

bool beneath(const fs::path& p, const fs::path& root) {
    auto [r, q] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
    return r == root.end() || (std::next(r) == root.end() && r->empty());
}

// A fence that lies inside (or is) the work folder: Landlock only grants, so
// it could not hide it from the command.
std::optional<fs::path> fence_inside(const fs::path& workdir, const SandboxFences& fences) {
    std::error_code ec;
    const fs::path work = fs::weakly_canonical(workdir, ec);
    std::vector<fs::path> fenced = fences.hidden_paths;
    if (!fences.data_dir.empty()) fenced.push_back(fences.data_dir);
    for (const auto& f : fenced) {
        if (f.empty()) continue;
        const fs::path c = fs::weakly_canonical(f, ec);
        if (beneath(c, work)) return f;
    }
    return std::nullopt;
}

SandboxRunResult start_failed(Clock::time_point start) {
    SandboxRunResult r;
    r.stderr_text = std::string(kStartFailedText);
    r.isolation_mode = std::string(kModeRlimit);
    r.duration_ms = elapsed_ms(start);
    return r;
}

// Without bubblewrap: Landlock keeps the command to the system (read-only),
// the work folder and a private scratch folder; a keeper ends every
// descendant; rlimits cap memory, CPU and tasks. Without Landlock nothing runs.
SandboxRunResult launch_rlimit(std::string_view command, const fs::path& workdir, uint64_t limit_ms,
                               const SandboxFences& fences, Clock::time_point start) {
    if (platform::landlock_abi() == 0)
        return refusal(std::string(kNoIsolationText), kModeRlimit, elapsed_ms(start));
    if (auto inside = fence_inside(workdir, fences))
        return refusal(fmt::format(fmt::runtime(kFenceInWorkspaceText), inside->string()), kModeRlimit,
                       elapsed_ms(start));
    RunScratch scratch;
    auto ruleset = platform::sandbox_landlock_ruleset({workdir, scratch.home(), scratch.tmp()});
    if (!ruleset) return start_failed(start);
    auto env = sandbox_environment(workdir, scratch.home(), scratch.tmp());
    ChildLimits limits;
    limits.cgroup = false;
    limits.end_descendants = true;
    limits.landlock_fd = ruleset->get();
    limits.task_limit = util::user_task_count() + kTaskCap;
    auto p = run_child(capped_shell(command, limit_ms), std::move(env), workdir, limit_ms, limits);
    if (!p) return start_failed(start);
    return shape(*p, kModeRlimit, limit_ms, start);
}

}  // namespace

SandboxFences default_sandbox_fences(const fs::path& data_dir) {
    SandboxFences f;
    f.data_dir = data_dir;
    fs::path config;
    if (const char* x = ::getenv("XDG_CONFIG_HOME"); x && *x == '/')
        config = x;
    else if (auto home = user_home(); !home.empty())
        config = home / ".config";
    if (!config.empty()) f.hidden_paths.push_back(config / "tavro-qenta");
    return f;
}

std::vector<std::pair<std::string, std::string>> sandbox_environment(const fs::path& workdir,
                                                                     const fs::path& home,
                                                                     const fs::path& tmpdir) {
    std::map<std::string, std::string> env;
    const auto kept = util::inherited_environment([](std::string_view name) {
        std::string upper(name);
        std::transform(upper.begin(), upper.end(), upper.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        return upper == "PATH" || upper == "LANG" || upper.starts_with("LC_");
    });
    for (const auto& [name, value] : kept) env[name] = value;
    if (!home.empty()) env.insert_or_assign("HOME", home.string());
    if (!tmpdir.empty()) env.insert_or_assign("TMPDIR", tmpdir.string());
    const std::string on = "1";
    env.insert_or_assign("TAVRO_SANDBOX_ACTIVE", on);
    env.insert_or_assign("TAVRO_DPAPI_ISOLATED", on);
    env.insert_or_assign("TAVRO_WRITABLE_ROOT", workdir.string());
    return {env.begin(), env.end()};
}

std::string red_line_match(std::string_view command) {
    std::string plain;
    plain.reserve(command.size());
    for (char c : command)
        if (c != '^') plain += c;
    auto found = red_line().search(plain);
    // A command too tangled to judge within the match limit is not run.
    if (!found) return plain.substr(0, std::min<size_t>(plain.size(), 80));
    if (!*found) return {};
    std::string m(found->value().group(0));
    return m.empty() ? plain.substr(0, std::min<size_t>(plain.size(), 80)) : m;
}

SandboxRunResult run_sandboxed_command(std::string_view command, const fs::path& workdir,
                                       uint64_t timeout_ms, const SandboxFences& fences) {
    const auto start = Clock::now();
    const std::string trimmed = util::trim(command);
    if (trimmed.empty()) return refusal(std::string(kEmptyCommandText), kModeBlocked, 0);
    if (auto m = red_line_match(trimmed); !m.empty())
        return refusal(fmt::format(fmt::runtime(kRedLineText), m), kModePolicyBlocked,
                       elapsed_ms(start));

    std::error_code ec;
    fs::create_directories(workdir, ec);
    const uint64_t limit = std::clamp(timeout_ms, kSandboxMinTimeoutMs, kSandboxMaxTimeoutMs);

    if (fences.use_namespaces)
        if (auto bwrap = platform::usable_bwrap())
            if (auto r = launch_bwrap(*bwrap, trimmed, workdir, limit, fences, start)) return *r;
    return launch_rlimit(trimmed, workdir, limit, fences, start);
}

std::string compress_command_output(std::string_view text, size_t limit) {
    if (util::char_count(text) <= limit) return std::string(text);
    std::vector<std::string_view> lines;
    for (size_t pos = 0;;) {
        auto nl = text.find('\n', pos);
        auto line =
            text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    if (lines.size() <= 20) return std::string(last_chars(text, limit));

    const size_t n = lines.size();
    std::vector<std::string_view> head, important;
    for (size_t i = 0; i < n; ++i) {
        std::string lower = util::to_lower_ascii(lines[i]);
        bool loud = false;
        for (std::string_view word : {"error", "failed", "warn", "panic", "test result"})
            loud = loud || lower.find(word) != std::string::npos;
        if (loud || i + 10 >= n)
            important.push_back(lines[i]);
        else if (i <= 3)
            head.push_back(lines[i]);
    }
    const size_t dropped =
        n > important.size() + head.size() ? n - important.size() - head.size() : 0;
    const std::string marker = fmt::format("... [SNR 压缩：省略 {} 行常规过程日志] ...", dropped);

    auto join = [](const std::vector<std::string_view>& parts) {
        std::string out;
        for (size_t i = 0; i < parts.size(); ++i) {
            if (i) out += '\n';
            out += parts[i];
        }
        return out;
    };
    const std::string head_text = util::take_chars(join(head), limit / 4);
    const size_t used = util::char_count(head_text) + util::char_count(marker) + 4;
    const size_t budget = limit > used ? limit - used : 0;
    std::string important_text = join(important);
    if (util::char_count(important_text) > budget)
        important_text = std::string(last_chars(important_text, budget));
    return head_text + "\n" + marker + "\n" + important_text;
}

}  // namespace tq::workspace
