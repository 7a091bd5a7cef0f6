#pragma once
// One rule for every section a restore reads and every record list an import
// writes. There is no default: the snapshot writer refuses to write a section
// without a row here, and a restore reads no section that lacks one.
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "util/result.hpp"

namespace tq::backup {

enum class RecordRule {
    // What differs from this machine's record is held back from effect until
    // the user takes it (see held_records.hpp).
    held,
    // Data: taken as it comes.
    plain,
    // Added beside this machine's records, never over one: a clash of names
    // gives the newcomer a name of its own.
    added,
    // Taken, but a run whose prompt carries it counts as having read outside
    // data until the user edits it; work it left queued is dropped.
    marked,
    // Read back only from this machine's own safety snapshot.
    own_only,
    // Written for people and tools; a restore reads nothing from it.
    not_read,
};

struct ListRule {
    // "restore", or the road that writes the list: "legacyImport",
    // "curlImport", "openapiImport", "workspaceMcp", "mcpMarketplace",
    // "skillsMarketplace", "ollamaImport", "localEngineImport",
    // "providerPreset", "rsiProposal".
    std::string_view road;
    // The snapshot section the list travels as.
    std::string_view list;
    RecordRule rule;
    // The held entry's kind the user takes it by; empty where the record
    // comes back disabled and is switched on in its own editor.
    std::string_view held_kind;
    // What the user sees.
    std::string_view shown;
};

// The restore's rows come first, in the order a restore runs them.
std::span<const ListRule> record_rules();
const ListRule* record_rule(std::string_view road, std::string_view list);
// What an import road asks before it writes a list: its row's rule, or a
// refusal for a road the table does not name (nothing is written then).
Result<RecordRule> import_rule(std::string_view road, std::string_view list);
// The (road, list) pairs asked so far in this process, for the test that
// checks every road asks and every import row is asked.
std::set<std::pair<std::string, std::string>> asked_import_rules();

}  // namespace tq::backup
