#pragma once
// One episodic note per local day, "episodic/daily-{date}.md", that grows by
// one timed entry per call. This is the only writer of daily notes.
#include <string_view>

#include "memory/memory_store.hpp"

namespace tq::memory {

// Appends "### HH:MM · tag" with the trimmed text and a block anchor, creating
// the day's note with its header first. Answers the whole note's summary or
// the write's error text.
Result<MemoryNoteSummary> append_episodic_log(MemoryStore& store, std::string_view text,
                                              std::string_view tag);

// "e-" and the first six hex digits of sha256("{hh:mm}:{text}").
std::string episodic_block_id(std::string_view hh_mm, std::string_view text);

}  // namespace tq::memory
