#pragma once
// Page commands of the memory console: read the arguments, call the store,
// shape the reply.
#include <string_view>

#include "core/dispatcher.hpp"
#include "memory/memory_store.hpp"

namespace tq::util {
class HttpClient;
}

namespace tq::memory {

inline constexpr uint32_t kDefaultRecallTopK = 6;

Result<Json> memory_list_cmd(MemoryStore& store, const core::Args& args);
Result<Json> memory_read_cmd(MemoryStore& store, const core::Args& args);
Result<Json> memory_upsert_cmd(MemoryStore& store, const core::Args& args);
Result<Json> memory_delete_cmd(MemoryStore& store, const core::Args& args);
Result<Json> memory_cache_stats_cmd(const MemoryStore& store, const core::Args& args);
Result<Json> save_user_profile_cmd(MemoryStore& store, const core::Args& args);
// `ollama_url` is the settings' value, read by the caller under its lock.
Result<Json> memory_recall_cmd(MemoryStore& store, const util::HttpClient& http,
                               std::string_view ollama_url, const core::Args& args);

// The memory commands, wired to the state's memory store.
void register_commands(core::CommandTable& table);

}  // namespace tq::memory
