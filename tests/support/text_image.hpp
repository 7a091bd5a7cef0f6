#pragma once
// Images with known printed lines, rendered by ImageMagick with the CJK
// font, for the tests that run the real OCR engine.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "util/process.hpp"
#include "util/program_lookup.hpp"

namespace tq::test {

inline constexpr std::string_view kOcrLineZh = "本地离线识别";
inline constexpr std::string_view kOcrLineEn = "Invoice Total 2026";

// Renders the two lines above on white into `out`; the type follows its
// extension. False (with a test failure) when ImageMagick is missing.
inline bool render_text_image(const std::filesystem::path& out) {
    const auto convert = util::find_program("convert");
    if (!convert) {
        ADD_FAILURE() << "ImageMagick's convert is not installed";
        return false;
    }
    util::ProcessSpec spec;
    spec.argv = {convert->string(), "-size",     "900x240", "xc:white", "-font", "Noto-Sans-CJK-SC",
                 "-pointsize",      "48",        "-fill",   "black",    "-annotate", "+30+90",
                 std::string(kOcrLineZh), "-annotate", "+30+190", std::string(kOcrLineEn),
                 // Uncompressed colour, as screenshots are: a palette would make run-length BMP.
                 "-type", "TrueColor", out.string()};
    auto run = util::run_process(spec);
    EXPECT_TRUE(run && run->success()) << (run ? run->err : run.error());
    return run && run->success();
}

// Recognised text compared as a reader would: blanks the engine puts
// between two CJK characters do not count.
inline std::string without_cjk_blanks(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        const bool blank = s[i] == ' ';
        const bool after_wide = !out.empty() && static_cast<unsigned char>(out.back()) >= 0x80;
        const bool before_wide = i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80;
        if (blank && after_wide && before_wide) continue;
        out += s[i];
    }
    return out;
}

}  // namespace tq::test
