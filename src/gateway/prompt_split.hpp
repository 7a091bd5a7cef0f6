#pragma once
// Keeps a provider's prompt-prefix cache aligned: the stable part of the
// prompt is sent the same way every turn, and the volatile part goes out as a
// separate message only in full every ninth turn or when it changed. What was
// last sent is remembered per conversation in <data>/prompt-split/.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace tq::gateway {

struct PromptSplitReceipt {
    std::string stable_hash;    // SHA-256 hex of the stable part, untrimmed
    std::string volatile_hash;  // SHA-256 hex of the trimmed volatile part
    uint32_t turns_since_full = 0;
};
const json::Record<PromptSplitReceipt>& json_record(const PromptSplitReceipt*);

// <data>/prompt-split/{sha256_hex(scope + ":" + key)}.json
std::filesystem::path prompt_split_receipt_path(const std::filesystem::path& data_dir,
                                                std::string_view scope,
                                                std::string_view conversation_key);

// The dynamic-context message to send with this turn, or nothing. Writes the
// receipt every turn; never fails (an unreadable receipt counts as none, a
// failed write is ignored).
std::optional<std::string> split_prompt_for_cache(const std::filesystem::path& data_dir,
                                                  std::string_view scope,
                                                  std::string_view conversation_key,
                                                  std::string_view volatile_part,
                                                  std::string_view stable_part);

}  // namespace tq::gateway
