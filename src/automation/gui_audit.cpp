/*
 * Keeps the log of agent steps as a JSON list on disk and builds the answer to each step from the
 * same values. append_gui_audit reloads the file, puts the new entry in front, trims the list and
 * rewrites it, all under one mutex. Between calls the list lives in the file, not in memory.
 */
#include "automation/gui_audit.hpp"

#include <mutex>

#include "core/store_files.hpp"
#include "util/ids.hpp"
#include "util/time.hpp"

namespace tq::automation {

const json::Record<GuiAuditEntry>& json_record(const GuiAuditEntry*) {
    static const json::Record<GuiAuditEntry> r("GuiAuditEntry", {
        json::required("id", &GuiAuditEntry::id),
        json::required("action", &GuiAuditEntry::action),
        json::required("riskTier", &GuiAuditEntry::riskTier),
        json::required("status", &GuiAuditEntry::status),
        json::defaulted("errorCode", &GuiAuditEntry::errorCode),
        json::required("targetSummary", &GuiAuditEntry::targetSummary),
        json::required("detail", &GuiAuditEntry::detail),
        json::required("at", &GuiAuditEntry::at),
    });
    return r;
}

const json::Record<GuiStepResult>& json_record(const GuiStepResult*) {
    static const json::Record<GuiStepResult> r("GuiStepResult", {
        json::required("ok", &GuiStepResult::ok),
        json::required("status", &GuiStepResult::status),
        json::required("riskTier", &GuiStepResult::riskTier),
        json::defaulted("errorCode", &GuiStepResult::errorCode),
        json::required("detail", &GuiStepResult::detail),
        json::required("audit", &GuiStepResult::audit),
    });
    return r;
}

namespace {

// A function-local static is created on first use, so it does not depend on the initialisation
// order of other source files.
std::mutex& audit_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

std::filesystem::path gui_audit_path(const std::filesystem::path& data_dir) { return data_dir / "gui_audit.json"; }

std::vector<GuiAuditEntry> load_gui_audit(const std::filesystem::path& data_dir) {
    return core::load_json_with_backup<std::vector<GuiAuditEntry>>(gui_audit_path(data_dir));
}

GuiStepResult append_gui_audit(const std::filesystem::path& data_dir, std::string_view action,
                               std::string_view target_summary, bool ok, std::string_view status,
                               std::string_view tier, std::optional<std::string> error_code, std::string detail) {
    // Tier comes before status here but after it in the result below; all are strings, so a swap
    // would compile. error_code and detail are copied because the result still needs them.
    GuiAuditEntry entry{util::make_id("gui_", 10), std::string(action), std::string(tier), std::string(status),
                        error_code,         std::string(target_summary), detail, util::now_rfc3339()};
    {
        // The lock spans load to write. Otherwise two steps could both read 5 entries and each
        // write 6, losing one.
        std::lock_guard lock(audit_mutex());
        auto list = load_gui_audit(data_dir);
        list.insert(list.begin(), entry);
        // The newest entry is at the front, so resizing drops the oldest.
        if (list.size() > kMaxAuditEntries) list.resize(kMaxAuditEntries);
        (void)core::write_json_atomic(gui_audit_path(data_dir), list);
    }
    return {ok, std::string(status), std::string(tier), std::move(error_code), std::move(detail), std::move(entry)};
}

}  // namespace tq::automation
