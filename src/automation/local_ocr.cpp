/*
 * Reads the text in attached or workspace images by handing their bytes to a confined read. Both
 * entry points meet in ocr_in_read and differ in how they get the bytes and which source they
 * name. run_ocr_read_image wraps the workspace form for tool calls and turns its failures into
 * JSON.
 */
#include "automation/local_ocr.hpp"

#include <fmt/format.h>

#include <fstream>
#include <system_error>

#include "core/workspace_path.hpp"
#include "office/reader_child.hpp"

namespace tq::automation {

namespace fs = std::filesystem;

namespace {

// The recognition of `bytes` inside a confined read: the image is decoded by
// the helper there, never in this process.
Result<OcrResult> ocr_in_read(std::string_view file_name, std::string bytes,
                              office::ReadSource source) {
    auto read = TRY(office::read_image_text(std::string(file_name), std::move(bytes), source));
    return ocr_result(std::move(read.language), read.text);
}
}  // namespace

Result<OcrResult> ocr_attachment_image(std::string_view file_name, std::string_view data) {
    return ocr_in_read(file_name, TRY(decode_image_base64(data)), office::ReadSource::attachment);
}

Result<OcrResult> ocr_workspace_image(const fs::path& workspace_root, std::string_view rel) {
    // Confinement comes first, so the file checks below touch only the path it returned.
    auto full = core::confine_workspace_path(workspace_root, rel);
    if (!full) return fail(full.error());
    std::error_code ec;
    if (!fs::exists(*full, ec)) return fail("OCR 图片文件不存在");
    if (!is_ocr_image(*full))
        return fail("仅支持 PNG / JPG / BMP / WebP / TIFF / GIF 图片进行本地 OCR");
    const auto size = fs::file_size(*full, ec);
    if (ec) return fail(fmt::format("读取图片属性失败: {}", ec.message()));
    // Checked before the buffer is allocated, so the limit also bounds the memory used here.
    if (size > kOcrMaxImageBytes) return fail("图片大小超过 16MB 本地 OCR 上限");
    std::ifstream in(*full, std::ios::binary);
    std::string bytes(size, '\0');
    // A file that shrank after it was measured gives a short read, which fails here as well.
    if (!in.read(bytes.data(), static_cast<std::streamsize>(size)))
        return fail(fmt::format("读取图片失败: {}", std::generic_category().message(errno)));
    return ocr_in_read(full->filename().string(), std::move(bytes), office::ReadSource::agent);
}

json::Json run_ocr_read_image(const fs::path& workspace_root, const json::Json& args) {
    std::string rel;
    if (args.is_object()) {
        // A missing or non-text path stays empty and goes through the same checks as a given one.
        if (auto it = args.find("path"); it != args.end() && it->is_string()) rel = it->get<std::string>();
    }
    auto r = ocr_workspace_image(workspace_root, rel);
    if (!r) return json::sorted(json::Json::object({{"ok", false}, {"error", r.error()}}));
    return json::sorted(ocr_result_json(*r));
}

}  // namespace tq::automation
