#pragma once
// The self-improvement ledger in {data}/rsi_ledger.json: connector health,
// memory credits with automatic archiving, and skill proposals. Every
// operation reads, changes and writes the file whole under one process-wide
// lock, taken before any note's file lock.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "memory/memory_store.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tq::knowledge {

struct MemoryCreditRecord {
    std::string rel_path;
    int32_t score = 5;
    uint32_t hits = 0, wins = 0, losses = 0;
    bool archived = false;
    std::string last_used_at;
};
const json::Record<MemoryCreditRecord>& json_record(const MemoryCreditRecord*);

struct ConnectorHealRecord {
    std::string connector_id;
    uint32_t failure_streak = 0;
    std::string last_error, status, recommendation, updated_at;
};
const json::Record<ConnectorHealRecord>& json_record(const ConnectorHealRecord*);

struct DraftSkillProposal {
    std::string id, name, category, description, content, source_session_id, status, created_at;
    // Steps came from a session's tool trace: approval needs the full text shown.
    bool from_tool_trace = false;
    std::string last_error;  // why the last approval could not install it
};
const json::Record<DraftSkillProposal>& json_record(const DraftSkillProposal*);

struct RsiLedger {
    std::map<std::string, MemoryCreditRecord> credits;
    uint32_t pitfalls_count = 0;
    uint32_t archived_count = 0;
    std::map<std::string, ConnectorHealRecord> connector_health;
    std::vector<DraftSkillProposal> skill_proposals;
};
const json::Record<RsiLedger>& json_record(const RsiLedger*);

inline constexpr std::string_view kArchiveBanner = "> [RSI 自动归档：历史负反馈降权]\n\n";
inline constexpr size_t kMaxProposals = 40;

// The one lock of the ledger file.
std::mutex& rsi_ledger_lock();

std::filesystem::path rsi_ledger_path(const std::filesystem::path& data_dir);
// Never fails; a damaged file is copied aside and the ledger starts empty.
RsiLedger load_rsi_ledger(const std::filesystem::path& data_dir);
Status save_rsi_ledger(const std::filesystem::path& data_dir, const RsiLedger& ledger);
json::Json build_rsi_dashboard(const std::filesystem::path& data_dir);

Result<json::Json> record_connector_outcome(const std::filesystem::path& data_dir, memory::MemoryStore& store,
                                            std::string_view connector_id, bool ok, std::string_view error_message);
Result<json::Json> record_memory_credit(const std::filesystem::path& data_dir, memory::MemoryStore& store,
                                        const std::vector<std::string>& rel_paths, std::string_view outcome);
Result<json::Json> restore_memory(const std::filesystem::path& data_dir, memory::MemoryStore& store,
                                  std::string_view rel_path);
// status "archived" or "active".
Result<memory::MemoryNoteSummary> archive_memory_note(memory::MemoryStore& store, std::string_view rel_path,
                                                      std::string_view status);

}  // namespace tq::knowledge
