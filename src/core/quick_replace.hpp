#pragma once
// The atomic replace of store_files.hpp without its fsyncs: the new content
// is in place once this returns and survives the process being killed (the
// kernel holds it), but not a power cut. For writes whose durability another,
// later write carries, or that are caches. Same errors as write_file_atomic.
#include <filesystem>
#include <string_view>

#include "util/result.hpp"

namespace tq::core {

Status replace_file_unsynced(const std::filesystem::path& target, std::string_view bytes);

// For a small cache file rewritten on every use: when the file already has
// this length the new bytes go over the old in place, so no file is created
// and none freed each time (creating one costs more the more were freed
// lately); otherwise replace_file_unsynced. A write cut short leaves a file
// its reader refuses and copies aside, which a cache can afford.
Status overwrite_file_unsynced(const std::filesystem::path& target, std::string_view bytes);

}  // namespace tq::core
