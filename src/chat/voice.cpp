/*
 * Turns text into sound by running a synthesiser that writes a WAV file, then a player on that
 * file. voice_speak cleans the text, picks the engine, stops the current player and hands an
 * Utterance to a detached thread, so the caller gets its message before any sound exists. The
 * thread and stop_speech meet in one SpeechState: stopping raises the generation, and a thread
 * holding an older number discards its file instead of playing it.
 */
#include "chat/voice.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "chat/speech_child.hpp"
#include "platform/known_folders.hpp"
#include "platform/runtime_dir.hpp"
#include "util/process.hpp"
#include "util/program_lookup.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tq::chat {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxSpeechChars = 1200;
constexpr uintmax_t kMinWavBytes = 1024;
constexpr size_t kMaxCleanupEntries = 2000;
constexpr auto kSynthesisLimit = std::chrono::minutes(5);
constexpr std::string_view kAppFolder = "tavro-qenta";
constexpr std::string_view kWavPrefix = "tavro-tts-";
constexpr std::string_view kNoText = "没有可朗读的文本内容";
constexpr std::string_view kSystemStartFailed = "启动离线语音合成失败：{}";
constexpr std::string_view kPiperThreadFailed = "启动 piper 合成线程失败：{}";
constexpr std::string_view kPlayers[] = {"pw-play", "paplay", "aplay"};

// The generation is atomic because a running synthesis tests it without the lock; slot and
// released are read and changed only while slot_mutex is held.
struct SpeechState {
    std::atomic<uint64_t> generation{0};
    std::mutex slot_mutex;
    std::optional<SpeechChild> slot;
    // Players replaced without being stopped; reaped once they end.
    std::vector<SpeechChild> released;
};

// Never destroyed: synthesis threads are not joined and may still use it
// while the process exits.
SpeechState& state() {
    static auto* s = new SpeechState;
    return *s;
}

// Callers hold slot_mutex, since the worker threads and the public functions share this list.
void reap_released(SpeechState& s) {
    std::erase_if(s.released, [](SpeechChild& c) { return !c.running(); });
}

std::optional<fs::path> executable_dir() {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return exe.parent_path();
}

bool regular_file_exists(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

std::optional<fs::path> env_path(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return fs::path(v);
}

std::optional<fs::path> find_player() {
    for (auto name : kPlayers)
        if (auto p = util::find_program(name)) return p;
    return std::nullopt;
}

std::vector<std::string> player_argv(const fs::path& player, const fs::path& wav) {
    if (player.filename() == "aplay") return {player.string(), "-q", wav.string()};
    return {player.string(), wav.string()};
}

// Looks for the main CJK ideograph block, extensions A and B and the compatibility ideographs.
// Kana, Hangul and CJK punctuation do not count.
bool has_han(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        auto step = util::decode_utf8(text, i);
        char32_t c = step.code_point;
        if ((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
            (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x2A6DF))
            return true;
        // At least one byte forward, or a zero-length step would loop forever.
        i += std::max<size_t>(step.length, 1);
    }
    return false;
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// Older utterances' WAV files; the one about to be written stays.
void remove_old_wavs(const fs::path& dir, const fs::path& keep) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    size_t looked = 0;
    for (; !ec && it != fs::directory_iterator() && looked < kMaxCleanupEntries;
         it.increment(ec), ++looked) {
        const std::string name = it->path().filename().string();
        // Dictation keeps its recordings in the same folder under tavro-stt-, which this prefix
        // does not match, so a recording in progress survives.
        if (name.size() >= 10 && name.starts_with(kWavPrefix) && name.ends_with(".wav") &&
            it->path() != keep)
            remove_quietly(it->path());
    }
}

struct Utterance {
    std::vector<std::string> synth_argv;
    std::string text;
    fs::path wav;
    uint64_t generation = 0;
};

// Runs on its own thread: synthesise, check, then hand the WAV to a player,
// unless a later speak or a stop has moved the generation on.
void synthesise_and_play(const Utterance& u) {
    SpeechState& s = state();
    auto superseded = [&s, gen = u.generation] { return s.generation.load() != gen; };
    util::ProcessSpec spec;
    spec.argv = u.synth_argv;
    spec.stdin_data = u.text;
    spec.time_limit = kSynthesisLimit;
    spec.stdout_cap = 64 * 1024;
    spec.stderr_cap = 64 * 1024;
    // Gives run_process the same test, so a stop or a newer utterance can cut the synthesis short
    // before its five-minute limit.
    spec.should_stop = superseded;
    auto run = util::run_process(spec);
    if (!run || !run->success()) {
        remove_quietly(u.wav);
        return;
    }
    std::error_code ec;
    auto size = fs::file_size(u.wav, ec);
    // A successful exit is not enough: a file of 1,024 bytes or fewer is treated as holding no
    // speech and is deleted.
    if (ec || size <= kMinWavBytes) {
        remove_quietly(u.wav);
        return;
    }
    // Checked and started under the slot lock, so a stop cannot slip in
    // between the check and the store and miss this player.
    std::lock_guard lock(s.slot_mutex);
    if (superseded()) {
        remove_quietly(u.wav);
        return;
    }
    if (!regular_file_exists(u.wav)) return;
    auto player = find_player();
    if (!player) return;
    // The WAV stays on disk from here on, as the player reads it while it runs; the next utterance
    // or the shutdown removes it.
    auto child = SpeechChild::start(player_argv(*player, u.wav));
    if (!child) return;
    reap_released(s);
    if (s.slot) s.released.push_back(std::move(*s.slot));
    s.slot = std::move(*child);
}

// std::thread reports a failed start by throwing; that becomes a failed Status here so that
// voice_speak can show the reason.
Status start_worker(Utterance u, const char* thread_name) {
    try {
        std::thread worker([u = std::move(u)] { synthesise_and_play(u); });
        // Linux allows 15 characters plus the terminator, and tavro-tts-piper uses exactly 15, so
        // a longer name would be refused. The name is set before detach, after which the handle no
        // longer refers to the thread.
        pthread_setname_np(worker.native_handle(), thread_name);
        worker.detach();
    } catch (const std::system_error& e) {
        return fail(e.what());
    }
    return ok();
}

const util::Regex& whitespace_run() {
    static const util::Regex re = util::Regex::must(R"(\s+)", "speech white space pattern");
    return re;
}

}  // namespace

std::vector<fs::path> local_bin_dirs() {
    std::vector<fs::path> dirs;
    if (auto d = platform::roaming_app_data_dir()) dirs.push_back(*d / kAppFolder / "bin");
    if (auto d = platform::local_app_data_dir()) dirs.push_back(*d / kAppFolder / "bin");
    return dirs;
}

std::optional<fs::path> find_speech_program(std::string_view name) {
    std::vector<fs::path> dirs;
    if (auto exe = executable_dir()) {
        dirs.push_back(*exe / "bin");
        dirs.push_back(*exe);
    }
    for (auto& d : local_bin_dirs()) dirs.push_back(std::move(d));
    const char* path_value = std::getenv("PATH");
    for (auto& d : util::search_dirs_from(path_value ? path_value : ""))
        dirs.push_back(std::move(d));
    return util::find_program_in(name, dirs);
}

std::optional<fs::path> scan_voice_models(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    std::optional<fs::path> best;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const auto& p = it->path();
        if (util::to_lower_ascii(p.extension().string()) != ".onnx") continue;
        if (!best || p < *best) best = p;
    }
    return best;
}

std::optional<PiperEngine> find_piper_engine() {
    std::optional<fs::path> program;
    // Only an absolute value: a relative one would name a program in
    // whatever folder the process happens to work in.
    if (auto p = env_path("TAVRO_PIPER"); p && p->is_absolute() && util::is_executable_file(*p))
        program = p;
    if (!program) program = find_speech_program("piper");
    if (!program) return std::nullopt;

    std::optional<fs::path> model;
    // A variable that names no regular file is ignored rather than reported, and the folders below
    // are searched; the first one holding a voice wins.
    if (auto m = env_path("TAVRO_PIPER_MODEL"); m && regular_file_exists(*m)) model = m;
    if (!model) {
        std::vector<fs::path> dirs = {program->parent_path() / "voices", program->parent_path()};
        if (auto exe = executable_dir()) {
            dirs.push_back(*exe / "voices");
            dirs.push_back(*exe / "bin" / "voices");
        }
        if (auto roaming = platform::roaming_app_data_dir())
            dirs.push_back(*roaming / kAppFolder / "voices");
        for (const auto& d : dirs)
            if ((model = scan_voice_models(d))) break;
    }
    if (!model) return std::nullopt;
    return PiperEngine{*program, *model};
}

// Marks become spaces rather than vanishing, so snake_case is read as two words; these ASCII bytes
// never occur inside a multi-byte UTF-8 character, so none is damaged. Trimming comes before the
// cut, so leading space does not use up the limit. Input of marks alone, such as ***, ends up
// empty, which voice_speak refuses.
std::string prepare_speech_text(std::string_view text) {
    std::string plain(text);
    for (char& c : plain)
        if (c == '`' || c == '#' || c == '*' || c == '_') c = ' ';
    auto collapsed = whitespace_run().replace_all(util::sanitize_utf8(plain), " ");
    return util::take_chars(util::trim(collapsed ? *collapsed : plain), kMaxSpeechChars);
}

std::string piper_length_scale(int32_t rate) {
    float scale = 1.0f - 0.06f * static_cast<float>(rate);
    return fmt::format("{:.2f}", std::clamp(scale, 0.6f, 1.6f));
}

// Rate 0 gives 175, 6 gives 338 and -5 gives 101. The clamp comes first, so an extreme rate cannot
// push the power out of int range.
int espeak_words_per_minute(int32_t rate) {
    const int clamped = std::clamp(rate, -5, 6);
    return static_cast<int>(std::lround(175.0 * std::pow(3.0, clamped / 10.0)));
}

Result<fs::path> speech_dir() {
    fs::path dir = TRY(platform::private_runtime_dir()) / "speech";
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(fmt::format("{}: {}", dir.string(), std::generic_category().message(errno)));
    struct stat st {};
    // lstat does not follow a symbolic link, so a link in this place is refused even if it leads
    // to a folder of the same user.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return fail(fmt::format("{}: not a private folder", dir.string()));
    return dir;
}

VoiceStatus voice_status() {
    VoiceStatus out;
    auto whisper = find_speech_program("whisper-cli");
    if (whisper) out.whisper_cli_path = whisper->string();
    {
        // The inner scope drops the lock before find_piper_engine searches the disk, so a status
        // query does not hold up a stop meanwhile.
        SpeechState& s = state();
        std::lock_guard lock(s.slot_mutex);
        reap_released(s);
        // The slot is filled only when a player starts, so speaking is still false during
        // synthesis. A player that ended by itself is cleared here.
        if (s.slot && s.slot->running()) {
            out.speaking = true;
        } else {
            s.slot.reset();
        }
    }
    auto piper = find_piper_engine();
    out.tts_engine = piper
                         ? fmt::format("piper 离线神经语音（{}）", piper->model.filename().string())
                         : std::string("espeak-ng 离线语音合成");
    out.stt_engine = whisper ? std::string("whisper.cpp 本地 CLI + 浏览器/系统听写")
                             : std::string("浏览器听写 / Web Speech API（未找到 whisper-cli）");
    return out;
}

Result<std::string> voice_speak(std::string_view text, int32_t rate) {
    const std::string prepared = prepare_speech_text(text);
    if (prepared.empty()) return fail(std::string(kNoText));
    const size_t count = util::char_count(prepared);

    if (auto piper = find_piper_engine()) {
        // The folder is obtained before stop_speech, so a failure here leaves the current speech
        // playing.
        auto dir = speech_dir();
        if (!dir) return fail(fmt::format(fmt::runtime(kPiperThreadFailed), dir.error()));
        stop_speech();
        Utterance u;
        // Read after the stop has raised it; a number taken earlier would already be outdated and
        // the worker would discard its own WAV.
        u.generation = state().generation.load();
        u.wav = *dir / fmt::format("{}{}-{}.wav", kWavPrefix, ::getpid(), u.generation);
        remove_old_wavs(*dir, u.wav);
        u.synth_argv = {
            piper->program.string(),  "--model",       piper->model.string(), "--length_scale",
            piper_length_scale(rate), "--output_file", u.wav.string()};
        u.text = prepared;
        if (auto started = start_worker(std::move(u), "tavro-tts-piper"); !started)
            return fail(fmt::format(fmt::runtime(kPiperThreadFailed), started.error()));
        return fmt::format("已开始 piper 离线朗读（{} 字，模型 {}）", count,
                           piper->model.filename().string());
    }

    // The system synthesiser: without it or a player nothing could be heard,
    // so that is said now rather than failing silently later.
    auto espeak = util::find_program("espeak-ng");
    if (!espeak) return fail(fmt::format(fmt::runtime(kSystemStartFailed), "未找到 espeak-ng"));
    if (!find_player())
        return fail(fmt::format(fmt::runtime(kSystemStartFailed),
                                "未找到音频播放程序（pw-play、paplay 或 aplay）"));
    auto dir = speech_dir();
    if (!dir) return fail(fmt::format(fmt::runtime(kSystemStartFailed), dir.error()));
    stop_speech();
    Utterance u;
    u.generation = state().generation.load();
    u.wav = *dir / fmt::format("{}{}-{}.wav", kWavPrefix, ::getpid(), u.generation);
    remove_old_wavs(*dir, u.wav);
    u.synth_argv = {espeak->string(), "-b", "1", "-s",
                    std::to_string(espeak_words_per_minute(rate))};
    // One Han character is enough to select Mandarin for the whole utterance; otherwise espeak-ng
    // keeps its default voice.
    if (has_han(prepared)) {
        u.synth_argv.push_back("-v");
        u.synth_argv.push_back("cmn");
    }
    // The text travels through standard input, so a leading dash cannot be taken for an option.
    u.synth_argv.insert(u.synth_argv.end(), {"-w", u.wav.string(), "--stdin"});
    u.text = prepared;
    if (auto started = start_worker(std::move(u), "tavro-tts-sys"); !started)
        return fail(fmt::format(fmt::runtime(kSystemStartFailed), started.error()));
    return fmt::format("已开始离线朗读（{} 字）", count);
}

bool stop_speech() {
    SpeechState& s = state();
    // Raised before the lock is taken: a worker not yet at its check will find itself outdated,
    // while one already past it holds the lock, and its player is in the slot by the time this
    // thread gets in.
    s.generation.fetch_add(1);
    std::lock_guard lock(s.slot_mutex);
    reap_released(s);
    if (!s.slot) return false;
    s.slot->kill_and_wait();
    s.slot.reset();
    return true;
}

// The player is stopped before its file goes. speech_dir is asked again because it also confirms
// that the folder belongs to this user before everything in it is deleted, dictation files
// included.
void shutdown_speech() {
    stop_speech();
    if (auto dir = speech_dir()) {
        std::error_code ec;
        fs::remove_all(*dir, ec);
    }
}

}  // namespace tq::chat
