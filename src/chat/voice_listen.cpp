/*
 * Records from the microphone and has the recording recognised, in one blocking call. voice_listen
 * first makes sure that the recogniser, its model and a recorder exist, so nothing is recorded in
 * vain; record then runs the recorder, and whisper-cli reads the WAV it left. One deadline spans
 * both programs, so time lost by the recorder is taken from the recognition. An error Result is
 * kept for a speech folder or a program start that fails; other outcomes are replies.
 */
#include "chat/voice_listen.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "chat/speech_child.hpp"
#include "chat/voice.hpp"
#include "util/process.hpp"
#include "util/program_lookup.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tq::chat {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint32_t kDefaultSeconds = 6;
constexpr uint32_t kMinSeconds = 2;
constexpr uint32_t kMaxSeconds = 12;
constexpr size_t kErrorChars = 120;
// The size of a plain PCM WAV header: a file no larger than this holds no samples.
constexpr uintmax_t kWavHeaderBytes = 44;
constexpr auto kRecorderStopWait = std::chrono::seconds(5);
constexpr std::string_view kEngine = "whisper.cpp";
constexpr std::string_view kBlankMark = "[BLANK_AUDIO]";
constexpr std::string_view kUnavailable =
    "离线听写不可用（可改用浏览器听写或安装 whisper-cli）：{}";
constexpr std::string_view kNoMicrophone = "未检测到麦克风或未开启 whisper-cli 离线语音包";
constexpr std::string_view kNothingHeard = "超时未检测到有效语音";
constexpr std::string_view kStartFailed = "调用本机语音识别失败：{}";
constexpr std::string_view kRecorders[] = {"pw-record", "parecord", "arecord"};

// Numbers the recordings, so that calls running at the same time in one process do not share
// files; the process id in the name separates processes.
std::atomic<uint64_t> g_take{0};

DictationResult reply(bool ok, std::string text, std::string note) {
    return DictationResult{ok, std::string(kEngine), std::move(text), std::move(note)};
}

DictationResult unavailable(std::string_view reason) {
    return reply(false, "", fmt::format(fmt::runtime(kUnavailable), reason));
}

// A failing program's own words, or the usual cause when it said nothing.
DictationResult failed_with(std::string_view err_output) {
    std::string err = util::trim(util::sanitize_utf8(err_output));
    if (err.empty()) return reply(false, "", std::string(kNoMicrophone));
    return unavailable(util::take_chars(err, kErrorChars));
}

// Reads at most the first 64 KiB. A file that cannot be opened reads as empty, which failed_with
// turns into the usual cause.
std::string read_small_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::string out(64 * 1024, '\0');
    in.read(out.data(), static_cast<std::streamsize>(out.size()));
    out.resize(static_cast<size_t>(in.gcount()));
    return out;
}

struct RemoveOnExit {
    std::vector<fs::path> paths;
    ~RemoveOnExit() {
        std::error_code ec;
        for (const auto& p : paths) fs::remove(p, ec);
    }
};

// All three are asked for 16-bit mono at 16 kHz, the rate whisper.cpp works with; 6 seconds make
// about 192,000 bytes. Only arecord gets a duration, so the others go on until they are signalled.
std::vector<std::string> recorder_argv(const fs::path& recorder, const fs::path& wav,
                                       uint32_t seconds) {
    const std::string name = recorder.filename().string();
    if (name == "arecord")
        return {recorder.string(),
                "-q",
                "-f",
                "S16_LE",
                "-r",
                "16000",
                "-c",
                "1",
                "-t",
                "wav",
                "-d",
                std::to_string(seconds),
                wav.string()};
    if (name == "parecord")
        return {recorder.string(), "--rate=16000",      "--channels=1",
                "--format=s16le",  "--file-format=wav", wav.string()};
    return {recorder.string(), "--rate", "16000",     "--channels", "1",
            "--format",        "s16",    wav.string()};
}

// At least 1 ms, so a deadline already passed still gives a positive limit.
milliseconds left_until(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    return std::max(left, milliseconds(1));
}

enum class Recording { Done, Failed, TimedOut };

// Records for the listening time. arecord stops by itself; the others are
// asked to finish their file with SIGINT, and killed if they do not.
Recording record(SpeechChild& rec, uint32_t seconds, bool stops_itself,
                 Clock::time_point deadline) {
    const auto listen_end = Clock::now() + std::chrono::seconds(seconds);
    // arecord counts its own seconds, so it may take until the overall deadline; the others are
    // cut off when the listening time is up.
    auto ended = rec.wait_for(stops_itself ? left_until(deadline) : left_until(listen_end));
    if (ended) {
        // Ending early on its own with an error: no microphone, no server.
        bool clean = WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0;
        // An error status after the full listening time still counts as Done, because the caller
        // judges the WAV by its size. With 6 seconds, arecord exiting with status 1 after 0.2
        // seconds is Failed, after 6.1 seconds Done.
        return clean || Clock::now() >= listen_end ? Recording::Done : Recording::Failed;
    }
    if (stops_itself) {
        rec.kill_and_wait();
        return Recording::TimedOut;
    }
    rec.signal_group(SIGINT);
    if (rec.wait_for(std::min(left_until(deadline), milliseconds(kRecorderStopWait))))
        return Recording::Done;
    rec.kill_and_wait();
    // A recorder killed before the deadline may still have written audio, so the caller's size
    // check decides.
    return Clock::now() >= deadline ? Recording::TimedOut : Recording::Done;
}

}  // namespace

// Clamped in 64 bits before narrowing: 0 gives 2, 60 gives 12, and a value beyond the 32-bit range
// gives 12 rather than its low bits.
uint32_t listening_seconds(std::optional<uint64_t> timeout_secs) {
    uint64_t s = timeout_secs.value_or(kDefaultSeconds);
    return static_cast<uint32_t>(std::clamp<uint64_t>(s, kMinSeconds, kMaxSeconds));
}

Result<DictationResult> voice_listen(std::optional<uint64_t> timeout_secs,
                                     const DictationOptions& options) {
    const uint32_t seconds = listening_seconds(timeout_secs);
    // Counted from the start of the call: 6 seconds of listening and the default grace end 36
    // seconds from now, program look-ups included.
    const auto deadline = Clock::now() + std::chrono::seconds(seconds) + options.grace;

    auto whisper = find_speech_program("whisper-cli");
    if (!whisper) return unavailable("未找到 whisper-cli");
    const char* model_env = std::getenv("TAVRO_WHISPER_MODEL");
    if (!model_env || !*model_env) return unavailable("未设置 TAVRO_WHISPER_MODEL 语音模型");
    const fs::path model(model_env);
    std::error_code ec;
    if (!fs::is_regular_file(model, ec))
        return unavailable(fmt::format("找不到语音模型 {}", model.string()));
    std::optional<fs::path> recorder;
    for (auto name : kRecorders)
        if ((recorder = util::find_program(name))) break;
    if (!recorder) return unavailable("未找到录音程序（pw-record、parecord 或 arecord）");

    auto dir = speech_dir();
    if (!dir) return fail(fmt::format(fmt::runtime(kStartFailed), dir.error()));
    const std::string stem = fmt::format("tavro-stt-{}-{}", ::getpid(), g_take.fetch_add(1));
    const fs::path wav = *dir / (stem + ".wav");
    const fs::path rec_err = *dir / (stem + ".err");
    // Declared before the recorder starts, so that every return below removes both files.
    RemoveOnExit cleanup{{wav, rec_err}};  // no audio is kept

    auto rec = SpeechChild::start(recorder_argv(*recorder, wav, seconds), rec_err);
    if (!rec) return fail(fmt::format(fmt::runtime(kStartFailed), rec.error()));
    // Must agree with recorder_argv: a recorder marked here without having been given a duration
    // would be waited for until the deadline.
    const bool stops_itself = recorder->filename() == "arecord";
    switch (record(*rec, seconds, stops_itself, deadline)) {
        case Recording::TimedOut:
            return reply(false, "", std::string(kNothingHeard));
        case Recording::Failed:
            return failed_with(read_small_file(rec_err));
        case Recording::Done:
            break;
    }
    auto size = fs::file_size(wav, ec);
    if (ec || size <= kWavHeaderBytes) return failed_with(read_small_file(rec_err));

    util::ProcessSpec spec;
    spec.argv = {whisper->string(), "-m", model.string(), "-nt", "-f", wav.string()};
    spec.time_limit = left_until(deadline);
    spec.stdout_cap = 1024 * 1024;
    spec.stderr_cap = 256 * 1024;
    auto run = util::run_process(spec);
    if (!run) return fail(fmt::format(fmt::runtime(kStartFailed), run.error()));
    // Tested before success, or a run cut off at the deadline would be reported as a failing
    // program.
    if (run->timed_out) return reply(false, "", std::string(kNothingHeard));
    if (!run->success()) return failed_with(run->err);

    // whisper.cpp prints the mark for silence; removing it first lets a silent recording count as
    // nothing heard.
    std::string text = util::trim(util::replace_all(util::sanitize_utf8(run->out), kBlankMark, ""));
    if (text.empty()) return reply(false, "", std::string(kNothingHeard));
    // Built before text is moved into the reply, since the count needs it.
    std::string note = fmt::format("离线听写识别 {} 字", util::char_count(text));
    return reply(true, std::move(text), std::move(note));
}

}  // namespace tq::chat
