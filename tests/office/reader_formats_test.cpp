// Every kind of file the readers take, read through the pre-started reader
// exactly as an attachment or a picture is: each reads under the read's
// confinement, as this user and (when that is root) as an ordinary one.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>

#include "office/flat_odf.hpp"
#include "office/office_fixtures.hpp"
#include "office/reader_child.hpp"
#include "support/hostile_files.hpp"
#include "support/office_convert.hpp"
#include "support/temp_dir.hpp"
#include "support/text_image.hpp"
#include "support/xlsb_writer.hpp"
#include "util/process.hpp"
#include "util/program_lookup.hpp"
#include "util/text.hpp"

namespace tq::office {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Builds one sample file per format, reads them all through the office readers and checks the text
// or error each gives. every_format makes the samples, read_folder turns a folder into
// tab-separated READ lines, parse turns those lines back into outcomes, and expect_every_case
// compares them with the samples. The text form lets the same check serve a read in this process
// and one in a child process. When run as root, the second test starts this same binary again as
// an ordinary user, with this variable naming the folder, and parses what it prints.
constexpr const char* kFolderVar = "TQ_READER_FORMATS_FOLDER";

// A file and a text its reading holds (its error, when `refused`).
struct Case {
    // Serves as file name, as key in the parsed results and, by its ending, as the choice of
    // reader, so it must be unique and hold no tab or newline.
    std::string name;
    std::string bytes;
    // Looked for only in the start of the text that read_folder keeps, after its tabs and newlines
    // have become spaces.
    std::string expect;
    bool refused = false;
};

// A failed conversion is recorded and gives empty bytes, so the other formats are still built and
// read.
std::string converted(std::string_view source, const test::OfficeConversion& how) {
    auto bytes = test::convert_with_libreoffice(source, how);
    EXPECT_TRUE(bytes) << how.convert_to << ": " << bytes.error();
    return bytes ? *bytes : std::string();
}

// Runs convert with the given arguments plus an output path in a temporary folder, and returns the
// JPEG's bytes. The .jpg ending of that path is what selects the format.
std::string rendered(const std::vector<std::string>& convert_args) {
    test::TempDir dir;
    const auto convert = util::find_program("convert");
    if (!convert) {
        ADD_FAILURE() << "ImageMagick's convert is not installed";
        return {};
    }
    util::ProcessSpec spec;
    spec.argv = {convert->string()};
    spec.argv.insert(spec.argv.end(), convert_args.begin(), convert_args.end());
    spec.argv.push_back((dir / "page.jpg").string());
    spec.time_limit = 300s;
    auto run = util::run_process(spec);
    EXPECT_TRUE(run && run->success()) << (run ? run->err : run.error());
    return test::read_file(dir / "page.jpg");
}

// A letter page scanned at 600 dpi and filled to the margins with 9-point
// lines of English and Chinese: the densest page an office scanner makes.
std::string dense_scan_600_dpi() {
    const std::vector<std::string> words = {"invoice", "total",   "amount",  "warehouse",
                                            "report",  "payment", "account", "delivery"};
    const std::string zh = "本地离线识别发票合计金额仓库季度报告检查发货付款账户余额客户订单交付";
    std::string text;
    for (int line = 0; line < 64; ++line) {
        if (line % 2 == 0) {
            for (int w = 0; w < 14; ++w) text += words[(line * 3 + w * 5) % words.size()] + " ";
            text += std::to_string(10'000 + line * 137);
        } else {
            // Each of these characters is three bytes of UTF-8.
            const size_t count = zh.size() / 3;
            for (int c = 0; c < 52; ++c) text += zh.substr((line * 7 + c * 11) % count * 3, 3);
        }
        text += '\n';
    }
    // 5100 by 6600 pixels at 600 dpi is 8.5 by 11 inches. The density also scales the 9-point
    // type, so both have to change together.
    return rendered({"-density", "600", "-size", "5100x6600", "xc:white", "-font", "Noto-Sans-CJK-SC",
                     "-pointsize", "9", "-fill", "black", "-annotate", "+200+300", text, "-type",
                     "Grayscale", "-quality", "85"});
}

std::vector<Case> every_format() {
    const std::string report =
        test::flat_text_document("<text:p>Quarterly inspection report of the eastern warehouse</text:p>");
    // The cases made from this book look for a cell of its last row, so a reader that stops early
    // fails them.
    const std::string book = test::flat_spreadsheet(
        {{"明细", {{"区域", "金额"}, {"华东", "1200"}, {"华南", "800"}}}});
    test::TempDir dir;
    EXPECT_TRUE(test::render_text_image(dir / "picture.png"));
    EXPECT_TRUE(test::render_text_image(dir / "page.jpg"));
    auto small_xls = test::hostile_file("mini-stream.xls");
    EXPECT_TRUE(small_xls) << small_xls.error();
    // The file with a null byte is given its length, 7 (3 + 1 + 3 bytes), because a string built
    // from the bare literal would end at the null. That null is byte 4, the position its expected
    // error names.
    return {
        {"说明.txt", "纯文本 plain text", "纯文本 plain text"},
        {"笔记.md", "# 标题\n正文", "正文"},
        {"数据.csv", "区域,金额\n华东,1200\n", "华东"},
        {"数据.tsv", "区域\t金额\n华东\t1200\n", "华东"},
        {"报告.docx", converted(report, {"fodt", "docx:MS Word 2007 XML", "", "docx"}),
         "eastern warehouse"},
        {"演示.pptx", converted(test::flat_presentation({"开场", "要点"}), {"fodp", "pptx", "", "pptx"}),
         "要点"},
        {"书.epub", converted(report, {"fodt", "epub", "", "epub"}), "eastern warehouse"},
        {"报告.pdf", converted(report, {"fodt", "pdf", "", "pdf"}), "eastern warehouse"},
        {"表.xlsx", converted(book, {"fods", "xlsx", "", "xlsx"}), "华南"},
        {"表.xls", converted(book, {"fods", "xls:MS Excel 97", "", "xls"}), "华南"},
        {"一格.xls", small_xls ? *small_xls : "", "42"},
        {"表.ods", converted(book, {"fods", "ods", "", "ods"}), "华南"},
        {"表.xlsb", test::write_xlsb({{"明细", {{0, {{0, std::string("区域")}}}, {1, {{0, std::string("华东")}}}}}}), "华东"},
        {"邮件.eml", "From: a@example.com\r\nSubject: 周报\r\n\r\n本周完成验收。\r\n", "本周完成验收"},
        {"日程.ics",
         "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nSUMMARY:季度评审\r\nDTSTART:20260105T090000Z\r\n"
         "END:VEVENT\r\nEND:VCALENDAR\r\n",
         "季度评审"},
        {"纪要.rtf", "{\\rtf1\\ansi Meeting minutes approved\\par}", "Meeting minutes approved"},
        {"扫描.pdf", test::scanned_pdf(test::read_file(dir / "page.jpg")), std::string(test::kOcrLineEn)},
        {"密集扫描.pdf", test::scanned_pdf(dense_scan_600_dpi()), "warehouse"},
        {"图片.png", test::read_file(dir / "picture.png"), std::string(test::kOcrLineEn)},
        {"空字符.txt", std::string("前\0后", 7), "第 4 个字节是空字符", true},
    };
}

// One line for each file of `folder`: its name, whether it read, the
// milliseconds it took and the start of its text or its error.
std::string read_folder(const fs::path& folder) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.is_regular_file()) files.push_back(e.path());
    // Directory iteration has no set order; sorting keeps the output the same from run to run.
    std::sort(files.begin(), files.end());
    std::string lines;
    for (const auto& file : files) {
        const std::string name = file.filename().string();
        // The time covers loading the file from disk as well as reading its text.
        const auto started = std::chrono::steady_clock::now();
        std::string outcome;
        if (name.ends_with(".png")) {
            auto image = read_image_text(name, test::read_file(file), ReadSource::attachment);
            outcome = image ? "ok\t" + image->text : "error\t" + image.error();
        } else {
            auto doc = read_document_text(name, test::read_file(file), std::nullopt,
                                          ReadSource::attachment);
            outcome = doc ? "ok\t" + doc->text : "error\t" + doc.error();
        }
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - started)
                            .count();
        // The first tab ends the "ok" or "error" put in front above, so tabs within the text
        // itself do no harm here.
        const auto tab = outcome.find('\t');
        // Newlines and tabs in the text become spaces, which keeps each file on one line of
        // exactly five fields, as parse requires.
        lines += fmt::format("READ\t{}\t{}\t{}\t{}\n", name, outcome.substr(0, tab), ms,
                             util::replace_all(util::replace_all(util::take_chars(outcome.substr(tab + 1), 300),
                                                                 "\n", " "),
                                               "\t", " "));
    }
    return lines;
}

// What parse recovers from one READ line; `text` holds the error message when `ok` is false.
struct Outcome {
    bool ok = false;
    long ms = 0;
    std::string text;
};

std::map<std::string, Outcome> parse(const std::string& lines) {
    std::map<std::string, Outcome> out;
    for (const auto& line : util::split(lines, "\n")) {
        const auto f = util::split(line, "\t");
        // The child's output also carries googletest's own lines; whatever isn't a five-field READ
        // line is passed over.
        if (f.size() != 5 || f[0] != "READ") continue;
        out[f[1]] = {f[2] == "ok", std::stol(f[3]), f[4]};
    }
    return out;
}

// Goes through the expected cases rather than the results, so a file missing from the output is a
// failure, and the remaining cases are still checked. For a refused case the expected text is
// sought in the error.
void expect_every_case(const std::vector<Case>& cases, const std::map<std::string, Outcome>& read,
                       std::string_view who) {
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}, {}", who, c.name));
        const auto it = read.find(c.name);
        if (it == read.end()) {
            ADD_FAILURE() << "never read";
            continue;
        }
        EXPECT_EQ(it->second.ok, !c.refused) << it->second.text;
        EXPECT_NE(it->second.text.find(c.expect), std::string::npos) << it->second.text;
        std::cout << fmt::format("[ format ] {:<12} {:<14} {:>7} ms  {}\n", who, c.name, it->second.ms,
                                 it->second.ok ? "ok" : "refused");
    }
}

// Run by EveryFormatReadsThroughTheReader as an ordinary user.
TEST(ReaderFormats, ReadsTheFolderItIsGiven) {
    const char* folder = std::getenv(kFolderVar);
    // Without the variable there is no folder to read, so an ordinary run of the whole suite skips
    // this test.
    if (!folder) GTEST_SKIP() << "run by EveryFormatReadsThroughTheReader";
    std::cout << read_folder(folder) << std::flush;
}

TEST(ReaderFormats, EveryFormatReadsThroughTheReader) {
    // A dense page takes its OCR most of a minute on a loaded machine: the
    // read's own limits are the ones a user has.
    const std::vector<Case> cases = every_format();
    test::TempDir dir;
    const fs::path files = dir / "files";
    fs::create_directories(files);
    for (const auto& c : cases) test::write_file(files / c.name, c.bytes);

    expect_every_case(cases, parse(read_folder(files)), ::geteuid() == 0 ? "root" : "this user");
    // Only root can give the files away and switch to another user, so any other user is done
    // after the first pass.
    if (::geteuid() != 0) return;

    // The same files read by a host of an ordinary user's, with a runtime
    // folder of its own.
    const auto setpriv = util::find_program("setpriv");
    ASSERT_TRUE(setpriv) << "setpriv is needed to run as an ordinary user";
    fs::create_directories(dir / "run");
    // The samples and the runtime folder must exist by now, as this hands over what is there. The
    // iterator leaves out the top folder itself, hence the separate chown after the loop.
    for (const auto& e : fs::recursive_directory_iterator(dir.path()))
        ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0) << e.path();
    ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
    // Sets the mode to exactly 0700, which the XDG specification demands of a runtime folder,
    // along with ownership by its user.
    fs::permissions(dir / "run", fs::perms::owner_all);
    util::ProcessSpec spec;
    // The link is resolved here because /proc/self/exe, opened within setpriv, would name setpriv
    // and not this test binary.
    spec.argv = {setpriv->string(), "--reuid=65534", "--regid=65534", "--clear-groups",
                 fs::read_symlink("/proc/self/exe").string(),
                 "--gtest_filter=ReaderFormats.ReadsTheFolderItIsGiven"};
    // Home, runtime and temporary folders all lie in the tree just handed over, so the child can
    // write to them.
    util::Environment env{{kFolderVar, files.string()},
                          {"HOME", dir.path().string()},
                          {"XDG_RUNTIME_DIR", (dir / "run").string()},
                          {"TMPDIR", dir.path().string()},
                          {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"}};
    // Passed on only when set, so the child never gets an empty value in place of an absent one.
    for (const char* keep : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "LANG"})
        if (const char* v = std::getenv(keep)) env.emplace_back(keep, v);
    spec.env = env;
    // One limit for the whole child run, which reads every sample in turn.
    spec.time_limit = 30min;
    auto run = util::run_process(spec);
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(run->success()) << run->out << run->err;
    // The child's test expects nothing of the reads and passes even if they fail, so its exit
    // status is not enough and its lines are checked here.
    expect_every_case(cases, parse(run->out), "ordinary user");
}

}  // namespace
}  // namespace tq::office
