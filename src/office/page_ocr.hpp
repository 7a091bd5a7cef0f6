#pragma once
// The one place the document readers hand a page image to the local OCR
// engine (the Tesseract helper). An image it cannot decode counts as "no
// text"; any other failure is the page's (pdf_text).
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tq::office {

// Recognises one image given as Base64 inside the private `work_dir`; the
// file name lends its extension. Answers the recognised text or why not.
using PageImageOcr = std::function<Result<std::string>(const std::filesystem::path& work_dir,
                                                       std::string_view file_name, std::string_view base64)>;

Result<std::string> ocr_page_image(const std::filesystem::path& work_dir, std::string_view file_name,
                                   std::string_view base64);

// Replaces the engine (tests); an empty function puts the helper back.
void set_page_image_ocr(PageImageOcr ocr);

}  // namespace tq::office
