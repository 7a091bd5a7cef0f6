#pragma once
// PPTX decks: every slide a bold title line and a body of bullet paragraphs,
// on one blank layout of one slide master.
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"
#include "workspace/zip_writer.hpp"

namespace tq::office {

struct SlideSpec {
    std::string title;
    std::vector<std::string> bullets;
};

inline constexpr size_t kMaxBulletsPerSlide = 12;

// The elements of a "slides" array; anything but an object is an empty slide.
std::vector<SlideSpec> read_slide_specs(const nlohmann::json& slides);

// An empty slide list writes one slide titled `deck_title`.
Result<workspace::OfficeExportResult> write_pptx_deck(const std::filesystem::path& root,
                                                      std::string_view rel,
                                                      std::string_view deck_title,
                                                      const std::vector<SlideSpec>& slides);

}  // namespace tq::office
