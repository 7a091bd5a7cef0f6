// Offline OCR: input checks, the helper's answers (real Tesseract and fakes),
// the temporary files, the workspace tool and the page command, which read
// their image inside a confined read.
#include "automation/local_ocr.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "office/reader_child.hpp"
#include "office/reader_work.hpp"
#include "support/command_harness.hpp"
#include "support/fake_program.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/text_image.hpp"
#include "util/encoding.hpp"

namespace tq::automation {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

constexpr std::string_view kFailPrefix = "Tesseract 本地 OCR 未能识别：";

// Points the OCR at a fake helper for one test.
class FakeHelper {
  public:
    explicit FakeHelper(std::string_view body) {
        test::write_script(dir_ / "fake-ocr", body);
        set_ocr_helper_path(dir_ / "fake-ocr");
    }
    ~FakeHelper() { set_ocr_helper_path({}); }
    FakeHelper(const FakeHelper&) = delete;
    FakeHelper& operator=(const FakeHelper&) = delete;

  private:
    TempDir dir_;
};

// Reads go to a copy of the reader whose OCR helper beside it is the probe,
// which answers the names in its environment and its temporary folder.
class ProbedReader {
  public:
    ProbedReader() {
        fs::copy_file(office::reader_program_path(), dir_ / "tavro-reader");
        fs::copy_file(TQ_OCR_ENV_PROBE_PATH, dir_ / "tavro-ocr");
        office::set_reader_program_path(dir_ / "tavro-reader");
    }
    ~ProbedReader() { office::set_reader_program_path({}); }
    ProbedReader(const ProbedReader&) = delete;
    ProbedReader& operator=(const ProbedReader&) = delete;

  private:
    TempDir dir_;
};

// A fake that answers with the extension of the file it was given.
constexpr std::string_view kEchoExtension = R"(printf '{"language":"x","text":"%s"}' "${1##*.}")";

std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path());
    return out;
}

// A PNG signature and header chunk declaring w x h pixels, without image data.
std::string png_header(uint32_t w, uint32_t h) {
    auto be32 = [](uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    };
    const std::string chunk = "IHDR" + be32(w) + be32(h) + std::string("\x08\x02\x00\x00\x00", 5);
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : chunk) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return "\x89PNG\r\n\x1A\n" + be32(13) + chunk + be32(~crc) + be32(0) + "IEND\xAE\x42\x60\x82";
}

TEST(LocalOcr, RefusesBeforeStartingTheHelper) {
    FakeHelper helper("echo started >&2; exit 9");
    TempDir dir;
    test::write_file(dir / "notes.txt", "hello");
    test::write_file(dir / "big.png", "");
    fs::resize_file(dir / "big.png", kOcrMaxImageBytes + 1);
    struct Case {
        std::string file;
        std::string error;
    };
    for (const Case& c : std::vector<Case>{
             {"missing.png", "OCR 图片文件不存在"},
             {"notes.txt", "仅支持 PNG / JPG / BMP / WebP / TIFF / GIF 图片进行本地 OCR"},
             {"big.png", "图片大小超过 16MB 本地 OCR 上限"},
         }) {
        auto r = ocr_image_file(dir / c.file);
        ASSERT_FALSE(r) << c.file;
        EXPECT_EQ(r.error(), c.error) << c.file;
    }
    // Exactly 16 MiB, with the extension in capitals, reaches the helper.
    test::write_file(dir / "edge.PNG", "");
    fs::resize_file(dir / "edge.PNG", kOcrMaxImageBytes);
    auto edge = ocr_image_file(dir / "edge.PNG");
    ASSERT_FALSE(edge);
    EXPECT_EQ(edge.error(), std::string(kFailPrefix) + "started");
}

TEST(LocalOcr, ReadsTheHelpersAnswer) {
    TempDir dir;
    test::write_file(dir / "a.png", "x");
    struct Case {
        std::string body;
        bool ok;
        std::string expect;  // the error, or language|text|chars|note
    };
    const std::vector<Case> cases = {
        {"echo 'engine broke' >&2; exit 3", false, std::string(kFailPrefix) + "engine broke"},
        {"exit 3", false, std::string(kFailPrefix) + "请确认已安装 Tesseract 语言包或改用多模态视觉模型"},
        {"kill -SEGV $$", false, std::string(kFailPrefix) + "识别进程异常退出（信号 11）"},
        {"echo 'not json'", false, "解析 Tesseract OCR 输出失败: "},
        {R"(echo '"bare string"')", true, "system||0|图片中未检测到清晰印刷体文字"},
        {R"(printf '{"language":"chi_sim","text":"  一二三\\n四五六 \\n"}')", true,
         "chi_sim|一二三\n四五六|7|离线本地 OCR 提取 7 字"},
        {R"(echo '{"language":5,"text":["a"]}')", true, "system||0|图片中未检测到清晰印刷体文字"},
    };
    for (const Case& c : cases) {
        FakeHelper helper(c.body);
        auto r = ocr_image_file(dir / "a.png");
        ASSERT_EQ(bool(r), c.ok) << c.body;
        if (!c.ok) {
            EXPECT_TRUE(r.error().starts_with(c.expect)) << r.error();
            continue;
        }
        EXPECT_EQ(fmt::format("{}|{}|{}|{}", r->language, r->text, r->chars, r->note), c.expect);
        EXPECT_EQ(r->engine, "Tesseract OCR (Offline libtesseract)");
    }
    // The long cause is cut to 240 characters.
    FakeHelper wordy("yes 字 | head -n 300 | tr -d '\\n' >&2; exit 1");
    auto r = ocr_image_file(dir / "a.png");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::string(kFailPrefix) + [] {
        std::string s;
        for (int i = 0; i < 240; ++i) s += "字";
        return s;
    }());
}

TEST(LocalOcr, AHangingHelperIsEndedAtTheBound) {
    FakeHelper helper("sleep 60");
    TempDir dir;
    test::write_file(dir / "a.png", "x");
    auto r = ocr_image_file(dir / "a.png", {.time_limit = std::chrono::milliseconds(300)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Tesseract 本地 OCR 未能识别：识别超时");
}

// A helper that spins is ended by its own CPU limit, which the error names,
// and never by the tighter one of the read that started it.
TEST(LocalOcr, ASpinningHelperIsEndedAtItsCpuLimit) {
    FakeHelper helper("while :; do :; done");
    TempDir dir;
    test::write_file(dir / "a.png", "x");
    auto r = ocr_image_file(dir / "a.png", {.cpu = std::chrono::seconds(1)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Tesseract 本地 OCR 未能识别：识别超出 CPU 时间上限（1 秒）");
}

TEST(LocalOcr, Base64InputAndItsTemporaryFile) {
    FakeHelper helper(kEchoExtension);
    TempDir base;
    const std::string b64 = util::base64_encode("not really an image");
    struct Case {
        std::string name;
        std::string data;
        std::string expect;  // the extension seen by the helper, or the error
    };
    const std::vector<Case> cases = {
        {"shot.png", b64, "png"},
        {"shot.png", "data:image/png;base64," + b64, "png"},
        {"shot.png", "\n  " + b64 + " \n", "png"},
        {"Photo.JPG", b64, "jpg"},
        {"image.heic", b64, "png"},
        {"noext", b64, "png"},
        {"a.png", "", "OCR 图片大小必须在 1B ~ 16MB 之间"},
        {"a.png", util::base64_encode(std::string(kOcrMaxImageBytes + 1, 'x')), "OCR 图片大小必须在 1B ~ 16MB 之间"},
        {"a.png", util::base64_encode(std::string(kOcrMaxImageBytes, 'x')), "png"},
        {"a.png", "aGk", "图片 Base64 解码失败: "},
    };
    for (const Case& c : cases) {
        auto r = ocr_image_base64(base.path(), c.name, c.data);
        const std::string got = r ? r->text : r.error();
        EXPECT_TRUE(got.starts_with(c.expect)) << c.name << ": " << got;
        EXPECT_TRUE(files_in(base / "tmp-ocr").empty()) << c.name;
    }
}

TEST(LocalOcr, WorkspaceToolConfinesAndAnswersSorted) {
    ProbedReader reader;
    TempDir ws;
    test::write_file(ws / "shots/a.png", "x");
    test::write_file(ws / "notes.md", "x");
    const json::Json answer = run_ocr_read_image(ws.path(), {{"path", "shots/a.png"}});
    std::vector<std::string> keys;
    for (auto it = answer.begin(); it != answer.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"chars", "engine", "language", "note", "ok", "text"}));
    EXPECT_EQ(answer["language"], "probe") << answer.dump();
    EXPECT_EQ(answer["ok"], true);
    struct Case {
        json::Json args;
        std::string error;
    };
    for (const Case& c : std::vector<Case>{
             {{{"path", "../outside.png"}}, "ERR_PATH_ESCAPE"},
             {{{"path", "notes.md"}}, "仅支持 PNG / JPG / BMP / WebP / TIFF / GIF 图片进行本地 OCR"},
             {{{"path", "nothing.png"}}, "OCR 图片文件不存在"},
             // Not a string: the empty path names the workspace folder itself.
             {{{"path", 7}}, "仅支持 PNG / JPG / BMP / WebP / TIFF / GIF 图片进行本地 OCR"},
         }) {
        const json::Json r = run_ocr_read_image(ws.path(), c.args);
        EXPECT_EQ(r.value("ok", true), false) << c.args.dump();
        EXPECT_TRUE(r.value("error", "").starts_with(c.error)) << r.dump();
        EXPECT_EQ(r.begin().key(), "error");
    }
}

TEST(LocalOcr, RealEngineReadsEveryAcceptedType) {
    TempDir dir;
    const std::string expected = test::without_cjk_blanks(fmt::format("{}\n{}", test::kOcrLineZh, test::kOcrLineEn));
    for (std::string ext : {"png", "jpg", "jpeg", "bmp", "gif", "tif", "tiff", "webp"}) {
        const fs::path image = dir / ("lines." + ext);
        ASSERT_TRUE(test::render_text_image(image));
        auto r = ocr_image_file(image);
        ASSERT_TRUE(r) << ext << ": " << r.error();
        EXPECT_EQ(test::without_cjk_blanks(r->text), expected) << ext;
        EXPECT_EQ(r->language, "chi_sim+eng");
    }
    // A picture with no print in it.
    const fs::path blank = dir / "blank.png";
    test::write_file(blank, "");
    util::ProcessSpec spec;
    spec.argv = {util::find_program("convert").value_or("convert").string(), "-size", "300x200", "xc:white",
                 blank.string()};
    ASSERT_TRUE(util::run_process(spec));
    auto r = ocr_image_file(blank);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->text, "");
    EXPECT_EQ(r->note, "图片中未检测到清晰印刷体文字");
}

TEST(LocalOcr, HugeDeclaredSizeIsRefusedByTheHelper) {
    TempDir dir;
    test::write_file(dir / "huge.png", png_header(100'000, 100'000));
    auto r = ocr_image_file(dir / "huge.png");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Tesseract 本地 OCR 未能识别：图片像素尺寸超过本地 OCR 上限");
    // A file the helper cannot decode answers a failure too, never a crash.
    test::write_file(dir / "junk.png", "\x89PNG\r\n\x1A\n garbage");
    auto junk = ocr_image_file(dir / "junk.png");
    ASSERT_FALSE(junk);
    EXPECT_TRUE(junk.error().starts_with(kFailPrefix)) << junk.error();
}

TEST(LocalOcr, AttachmentCommand) {
    test::CommandHarness h;
    const fs::path image = h.root() / "att.png";
    ASSERT_TRUE(test::render_text_image(image));
    const json::Json r = h.ok("ocr_image_attachment",
                              {{"fileName", "截图.png"}, {"base64Data", util::base64_encode(test::read_file(image))}});
    std::vector<std::string> keys;
    for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "engine", "language", "text", "chars", "note"}));
    EXPECT_TRUE(test::without_cjk_blanks(r["text"].get<std::string>()).starts_with(test::kOcrLineZh)) << r.dump();
    EXPECT_TRUE(files_in(h.data_dir() / "tmp-ocr").empty());

    EXPECT_EQ(h.err("ocr_image_attachment", {{"fileName", "a.png"}, {"base64Data", ""}}),
              "OCR 图片大小必须在 1B ~ 16MB 之间");
    EXPECT_FALSE(h.call("ocr_image_attachment", {{"fileName", "a.png"}}).ok);
    EXPECT_FALSE(h.call("ocr_image_attachment", {{"fileName", 3}, {"base64Data", "aGk="}}).ok);
}

// The chip's OCR and the agent's tool read inside the reader's confinement:
// the helper runs in the read's work folder with the read's environment, so
// a key in this process's environment never reaches it, and the real engine
// still reads the picture.
TEST(LocalOcr, AnImageIsReadConfinedWithoutTheHostsKeys) {
    test::ScopedEnv env;
    env.set("SOME_SERVICE_API_KEY", "sk-planted-0123456789");
    test::CommandHarness h;
    const fs::path ws = h.root() / "ws";
    fs::create_directories(ws);
    ASSERT_TRUE(test::render_text_image(ws / "shot.png"));
    const std::string b64 = util::base64_encode(test::read_file(ws / "shot.png"));
    auto attached = [&] {
        return h.ok("ocr_image_attachment", {{"fileName", "截图.png"}, {"base64Data", b64}});
    };
    auto tool = [&] { return run_ocr_read_image(ws, {{"path", "shot.png"}}); };

    for (const json::Json& r : {attached(), tool()})
        EXPECT_TRUE(
            test::without_cjk_blanks(r["text"].get<std::string>()).starts_with(test::kOcrLineZh))
            << r.dump();

    ProbedReader reader;
    for (const json::Json& r : {attached(), tool()}) {
        const std::string seen = r["text"].get<std::string>();
        EXPECT_EQ(seen.find("SOME_SERVICE_API_KEY"), std::string::npos) << seen;
        EXPECT_NE(seen.find("OMP_THREAD_LIMIT"), std::string::npos) << seen;
        // The helper's temporary folder is the read's own work folder.
        EXPECT_NE(seen.find("TMPDIR=" + (office::read_work_base()->string())), std::string::npos)
            << seen;
    }
}

}  // namespace
}  // namespace tq::automation
