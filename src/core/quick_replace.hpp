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

}  // namespace tq::core
