// The PDF reader: refusals, the string and stream scan, the readable-text
// rules, embedded images for OCR and the text-layer child under its limits.
#include "office/pdf_text.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <atomic>
#include <mutex>

#include "automation/local_ocr.hpp"
#include "office/office_fixtures.hpp"
#include "office/page_ocr.hpp"
#include "platform/runtime_dir.hpp"
#include "support/fake_program.hpp"
#include "support/office_convert.hpp"
#include "support/temp_dir.hpp"
#include "support/text_image.hpp"
#include "office/document_text.hpp"
#include "util/encoding.hpp"

namespace tq::office {
namespace {

namespace fs = std::filesystem;

std::string deflate(std::string_view data) {
    uLongf size = compressBound(data.size());
    std::string out(size, '\0');
    EXPECT_EQ(compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                       data.size()),
              Z_OK);
    out.resize(size);
    return out;
}

std::string stream_object(std::string_view data) {
    return fmt::format("1 0 obj\n<< /Length {} >>\nstream\r\n{}\nendstream\nendobj\n", data.size(), data);
}

using test::pdf_with;

// A JPEG-looking run of exactly `size` bytes (start and end markers only).
std::string jpeg(size_t size) { return "\xFF\xD8\xFF" + std::string(size - 5, 'j') + "\xFF\xD9"; }
std::string png(size_t size) {
    return "\x89PNG\r\n\x1A\n" + std::string(size - 16, 'p') + "IEND\xAE\x42\x60\x82";
}

// No text layer: the extractor is a program that fails.
PdfReaderOptions no_text_layer() { return {.extractor = "/bin/false"}; }

// Installs an OCR stand-in for one test and counts its calls.
class OcrStandin {
  public:
    explicit OcrStandin(std::function<Result<std::string>(std::string_view name)> answer) {
        set_page_image_ocr([this, answer](const fs::path& dir, std::string_view name, std::string_view b64)
                               -> Result<std::string> {
            std::lock_guard lock(mu);
            names.emplace_back(name);
            work_dir = dir;
            struct stat st {};
            work_dir_mode = ::stat(dir.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
            EXPECT_TRUE(util::base64_decode(b64).has_value());
            return answer(name);
        });
    }
    ~OcrStandin() { set_page_image_ocr(nullptr); }
    std::mutex mu;
    std::vector<std::string> names;
    fs::path work_dir;
    mode_t work_dir_mode = 0;
};

TEST(PdfText, RefusesNonPdfAndEncryptedFiles) {
    for (std::string bad : {"", "%PDF", "\xEF\xBB\xBF%PDF-1.4\n", " %PDF-1.4\n", "PK\x03\x04"}) {
        auto r = read_pdf_text(bad, no_text_layer());
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), kPdfHeaderRefused);
    }
    // Inside a content stream counts too.
    auto r = read_pdf_text(pdf_with(stream_object("BT (/Encrypt) Tj ET")), no_text_layer());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kPdfEncryptedRefused);
}

TEST(PdfText, ScriptTriggersAreNamedInTheirOrderAndNeverRun) {
    struct Case {
        const char* keys;
        const char* suffix;
    };
    const Case cases[] = {
        {"/JavaScript 2 0 R /OpenAction 3 0 R",
         "（已拦截并忽略活动脚本触发器：/OpenAction, /JavaScript）"},
        {"/AA << /O << /S /JavaScript /JS (app.alert(1)) >> >>",
         "（已拦截并忽略活动脚本触发器：/AA, /JS, /JavaScript）"},
        // A view to open at or a page action without a script is no trigger.
        {"/OpenAction [3 0 R /XYZ null null 0]", ""},
        {"/AA << /O << /S /GoTo /D [3 0 R /Fit] >> >>", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        const std::string body =
            fmt::format("<< {} >>\n", c.keys) + stream_object("BT (Hello World) Tj ET");
        auto r = read_pdf_text(pdf_with(body), no_text_layer());
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->text, "Hello World");
        EXPECT_EQ(r->note, std::string("纯 Qenta 本地流式文本提取") + c.suffix);
    }
}

TEST(PdfText, StringsOfTheContentStreams) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"BT (Hello World) Tj ET", "Hello World"},
        {"BT (Hel) Tj (lo) Tj ET BT (next) Tj ET", "Hello\nnext"},
        {"BT (a) Tj T* (b) Tj ET", "a\nb"},
        {"BT <48656C6C6F> Tj ET", "Hello"},
        {"BT <48 65 6c\n6C 6F> Tj ET", "Hello"},
        {"BT <41> Tj ET", ""},                  // three bytes or fewer of content
        {"BT <4142G3> Tj ET", ""},              // not all hex
        {"BT <FEFF00480069> Tj ET", "Hi"},      // UTF-16BE
        {"BT <414> Tj ET", ""},
        {"BT <41424> Tj ET", "AB@"},            // a lone last digit reads as if followed by 0
        {"BT (a\\(b\\)\\\\c\\tq) Tj ET", "a(b)\\c\tq"},
        {"BT (\\101\\102\\0053\\q) Tj ET", "AB\x05" "3q"},
        {"BT (x(nested)y) Tj ET", "x(nested)y"},
        {"BT (\xFE\xFF\x4E\x2D\x65\x87) Tj ET", "中文"},
        {"BT (   ) Tj ET", ""},
        {"q 1 0 0 1 0 0 cm Q", ""},             // no text operator: passed over
    };
    for (const auto& [content, text] : cases)
        EXPECT_EQ(scan_pdf_content_streams(pdf_with(stream_object(content))), text) << content;
    // Deflated streams are inflated; one that does not inflate is read raw.
    EXPECT_EQ(scan_pdf_content_streams(pdf_with(stream_object(deflate("BT (packed) Tj ET")))), "packed");
    std::string broken = deflate("BT (lost) Tj ET");
    broken.resize(broken.size() / 2);
    EXPECT_EQ(scan_pdf_content_streams(pdf_with(stream_object("x\x9c" "BT (raw) Tj ET"))), "raw");
    // A partial inflation is discarded, not scanned.
    EXPECT_EQ(scan_pdf_content_streams(pdf_with(stream_object(broken))).find("lo"), std::string::npos);
}

TEST(PdfText, ScanIsBoundedAsAWhole) {
    // Many small bombs, each inflating to the per-stream cap, stop at the
    // overall cap instead of adding up.
    const std::string bomb = deflate(std::string(kPdfStreamMaxBytes + 1024, ' ') + "BT (x) Tj ET");
    std::string body;
    const size_t bombs = kPdfScanMaxInflated / kPdfStreamMaxBytes + 8;
    for (size_t i = 0; i < bombs; ++i) body += stream_object(bomb);
    body += stream_object("BT (after the cap) Tj ET");
    EXPECT_EQ(scan_pdf_content_streams(pdf_with(body)), "");
    // Streams that break off a byte short of the per-stream cap are inflated
    // whole before they are found broken: that work counts the same.
    std::string short_of_cap = deflate(std::string(kPdfStreamMaxBytes - 1, ' '));
    short_of_cap.resize(short_of_cap.size() - 4);  // no checksum: the stream never ends
    std::string broken_body;
    for (size_t i = 0; i < bombs; ++i) broken_body += stream_object(short_of_cap);
    broken_body += stream_object("BT (after the cap) Tj ET");
    EXPECT_EQ(scan_pdf_content_streams(pdf_with(broken_body)), "");
    // Collected text stops at its own cap.
    const std::string line = "BT (" + std::string(1000, 'a') + ") Tj ET\n";
    std::string big;
    for (size_t i = 0; i < 100; ++i) big += line;
    const std::string packed = stream_object(deflate(big));
    std::string many;
    for (size_t i = 0; i < kPdfScanMaxText / 100'000 + 4; ++i) many += packed;
    EXPECT_LE(scan_pdf_content_streams(pdf_with(many)).size(), kPdfScanMaxText);
}

TEST(PdfText, GarbledTest) {
    const std::string odd = "\xC3\xBF";  // ÿ: not among the readable characters
    auto times = [](std::string_view s, size_t n) {
        std::string out;
        for (size_t i = 0; i < n; ++i) out += s;
        return out;
    };
    EXPECT_FALSE(is_garbled_text(times(odd, 7)));
    EXPECT_TRUE(is_garbled_text(times(odd, 8)));
    EXPECT_FALSE(is_garbled_text(times(odd, 4) + " 中文，abc"));  // 6 of 10 readable
    EXPECT_TRUE(is_garbled_text(times(odd, 5) + " 中文，a"));    // 4 of 9
    EXPECT_FALSE(is_garbled_text("（）【】《》“”‘’、，。；：？！—…·"));
}

TEST(PdfText, ShortStreamTextGoesToOcrFirst) {
    OcrStandin ocr([](std::string_view) { return std::string("  识别出的文字 \n"); });
    const std::string image = jpeg(1024);
    auto read = [&](size_t chars) {
        return read_pdf_text(pdf_with(stream_object("BT (" + std::string(chars, 'x') + ") Tj ET") + image),
                             no_text_layer());
    };
    auto short_text = read(39);
    ASSERT_TRUE(short_text);
    EXPECT_EQ(short_text->text, "--- 扫描页 1 (Tesseract 离线 OCR) ---\n识别出的文字");
    EXPECT_EQ(short_text->note, "PDF 文本层不可用，已自动降级 Tesseract 离线 OCR");
    auto long_text = read(40);
    ASSERT_TRUE(long_text);
    EXPECT_EQ(long_text->text, std::string(40, 'x'));
    EXPECT_EQ(long_text->note, "纯 Qenta 本地流式文本提取");
    EXPECT_EQ(ocr.names.size(), 1u);
    // The page images lived in a private folder of their own, gone afterwards.
    EXPECT_EQ(ocr.work_dir.parent_path(), *platform::private_runtime_dir());
    EXPECT_EQ(ocr.work_dir_mode, 0700u);
    EXPECT_FALSE(fs::exists(ocr.work_dir));
}

TEST(PdfText, WhatIsLeftWhenOcrFindsNothing) {
    // The default engine is missing: every image gives no text.
    const std::string image = jpeg(2048);
    auto read = [&](const std::string& content) {
        return read_pdf_text(pdf_with(stream_object(content) + image), no_text_layer());
    };
    auto short_readable = read("BT (" + std::string(39, 'x') + ") Tj ET");
    ASSERT_TRUE(short_readable);
    EXPECT_EQ(short_readable->note, "纯 Qenta 本地流式文本提取");
    for (const std::string& content : std::vector<std::string>{"q Q BT ET", "BT (" + std::string(50, '\x01') + "x) Tj ET"}) {
        auto r = read(content);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->text, kPdfNothingUsable);
        EXPECT_EQ(r->note, "扫描件/无内嵌文本流");
    }
}

TEST(PdfText, ImageBounds) {
    const std::vector<std::pair<std::string, size_t>> cases = {
        {jpeg(1023), 0}, {jpeg(1024), 1},
        {png(511), 0}, {png(512), 1}, {png(kPdfImageMaxBytes), 1}, {png(kPdfImageMaxBytes + 1), 0},
        {jpeg(kPdfImageMaxBytes), 1}, {jpeg(kPdfImageMaxBytes + 1), 0},
    };
    for (const auto& [bytes, found] : cases)
        EXPECT_EQ(find_pdf_images("%PDF-" + bytes + "tail").size(), found) << bytes.size();
    // Floods of false starts end in one linear pass.
    std::string jpeg_starts, png_starts;
    while (jpeg_starts.size() < 20 * 1024 * 1024) jpeg_starts += "\xFF\xD8\xFF";
    while (png_starts.size() < 20 * 1024 * 1024) png_starts += "\x89PNG\r\n\x1A\n";
    EXPECT_TRUE(find_pdf_images(jpeg_starts).empty());
    EXPECT_TRUE(find_pdf_images(png_starts).empty());
}

TEST(PdfText, SixOfTenImagesReachOcrAndBlankPagesKeepTheirNumbers) {
    OcrStandin ocr([](std::string_view name) {
        return name == "pdf_page_2.jpg" ? std::string(" \n ") : fmt::format("第{}页", name);
    });
    std::string images;
    for (int i = 0; i < 10; ++i) images += (i == 3 ? png(600) : jpeg(1100)) + "\n";
    auto r = read_pdf_text(pdf_with(images), no_text_layer());
    ASSERT_TRUE(r);
    EXPECT_EQ(ocr.names, (std::vector<std::string>{"pdf_page_1.jpg", "pdf_page_2.jpg", "pdf_page_3.jpg",
                                                   "pdf_page_4.png", "pdf_page_5.jpg", "pdf_page_6.jpg"}));
    EXPECT_TRUE(r->text.starts_with("--- 扫描页 1 (Tesseract 离线 OCR) ---\n第pdf_page_1.jpg页\n\n"
                                    "--- 扫描页 3 (Tesseract 离线 OCR) ---\n"))
        << r->text;
    EXPECT_EQ(r->text.find("扫描页 2"), std::string::npos);
}

// A page the engine could not finish loses its text: the read says which
// and why rather than answer without it. An image it cannot decode is no
// page (the search finds false starts too) and is passed over.
TEST(PdfText, APageTheEngineCouldNotReadIsReported) {
    OcrStandin ocr([](std::string_view name) -> Result<std::string> {
        if (name == "pdf_page_1.jpg") return fail(fmt::format("Tesseract 本地 OCR 未能识别：{}", automation::kOcrUndecodable));
        if (name == "pdf_page_3.jpg") return fail(std::string("Tesseract 本地 OCR 未能识别：识别超出 CPU 时间上限（60 秒）"));
        return fmt::format("第{}页", name);
    });
    std::string images;
    for (int i = 0; i < 3; ++i) images += jpeg(1100) + "\n";
    auto r = read_pdf_text(pdf_with(images), no_text_layer());
    ASSERT_FALSE(r) << r->text;
    EXPECT_EQ(r.error(), "扫描页 3 识别失败：Tesseract 本地 OCR 未能识别：识别超出 CPU 时间上限（60 秒）");
    auto two = read_pdf_text(pdf_with(jpeg(1100) + "\n" + jpeg(1100)), no_text_layer());
    ASSERT_TRUE(two) << two.error();
    EXPECT_EQ(two->text, "--- 扫描页 2 (Tesseract 离线 OCR) ---\n第pdf_page_2.jpg页");
}

TEST(PdfText, TextLayerChildFailuresFallThrough) {
    test::TempDir dir;
    const std::string pdf = pdf_with(stream_object("BT (" + std::string(60, 'z') + ") Tj ET"));
    struct Case {
        std::string name, script, text, note;
        uint64_t memory = 1'073'741'824;
    };
    const std::vector<Case> cases = {
        {"works", "cat >/dev/null; echo '  text layer line  '", "text layer line", "纯 Qenta Poppler pdftotext 文本层 (CMap/Unicode)"},
        {"limit", "ulimit -v", "1048576", "纯 Qenta Poppler pdftotext 文本层 (CMap/Unicode)"},
        {"hangs", "exec /bin/sleep 30", std::string(60, 'z'), "纯 Qenta 本地流式文本提取"},
        {"crashes", "echo partial; kill -SEGV $$", std::string(60, 'z'), "纯 Qenta 本地流式文本提取"},
        {"fails", "echo words; exit 3", std::string(60, 'z'), "纯 Qenta 本地流式文本提取"},
        {"blank", "echo '   '", std::string(60, 'z'), "纯 Qenta 本地流式文本提取"},
        {"garbled", "printf '\\303\\277%.0s' 1 2 3 4 5 6 7 8 9", std::string(60, 'z'), "纯 Qenta 本地流式文本提取"},
        // Past its address-space limit the child's allocation fails.
        {"allocates", "v=$(/usr/bin/head -c 200000000 /dev/zero | /usr/bin/tr '\\0' x); echo big text",
         std::string(60, 'z'), "纯 Qenta 本地流式文本提取", 64u << 20},
    };
    for (const Case& c : cases) {
        test::write_script(dir / c.name, c.script);
        // Only the hanging child meets the time limit; the others must finish
        // however slow the machine is, so theirs is far away.
        PdfReaderOptions options{.extractor = (dir / c.name).string(),
                                 .extractor_time_limit = c.name == "hangs" ? std::chrono::milliseconds(300)
                                                                           : std::chrono::milliseconds(30'000),
                                 .extractor_address_space = c.memory};
        if (c.name == "allocates") options.extractor_time_limit = std::chrono::seconds(60);
        auto r = read_pdf_text(pdf, options);
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->text, c.text) << c.name;
        EXPECT_EQ(r->note, c.note) << c.name;
    }
}

TEST(PdfText, TextLayerOfALibreOfficePdf) {
    const std::string fodt = R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.text">
<office:body><office:text><text:p>季度安全检查报告</text:p><text:p>Quarterly inspection report</text:p></office:text></office:body></office:document>
)";
    auto pdf = test::convert_with_libreoffice(fodt, {"fodt", "pdf", "", "pdf"});
    ASSERT_TRUE(pdf) << pdf.error();
    auto r = read_pdf_text(*pdf);
    ASSERT_TRUE(r) << r.error();
    EXPECT_NE(r->text.find("季度安全检查报告"), std::string::npos) << r->text;
    EXPECT_NE(r->text.find("Quarterly inspection report"), std::string::npos);
    // LibreOffice writes an /OpenAction for the first view: no script, nothing to tell.
    EXPECT_EQ(r->note, "纯 Qenta Poppler pdftotext 文本层 (CMap/Unicode)");
}

TEST(PdfText, ScannedPageIsReadByTheRealEngine) {
    test::TempDir dir;
    ASSERT_TRUE(test::render_text_image(dir / "page.jpg"));
    const std::string pdf = test::scanned_pdf(test::read_file(dir / "page.jpg"));
    auto doc = document_to_text("scan.pdf", util::base64_encode(pdf), std::nullopt);
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(test::without_cjk_blanks(doc->text),
              test::without_cjk_blanks(fmt::format("--- 扫描页 1 (Tesseract 离线 OCR) ---\n{}\n{}", test::kOcrLineZh,
                                                   test::kOcrLineEn)));
}

// A scanned page whose image does not decode (a JPEG of sample precision 7)
// is told in its place, and the pages around it are read.
TEST(PdfText, AScannedPageThatDoesNotDecodeIsTold) {
    test::TempDir dir;
    ASSERT_TRUE(test::render_text_image(dir / "page.jpg"));
    const std::string good = test::read_file(dir / "page.jpg");
    std::string bad = good;
    const size_t frame = bad.find("\xFF\xC0");
    ASSERT_NE(frame, std::string::npos);
    bad[frame + 4] = 7;  // the marker, its length, then the precision
    std::string objects;
    int id = 1;
    const std::string* pages[] = {&good, &bad, &good};
    for (const std::string* page : pages)
        objects += fmt::format(
            "{} 0 obj\n<< /Type /XObject /Subtype /Image /Width 900 /Height 240 /ColorSpace /DeviceRGB "
            "/BitsPerComponent 8 /Filter /DCTDecode /Length {} >>\nstream\n{}\nendstream\nendobj\n",
            id++, page->size(), *page);
    auto doc = document_to_text("scan.pdf", util::base64_encode(pdf_with(objects)), std::nullopt);
    ASSERT_TRUE(doc) << doc.error();
    const std::string text = test::without_cjk_blanks(doc->text);
    const std::string page = test::without_cjk_blanks(fmt::format("{}\n{}", test::kOcrLineZh, test::kOcrLineEn));
    EXPECT_NE(text.find(test::without_cjk_blanks("--- 扫描页 1 (Tesseract 离线 OCR) ---\n") + page), std::string::npos)
        << doc->text;
    EXPECT_NE(text.find(test::without_cjk_blanks("--- 扫描页 3 (Tesseract 离线 OCR) ---\n") + page), std::string::npos)
        << doc->text;
    EXPECT_NE(doc->text.find("--- 扫描页 2 识别失败："), std::string::npos) << doc->text;
    EXPECT_NE(doc->text.find(fmt::format("{} ---", automation::kOcrUndecodable)), std::string::npos) << doc->text;
}

}  // namespace
}  // namespace tq::office
