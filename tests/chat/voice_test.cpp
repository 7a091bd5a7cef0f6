/*
 * Tests speech output and dictation by letting the real code start helper scripts in place of the
 * player, piper, the recorder and the recogniser. Environment variables point program lookup and
 * the data, state and runtime folders into a temporary folder, and the scripts leave their traces
 * in a log file and a folder of played files. Speech runs on after the call that started it has
 * returned, so tests poll for those traces instead of checking at once. Speech has to be shut down
 * before the folder and the variables go, which the fixture does after each test.
 */
#include "chat/voice.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "chat/voice_listen.hpp"
#include "support/source_dir.hpp"
#include "support/temp_dir.hpp"
#include "util/process.hpp"
#include "util/program_lookup.hpp"
#include "util/text.hpp"

namespace tq::chat {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_file;
using test::TempDir;
using test::write_file;

using test::helper_path;

void install(const char* helper_name, const fs::path& as) {
    fs::create_directories(as.parent_path());
    fs::copy_file(helper_path(helper_name), as, fs::copy_options::overwrite_existing);
    ::chmod(as.c_str(), 0755);
}

// Sets variables for one test and puts the old values back afterwards.
class ScopedEnv {
  public:
    void set(const std::string& name, const std::optional<std::string>& value) {
        // Only the first call for a name saves the old value. A variable set several times in one
        // test thus goes back to what it was before the test, not to the value before the last
        // change.
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name.c_str());
            // The text is copied at once, since a later setenv may invalidate the pointer from
            // getenv. No value means the variable was not set, which differs from being empty.
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

  private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// A private desktop: tool folders, a runtime folder, a stub player on PATH
// (there is no sound device here) and the real espeak-ng and sox.
class VoiceTest : public ::testing::Test {
  protected:
    // Members are destroyed in reverse order, so the variables are restored first and the folder
    // they pointed to goes afterwards.
    TempDir dir;
    ScopedEnv env;

    fs::path bin() const { return dir / "bin"; }
    fs::path tools() const { return dir / "data" / "tavro-qenta" / "bin"; }
    fs::path played() const { return dir / "played"; }
    fs::path log() const { return dir / "speech.log"; }
    fs::path speech_folder() const { return dir / "run" / "tavro-qenta" / "speech"; }

    void SetUp() override {
        fs::create_directories(bin());
        fs::create_directories(played());
        // The XDG convention asks for a runtime folder that only its user can enter, hence the
        // mode set on the next line.
        fs::create_directories(dir / "run");
        ::chmod((dir / "run").c_str(), 0700);
        install("stub_player.sh", bin() / "pw-play");
        // The stub folder comes first, so its pw-play is found before a real one. The system
        // folders stay on the path for espeak-ng and sox.
        env.set("PATH", bin().string() + ":/usr/bin:/bin");
        env.set("XDG_RUNTIME_DIR", (dir / "run").string());
        env.set("XDG_DATA_HOME", (dir / "data").string());
        env.set("XDG_STATE_HOME", (dir / "state").string());
        env.set("FAKE_SPEECH_LOG", log().string());
        env.set("FAKE_PLAYED_DIR", played().string());
        env.set("FAKE_PLAY_SECONDS", "0");
        // Removes what the developer's own environment may have set, which would otherwise steer
        // the lookup.
        for (const char* name :
             {"TAVRO_PIPER", "TAVRO_PIPER_MODEL", "TAVRO_WHISPER_MODEL", "FAKE_WHISPER"})
            env.set(name, std::nullopt);
    }
    void TearDown() override { shutdown_speech(); }

    fs::path install_piper() {
        install("fake_piper.sh", tools() / "piper");
        fs::create_directories(tools() / "voices");
        write_file(tools() / "voices" / "zh_CN-test.onnx", "model");
        return tools() / "voices" / "zh_CN-test.onnx";
    }

    // Polls every 50 ms and gives up with false at the limit. The steady clock keeps the limit
    // right if the system time changes.
    bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }
    size_t played_count() const {
        return static_cast<size_t>(
            std::distance(fs::directory_iterator(played()), fs::directory_iterator()));
    }
};

TEST(SpeechText, Preparation) {
    EXPECT_EQ(prepare_speech_text("# 标题\n**重点** 用 `code` 和 _强调_"),
              "标题 重点 用 code 和 强调");
    EXPECT_EQ(prepare_speech_text(" #*_` \n ** "), "");
    const std::string long_text(5000, 'a');
    // The text is cut to 1,200 characters. One that holds nothing but markup is refused with an
    // error instead of being spoken as silence.
    EXPECT_EQ(util::char_count(prepare_speech_text(long_text)), 1200u);
    auto blank = voice_speak("** __ ``", 0);
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error(), "没有可朗读的文本内容");
}

TEST(SpeechText, RateScales) {
    struct Case {
        int32_t rate;
        const char* length_scale;
        int wpm;
    };
    // Piper's scale stretches the speech, so a faster rate gives a smaller number: 0.06 less for
    // each step, as 1 gives 0.94 and -5 gives 1.30. The results stay between 0.60 and 1.60, so 10
    // gives 0.60 and not 0.40. For espeak-ng, -5 and -20 both give 101 words a minute.
    const Case cases[] = {{0, "1.00", 175},   {1, "0.94", 195},  {10, "0.60", 338},
                          {-20, "1.60", 101}, {20, "0.60", 338}, {-5, "1.30", 101}};
    for (const auto& c : cases) {
        EXPECT_EQ(piper_length_scale(c.rate), c.length_scale) << c.rate;
        EXPECT_EQ(espeak_words_per_minute(c.rate), c.wpm) << c.rate;
    }
}

TEST_F(VoiceTest, PiperAndVoiceModelLookup) {
    EXPECT_FALSE(find_piper_engine());
    install("fake_piper.sh", tools() / "piper");
    // piper without a model is no engine: the system synthesiser is named.
    EXPECT_FALSE(find_piper_engine());
    EXPECT_EQ(voice_status().tts_engine, "espeak-ng 离线语音合成");

    fs::create_directories(tools() / "voices");
    // The name ends in .json, so this settings file must not be taken for a voice model.
    write_file(tools() / "voices" / "x.onnx.json", "{}");
    EXPECT_FALSE(find_piper_engine());
    write_file(tools() / "voices" / "b.onnx", "m");
    write_file(tools() / "voices" / "Voice.ONNX", "m");
    write_file(tools() / "voices" / "a.onnx", "m");
    // The variable names a program that does not exist, so the lookup goes on to the tool folder.
    // Of the three models Voice.ONNX wins: the ending matches in capitals too, and a capital V
    // sorts before a small a.
    env.set("TAVRO_PIPER", (dir / "missing-piper").string());
    auto engine = find_piper_engine();
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->program, tools() / "piper");
    EXPECT_EQ(engine->model, tools() / "voices" / "Voice.ONNX");
    EXPECT_EQ(voice_status().tts_engine, "piper 离线神经语音（Voice.ONNX）");

    // A relative program variable would mean the working folder: ignored.
    env.set("TAVRO_PIPER", "piper");
    // A model named by the variable takes precedence over the first one in the folder.
    env.set("TAVRO_PIPER_MODEL", (tools() / "voices" / "b.onnx").string());
    engine = find_piper_engine();
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->program, tools() / "piper");
    EXPECT_EQ(engine->model, tools() / "voices" / "b.onnx");
}

TEST_F(VoiceTest, EspeakSpeaksIntoAPrivateFolderAndThePlayerGetsTheWav) {
    if (!util::find_program("espeak-ng") || !util::find_program("sox"))
        GTEST_SKIP() << "espeak-ng and sox are needed";
    auto folder = speech_dir();
    ASSERT_TRUE(folder) << folder.error();
    ASSERT_EQ(*folder, speech_folder());
    write_file(speech_folder() / "tavro-tts-1-1.wav", "stale");  // an earlier run's file
    auto r = voice_speak("你好，世界。**今天**天气很好。", 2);
    ASSERT_TRUE(r) << r.error();
    // The sentence has 13 characters without its markup. Each pair of stars leaves one space,
    // which makes 15.
    EXPECT_EQ(*r, "已开始离线朗读（15 字）");
    ASSERT_TRUE(wait_until([&] { return played_count() == 1; })) << read_file(log());

    struct stat st {};
    ASSERT_EQ(::stat(speech_folder().c_str(), &st), 0);
    // The mask takes in the special bits as well, so the mode has to be exactly 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_FALSE(fs::exists(speech_folder() / "tavro-tts-1-1.wav"));
    EXPECT_NE(read_file(log()).find("play " + speech_folder().string() + "/tavro-tts-"),
              std::string::npos);

    util::ProcessSpec sox;
    // With these options sox prints the length of the file in seconds. More than half a second
    // shows that the player was given real speech and not just an empty WAV header.
    sox.argv = {util::find_program("sox")->string(), "--i", "-D",
                (played() / "played-0.wav").string()};
    auto measured = util::run_process(sox);
    ASSERT_TRUE(measured && measured->success());
    EXPECT_GT(std::stod(measured->out), 0.5) << measured->out;

    shutdown_speech();
    EXPECT_FALSE(fs::exists(speech_folder()));
}

TEST_F(VoiceTest, SystemSynthesiserNeedsAPlayer) {
    fs::remove(bin() / "pw-play");
    // The system folders are still on the path, so a player installed there would be found and the
    // expected error would not come.
    if (util::find_program("pw-play") || util::find_program("paplay") ||
        util::find_program("aplay"))
        GTEST_SKIP() << "a real player is installed";
    auto r = voice_speak("hello", 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "启动离线语音合成失败：未找到音频播放程序（pw-play、paplay 或 aplay）");
}

TEST_F(VoiceTest, LaterUtteranceWinsAndStopEndsPlayback) {
    install_piper();
    // Playback lasts far longer than the test, so the second utterance is still playing when it is
    // stopped.
    env.set("FAKE_PLAY_SECONDS", "30");
    auto first = voice_speak("slow one", 0);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, "已开始 piper 离线朗读（8 字，模型 zh_CN-test.onnx）");
    ASSERT_TRUE(voice_speak("fast two", 0));
    ASSERT_TRUE(wait_until([&] { return voice_status().speaking; }));
    // Give the overtaken synthesis time to finish; it must never play.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(played_count(), 1u);
    const std::string text = read_file(log());
    // The first and the last match are the same place, so the log names the player once at most.
    // The count above shows that it did run.
    EXPECT_EQ(text.find("play"), text.rfind("play")) << text;

    // The first stop has something to end and returns true, the second finds nothing and returns
    // false.
    EXPECT_TRUE(stop_speech());
    EXPECT_FALSE(voice_status().speaking);
    EXPECT_FALSE(stop_speech());
    // Only the finished, stopped utterance's WAV is left until the next one.
    size_t wavs = 0;
    for (const auto& e : fs::directory_iterator(speech_folder()))
        wavs += e.path().extension() == ".wav";
    EXPECT_EQ(wavs, 1u);
}

TEST_F(VoiceTest, PiperGetsTheModelAndLengthScale) {
    auto model = install_piper();
    install("fake_piper_args.sh", tools() / "piper");
    ASSERT_TRUE(voice_speak("hi", 10));
    // The script runs in the background, so the log may be half written. Reading starts only once
    // all six lines are there.
    ASSERT_TRUE(
        wait_until([&] { return util::split(util::trim(read_file(log())), "\n").size() == 6; }));
    auto args = util::split(util::trim(read_file(log())), "\n");
    EXPECT_EQ(args[0], "--model");
    EXPECT_EQ(args[1], model.string());
    EXPECT_EQ(args[2], "--length_scale");
    EXPECT_EQ(args[3], "0.60");
    EXPECT_EQ(args[4], "--output_file");
    EXPECT_TRUE(args[5].starts_with(speech_folder().string() + "/tavro-tts-")) << args[5];
    // piper failed: its WAV does not stay behind.
    ASSERT_TRUE(wait_until([&] { return !fs::exists(args[5]); }));
    EXPECT_EQ(played_count(), 0u);
}

TEST(Dictation, ListeningTime) {
    // Six seconds if nothing is asked for, otherwise the wish is kept between 2 and 12.
    EXPECT_EQ(listening_seconds(std::nullopt), 6u);
    EXPECT_EQ(listening_seconds(0), 2u);
    EXPECT_EQ(listening_seconds(1), 2u);
    EXPECT_EQ(listening_seconds(7), 7u);
    EXPECT_EQ(listening_seconds(30), 12u);
}

class DictationTest : public VoiceTest {
  protected:
    void SetUp() override {
        VoiceTest::SetUp();
        install("fake_recorder.sh", bin() / "pw-record");
        install("fake_whisper.sh", tools() / "whisper-cli");
        write_file(dir / "ggml-test.bin", "model");
        env.set("TAVRO_WHISPER_MODEL", (dir / "ggml-test.bin").string());
    }
    // The mode decides what the recogniser script prints or does. Two seconds is the shortest
    // recording allowed, and the grace is the extra time the recogniser gets. On an error the test
    // is marked as failed and an empty result is returned, so the caller can go on.
    DictationResult listen(const char* whisper_mode, std::chrono::milliseconds grace = 30s) {
        env.set("FAKE_WHISPER", whisper_mode);
        auto r = voice_listen(2, DictationOptions{grace});
        EXPECT_TRUE(r) << r.error();
        return r ? *r : DictationResult{};
    }
};

TEST_F(DictationTest, RecognisedText) {
    auto r = listen("  你好  ");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.engine, "whisper.cpp");
    EXPECT_EQ(r.text, "你好");
    EXPECT_EQ(r.note, "离线听写识别 2 字");
    const std::string text = read_file(log());
    // Whisper.cpp works on 16 kHz mono audio with 16-bit samples, so the recorder has to be asked
    // for exactly that.
    EXPECT_NE(
        text.find("record --rate 16000 --channels 1 --format s16 " + speech_folder().string()),
        std::string::npos);
    EXPECT_NE(text.find("whisper -m " + (dir / "ggml-test.bin").string() + " -nt -f "),
              std::string::npos);
    // No audio is kept.
    EXPECT_TRUE(fs::is_empty(speech_folder()));
    EXPECT_TRUE(voice_status().whisper_cli_path.has_value());
}

TEST_F(DictationTest, NothingHeardAndFailures) {
    struct Case {
        const char* mode;
        const char* err;
        std::string note;
    };
    const std::string long_err(300, 'e');
    // Silence and a failure give different notes. A failing recogniser's own error text is quoted,
    // cut from 300 to 120 characters, and without any such text a general hint is given.
    const Case cases[] = {
        {"[BLANK_AUDIO]", "", "超时未检测到有效语音"},
        {"", "", "超时未检测到有效语音"},
        {"fail", "", "未检测到麦克风或未开启 whisper-cli 离线语音包"},
        {"fail", long_err.c_str(),
         "离线听写不可用（可改用浏览器听写或安装 whisper-cli）：" + long_err.substr(0, 120)},
    };
    for (const auto& c : cases) {
        env.set("FAKE_WHISPER_ERR", c.err);
        auto r = listen(c.mode);
        EXPECT_FALSE(r.ok) << c.mode;
        EXPECT_EQ(r.text, "");
        EXPECT_EQ(r.note, c.note) << c.mode;
    }
}

TEST_F(DictationTest, HangingRecogniserIsKilledAtTheLimit) {
    const auto start = std::chrono::steady_clock::now();
    auto r = listen("hang", 1s);
    // The recording takes 2 seconds and the grace 1, so 20 seconds leaves room for a slow machine
    // and still catches a recogniser that was never killed.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.note, "超时未检测到有效语音");
}

TEST_F(DictationTest, MissingRecogniser) {
    fs::remove(tools() / "whisper-cli");
    auto r = voice_listen(2);
    // A missing recogniser is not an error of the call. The result arrives with ok unset and a
    // note that names the program to install.
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->note, "离线听写不可用（可改用浏览器听写或安装 whisper-cli）：未找到 whisper-cli");
    EXPECT_FALSE(voice_status().whisper_cli_path.has_value());
}

}  // namespace
}  // namespace tq::chat
