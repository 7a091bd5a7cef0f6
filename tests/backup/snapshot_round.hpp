#pragma once
// The user's own snapshot and a restore of any snapshot, as the page does
// them, for the backup tests that plant records in one.
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include "files.hpp"
#include "support/command_harness.hpp"
#include "util/json.hpp"

namespace tq::test {

// The user's own backup, as the page writes it.
inline json::Json own_snapshot(CommandHarness& h) {
    const json::Json own = h.ok("backup_data_bundle");
    return *json::parse(slurp(own["fullPath"].get<std::string>()));
}

// Writes `snapshot` into the workspace as `name` and restores it; the answer.
inline json::Json restore_snapshot(CommandHarness& h, const json::Json& snapshot, const std::string& name) {
    spit(std::filesystem::path(h.state().settings.lock()->workspace_root) / name, json::write_pretty(snapshot));
    return h.ok("restore_data_bundle", {{"relPath", name}});
}

// The (kind, id) of each entry of a held list.
using HeldKeys = std::set<std::pair<std::string, std::string>>;
inline HeldKeys held_keys(const json::Json& list) {
    HeldKeys out;
    for (const auto& h : list) out.emplace(h["kind"].get<std::string>(), h["id"].get<std::string>());
    return out;
}

}  // namespace tq::test
