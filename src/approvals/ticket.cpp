/*
 * Creates approval tickets, protects their content with a keyed hash, and keeps the list on disk.
 * A new ticket's hash covers bot, session, tool and payload; the later check recomputes it from
 * the ticket's current fields, so a change to any of those four shows. Both go through one key
 * from the secret store, created on first use under a lock. The list functions work on the
 * caller's vector and take no lock, so callers sharing a list must serialise access themselves.
 * Loading also settles tickets that were still executing when the list was last saved.
 */
#include "approvals/ticket.hpp"

#include <mutex>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/secret_store.hpp"
#include "core/store_files.hpp"
#include "platform/random.hpp"
#include "util/crypto.hpp"
#include "util/encoding.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tq::approvals {

namespace {

// The name the key is stored under. Looking under another name would find no key and create a new
// one, and the hashes of existing tickets would stop matching.
constexpr std::string_view kHashKeySecret = "approval_hash_key";

}  // namespace

// The unnamed pointer is never read; its type alone selects this overload.
const json::Record<ApprovalTicket>& json_record(const ApprovalTicket*) {
    using T = ApprovalTicket;
    // Built once, on first use. The content hash is among the defaulted fields, and a ticket whose
    // hash is empty does not pass ticket_hash_good.
    static const json::Record<T> r("ApprovalTicket",
                                   {
                                       json::required("id", &T::id),
                                       json::required("botId", &T::bot_id),
                                       json::required("botName", &T::bot_name),
                                       json::defaulted("groupId", &T::group_id),
                                       json::defaulted("sessionId", &T::session_id),
                                       json::defaulted("originalPrompt", &T::original_prompt),
                                       json::required("toolName", &T::tool_name),
                                       json::required("payload", &T::payload),
                                       json::required("reason", &T::reason),
                                       json::required("status", &T::status),
                                       json::required("createdAt", &T::created_at),
                                       json::defaulted("resolvedAt", &T::resolved_at),
                                       json::defaulted("resultPreview", &T::result_preview),
                                       json::defaulted("contentHash", &T::content_hash),
                                       json::defaulted("channelId", &T::channel_id),
                                       json::defaulted("chatId", &T::chat_id),
                                       json::defaulted("expiresAt", &T::expires_at),
                                       json::defaulted("target", &T::target),
                                       json::defaulted("targetBinding", &T::target_binding),
                                   });
    return r;
}

std::string new_ticket_id() { return util::make_id("tkt_", 10); }

// The validity is 1800 seconds, so a call at 10:00:00 gives 10:30:00.
std::string ticket_expiry_time() {
    return util::format_rfc3339(util::now() + std::chrono::seconds(kTicketValiditySeconds));
}

// Text that does not parse, an empty one included, gives false, so a ticket without a readable
// expiry counts as still open here. At the exact expiry instant the result is already true.
bool deadline_passed(std::string_view expires_at) {
    auto at = util::parse_rfc3339(util::trim_view(expires_at));
    return at && util::now() >= *at;
}

// Each part sits under its own key, so neighbouring values cannot run together: bot "ab" with
// session "c" gives other text than bot "a" with session "bc".
std::string fingerprint_text(std::string_view bot_id, std::string_view session_id,
                             std::string_view tool_name, const json::Json& payload) {
    json::Json obj = json::Json::object();
    obj["botId"] = std::string(bot_id);
    obj["payload"] = payload;
    obj["sessionId"] = std::string(session_id);
    obj["toolName"] = std::string(tool_name);
    // The canonical form makes payloads that differ only in key order hash alike, so a ticket
    // written to disk and read back still matches.
    return json::write_canonical(obj);
}

// Uses `key` byte for byte as passed. The overload taking a secret store passes the stored hex
// text, without decoding it.
std::string action_fingerprint(std::string_view key, std::string_view bot_id,
                               std::string_view session_id, std::string_view tool_name,
                               const json::Json& payload) {
    return util::hex_encode(
        util::hmac_sha256(key, fingerprint_text(bot_id, session_id, tool_name, payload)));
}

Result<std::string> ticket_hash_key(core::SecretStore& secrets) {
    // Serialises the first creation so two tickets never race to two keys.
    static std::mutex creation;
    // Held across both the lookup and the store, so a second caller waits and then finds the first
    // one's key.
    std::lock_guard lock(creation);
    if (auto key = core::dpapi_decrypt_secret(secrets, kHashKeySecret)) return *key;
    // 32 random bytes give 64 hex characters, and that text is itself the key.
    std::string key = util::hex_encode(platform::random_bytes(32));
    // A failed store returns the error instead of the key: a hash made under an unsaved key could
    // not be checked later.
    TRY_VOID(core::dpapi_encrypt_secret(secrets, kHashKeySecret, key));
    return key;
}

Result<std::string> action_fingerprint(core::SecretStore& secrets, std::string_view bot_id,
                                       std::string_view session_id, std::string_view tool_name,
                                       const json::Json& payload) {
    auto key = TRY(ticket_hash_key(secrets));
    return action_fingerprint(key, bot_id, session_id, tool_name, payload);
}

bool ticket_hash_good(core::SecretStore& secrets, const ApprovalTicket& t) {
    // Settled before the secret store is touched.
    if (t.content_hash.empty()) return false;
    auto expected = action_fingerprint(secrets, t.bot_id, t.session_id, t.tool_name, t.payload);
    // Equal lengths keep the index below within both strings. A key that cannot be obtained also
    // counts as no match.
    if (!expected || expected->size() != t.content_hash.size()) return false;
    // Constant-time compare: the hash guards a privileged action.
    unsigned char diff = 0;
    // `diff` gathers the differing bits of all positions without an early exit. '3' against '5' is
    // 0x33 ^ 0x35 = 0x06, which stays set whatever follows.
    for (size_t i = 0; i < expected->size(); ++i)
        diff |= static_cast<unsigned char>((*expected)[i] ^ t.content_hash[i]);
    return diff == 0;
}

Result<ApprovalTicket> make_ticket(core::SecretStore& secrets, NewTicket f) {
    ApprovalTicket t;
    t.id = new_ticket_id();
    // Must come before the moves below, which leave the fields of `f` in an unspecified state;
    // hashing afterwards could cover emptied values. On failure no ticket is returned.
    t.content_hash = TRY(action_fingerprint(secrets, f.bot_id, f.session_id, f.tool_name, f.payload));
    t.bot_id = std::move(f.bot_id);
    t.bot_name = std::move(f.bot_name);
    t.group_id = std::move(f.group_id);
    t.session_id = std::move(f.session_id);
    t.original_prompt = std::move(f.original_prompt);
    t.tool_name = std::move(f.tool_name);
    t.payload = std::move(f.payload);
    t.reason = std::move(f.reason);
    t.status = std::string(kPending);
    // Read once, so the expiry lies exactly the validity after the creation time. `target` and
    // `target_binding` are not filled in here.
    const auto now = util::now();
    t.created_at = util::format_rfc3339(now);
    t.expires_at = util::format_rfc3339(now + std::chrono::seconds(kTicketValiditySeconds));
    t.channel_id = std::move(f.channel_id);
    t.chat_id = std::move(f.chat_id);
    return t;
}

// Shifts the existing tickets and may reallocate, so pointers obtained from find_ticket before
// this call are no longer valid.
void insert_ticket_first(TicketList& tickets, ApprovalTicket ticket) {
    tickets.insert(tickets.begin(), std::move(ticket));
}

// Returns a pointer into the caller's vector, good until the list is next changed in size or
// order, or null when no id matches.
ApprovalTicket* find_ticket(TicketList& tickets, std::string_view id) {
    for (auto& t : tickets)
        if (t.id == id) return &t;
    return nullptr;
}

Status save_tickets(const std::filesystem::path& data_dir, const TicketList& tickets) {
    auto text = json::write_checked(json::write_value(tickets), json::Style::pretty);
    // Returns before the write, so the tickets.json already on disk stays untouched.
    if (!text) return fail(fmt::format("序列化失败: {}", text.error()));
    return core::write_file_atomic(data_dir / kTicketsFile, *text);
}

size_t fail_interrupted_tickets(TicketList& tickets) {
    size_t n = 0;
    for (auto& t : tickets) {
        // Only this status is changed; pending tickets survive a restart and can still be decided.
        if (t.status != kExecuting) continue;
        t.status = std::string(kFailed);
        t.resolved_at = util::now_rfc3339();
        t.result_preview = std::string(kInterruptedPreview);
        ++n;
    }
    return n;
}

TicketList load_ticket_store(const std::filesystem::path& data_dir) {
    TicketList tickets = core::load_json_with_backup<TicketList>(data_dir / kTicketsFile);
    // The file is rewritten only when a ticket changed. The result of that save is ignored: if it
    // fails, the file still says "executing" and the next load marks the same tickets again.
    if (size_t n = fail_interrupted_tickets(tickets); n > 0) {
        core::write_log_line(data_dir, "WARN",
                             fmt::format("{} 张审批单在执行中被中断，已标记为失败", n));
        (void)save_tickets(data_dir, tickets);
    }
    return tickets;
}

Result<TicketList> read_approval_ticket(const json::Json& value) {
    return json::read_value<TicketList>(value);
}

json::Json ticket_to_value(const ApprovalTicket& ticket) { return json::write_value(ticket); }

std::string write_approval_ticket(const ApprovalTicket& ticket) {
    return json::write_compact(ticket_to_value(ticket));
}

json::Json serialize_ticket_list(const TicketList& tickets) { return json::write_value(tickets); }

}  // namespace tq::approvals
