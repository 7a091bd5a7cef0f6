// media.ffmpeg through run_builtin_tool_cmd with the real ffmpeg and ffprobe
// on small generated clips; the path, argument and output rules.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/command_harness.hpp"
#include "support/http_test_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "tools/media_tool.hpp"
#include "util/process.hpp"

using namespace tq;
using json::Json;
namespace fs = std::filesystem;

namespace {

// Two seconds of tone over a test pattern, made once for the suite.
const fs::path& sample_clip() {
    // Function-local statics are built once, on the first call, and last until the program exits.
    // dir comes before clip because the clip is written into it and must not outlive the folder.
    static const test::TempDir dir;
    static const fs::path clip = [] {
        const fs::path out = dir / "talk.mp4";
        util::ProcessSpec spec;
        // The two generated inputs give one audio and one video stream, the count of 2 that the
        // probe test expects.
        spec.argv = {"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                     "sine=frequency=440:duration=2", "-f", "lavfi", "-i", "testsrc=duration=2:size=64x48:rate=10",
                     "-c:v", "mpeg4", "-c:a", "aac", "-shortest", out.string()};
        auto run = util::run_process(spec);
        // An ASSERT cannot be used in a lambda that returns a value, so a failed run is only
        // recorded and the path is returned anyway; the copy in SetUp then fails as well. error()
        // is read only when run holds no result.
        EXPECT_TRUE(run && run->success()) << (run ? run->err : run.error());
        return out;
    }();
    return clip;
}

// Googletest builds a new fixture object for each test, so every test has its own harness and
// works on a copy of the clip, leaving the shared sample unchanged.
class MediaToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        ws = h.data_dir() / "workspace";
        fs::create_directories(ws / "clips");
        // Without an overwrite option copy_file throws if the target exists, so the harness must
        // start with a data folder that does not hold this clip yet.
        fs::copy_file(sample_clip(), ws / "clips/talk.mp4");
    }
    // Refusals also come back through h.ok: the command itself succeeds, and the failure is told
    // by ok being false inside the returned JSON.
    Json media(Json args) {
        return h.ok("run_builtin_tool_cmd", {{"toolName", "media_ffmpeg"}, {"arguments", std::move(args)}});
    }
    // Tests compare the whole object, so an extra or missing field in a refusal fails them, not
    // just a changed message.
    Json refusal(std::string_view action, std::string_view error) {
        return Json({{"action", action}, {"error", error}, {"ok", false}});
    }

    test::CommandHarness h;
    fs::path ws;
};

}  // namespace

TEST_F(MediaToolTest, ProbeReadsMetadata) {
    // Without an action the tool probes. Backslashes are turned into slashes, and input is
    // reported in that normalised form.
    auto r = media({{"input", "clips\\talk.mp4"}});
    EXPECT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["action"], "probe");
    EXPECT_EQ(r["input"], "clips/talk.mp4");
    EXPECT_EQ(r["metadata"]["streams"].size(), 2u);
    EXPECT_EQ(r["metadata"]["format"]["format_name"], "mov,mp4,m4a,3gp,3g2,mj2");
    // `path` stands in for a missing `input`.
    EXPECT_EQ(media({{"path", "clips/talk.mp4"}})["ok"], true);
}

TEST_F(MediaToolTest, JobsWriteBesideTheInput) {
    // The action is trimmed and lower-cased before it is matched. Start and duration may use
    // different notations, plain seconds and hh:mm:ss.
    auto trim = media({{"action", " Trim "}, {"input", "clips/talk.mp4"}, {"start", "0.5"}, {"duration", "00:00:01"}});
    EXPECT_EQ(trim["ok"], true) << trim.dump();
    EXPECT_EQ(trim["output"], "clips/talk_trimmed.mp4");
    EXPECT_EQ(trim["exitCode"], 0);
    EXPECT_EQ(trim["bytes"], fs::file_size(ws / "clips/talk_trimmed.mp4"));
    EXPECT_GT(trim["bytes"].get<uint64_t>(), 0u);

    auto audio = media({{"action", "extract_audio"}, {"input", "clips/talk.mp4"}});
    EXPECT_EQ(audio["output"], "clips/talk_audio.mp3") << audio.dump();
    EXPECT_TRUE(fs::exists(ws / "clips/talk_audio.mp3"));

    // The input is the file that extract_audio has just written, so the order of these two jobs
    // matters. Suffixes add up: talk_audio becomes talk_audio_denoised.
    auto denoise = media({{"action", "denoise"}, {"input", "clips/talk_audio.mp3"}, {"noiseFloor", -30}});
    EXPECT_EQ(denoise["output"], "clips/talk_audio_denoised.mp3") << denoise.dump();

    // The leading dot and the capitals of .WEBM are dropped for the file name. Probing the result
    // shows that the container really changed, not only the extension.
    auto webm = media({{"action", "convert"}, {"input", "clips/talk.mp4"}, {"targetFormat", ".WEBM"}});
    EXPECT_EQ(webm["output"], "clips/talk_converted.webm") << webm.dump();
    EXPECT_EQ(media({{"input", "clips/talk_converted.webm"}})["metadata"]["format"]["format_name"], "matroska,webm");

    // Missing parent folders are created, and the extension of output is enough to choose the
    // format when targetFormat is absent.
    auto named = media({{"action", "convert"}, {"input", "clips/talk.mp4"}, {"output", "out/deep/a.gif"}});
    EXPECT_EQ(named["ok"], true) << named.dump();
    EXPECT_TRUE(fs::is_regular_file(ws / "out/deep/a.gif"));
}

TEST_F(MediaToolTest, ArgumentRefusals) {
    EXPECT_EQ(media({{"action", "convert"}, {"input", "clips/talk.mp4"}, {"targetFormat", "mkv"}}),
              refusal("convert", "不支持的目标媒体格式: mkv"));
    EXPECT_EQ(media({{"action", "convert"}, {"input", "clips/talk.mp4"}, {"output", "out/b.mkv"}}),
              refusal("convert", "输出扩展名不在白名单内: mkv"));
    // The folder exists although the job was refused: the parent of the output is created before
    // the extension is checked.
    EXPECT_TRUE(fs::is_directory(ws / "out"));
    // An unknown action is answered without an action field, so refusal() would not match here.
    EXPECT_EQ(media({{"action", "cut"}, {"input", "clips/talk.mp4"}}),
              Json({{"error", "不支持的 media.ffmpeg action: cut"}, {"ok", false}}));
    // Only strings count as times. The number 5 is treated as absent, hence the message that
    // neither start nor duration was given and not one about the format.
    EXPECT_EQ(media({{"action", "trim"}, {"input", "clips/talk.mp4"}, {"start", 5}}),
              refusal("trim", "trim 操作至少需要提供 start 或 duration 参数"));
    EXPECT_EQ(media({{"action", "trim"}, {"input", "clips/talk.mp4"}, {"start", "5s"}}),
              refusal("trim", "trim start 时间戳格式不合法"));
    EXPECT_EQ(media({{"action", "denoise"}, {"input", "clips/talk.mp4"}, {"noiseFloor", -9.5}}),
              refusal("denoise", "noiseFloor 必须在 -80 到 -10 dB 之间"));
    EXPECT_EQ(media({{"input", "clips"}}), refusal("probe", "输入路径不是有效文件: clips"));
    EXPECT_EQ(media({{"input", "clips/none.mp4"}}), refusal("probe", "工作区内未找到输入文件: clips/none.mp4"));
    // path is used only when input is missing altogether. An input of the wrong type still takes
    // precedence and is read as empty.
    EXPECT_EQ(media({{"input", 7}, {"path", "clips/talk.mp4"}}), refusal("probe", "文件路径不能为空"));
}

TEST(MediaPaths, RelativePathRule) {
    // Parent steps are refused outright, never resolved. C:\a.mp4 and a double backslash count as
    // absolute, whereas C:a.mp4 and a single leading backslash fall under the prefix rule. Dots
    // and empty segments are removed, so ./. leaves nothing and is invalid.
    const std::pair<const char*, const char*> cases[] = {
        {" clips\\talk.mp4 ", "clips/talk.mp4"},
        {"./a//b/./c.mp4", "a/b/c.mp4"},
        {"../a.mp4", "安全限制：路径不能包含 .. 或盘符前缀"},
        {"a/../../b.mp4", "安全限制：路径不能包含 .. 或盘符前缀"},
        {"\\a.mp4", "安全限制：路径不能包含 .. 或盘符前缀"},
        {"C:a.mp4", "安全限制：路径不能包含 .. 或盘符前缀"},
        {"C:\\a.mp4", "安全限制：仅允许工作区内相对路径，禁止绝对路径"},
        {"\\\\server\\share\\a.mp4", "安全限制：仅允许工作区内相对路径，禁止绝对路径"},
        {"/etc/passwd", "安全限制：仅允许工作区内相对路径，禁止绝对路径"},
        {"./.", "无效的工作区相对路径"},
        {"  ", "文件路径不能为空"},
    };
    for (const auto& [in, want] : cases) {
        auto r = tools::validate_media_relative_path(in);
        EXPECT_EQ(r ? *r : r.error(), want) << in;
    }
    // The suffix goes before the extension. With no format given, the input's own extension is
    // kept, capitals included.
    EXPECT_EQ(tools::default_media_output_path("clips/talk.mp4", "_trimmed", std::nullopt), "clips/talk_trimmed.mp4");
    EXPECT_EQ(tools::default_media_output_path("talk", "_converted", "mp4"), "talk_converted.mp4");
    EXPECT_EQ(tools::default_media_output_path("a/b.MOV", "_denoised", std::nullopt), "a/b_denoised.MOV");
}

TEST(MediaArgs, TimestampsNoiseFloorAndLists) {
    for (auto ok : {"5", "10", "00:00:05", "1:30", "12.5", " 7 "}) EXPECT_TRUE(tools::is_valid_trim_timestamp(ok)) << ok;
    // These are digits throughout, so only the length of 21 characters can be the reason for
    // refusing them.
    const std::string too_long(21, '1');
    for (std::string_view bad : {std::string_view("1:2:3:4"), std::string_view(":30"), std::string_view("100:00"),
                                 std::string_view("1.2.3"), std::string_view("5s"), std::string_view(""),
                                 std::string_view(too_long)})
        EXPECT_FALSE(tools::is_valid_trim_timestamp(bad)) << bad;

    // The whitelist is an ffmpeg input option and has to stand before -i to limit what that input
    // may open. -ss before -i seeks in the input, and copy avoids re-encoding. No duration was
    // given, so no option for it appears.
    auto trim = tools::build_ffmpeg_args("trim", "/w/in.mp4", "/w/out.mp4", {{"start", "5"}});
    EXPECT_EQ(*trim, (std::vector<std::string>{"-hide_banner", "-y", "-ss", "5", "-protocol_whitelist", "file", "-i",
                                               "/w/in.mp4", "-c", "copy", "/w/out.mp4"}));
    // Both ends of the range are allowed. The string "-40" is not a number and is ignored in
    // favour of the default -25.0, while -81 is a number out of range and is refused.
    const std::pair<Json, const char*> floors[] = {
        {Json::object(), "afftdn=nf=-25.0"}, {{{"noiseFloor", -80}}, "afftdn=nf=-80.0"},
        {{{"noiseFloor", -10}}, "afftdn=nf=-10.0"}, {{{"noiseFloor", "-40"}}, "afftdn=nf=-25.0"},
        {{{"noiseFloor", -81}}, "noiseFloor 必须在 -80 到 -10 dB 之间"},
    };
    for (const auto& [args, want] : floors) {
        // Without -ss the input name sits at index 5, so index 7 is the value of the filter option
        // after it. Adding an argument in front shifts this position.
        auto r = tools::build_ffmpeg_args("denoise", "i", "o", args);
        EXPECT_EQ(r ? r->at(7) : r.error(), want) << args.dump();
    }
}

TEST_F(MediaToolTest, OutputsNeverReplaceTheInputOrLeaveTheWorkspace) {
    test::TempDir outside;
    // Four ways to reach a file under another name: a symbolic link to the input, a hard link to
    // it, a linked folder outside, and a link to an outside file that does not exist yet.
    fs::create_symlink(ws / "clips/talk.mp4", ws / "clips/link.mp4");
    fs::create_hard_link(ws / "clips/talk.mp4", ws / "clips/hard.mp4");
    fs::create_directory_symlink(outside.path(), ws / "away");
    fs::create_symlink(outside / "target.mp4", ws / "clips/out_link.mp4");
    const auto before = test::read_file(ws / "clips/talk.mp4");

    EXPECT_EQ(media({{"action", "convert"}, {"input", "clips/talk.mp4"}, {"output", "clips/link.mp4"}}),
              refusal("convert", "安全拒绝：输出路径越出工作区沙箱"));
    EXPECT_EQ(media({{"action", "convert"}, {"input", "clips/talk.mp4"}, {"output", "clips/out_link.mp4"}}),
              refusal("convert", "安全拒绝：输出路径越出工作区沙箱"));
    // A hard link has its own name and resolves to itself, so comparing paths would not find it;
    // the check must see that both names are the same file.
    for (auto same : {"clips/talk.mp4", "clips/hard.mp4"})
        EXPECT_EQ(media({{"action", "convert"}, {"input", "clips/talk.mp4"}, {"output", same}}),
                  refusal("convert", "输出文件不能与输入文件相同"))
            << same;
    EXPECT_EQ(media({{"action", "convert"}, {"input", "clips/talk.mp4"}, {"output", "away/new/x.mp4"}}),
              refusal("convert", "安全拒绝：输出路径越出工作区沙箱"));
    // ffmpeg runs with -y and would overwrite without asking, so unchanged bytes show that no job
    // started. The empty outside folder shows that away/new was not created before the refusal
    // either.
    EXPECT_EQ(test::read_file(ws / "clips/talk.mp4"), before);
    EXPECT_TRUE(fs::is_empty(outside.path()));

    // An input reached through a link out of the workspace.
    fs::copy_file(sample_clip(), outside / "secret.mp4");
    EXPECT_EQ(media({{"input", "away/secret.mp4"}}), refusal("probe", "安全拒绝：输入路径越出工作区沙箱"));
}

TEST_F(MediaToolTest, FailuresReportStandardError) {
    test::write_file(ws / "bad.mp4", "this is not a video at all");
    auto probe = media({{"input", "bad.mp4"}});
    EXPECT_EQ(probe["ok"], false);
    EXPECT_NE(probe["exitCode"], 0);
    // A job on an unreadable input reports ffmpeg's own message from standard error along with a
    // non-zero exit code.
    auto job = media({{"action", "convert"}, {"input", "bad.mp4"}, {"targetFormat", "wav"}});
    EXPECT_EQ(job["ok"], false);
    EXPECT_NE(job["exitCode"], 0);
    EXPECT_NE(job["error"].get<std::string>().find("Invalid data found when processing input"), std::string::npos)
        << job.dump();
}

TEST_F(MediaToolTest, PlaylistsAndSessionFilesOpenNoConnections) {
    test::HttpTestServer standin;
    standin.on_any([](test::HttpExchange& ex) { ex.respond(200, "#EXTM3U\n"); });
    // ffmpeg recognises formats by content as well as by extension, so a playlist named .mp4 could
    // make it fetch the listed segment. The server answers anything and records it, so an empty
    // request list means no fetch took place.
    test::write_file(ws / "list.mp4", fmt::format("#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\n{}\n#EXT-X-ENDLIST\n",
                                                  standin.url("/seg.ts")));
    const uint16_t port = standin.port();
    test::write_file(ws / "session.mp4", fmt::format("v=0\no=- 0 0 IN IP4 127.0.0.1\ns=x\nc=IN IP4 127.0.0.1\n"
                                                     "t=0 0\nm=audio {} RTP/AVP 0\n",
                                                     port));
    // Probe and convert start different programs, ffprobe and ffmpeg, so each input is tried with
    // both.
    for (auto input : {"list.mp4", "session.mp4"}) {
        EXPECT_EQ(media({{"input", input}})["ok"], false) << input;
        auto job = media({{"action", "convert"}, {"input", input}, {"targetFormat", "wav"}});
        EXPECT_EQ(job["ok"], false) << input;
    }
    EXPECT_TRUE(standin.requests().empty());
}

TEST_F(MediaToolTest, WithoutFfmpegTheInstallCommandIsOffered) {
    test::ScopedEnv env;
    env.set("PATH", "/nonexistent");
    // The fixed folders still hold the real programs; hide them by skipping:
    // a workspace that is / makes every folder "inside" it.
    auto r = tools::run_media_ffmpeg({{"action", "convert"}, {"input", "etc/hostname"}}, "/");
    EXPECT_EQ(r["installed"], false) << r.dump();
    EXPECT_EQ(r["installCommand"], "sudo apt install ffmpeg");
    EXPECT_EQ(r["error"], "本机未检测到 ffmpeg 可执行文件，请先安装 FFmpeg（如 sudo apt install ffmpeg）");
    auto p = tools::run_media_ffmpeg({{"input", "etc/hostname"}}, "/");
    EXPECT_EQ(p["error"], "本机未检测到 ffmpeg / ffprobe 可执行文件，无法解析媒体元数据");
    // Without ffmpeg an unknown action meets the missing program first.
    EXPECT_EQ(tools::run_media_ffmpeg({{"action", "cut"}, {"input", "etc/hostname"}}, "/")["installed"], false);
}
