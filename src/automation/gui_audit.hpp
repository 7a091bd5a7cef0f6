#pragma once
// The audit trail of the desktop agent: every step it answered, newest
// first, the newest 120 kept in gui_audit.json in the data folder.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace tq::automation {

inline constexpr size_t kMaxAuditEntries = 120;

struct GuiAuditEntry {
    std::string id;
    std::string action;
    std::string riskTier;
    std::string status;
    std::optional<std::string> errorCode;
    std::string targetSummary;
    std::string detail;
    std::string at;
};
const json::Record<GuiAuditEntry>& json_record(const GuiAuditEntry*);

struct GuiStepResult {
    bool ok = false;
    std::string status;
    std::string riskTier;
    std::optional<std::string> errorCode;
    std::string detail;
    GuiAuditEntry audit;
};
const json::Record<GuiStepResult>& json_record(const GuiStepResult*);

std::filesystem::path gui_audit_path(const std::filesystem::path& data_dir);

// Never fails; a damaged file is copied aside and the list starts empty.
std::vector<GuiAuditEntry> load_gui_audit(const std::filesystem::path& data_dir);

// Records one step and answers it with its entry. Appends are serialised
// process-wide, so overlapping steps lose nothing; a failed write leaves the
// answer as it is.
GuiStepResult append_gui_audit(const std::filesystem::path& data_dir, std::string_view action,
                               std::string_view target_summary, bool ok, std::string_view status,
                               std::string_view tier, std::optional<std::string> error_code, std::string detail);

}  // namespace tq::automation
