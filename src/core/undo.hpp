#pragma once
// Undo receipts: what a destructive action replaced or removed, kept in
// memory (newest 24) so the action can be taken back through the owning
// store's writer. Receipts are spent when taken, whether the restore works
// or not; an undo leaves no receipt of its own.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/records.hpp"
#include "core/dispatcher.hpp"
#include "core/settings.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tq::core {

struct AppState;
struct UndoReceipt;

namespace undo_kind {
inline constexpr std::string_view kSettings = "settings";
inline constexpr std::string_view kActiveModel = "active_model";
inline constexpr std::string_view kBot = "bot";
inline constexpr std::string_view kCheckpoint = "checkpoint";
inline constexpr std::string_view kDeleteSession = "delete_session";
inline constexpr std::string_view kDeleteTurn = "delete_turn";
inline constexpr std::string_view kDeleteBot = "delete_bot";
inline constexpr std::string_view kTruncateSession = "truncate_session";
}  // namespace undo_kind

inline constexpr std::string_view kSettingsUndoLabel = "工作站设置";
inline constexpr std::string_view kActiveModelUndoLabel = "切换默认模型";
inline constexpr std::string_view kDeleteTurnUndoLabel = "删除单条消息";
inline constexpr std::string_view kTruncateUndoLabel = "编辑或重新生成对话分支";
// "删除会话「{title}」"
std::string delete_session_undo_label(std::string_view title);

inline constexpr std::string_view kNoUndoText = "暂无可撤销的最近操作";
inline constexpr std::string_view kUndoNotFoundText = "找不到指定的撤销回执";
inline constexpr std::string_view kTurnSessionGoneText = "原会话已不存在，无法恢复消息";
inline constexpr std::string_view kBranchSessionGoneText = "原会话已不存在，无法恢复消息分支";

// ---- pushing --------------------------------------------------------------------

// Appends a receipt with a fresh id and time, dropping the oldest beyond 24.
// Answers the receipt without its payload (undo_receipt_json). Producers call
// it after their own edit succeeded and after releasing their store's lock.
json::Json push_undo_receipt(AppState& state, std::string_view kind, std::string label,
                             json::Json payload);

// The pushes of the kinds restored here, with their payloads.
json::Json push_settings_receipt(AppState& state, const AppSettings& before);
// `before`: every profile's id and active flag before the switch, in list order.
json::Json push_active_model_receipt(AppState& state,
                                     const std::vector<std::pair<std::string, bool>>& before);
json::Json push_delete_session_receipt(AppState& state, const chat::ChatSession& removed);
json::Json push_delete_turn_receipt(AppState& state, std::string_view session_id, size_t index,
                                    const chat::ChatTurn& turn);
json::Json push_truncate_receipt(AppState& state, std::string_view session_id, size_t index,
                                 const std::vector<chat::ChatTurn>& removed);

// {id, kind, label, createdAt}
json::Json undo_receipt_json(const UndoReceipt& receipt);

// ---- restoring ------------------------------------------------------------------

// Restores a kind owned elsewhere (checkpoints, bots): answers the members the
// undo answer carries for that kind, or the restore's error text.
using UndoRestorer = std::function<Result<json::Json>(AppState&, const json::Json& payload)>;
// Installs the restorer of `kind`, replacing an earlier one.
void set_undo_restorer(std::string_view kind, UndoRestorer restorer);

// Takes out the receipt named by `receipt_id` (trimmed; blank means the newest)
// and restores it. Answers {ok, undone, ...kind members} or an error text.
Result<json::Json> apply_undo_receipt(AppState& state,
                                      const std::optional<std::string>& receipt_id);

// undo_last_action
Result<Json> cmd_undo_last_action(AppState& state, const Args& args);
void register_undo_commands(CommandTable& table);

}  // namespace tq::core
