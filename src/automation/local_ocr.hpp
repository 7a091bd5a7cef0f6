#pragma once
// Offline OCR: an image goes to the `tavro-ocr` helper (libtesseract) as a
// child process and its printed text comes back. The user's and the agent's
// images are read inside a confined read (the reader child runs the helper);
// the in-process forms below are what that read itself, and a PDF's page
// OCR inside it, use. Every failure is a Chinese message in the error;
// nothing throws.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tq::automation {

inline constexpr std::string_view kOcrEngine = "Tesseract OCR (Offline libtesseract)";
inline constexpr uint64_t kOcrMaxImageBytes = 16'777'216;
// The most text one picture's recognition keeps, in bytes: no picture the
// helper takes (50 million pixels) holds this much. Its smallest legible
// glyphs, some 10 pixels square, fill it with half a million characters,
// 1.5 MB as CJK UTF-8. What a read answers beyond it is cut.
inline constexpr size_t kOcrMaxTextBytes = 2 * 1024 * 1024;
// How the helper's error ends when the image could not be decoded.
inline constexpr std::string_view kOcrUndecodable = "图片解码失败（文件损坏或格式不受支持）";

struct OcrResult {
    bool ok = true;
    std::string engine{kOcrEngine};
    std::string language;
    std::string text;
    uint64_t chars = 0;
    std::string note;
};

// The answer for the helper's language and text, trimmed and counted.
OcrResult ocr_result(std::string language, std::string_view raw_text);

// The command's answer: keys in the order ok, engine, language, text, chars, note.
json::Json ocr_result_json(const OcrResult& r);

// CPU seconds one recognition may take: the densest page measured, a
// letter page of 9-point lines scanned at 700 dpi, took 23 s on a machine
// loaded three times over. A read that runs the helper keeps room for it
// under its own hard CPU limit (office/reader_confinement).
inline constexpr uint64_t kOcrCpuSeconds = 60;

struct OcrRunLimits {
    // Long enough that a busy machine's clock never ends a recognition the
    // CPU limit allows; the read around it has a time limit of its own.
    std::chrono::milliseconds time_limit{4 * 1000 * kOcrCpuSeconds};
    // About twice what the largest image the helper accepts (50 million
    // colour pixels) needs; see docs/platform.md.
    uint64_t address_space = 1'610'612'736;
    // CPU seconds of one recognition (the engine's threads together).
    std::chrono::seconds cpu{kOcrCpuSeconds};
};

// The helper program: `tavro-ocr` next to this executable, unless replaced
// (tests point it at fakes; an empty path puts the default back).
std::filesystem::path ocr_helper_path();
void set_ocr_helper_path(std::filesystem::path helper);

// An image the helper takes, by its extension.
bool is_ocr_image(const std::filesystem::path& path);
// The bytes of a Base64 image (bare or a data URL), their size checked.
Result<std::string> decode_image_base64(std::string_view data);

// In this process: the helper run on one image file, or on bytes written to
// `base_dir`/tmp-ocr for the one recognition (`file_name` lends only its
// extension; `data` is Base64, bare or a data URL).
Result<OcrResult> ocr_image_file(const std::filesystem::path& path,
                                 const OcrRunLimits& limits = {});
Result<OcrResult> ocr_image_bytes(const std::filesystem::path& base_dir, std::string_view file_name,
                                  std::string_view bytes);
Result<OcrResult> ocr_image_base64(const std::filesystem::path& base_dir,
                                   std::string_view file_name, std::string_view data);

// The chip's OCR: a Base64 image the user attached, read confined with the
// attachments' turns.
Result<OcrResult> ocr_attachment_image(std::string_view file_name, std::string_view data);

// `rel` confined to the workspace first (a refusal is passed on), then read
// confined with the agent's turns.
Result<OcrResult> ocr_workspace_image(const std::filesystem::path& workspace_root,
                                      std::string_view rel);

// The `ocr.read_image` tool: `path` (a string, else empty) inside the
// workspace. Keys in ascending order; {ok: false, error} on failure.
json::Json run_ocr_read_image(const std::filesystem::path& workspace_root, const json::Json& args);

}  // namespace tq::automation
