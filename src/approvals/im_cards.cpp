/*
 * Turns a ticket into a two-option chat card and keeps, in one process-wide list, which callback
 * string stands for which decision. A card is built first and then registered, which yields its
 * two callback strings; an answer coming back is looked up, checked against channel, chat and
 * sender, and then uses up the card. Registering and taking both rewrite the file while still
 * holding the lock that guards the list, so file and list change in the same order. Until a load
 * has set the file path, the list lives in memory alone.
 */
#include "approvals/im_cards.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "core/store_files.hpp"
#include "platform/random.hpp"
#include "util/encoding.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"

namespace tq::approvals {

namespace {

constexpr size_t kParamChars = 160;
constexpr std::string_view kCallbackPrefix = "qx:";

// One answerable option. The two entries of a card share ticket, channel, chat and card id and
// differ in `callback` and `approve`.
struct Entry {
    std::string callback;
    std::string ticket_id;
    bool approve = false;
    std::string channel_id;
    // Empty when the card is bound to its channel only; any chat of that channel may then answer.
    std::string chat_id;
    std::string card_id;
};

// `mutex` guards both other fields. Entries run from oldest at the front to newest at the back,
// which the cap and the reverse searches rely on.
struct Registry {
    std::mutex mutex;
    std::deque<Entry> entries;
    std::optional<std::filesystem::path> file;
};

Registry& registry() {
    static Registry r;
    return r;
}

// 16 random bytes become 32 hex digits, so with the three-character prefix the string is 35
// characters long.
std::string new_callback_data() {
    return std::string(kCallbackPrefix) + util::hex_encode(platform::random_bytes(16));
}

// The position in each inner array is the file format: entry_from_json reads the same six places,
// so a reordering here must be made there too.
json::Json entries_to_json(const std::deque<Entry>& entries) {
    json::Json arr = json::Json::array();
    for (const auto& e : entries)
        arr.push_back(json::Json::array(
            {e.callback, e.ticket_id, e.approve, e.channel_id, e.chat_id, e.card_id}));
    return arr;
}

// The caller holds `r.mutex`; it is not recursive, so locking it again here would be an error.
void save_locked(Registry& r) {
    if (!r.file) return;
    auto text = json::write_checked(entries_to_json(r.entries), json::Style::pretty);
    // A list that cannot be serialised leaves the file as it was.
    if (!text) return;
    (void)core::write_file_atomic(*r.file, *text);
}

// Entries written without their channel binding (an older format) cannot be
// checked against the answering chat and are not taken back.
std::optional<Entry> entry_from_json(const json::Json& v) {
    if (!v.is_array() || v.size() != 6) return std::nullopt;
    for (size_t i : {0u, 1u, 3u, 4u, 5u})
        if (!v[i].is_string()) return std::nullopt;
    // The types are checked before the `get` calls below, which would throw on a mismatch.
    if (!v[2].is_boolean()) return std::nullopt;
    return Entry{v[0].get<std::string>(), v[1].get<std::string>(), v[2].get<bool>(),
                 v[3].get<std::string>(), v[4].get<std::string>(), v[5].get<std::string>()};
}

}  // namespace

bool has_approvers(const std::vector<std::string>& allowed) {
    return std::any_of(allowed.begin(), allowed.end(), [](const std::string& a) { return !util::trim_view(a).empty(); });
}

bool approver_listed(const std::vector<std::string>& allowed,
                     const std::vector<std::string>& sender_ids) {
    return std::any_of(sender_ids.begin(), sender_ids.end(), [&](const std::string& id) {
        const std::string s = util::to_lower_ascii(util::trim(id));
        // A blank identifier is skipped first; otherwise it would equal a blank entry of the
        // allowed list and count as listed.
        return !s.empty() && std::any_of(allowed.begin(), allowed.end(), [&](const std::string& a) {
            return util::to_lower_ascii(util::trim(a)) == s;
        });
    });
}

chat::ChoiceCardData build_approval_card(const ApprovalTicket& t, const std::vector<std::string>& approvers) {
    chat::ChoiceCardData card;
    card.id = util::make_id("apr_", 8);
    card.title = fmt::format("待审批：{}", t.tool_name);
    card.control = "clarification";
    card.prompt_context = fmt::format("专岗「{}」请求执行 `{}`。\n原因：{}", t.bot_name, t.tool_name, t.reason);
    // Cut for display only; the ticket keeps the whole payload. An empty object adds no parameter
    // line.
    const std::string params = util::take_chars(json::write_compact(t.payload), kParamChars);
    if (!params.empty() && params != "{}") card.prompt_context += fmt::format("\n参数：{}", params);
    if (!has_approvers(approvers)) card.prompt_context += fmt::format("\n⚠️ {}。", kNoApproversText);
    card.grounded = false;
    // The ids "approve" and "reject" are the words approval_callback_for compares with, so they
    // must change together.
    card.options = {
        chat::ChoiceOption{"approve", "批准执行", {fmt::format("工单 {}", t.id)}, {}},
        chat::ChoiceOption{"reject", "驳回", {"不执行该工具，让专岗换方案"}, {}},
    };
    return card;
}

ApprovalCardCallbacks register_approval_card(const chat::ChoiceCardData& card,
                                             std::string_view ticket_id,
                                             std::string_view channel_id,
                                             std::string_view chat_id) {
    ApprovalCardCallbacks out{new_callback_data(), new_callback_data()};
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // Both entries go in under one lock, so a card's pair stays adjacent. With 64 entries held, a
    // further card makes 66 and the loop below pops two from the front, the oldest pair.
    r.entries.push_back({out.approve, std::string(ticket_id), true, std::string(channel_id),
                         std::string(chat_id), card.id});
    r.entries.push_back({out.reject, std::string(ticket_id), false, std::string(channel_id),
                         std::string(chat_id), card.id});
    while (r.entries.size() > kApprovalCardEntries) r.entries.pop_front();
    save_locked(r);
    return out;
}

Result<ApprovalAnswer> take_approval_callback(std::string_view callback_data,
                                              std::string_view channel_id, std::string_view chat_id,
                                              const std::vector<std::string>& sender_ids,
                                              const std::vector<std::string>& allowed_senders) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = std::find_if(r.entries.rbegin(), r.entries.rend(),
                           [&](const Entry& e) { return e.callback == callback_data; });
    if (it == r.entries.rend()) return fail(std::string(kCardUnknownText));
    // This and the next two checks return before anything is erased, so a refused answer leaves
    // the card open for a permitted one.
    if (it->channel_id != channel_id || (!it->chat_id.empty() && it->chat_id != chat_id))
        return fail(std::string(kCardWrongChatText));
    if (!has_approvers(allowed_senders)) return fail(std::string(kNoApproversText));
    if (!approver_listed(allowed_senders, sender_ids))
        return fail(std::string(kApproverNotAllowedText));
    // Ticket id, decision and card id are copied out because the erase below invalidates `it` and
    // destroys the entry it points to.
    ApprovalAnswer answer{it->ticket_id, it->approve};
    const std::string card_id = it->card_id;
    // Erasing by card id rather than by callback removes the opposite option too: once "approve"
    // is taken, the card's "reject" string is unknown.
    std::erase_if(r.entries, [&](const Entry& e) { return e.card_id == card_id; });
    save_locked(r);
    return answer;
}

std::optional<std::string> approval_callback_for(std::string_view card_id, std::string_view option_id) {
    const bool approve = option_id == "approve";
    if (!approve && option_id != "reject") return std::nullopt;
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // Newest first, so a card id registered twice yields the callbacks of its latest registration.
    for (auto it = r.entries.rbegin(); it != r.entries.rend(); ++it)
        if (it->card_id == card_id && it->approve == approve) return it->callback;
    return std::nullopt;
}

// The file is read and parsed before the lock is taken, and the result then replaces the whole
// list. Entries registered before this call are dropped from memory.
void load_approval_card_registry(const std::filesystem::path& data_dir) {
    const auto path = data_dir / kApprovalCardsFile;
    std::deque<Entry> entries;
    core::StoreText file = core::read_store_text(path);
    if (file.state == core::StoreLoad::loaded) {
        auto value = json::parse(file.text);
        if (value && value->is_array()) {
            for (const auto& v : *value) {
                if (entries.size() >= kApprovalCardEntries) break;
                // An entry of the wrong shape is skipped by itself; the others are still loaded.
                if (auto e = entry_from_json(v)) entries.push_back(std::move(*e));
            }
        } else {
            core::back_up_damaged_store(path, file.text);
        }
    }
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.entries = std::move(entries);
    // Kept even when nothing could be loaded, so that the next registration can write the file.
    r.file = path;
}

void reset_approval_card_registry() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.entries.clear();
    r.file.reset();
}

size_t approval_card_entry_count() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.entries.size();
}

}  // namespace tq::approvals
