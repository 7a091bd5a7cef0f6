/*
 * Passes a page image to the engine set by set_page_image_ocr, or to the local one if none is set.
 */
#include "office/page_ocr.hpp"

#include <mutex>

#include "automation/local_ocr.hpp"

namespace tq::office {
namespace {

std::mutex g_ocr_mu;
PageImageOcr g_ocr;

}  // namespace

Result<std::string> ocr_page_image(const std::filesystem::path& work_dir, std::string_view file_name,
                                   std::string_view base64) {
    PageImageOcr ocr;
    {
        // Only the copy is made under the lock, so a long recognition blocks neither other pages
        // nor a change of engine.
        std::lock_guard lock(g_ocr_mu);
        ocr = g_ocr;
    }
    if (ocr) return ocr(work_dir, file_name, base64);
    auto result = automation::ocr_image_base64(work_dir, file_name, base64);
    if (!result) return fail(result.error());
    return std::move(result->text);
}

void set_page_image_ocr(PageImageOcr ocr) {
    std::lock_guard lock(g_ocr_mu);
    g_ocr = std::move(ocr);
}

}  // namespace tq::office
