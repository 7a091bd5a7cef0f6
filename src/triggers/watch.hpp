#pragma once
// What a run sees before it decides anything: a watched page reduced to
// stable lines and compared with the last visit, a workspace file hashed,
// and for the other kinds the rule's own prompt.
#include <filesystem>
#include <string>

#include "chat/watched_page.hpp"
#include "triggers/rule.hpp"
#include "util/result.hpp"

namespace tq::triggers {

struct TriggerObservation {
    bool changed = true;
    std::string excerpt;  // for the bot's instruction and the memory entry
};

// Updates the rule's lastHash (and for pages lastSnapshot) on success only;
// a failure is the message the run records. Blocks on the network for pages.
Result<TriggerObservation> observe_trigger_target(TriggerRule& rule, bool manual,
                                                  const std::filesystem::path& workspace_root);

// Added, number-only updated and removed lines between two visits of a page.
using LineChanges = chat::WatchedLineDiff;

// The listing under "新增", "数值/内容更新" and "移除"; empty without changes.
std::string summarize_line_changes(const LineChanges& changes);
// "共 N 行实质变化（a 条新增、b 条更新…）"; empty without changes.
std::string count_line_changes(const LineChanges& changes);

}  // namespace tq::triggers
