/*
 * Keeps a JSON ledger of how memory notes and connectors have fared, and acts on it. Each
 * recording call takes the ledger lock, loads the file, changes it in memory, saves it and answers
 * with a dashboard built from the saved file. Note outcomes move a score, and a score that falls
 * too low archives the note itself through the memory store. Connector failures are also written
 * to the episodic log and sorted into network trouble and other errors, of which repeated ones ask
 * for repair.
 */
#include "knowledge/rsi_ledger.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "agents/outside_marks.hpp"
#include "core/store_files.hpp"
#include "memory/episodic_log.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tq::knowledge {

// The pointer is never read; its type only selects the overload. The static description is built
// on the first call and shared afterwards. Its key strings are the names used in the JSON, so
// changing one changes the stored format, not just this code.
const json::Record<MemoryCreditRecord>& json_record(const MemoryCreditRecord*) {
    static const json::Record<MemoryCreditRecord> r(
        "MemoryCreditRecord", {
                                  json::required("relPath", &MemoryCreditRecord::rel_path),
                                  json::required("score", &MemoryCreditRecord::score),
                                  json::required("hits", &MemoryCreditRecord::hits),
                                  json::required("wins", &MemoryCreditRecord::wins),
                                  json::required("losses", &MemoryCreditRecord::losses),
                                  json::required("archived", &MemoryCreditRecord::archived),
                                  json::required("lastUsedAt", &MemoryCreditRecord::last_used_at),
                              });
    return r;
}

const json::Record<ConnectorHealRecord>& json_record(const ConnectorHealRecord*) {
    static const json::Record<ConnectorHealRecord> r(
        "ConnectorHealRecord", {
                                   json::required("connectorId", &ConnectorHealRecord::connector_id),
                                   json::required("failureStreak", &ConnectorHealRecord::failure_streak),
                                   json::required("lastError", &ConnectorHealRecord::last_error),
                                   json::required("status", &ConnectorHealRecord::status),
                                   json::required("recommendation", &ConnectorHealRecord::recommendation),
                                   json::required("updatedAt", &ConnectorHealRecord::updated_at),
                               });
    return r;
}

const json::Record<DraftSkillProposal>& json_record(const DraftSkillProposal*) {
    static const json::Record<DraftSkillProposal> r(
        "DraftSkillProposal", {
                                  json::required("id", &DraftSkillProposal::id),
                                  json::required("name", &DraftSkillProposal::name),
                                  json::required("category", &DraftSkillProposal::category),
                                  json::required("description", &DraftSkillProposal::description),
                                  json::required("content", &DraftSkillProposal::content),
                                  json::required("sourceSessionId", &DraftSkillProposal::source_session_id),
                                  json::required("status", &DraftSkillProposal::status),
                                  json::required("createdAt", &DraftSkillProposal::created_at),
                                  json::defaulted("fromToolTrace", &DraftSkillProposal::from_tool_trace),
                                  json::defaulted("lastError", &DraftSkillProposal::last_error),
                              });
    return r;
}

const json::Record<RsiLedger>& json_record(const RsiLedger*) {
    static const json::Record<RsiLedger> r("RsiLedger",
                                           {
                                               json::defaulted("credits", &RsiLedger::credits),
                                               json::defaulted("pitfallsCount", &RsiLedger::pitfalls_count),
                                               json::defaulted("archivedCount", &RsiLedger::archived_count),
                                               json::defaulted("connectorHealth", &RsiLedger::connector_health),
                                               json::defaulted("skillProposals", &RsiLedger::skill_proposals),
                                           });
    return r;
}

namespace {

// Limits the error text kept in the log note and in last_error. The network test still looks at
// the full message, so a marker beyond character 240 counts.
constexpr size_t kErrorChars = 240;

// Must stay lower case, since they are searched for as substrings of the lower-cased error
// message.
const std::vector<std::string_view>& network_markers() {
    static const std::vector<std::string_view> m{"econnrefused", "etimedout", "enotfound", "timeout", "429",
                                                 "502",          "503",       "dns",       "connection reset"};
    return m;
}

}  // namespace

// One lock for the whole process, held from load to save so that two updates cannot overwrite each
// other. Loading, saving and building the dashboard do not take it themselves: the recording
// functions call them while holding it, and this mutex is not recursive.
std::mutex& rsi_ledger_lock() {
    static std::mutex m;
    return m;
}

std::filesystem::path rsi_ledger_path(const std::filesystem::path& data_dir) { return data_dir / "rsi_ledger.json"; }

RsiLedger load_rsi_ledger(const std::filesystem::path& data_dir) {
    return core::load_json_with_backup<RsiLedger>(rsi_ledger_path(data_dir));
}

Status save_rsi_ledger(const std::filesystem::path& data_dir, const RsiLedger& ledger) {
    return core::write_json_atomic(rsi_ledger_path(data_dir), ledger);
}

json::Json build_rsi_dashboard(const std::filesystem::path& data_dir) {
    const RsiLedger ledger = load_rsi_ledger(data_dir);
    std::vector<MemoryCreditRecord> credits;
    for (const auto& [k, c] : ledger.credits) credits.push_back(c);
    // Puts the weakest notes first and, among equal scores, the most used. Records with score and
    // hits of 3/9, -1/2 and 3/12 come out as -1/2, 3/12, 3/9. Full ties keep the ledger's order.
    std::stable_sort(credits.begin(), credits.end(), [](const auto& a, const auto& b) {
        if (a.score != b.score) return a.score < b.score;
        return a.hits > b.hits;
    });
    size_t heal = 0, pending = 0;
    json::Json health = json::Json::array();
    for (const auto& [k, h] : ledger.connector_health) {
        if (h.status == "needs_self_heal") ++heal;
        health.push_back(json::write_value(h));
    }
    for (const auto& p : ledger.skill_proposals)
        if (p.status == "pending_review") ++pending;

    json::Json out = json::Json::object();
    out["totalTrackedMemories"] = ledger.credits.size();
    out["archivedMemories"] = ledger.archived_count;
    out["pitfallsRecorded"] = ledger.pitfalls_count;
    out["connectorsNeedingHeal"] = heal;
    out["pendingSkillProposals"] = pending;
    out["credits"] = json::write_value(credits);
    out["connectorHealth"] = std::move(health);
    out["skillProposals"] = json::write_value(ledger.skill_proposals);
    return out;
}

// Builds a new record for the connector and replaces the old one whole; just the failure streak is
// carried over, and only when the call failed. A success therefore drops the earlier streak and
// error text. A blank id is refused before the ledger is touched.
Result<json::Json> record_connector_outcome(const std::filesystem::path& data_dir, memory::MemoryStore& store,
                                            std::string_view connector_id, bool ok, std::string_view error_message) {
    const std::string id = util::trim(connector_id);
    if (id.empty()) return fail("connectorId 不能为空");
    std::lock_guard lock(rsi_ledger_lock());
    RsiLedger ledger = load_rsi_ledger(data_dir);
    ConnectorHealRecord rec;
    rec.connector_id = id;
    rec.updated_at = util::now_rfc3339();
    if (ok) {
        rec.status = "healthy";
        rec.recommendation = "最近执行正常";
    } else {
        const std::string head = util::take_chars(error_message, kErrorChars);
        // The connector's own error text: what it says is outside data.
        if (auto logged = memory::append_episodic_log(
                store,
                fmt::format("工具/连接器 `{}` 调用失败：{}。后续调用前请核查鉴权 Token、端点协议或参数 Schema。", id,
                            head),
                "rsi-pitfall"))
            (void)agents::mark_note(data_dir, logged->rel_path);
        ++ledger.pitfalls_count;
        const auto prev = ledger.connector_health.find(id);
        // A connector without a record starts at zero, so its first non-network failure makes the
        // streak 1.
        const uint32_t streak = prev == ledger.connector_health.end() ? 0 : prev->second.failure_streak;
        const std::string lower = util::to_lower_unicode(error_message);
        const bool network = std::any_of(network_markers().begin(), network_markers().end(),
                                         [&](std::string_view m) { return lower.find(m) != std::string::npos; });
        // A network failure neither raises nor clears the streak. A schema error, a timeout and
        // another schema error give streaks of 1, 1 and 2, and the last one asks for repair. A
        // timeout after that sets the status back to transient_network but keeps the 2, so the
        // next schema error makes it 3 and asks again.
        if (network) {
            rec.failure_streak = streak;
            rec.status = "transient_network";
            rec.recommendation = "判定为外部网络/429 瞬时波动，仅记避坑约束，不触发配置或代码改写。";
        } else {
            rec.failure_streak = streak + 1;
            if (rec.failure_streak >= 2) {
                rec.status = "needs_self_heal";
                rec.recommendation =
                    "连续 ≥2 次协议/参数/Schema 异常：建议重新同步 MCP 工具列表、刷新 OAuth/AES-256-GCM 密钥或降级切换备用工具。";
            } else {
                // The first non-network failure shares its status with network trouble; the streak
                // of 1 and the recommendation tell them apart.
                rec.status = "transient_network";
                rec.recommendation = "首次非网络异常已记录避坑，若再次失败将升格自愈诊断。";
            }
        }
        rec.last_error = head;
    }
    ledger.connector_health[id] = std::move(rec);
    // If saving fails, the caller gets that error, but a note already appended to the episodic log
    // stays there.
    TRY_VOID(save_rsi_ledger(data_dir, ledger));
    return build_rsi_dashboard(data_dir);
}

// Applies one outcome to every listed note. An unknown outcome has a delta of 0 and is neither win
// nor loss, yet it still counts as a hit and renews the time of use. Blank paths are skipped, and
// a path listed twice is counted twice.
Result<json::Json> record_memory_credit(const std::filesystem::path& data_dir, memory::MemoryStore& store,
                                        const std::vector<std::string>& rel_paths, std::string_view outcome) {
    const std::string o = util::trim(outcome);
    int delta = 0;
    bool win = false, loss = false;
    if (o == "success") {
        delta = 1;
        win = true;
    } else if (o == "failure") {
        delta = -2;
        loss = true;
    } else if (o == "positive_vote") {
        delta = 2;
        win = true;
    } else if (o == "negative_vote") {
        delta = -3;
        loss = true;
    }
    std::lock_guard lock(rsi_ledger_lock());
    RsiLedger ledger = load_rsi_ledger(data_dir);
    const std::string now = util::now_rfc3339();
    for (const std::string& raw : rel_paths) {
        const std::string rel = util::trim(raw);
        if (rel.empty()) continue;
        auto [it, fresh] = ledger.credits.try_emplace(rel);
        MemoryCreditRecord& rec = it->second;
        if (fresh) {
            rec.rel_path = rel;
            rec.last_used_at = now;
        }
        ++rec.hits;
        // The bounds keep a long history from outweighing new events: a note at 20 stays there on
        // success, and from there ten failures at -2 bring it to 0, low enough to archive.
        rec.score = std::clamp(rec.score + delta, -5, 20);
        rec.last_used_at = now;
        if (win) ++rec.wins;
        if (loss) ++rec.losses;
        // Counted only once the note really carries the archive mark; a failed
        // rewrite is tried again at the next event below the threshold.
        if (rec.score < 1 && !rec.archived && archive_memory_note(store, rel, "archived")) {
            // This flag keeps later events below the threshold from rewriting and counting the
            // note again, until restore_memory clears it.
            rec.archived = true;
            ++ledger.archived_count;
        }
    }
    TRY_VOID(save_rsi_ledger(data_dir, ledger));
    return build_rsi_dashboard(data_dir);
}

// A path without a credit record still has its note rewritten as active; no record is created for
// it.
Result<json::Json> restore_memory(const std::filesystem::path& data_dir, memory::MemoryStore& store,
                                  std::string_view rel_path) {
    std::lock_guard lock(rsi_ledger_lock());
    RsiLedger ledger = load_rsi_ledger(data_dir);
    const std::string rel = util::trim(rel_path);
    if (auto it = ledger.credits.find(rel); it != ledger.credits.end()) {
        // Starts well above the archive threshold, so one bad event does not archive the note
        // again: failures take it from 5 to 3 and then 1, and only the third, at -1, falls below
        // 1.
        it->second.score = 5;
        it->second.archived = false;
        it->second.last_used_at = util::now_rfc3339();
    }
    (void)archive_memory_note(store, rel, "active");
    TRY_VOID(save_rsi_ledger(data_dir, ledger));
    return build_rsi_dashboard(data_dir);
}

// Rewrites a note in place with its archive marks set or removed. Only the exact status "archived"
// sets them; any other value takes the restoring path. It takes no ledger lock and leaves the
// ledger alone, so its callers keep the record in step.
Result<memory::MemoryNoteSummary> archive_memory_note(memory::MemoryStore& store, std::string_view rel_path,
                                                      std::string_view status) {
    // A note that cannot be read ends the call here, before anything is written;
    // record_memory_credit then leaves it uncounted.
    const memory::MemoryNoteDetail note = TRY(memory::read_memory_note(store, rel_path));
    std::vector<std::string> tags;
    // Both status tags are dropped first, so repeated calls never pile them up. A restored note
    // carries neither, as "active" is not written back as a tag.
    for (const std::string& t : note.summary.tags)
        if (t != "archived" && t != "active") tags.push_back(t);
    const bool archive = status == "archived";
    if (archive) tags.push_back("archived");
    std::string body;
    if (archive && note.body.find("status: archived") == std::string::npos)
        body = std::string(kArchiveBanner) + note.body;
    else
        body = util::replace_all(note.body, kArchiveBanner, "");
    // Layer, path and title are passed on as read, so only tags and body differ from the stored
    // note.
    return memory::write_memory_note(store, note.summary.layer, note.summary.rel_path, note.summary.title, tags, body);
}

}  // namespace tq::knowledge
