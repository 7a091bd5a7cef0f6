#pragma once
// Readable text out of a PDF held in memory, running nothing the document
// carries: the text layer through pdftotext in a child process (so a crash
// on a hostile file stays there), else our own scan of the content streams,
// else OCR of the page images embedded in the file.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace tq::office {

struct PdfText {
    std::string text;
    std::string note;  // which source produced the text
};

struct PdfReaderOptions {
    // The text-layer extractor: a name looked up on PATH, or a path.
    std::string extractor = "pdftotext";
    std::chrono::milliseconds extractor_time_limit{30'000};
    uint64_t extractor_output_cap = 33'554'432;
    uint64_t extractor_address_space = 1'073'741'824;
};

inline constexpr std::string_view kPdfHeaderRefused = "文件头非 %PDF-，不是标准 PDF 文件";
inline constexpr std::string_view kPdfEncryptedRefused = "已拒绝加密 PDF 文件，请先解密后再导入解析";
inline constexpr std::string_view kPdfNothingUsable =
    "（该 PDF 未检测到内嵌文本流或可识别内嵌图片，可能为加密/矢量扫描件；建议截图后直接粘贴至输入框）";

// Fails only for a file that is no PDF or an encrypted one; everything
// else ends in a text.
Result<PdfText> read_pdf_text(std::string_view bytes, const PdfReaderOptions& options = {});

// Limits of the content-stream scan: per stream, inflated in all, and the
// text collected (the scan stops at either of the last two).
inline constexpr uint64_t kPdfStreamMaxBytes = 8'388'608;
inline constexpr uint64_t kPdfScanMaxInflated = 268'435'456;
inline constexpr uint64_t kPdfScanMaxText = 8'388'608;

// The text-showing operators of every content stream, one line per text
// object or line break, trimmed.
std::string scan_pdf_content_streams(std::string_view bytes);

// String bytes as text: FE FF starts UTF-16BE, anything else is UTF-8
// (invalid sequences become U+FFFD).
std::string decode_pdf_string_bytes(std::string_view bytes);

// Mostly unreadable characters: more than 7 non-blank characters of which
// under 60 % are CJK, full-width, ASCII letters, digits or punctuation.
bool is_garbled_text(std::string_view text);

struct PdfImage {
    std::string_view bytes;
    bool jpeg = true;
    // It starts a stream's data: an image the file holds, not a false start
    // of the search inside other bytes.
    bool starts_stream = false;
};

inline constexpr size_t kPdfMaxOcrImages = 6;
inline constexpr uint64_t kPdfImageMaxBytes = 6'291'456;
inline constexpr uint64_t kPdfJpegMinBytes = 1'024;
inline constexpr uint64_t kPdfPngMinBytes = 512;

// The first six JPEG and PNG images found in the raw file bytes, in one
// linear pass however many false starts the file holds.
std::vector<PdfImage> find_pdf_images(std::string_view bytes);

// The OCR blocks of the embedded page images, or nothing when none gave
// text; an error naming the page when one could not be recognised (an
// image the decoder cannot read counts as none).
Result<std::optional<std::string>> ocr_scanned_pdf_pages(std::string_view bytes);

}  // namespace tq::office
