/*
 * Runs ffprobe or ffmpeg on one workspace file and turns results and refusals alike into a JSON
 * reply. run_media_ffmpeg picks the action, reduces the input text to a plain relative path,
 * resolves it to a real file, and then either probes it or runs a job. A job derives or accepts an
 * output path, puts it through the same path rule, opens its folder beneath the root and compares
 * it with the input before ffmpeg starts. The root has to be canonical before paths are compared
 * with it, and the input's stat result travels along so that an output naming the same file is
 * recognised.
 */
#include "tools/media_tool.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <system_error>

#include "core/workspace_path.hpp"
#include "tools/builtin_common.hpp"
#include "tools/cli_bridge.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace tq::tools {

namespace fs = std::filesystem;

namespace {

constexpr auto kProbeTimeout = std::chrono::seconds(15);
constexpr auto kSummaryTimeout = std::chrono::seconds(10);
constexpr auto kJobTimeout = std::chrono::seconds(120);
constexpr std::size_t kErrorChars = 600;
constexpr std::size_t kSummaryChars = 1200;
// Stands in when noiseFloor is missing or not a number; it goes through the same range check as a
// given value.
constexpr double kDefaultNoiseFloor = -25.0;

// Shared by prepare_output and check_output_file, so a path that leaves the root and a symlink at
// the output name read the same to the caller.
constexpr std::string_view kOutputEscapes = "安全拒绝：输出路径越出工作区沙箱";
constexpr std::string_view kNotInstalledProbe = "本机未检测到 ffmpeg / ffprobe 可执行文件，无法解析媒体元数据";

// Compared exactly, so callers pass lower case without the dot. The list limits target formats and
// output names; the input's extension is not checked against it.
constexpr std::array<std::string_view, 9> kMediaExtensions = {"mp4", "webm", "gif", "mp3", "wav",
                                                              "m4a", "flac", "aac", "ogg"};

// What sets one job's default output name apart from another's; the ffmpeg options themselves are
// chosen in build_ffmpeg_args, so a new action needs an entry in both places.
struct JobKind {
    std::string_view action;
    std::string_view suffix;
    // The extension when no target format is given; empty: the input's, else mp4.
    std::string_view fallback_ext;
};
constexpr std::array<JobKind, 4> kJobs = {{{"trim", "_trimmed", ""},
                                           {"extract_audio", "_audio", "mp3"},
                                           {"denoise", "_denoised", ""},
                                           {"convert", "_converted", "mp4"}}};

// The pointer leads into the constant table and stays valid; null means the action is not a job.
const JobKind* find_job(std::string_view action) {
    for (const auto& j : kJobs)
        if (j.action == action) return &j;
    return nullptr;
}

std::string os_error(int e) { return std::generic_category().message(e); }

bool ascii_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool starts_with_drive(std::string_view s) { return s.size() >= 2 && ascii_alpha(s[0]) && s[1] == ':'; }

// Treats an empty text like a missing one, so an empty "output" falls back to the derived name and
// an empty "start" counts as not given.
std::optional<std::string> trimmed_text(const json::Json& args, std::string_view key) {
    auto v = text_arg(args, key);
    if (!v || v->empty()) return std::nullopt;
    return v;
}

// Lower-casing here lets "Trim" match the job table, whose names are compared exactly. Without an
// action the harmless default is to probe, which writes nothing.
std::string resolve_action(const json::Json& args) {
    auto a = trimmed_text(args, "action");
    return a ? util::to_lower_ascii(*a) : std::string("probe");
}

// A present "input" wins even when it holds no usable text; "path" is read when "input" is absent.
std::string input_text(const json::Json& args) {
    if (args.is_object() && args.contains("input")) return text_arg_or_empty(args, "input");
    return text_arg_or_empty(args, "path");
}

// A present targetFormat of another type means none; `format` only stands in
// when targetFormat is absent.
std::optional<std::string> target_format(const json::Json& args) {
    const bool has_target = args.is_object() && args.contains("targetFormat");
    auto raw = text_arg(args, has_target ? "targetFormat" : "format");
    if (!raw) return std::nullopt;
    // The view points into raw, which outlives it. Leading dots go first, so ".MP3" becomes "mp3",
    // while "." leaves nothing and counts as no format.
    std::string_view v = *raw;
    while (!v.empty() && v.front() == '.') v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    return util::to_lower_ascii(v);
}

json::Json failure(std::string_view action, std::string_view error) {
    return json::sorted({{"ok", false}, {"action", action}, {"error", error}});
}

// The hint comes from the table of known command line tools, which must keep its ffmpeg entry
// because the lookup result is dereferenced directly.
json::Json not_installed(std::string_view action, std::string_view error) {
    const std::string_view hint = find_known_cli_tool("ffmpeg")->install_hint;
    return json::sorted(
        {{"ok", false}, {"installed", false}, {"action", action}, {"error", error}, {"installCommand", hint}});
}

// Resolves symlinks and needs the path to exist, which is why it serves the root and the input but
// not an output still to be written.
Result<fs::path> canonical_path(const fs::path& p) {
    std::error_code ec;
    auto c = fs::canonical(p, ec);
    if (ec) return fail(ec.message());
    return c;
}

struct Input {
    std::string rel;      // normalised, "/"-joined
    fs::path path;        // canonical
    struct stat st {};
};

// Checks the text first, then the resolved path, then the file itself. Expects a canonical root:
// the containment check compares real locations, so a link inside the workspace that points
// elsewhere is refused although its text looks relative.
Result<Input> resolve_input(const fs::path& root, std::string_view text) {
    Input in;
    in.rel = TRY(validate_media_relative_path(text));
    auto path = canonical_path(root / in.rel);
    if (!path) return fail(fmt::format("工作区内未找到输入文件: {}", in.rel));
    if (!path_is_within(root, *path)) return fail("安全拒绝：输入路径越出工作区沙箱");
    in.path = std::move(*path);
    // O_PATH gives a descriptor to inspect without opening the file for reading, so a named pipe
    // cannot block here. Folders, pipes and devices fail the regular-file test, and the stat
    // result is kept for check_output_file.
    util::UniqueFd fd(::open(in.path.c_str(), O_PATH | O_CLOEXEC));
    if (!fd.open() || ::fstat(fd.get(), &in.st) != 0 || !S_ISREG(in.st.st_mode))
        return fail(fmt::format("输入路径不是有效文件: {}", in.rel));
    // The program's own folders stay out of reach even inside a wide workspace.
    TRY_VOID(core::refuse_program_folder(fd.get()));
    return in;
}

json::Json parse_metadata(const std::string& out) {
    // The last argument turns off exceptions, so output that is not JSON comes back discarded and
    // is passed on as text under "raw".
    auto parsed = json::Json::parse(out, nullptr, false);
    if (parsed.is_discarded()) return {{"raw", out}};
    return parsed;
}

// Prefers ffprobe for its structured output under "metadata". With only ffmpeg present, the reply
// carries free text under "summary" instead, so callers have to expect either key.
json::Json run_probe(const Input& in, const fs::path& root) {
    if (auto ffprobe = find_cli_executable("ffprobe", root)) {
        auto run = run_process_with_timeout(*ffprobe,
                                            {"-v", "quiet", "-print_format", "json", "-show_format", "-show_streams",
                                             "-protocol_whitelist", "file", in.path.string()},
                                            kProbeTimeout);
        if (!run) return failure("probe", run.error());
        if (!run->success)
            return json::sorted({{"ok", false},
                                 {"action", "probe"},
                                 {"exitCode", *run->exit_code},
                                 {"error", util::take_chars(run->stderr_text, kErrorChars)}});
        return json::sorted(
            {{"ok", true}, {"action", "probe"}, {"input", in.rel}, {"metadata", parse_metadata(run->stdout_text)}});
    }
    if (auto ffmpeg = find_cli_executable("ffmpeg", root)) {
        // Given only an input, ffmpeg describes it and exits with an error.
        auto run = run_process_with_timeout(
            *ffmpeg, {"-hide_banner", "-protocol_whitelist", "file", "-i", in.path.string()}, kSummaryTimeout);
        if (!run) return failure("probe", run.error());
        // The exit status is not consulted, because an ffmpeg run without an output file ends in
        // an error even after describing the input; the description arrives on stderr.
        return json::sorted({{"ok", true},
                             {"action", "probe"},
                             {"input", in.rel},
                             {"summary", util::take_chars(run->stderr_text, kSummaryChars)}});
    }
    return not_installed("probe", kNotInstalledProbe);
}

// Asks the kernel for the current path behind an open folder. readlink adds no terminator, so the
// returned length delimits the text; prepare_output treats an empty result as failure.
std::string folder_path_of(int dir_fd) {
    std::array<char, 4096> buf{};
    const std::string link = fmt::format("/proc/self/fd/{}", dir_fd);
    ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size() - 1);
    return n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : std::string();
}

// Keeps the folder open for as long as the job lasts, so the checks before ffmpeg and the size
// lookup after it refer to the same folder by descriptor.
struct OutputPlace {
    util::UniqueFd dir;  // the folder holding the output
    std::string name;
    fs::path path;  // handed to ffmpeg
};

// Where ffmpeg may write the output: the parent folders made one by one
// beneath the root's descriptor without leaving it.
Result<OutputPlace> prepare_output(const fs::path& root, const std::string& rel) {
    auto ws = core::WorkspaceRoot::open(root);
    if (!ws) return fail(fmt::format("工作区目录不可用: {}", ws.error()));
    auto parent = ws->parent(rel, true, false);
    if (!parent) {
        const auto& e = parent.error();
        // A refusal means the path would leave the root; the other errors carry an errno value and
        // are told apart by whether a folder was being created.
        if (!e.refusal.empty()) return fail(std::string(kOutputEscapes));
        if (e.making_dirs) return fail(fmt::format("创建输出目录失败: {}", os_error(e.code)));
        return fail(fmt::format("校验输出目录失败: {}", os_error(e.code)));
    }
    // The path is read back from the opened folder rather than built from rel, so the containment
    // check and ffmpeg both use the folder's real location.
    const std::string folder = folder_path_of(parent->dir.get());
    if (folder.empty()) return fail(fmt::format("校验输出目录失败: {}", os_error(errno)));
    if (!path_is_within(root, folder)) return fail(std::string(kOutputEscapes));
    OutputPlace place{std::move(parent->dir), parent->name, fs::path(folder) / parent->name};
    return place;
}

// Has to run before ffmpeg, which is started with -y and replaces an existing file without asking.
// A name that does not exist yet passes.
Status check_output_file(int dir_fd, const std::string& name, const Input& in) {
    struct stat st {};
    // Not following links makes a symlink show up as itself; otherwise its target would be
    // examined and the link go unnoticed.
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return ok();
    if (S_ISLNK(st.st_mode)) return fail(std::string(kOutputEscapes));
    // Device and inode identify the file whatever its name, so a hard link "b.mp4" to the input
    // "a.mp4" is refused too.
    if (st.st_dev == in.st.st_dev && st.st_ino == in.st.st_ino) return fail("输出文件不能与输入文件相同");
    return ok();
}

// Gives the form the extension list expects: "clips/Talk.MP4" yields "mp4", and a name without an
// extension yields an empty text.
std::string lower_extension(const std::string& rel) {
    auto ext = fs::path(rel).extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    return util::to_lower_ascii(ext);
}

// Refuses in stages and starts ffmpeg last. The target format is checked before the program is
// looked up, so a bad format is reported even where ffmpeg is not installed.
json::Json run_job(const std::string& action, const json::Json& args, const Input& in, const fs::path& root) {
    const auto format = target_format(args);
    if (format && !is_allowed_media_extension(*format))
        return failure(action, fmt::format("不支持的目标媒体格式: {}", *format));
    auto ffmpeg = find_cli_executable("ffmpeg", root);
    if (!ffmpeg)
        return not_installed(action, fmt::format("本机未检测到 ffmpeg 可执行文件，请先安装 FFmpeg（如 {}）",
                                                 find_known_cli_tool("ffmpeg")->install_hint));
    const JobKind* job = find_job(action);
    if (!job) return tool_failure(fmt::format("不支持的 media.ffmpeg action: {}", action));

    // Views into format or the job table, both of which outlive it. Left unset, as for a trim
    // without a target format, it makes the default name keep the input's extension.
    std::optional<std::string_view> ext;
    if (format)
        ext = *format;
    else if (!job->fallback_ext.empty())
        ext = job->fallback_ext;
    std::string out_text = default_media_output_path(in.rel, job->suffix, ext);
    // An explicit output replaces the derived name whole, extension included. The target format
    // then no longer shapes the result, since ffmpeg picks the container from the output name.
    if (auto explicit_out = trimmed_text(args, "output")) out_text = *explicit_out;
    auto out_rel = validate_media_relative_path(out_text);
    if (!out_rel) return failure(action, out_rel.error());

    auto again = canonical_path(root);
    if (!again) return failure(action, fmt::format("工作区目录不可用: {}", again.error()));
    auto place = prepare_output(*again, *out_rel);
    if (!place) return failure(action, place.error());

    // Derived names are checked as well: trimming "a.mov" with neither output nor target format
    // gives "a_trimmed.mov", which is refused because mov is not listed.
    const std::string ext_lower = lower_extension(*out_rel);
    if (!ext_lower.empty() && !is_allowed_media_extension(ext_lower))
        return failure(action, fmt::format("输出扩展名不在白名单内: {}", ext_lower));
    if (auto checked = check_output_file(place->dir.get(), place->name, in); !checked) return failure(action, checked.error());

    // Both paths are absolute by now, so a file called "-x.mp4" reaches ffmpeg as a path and not
    // as an option.
    auto ffargs = build_ffmpeg_args(action, in.path.string(), place->path.string(), args);
    if (!ffargs) return failure(action, ffargs.error());
    auto run = run_process_with_timeout(*ffmpeg, *ffargs, kJobTimeout);
    if (!run) return failure(action, run.error());
    if (!run->success)
        return json::sorted(
            {{"ok", false}, {"action", action}, {"exitCode", *run->exit_code}, {"error", run->stderr_tail}});
    struct stat st {};
    // Measured through the held folder descriptor. A missing or non-regular output is reported as
    // 0 bytes without turning the success into a failure.
    const std::uint64_t bytes =
        ::fstatat(place->dir.get(), place->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)
            ? static_cast<std::uint64_t>(st.st_size)
            : 0;
    return json::sorted({{"ok", true},
                         {"action", action},
                         {"input", in.rel},
                         {"output", *out_rel},
                         {"bytes", bytes},
                         {"exitCode", *run->exit_code}});
}

}  // namespace

// Works on text alone and touches no file, so links are left to the later checks. For example
// ".\clips//talk.mp4" becomes "clips/talk.mp4".
Result<std::string> validate_media_relative_path(std::string_view path) {
    const std::string text = util::trim(path);
    if (text.empty()) return fail("文件路径不能为空");
    const std::string slashed = util::replace_all(text, "\\", "/");
    const bool drive_root = starts_with_drive(slashed) && slashed.size() >= 3 && slashed[2] == '/';
    // A leading "/" is absolute here; "\" alone is Windows' root without drive.
    if (text.front() == '/' || drive_root || slashed.starts_with("//"))
        return fail("安全限制：仅允许工作区内相对路径，禁止绝对路径");
    std::vector<std::string> parts;
    const auto pieces = util::split(slashed, "/");
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const std::string& p = pieces[i];
        // The first piece is empty when the text began with a single backslash, and "C:talk.mp4"
        // is relative to a drive, so neither is a workspace path.
        if (i == 0 && (p.empty() || starts_with_drive(p))) return fail("安全限制：路径不能包含 .. 或盘符前缀");
        if (p.empty() || p == ".") continue;
        // Refused outright rather than folded, so "a/../b.mp4" fails although it would stay
        // inside.
        if (p == "..") return fail("安全限制：路径不能包含 .. 或盘符前缀");
        parts.push_back(p);
    }
    if (parts.empty()) return fail("无效的工作区相对路径");
    return util::join(parts, "/");
}

// Keeps the input's folder and stem. With suffix "_audio" and extension "mp3", "clips/talk.wav"
// gives "clips/talk_audio.mp3"; without an extension on either side, "notes" with "_trimmed" gives
// "notes_trimmed.mp4".
std::string default_media_output_path(std::string_view input, std::string_view suffix,
                                      std::optional<std::string_view> extension) {
    const fs::path in(input);
    std::string stem = in.stem().string();
    if (stem.empty()) stem = "output";
    std::string ext;
    if (extension) {
        ext = *extension;
    } else {
        ext = in.extension().string();
        if (!ext.empty()) ext.erase(0, 1);
        if (ext.empty()) ext = "mp4";
    }
    const std::string name = fmt::format("{}{}.{}", stem, suffix, ext);
    const std::string parent = util::replace_all(in.parent_path().string(), "\\", "/");
    return parent.empty() ? name : parent + "/" + name;
}

bool is_allowed_media_extension(std::string_view ext) {
    return std::find(kMediaExtensions.begin(), kMediaExtensions.end(), ext) != kMediaExtensions.end();
}

// Accepts seconds, minutes:seconds or hours:minutes:seconds, such as "90.5" or "1:02:03.5". A sign
// or a unit is refused, and so is "100:00", because the parts before the last take at most two
// digits. Values are not held below 60, so "99:99" passes.
bool is_valid_trim_timestamp(std::string_view text) {
    const std::string t = util::trim(text);
    if (t.empty() || t.size() > 20) return false;
    const auto parts = util::split(t, ":");
    if (parts.size() > 3) return false;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const auto& p = parts[i];
        if (p.empty() || p.size() > 2 || !std::all_of(p.begin(), p.end(), is_digit)) return false;
    }
    const auto& last = parts.back();
    if (last.empty() || std::count(last.begin(), last.end(), '.') > 1) return false;
    return std::all_of(last.begin(), last.end(), [](char c) { return is_digit(c) || c == '.'; });
}

Result<std::vector<std::string>> build_ffmpeg_args(std::string_view action, const std::string& input,
                                                   const std::string& output, const json::Json& args) {
    // A playlist or SDP file named like a video must not open connections.
    const std::vector<std::string> open_input = {"-protocol_whitelist", "file", "-i", input};
    std::vector<std::string> list = {"-hide_banner", "-y"};
    auto append = [&](std::initializer_list<std::string> more) { list.insert(list.end(), more); };
    if (action == "trim") {
        const auto start = trimmed_text(args, "start");
        const auto duration = trimmed_text(args, "duration");
        if (!start && !duration) return fail("trim 操作至少需要提供 start 或 duration 参数");
        if (start && !is_valid_trim_timestamp(*start)) return fail("trim start 时间戳格式不合法");
        if (duration && !is_valid_trim_timestamp(*duration)) return fail("trim duration 时间戳格式不合法");
        // Placed before -i, -ss seeks in the input instead of decoding up to the start, while -t
        // after it limits the output. Start 5 and duration 10 give "-ss 5", the input, "-t 10",
        // then "-c copy". Copying streams avoids re-encoding, so the cut falls on keyframes rather
        // than exact times.
        if (start) append({"-ss", *start});
        list.insert(list.end(), open_input.begin(), open_input.end());
        if (duration) append({"-t", *duration});
        append({"-c", "copy", output});
        return list;
    }
    list.insert(list.end(), open_input.begin(), open_input.end());
    if (action == "extract_audio") {
        append({"-vn", output});
    } else if (action == "denoise") {
        double floor = kDefaultNoiseFloor;
        if (args.is_object() && args.contains("noiseFloor") && args["noiseFloor"].is_number())
            floor = args["noiseFloor"].get<double>();
        // NaN would slip through both comparisons, hence the separate test for finite values. An
        // accepted -30.26 is written as "afftdn=nf=-30.3".
        if (!std::isfinite(floor) || floor < -80.0 || floor > -10.0)
            return fail("noiseFloor 必须在 -80 到 -10 dB 之间");
        append({"-af", fmt::format("afftdn=nf={:.1f}", floor), output});
    } else if (action == "convert") {
        append({output});
    } else {
        return fail(fmt::format("不支持的 media.ffmpeg action: {}", action));
    }
    return list;
}

json::Json run_media_ffmpeg(const json::Json& args, const fs::path& workspace_root) {
    const std::string action = resolve_action(args);
    // The result is kept unexamined so that a bad input path is reported ahead of an unusable
    // workspace.
    auto root = canonical_path(workspace_root);
    // The input's path rule is checked before the root, as the messages go.
    if (auto rel = validate_media_relative_path(input_text(args)); !rel) return failure(action, rel.error());
    if (!root) return failure(action, fmt::format("工作区目录不可用: {}", root.error()));
    auto in = resolve_input(*root, input_text(args));
    if (!in) return failure(action, in.error());
    if (action == "probe") return run_probe(*in, *root);
    return run_job(action, args, *in, *root);
}

}  // namespace tq::tools
