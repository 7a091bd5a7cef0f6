// The OCR helper run in this process, as a read does it; kept apart from the
// confined forms so the reader program links only what it runs.
#include <fmt/format.h>

#include <array>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "automation/local_ocr.hpp"
#include "util/encoding.hpp"
#include "util/ids.hpp"
#include "util/process.hpp"
#include "util/program_lookup.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tq::automation {

namespace fs = std::filesystem;

namespace {

// Entries are lower case and have no dot, the form lower_extension produces.
constexpr std::array<std::string_view, 8> kImageExtensions = {"png", "jpg", "jpeg", "bmp",
                                                              "gif", "tif", "tiff", "webp"};

// One instance for the whole process, created on first use: a path put in by set_ocr_helper_path
// applies to each later recognition.
util::ProgramBeside& ocr_helper() {
    static util::ProgramBeside helper("tavro-ocr");
    return helper;
}

bool accepted_extension(std::string_view ext) {
    for (auto e : kImageExtensions)
        if (e == ext) return true;
    return false;
}

// The extension without its dot, ASCII lower-cased; empty when there is none.
std::string lower_extension(const fs::path& p) {
    std::string ext = p.extension().string();
    if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
    return util::to_lower_ascii(ext);
}

// The inherited environment with the engine's thread pool held to one thread:
// its worker threads spin while waiting and, on a busy machine, make a
// one-second recognition take half a minute.
util::Environment helper_environment() {
    return util::inherited_environment_with("OMP_THREAD_LIMIT", "1");
}

// The error is dropped on purpose: a leftover temporary file must not turn a finished recognition
// into a failure.
void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// The bytes of an image the user gave, checked before any read starts.
Status check_image_size(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > kOcrMaxImageBytes)
        return fail("OCR 图片大小必须在 1B ~ 16MB 之间");
    return ok();
}

}  // namespace

Result<std::string> decode_image_base64(std::string_view data) {
    std::string_view payload = data;
    // A data URL such as "data:image/png;base64,AAAA" keeps only what follows its first comma.
    // Bare Base64 has no comma in its alphabet and is taken whole.
    if (const auto comma = payload.find(','); comma != std::string_view::npos)
        payload = payload.substr(comma + 1);
    auto bytes = util::base64_decode(util::trim_view(payload));
    if (!bytes) return fail(fmt::format("图片 Base64 解码失败: {}", bytes.error()));
    TRY_VOID(check_image_size(*bytes));
    return std::move(*bytes);
}

bool is_ocr_image(const fs::path& path) { return accepted_extension(lower_extension(path)); }

// The count is of characters in the trimmed text, not bytes. An image without text is still a
// success, with ok true, zero characters and a note that says so.
OcrResult ocr_result(std::string language, std::string_view raw_text) {
    OcrResult r;
    r.language = std::move(language);
    r.text = util::trim(raw_text);
    r.chars = util::char_count(r.text);
    r.note = r.chars > 0 ? fmt::format("离线本地 OCR 提取 {} 字", r.chars)
                         : std::string("图片中未检测到清晰印刷体文字");
    return r;
}

json::Json ocr_result_json(const OcrResult& r) {
    return json::Json::object({{"ok", r.ok},
                               {"engine", r.engine},
                               {"language", r.language},
                               {"text", r.text},
                               {"chars", r.chars},
                               {"note", r.note}});
}

fs::path ocr_helper_path() { return ocr_helper().path(); }

void set_ocr_helper_path(fs::path helper) { ocr_helper().replace(std::move(helper)); }

// Checks the file, runs the helper on it under the given limits, and reads a JSON object with
// language and text from its output. It returns only after the run has ended, which
// ocr_image_bytes relies on to remove its file.
Result<OcrResult> ocr_image_file(const fs::path& path, const OcrRunLimits& limits) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return fail("OCR 图片文件不存在");
    if (!is_ocr_image(path))
        return fail("仅支持 PNG / JPG / BMP / WebP / TIFF / GIF 图片进行本地 OCR");
    const auto size = fs::file_size(path, ec);
    if (ec) return fail(fmt::format("读取图片属性失败: {}", ec.message()));
    if (size > kOcrMaxImageBytes) return fail("图片大小超过 16MB 本地 OCR 上限");

    // The path travels as an argument, never as script text: nothing in it is interpreted.
    fs::path full = fs::weakly_canonical(path, ec);
    // If the path cannot be resolved, the helper gets it as the caller gave it.
    if (ec) full = path;
    util::ProcessSpec spec;
    spec.argv = {ocr_helper_path().string(), full.string()};
    spec.env = helper_environment();
    spec.time_limit = limits.time_limit;
    spec.address_space_limit = limits.address_space;
    spec.cpu_seconds_limit = static_cast<uint64_t>(limits.cpu.count());
    // Room for 64 MiB of output, far above the recognised text that is expected, since JSON
    // escapes can make the same text longer.
    spec.stdout_cap = 4 * kOcrMaxImageBytes;
    spec.stderr_cap = 64 * 1024;
    spec.end_descendants = true;
    auto run = util::run_process(spec);
    if (!run) return fail(fmt::format("拉起 Tesseract 本地 OCR 失败: {}", run.error()));
    // The time limit and the CPU signal are tested before the general failure below, which would
    // otherwise report both as an abnormal exit or with whatever the helper had printed.
    if (run->timed_out) return fail("Tesseract 本地 OCR 未能识别：识别超时");
    // The soft CPU limit signals; the hard one a second later kills.
    if (run->term_signal == SIGXCPU)
        return fail(fmt::format("Tesseract 本地 OCR 未能识别：识别超出 CPU 时间上限（{} 秒）",
                                limits.cpu.count()));
    if (!run->success()) {
        // The helper's error output may hold any bytes, so it is made valid UTF-8 before it is
        // trimmed and cut to 240 characters.
        std::string cause = util::take_chars(util::trim(util::sanitize_utf8(run->err)), 240);
        // With nothing printed, a signal is named by its number; a plain failing exit gives the
        // hint about language packs instead.
        if (cause.empty()) {
            cause = run->term_signal != 0
                        ? fmt::format("识别进程异常退出（信号 {}）", run->term_signal)
                        : std::string("请确认已安装 Tesseract 语言包或改用多模态视觉模型");
        }
        return fail(fmt::format("Tesseract 本地 OCR 未能识别：{}", cause));
    }
    auto parsed = json::parse(util::trim(util::sanitize_utf8(run->out)));
    if (!parsed) return fail(fmt::format("解析 Tesseract OCR 输出失败: {}", parsed.error()));
    // These values stand when a member is missing or is not text, so output without a "text"
    // member becomes the answer for an image with no text.
    std::string language = "system";
    std::string text;
    if (parsed->is_object()) {
        if (auto it = parsed->find("language"); it != parsed->end() && it->is_string())
            language = it->get<std::string>();
        if (auto it = parsed->find("text"); it != parsed->end() && it->is_string())
            text = it->get<std::string>();
    }
    return ocr_result(std::move(language), text);
}

// Writes the bytes to a temporary file because the helper takes a path, then recognises that file
// and removes it.
Result<OcrResult> ocr_image_bytes(const fs::path& base_dir, std::string_view file_name,
                                  std::string_view bytes) {
    std::string ext = lower_extension(fs::path(std::string(file_name)));
    // The extension must be one that ocr_image_file accepts, or it would refuse the file written
    // here. So "photo" and "scan.pdf" are both stored as .png.
    if (!util::is_valid_utf8(ext) || !accepted_extension(ext)) ext = "png";
    // Checked before the directory is made, so a refused image leaves nothing on disk.
    TRY_VOID(check_image_size(bytes));

    const fs::path dir = base_dir / "tmp-ocr";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(fmt::format("创建临时 OCR 目录失败: {}", ec.message()));
    // The id keeps recognitions that share the directory from writing to the same file.
    const fs::path file =
        dir / fmt::format("ocr-{}.{}", util::make_id("", 32, util::IdForm::Simple), ext);
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Closed by hand before the test: buffered bytes may reach the disk only now, and a full
        // disk would go unnoticed if the destructor did the closing.
        out.close();
        if (!out) {
            remove_quietly(file);
            return fail(
                fmt::format("写入临时 OCR 图片失败: {}", std::generic_category().message(errno)));
        }
    }
    auto outcome = ocr_image_file(file);
    // Runs after success and failure alike; the outcome holds its own text and no longer needs the
    // file.
    remove_quietly(file);
    return outcome;
}

Result<OcrResult> ocr_image_base64(const fs::path& base_dir, std::string_view file_name,
                                   std::string_view data) {
    // Decoding comes first, so bad Base64 or a wrong size returns before anything is written.
    return ocr_image_bytes(base_dir, file_name, TRY(decode_image_base64(data)));
}

}  // namespace tq::automation
