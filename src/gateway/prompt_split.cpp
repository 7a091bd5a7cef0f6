/*
 * Decides for each turn whether the changing part of a prompt must be sent, by comparing hashes
 * with a small receipt left by the previous turn. The receipt's path comes from the scope and
 * conversation key, so each conversation is tracked apart. A turn is either a full one, which
 * resets the counter, or a following one, which sends the changing part only if it differs and
 * raises the counter. The new receipt is written at the end in both cases, even when no message
 * results.
 */
#include "gateway/prompt_split.hpp"

#include <fmt/format.h>

#include "core/quick_replace.hpp"
#include "core/store_files.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"

namespace tq::gateway {
namespace {

// A full message goes out again once this many turns passed since the last.
constexpr uint32_t kMaxTurnsSinceFull = 7;

// These texts go through fmt::runtime, so they are not checked at compile time. Each needs its {}:
// without it the context would be dropped silently.
constexpr std::string_view kFullText = "【本轮会话上下文档案】\n{}";
constexpr std::string_view kUpdateText =
    "【会话动态上下文更新（已对齐 KV 前缀缓存，取代更早动态段落）】\n{}";
constexpr std::string_view kClearedInFullTurn =
    "【会话上下文提示】此前动态上下文已清空，仅保留系统核心规范。";
constexpr std::string_view kClearedInFollowingTurn =
    "【会话动态上下文已清空】继续保持此前固定工作原则。";

}  // namespace

const json::Record<PromptSplitReceipt>& json_record(const PromptSplitReceipt*) {
    using R = PromptSplitReceipt;
    static const json::Record<PromptSplitReceipt> r(
        "PromptSplitReceipt", {
                                  json::required("stableHash", &R::stable_hash),
                                  json::required("volatileHash", &R::volatile_hash),
                                  json::required("turnsSinceFull", &R::turns_since_full),
                              });
    return r;
}

std::filesystem::path prompt_split_receipt_path(const std::filesystem::path& data_dir,
                                                std::string_view scope,
                                                std::string_view conversation_key) {
    // Hashing gives a file name of fixed length and plain hex digits, whatever characters the
    // scope or key contains.
    return data_dir / "prompt-split" /
           fmt::format("{}.json", util::sha256_hex(fmt::format("{}:{}", scope, conversation_key)));
}

std::optional<std::string> split_prompt_for_cache(const std::filesystem::path& data_dir,
                                                  std::string_view scope,
                                                  std::string_view conversation_key,
                                                  std::string_view volatile_part,
                                                  std::string_view stable_part) {
    const std::string stable_hash = util::sha256_hex(stable_part);
    const std::string volatile_text = util::trim(volatile_part);
    const std::string volatile_hash = util::sha256_hex(volatile_text);
    // White space is trimmed before hashing, so a blank changing part has this same hash and
    // counts as empty.
    const std::string empty_hash = util::sha256_hex("");
    const auto path = prompt_split_receipt_path(data_dir, scope, conversation_key);

    auto loaded = core::load_store<PromptSplitReceipt>(path);
    const bool have_receipt = loaded.state == core::StoreLoad::loaded;
    const PromptSplitReceipt& last = loaded.value;

    std::optional<std::string> message;
    uint32_t count = 0;
    // With no receipt the first test decides alone, so the fields of `last` are not consulted. A
    // changed stable part also forces a full turn.
    if (!have_receipt || last.stable_hash != stable_hash ||
        last.turns_since_full > kMaxTurnsSinceFull) {
        // With nothing to send, a notice goes out only if the last receipt recorded some text; a
        // new conversation without context gets no message.
        if (!volatile_text.empty())
            message = fmt::format(fmt::runtime(kFullText), volatile_text);
        else if (have_receipt && last.volatile_hash != empty_hash)
            message = std::string(kClearedInFullTurn);
    } else {
        if (last.volatile_hash != volatile_hash)
            message = volatile_text.empty() ? std::string(kClearedInFollowingTurn)
                                            : fmt::format(fmt::runtime(kUpdateText), volatile_text);
        // An update does not reset the count. After a full turn stores 0, eight turns store 1 to
        // 8, and then 8 > 7 makes the next turn full again.
        count = last.turns_since_full + 1;
    }

    // A lost receipt only costs one full send, so the write skips the fsyncs
    // that would otherwise sit between the user and the request; the
    // receipt keeps its length from turn to turn and is rewritten in place.
    if (auto text = json::write_checked(json::write_value(PromptSplitReceipt{stable_hash, volatile_hash, count}),
                                        json::Style::pretty))
        (void)core::overwrite_file_unsynced(path, *text);
    return message;
}

}  // namespace tq::gateway
