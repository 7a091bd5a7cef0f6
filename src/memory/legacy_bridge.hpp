#pragma once
// The previous edition's memories.json shown as read-only notes of the layer
// "legacy": never converted, copied or written.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "memory/memory_store.hpp"

namespace tq::memory {

inline constexpr std::string_view kLegacyBridgeTag = "旧版记忆桥接";

// The notes a memories.json text holds (empty when it is no accepted shape).
std::vector<NoteRef> parse_legacy_memories(std::string_view text, int64_t mtime_ms);

// Rebuilds cache.legacy_notes when the file's modification time moved (or
// while it yields nothing). Runs under the store's write lock during a
// scan; never fails.
// The notes of the file as it is now, without the cache; empty when it is
// missing or unreadable.
std::vector<NoteRef> read_legacy_notes(const std::optional<std::filesystem::path>& file);

void refresh_legacy_notes(MemoryCache& cache, const std::optional<std::filesystem::path>& file);

}  // namespace tq::memory
