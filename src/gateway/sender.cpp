/*
 * Sends one model request over HTTP with a bounded number of tries, and turns what went wrong into
 * short lines fit to show. Each try builds a fresh HttpRequest whose callbacks note the response
 * head and either pass 2xx chunks to the caller's sink or collect an error body; the loop then
 * waits and tries again, or returns a SendOutcome. An HTTP error status that is not retried comes
 * back as a response, so the caller has to check the status itself. The remaining functions work
 * on such results: they parse provider error JSON, redact and shorten texts, and write cooldowns
 * and switches into a ledger the caller has locked.
 */
#include "gateway/sender.hpp"

#include <fmt/format.h>

#include <charconv>
#include <mutex>
#include <thread>

#include "core/log.hpp"
#include "gateway/model_select.hpp"
#include "gateway/request_shapes.hpp"
#include "gateway/usage.hpp"
#include "util/guarded.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace tq::gateway {

namespace {

// Three sends mean at most two waits, one for each entry of SendLimits::backoff. The
// transport-failure path indexes that array by attempt, so a higher count here needs more entries
// there.
constexpr int kMaxAttempts = 3;

// Covers failures to connect and expired waits. Other kinds, such as Tls, TooLarge or Transfer,
// end the call on their first occurrence.
bool retryable_error(util::HttpErrorKind kind) {
    using K = util::HttpErrorKind;
    return kind == K::Connect || kind == K::ConnectTimeout || kind == K::Timeout ||
           kind == K::HeadersTimeout || kind == K::IdleTimeout;
}

// Whole non-negative seconds, a leading "+" allowed; anything else is none.
std::optional<uint64_t> retry_after_seconds(std::string_view value) {
    // Checked before trimming, so a value with a control or non-ASCII byte is refused as a whole
    // instead of having that byte trimmed away.
    for (char c : value) {
        unsigned char u = static_cast<unsigned char>(c);
        if (!(u == '\t' || (u >= 0x20 && u <= 0x7E))) return std::nullopt;
    }
    std::string t = util::trim(value);
    std::string_view v = t;
    if (v.starts_with('+')) v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    uint64_t seconds = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
    // The number must fill the whole text: "1.5", an HTTP date or a value too large for 64 bits
    // gives none, and the caller falls back to its back-off.
    if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    return seconds;
}

// Returns true when the handle fired during the wait.
bool sleep_cancellable(std::chrono::milliseconds d,
                       const std::optional<util::CancelHandle>& cancel) {
    // A zero wait, as after "Retry-After: 0", still reports a cancellation that has already
    // happened.
    if (d.count() <= 0) return cancel && cancel->is_cancelled();
    if (cancel) return cancel->wait_for(d);
    std::this_thread::sleep_for(d);
    return false;
}

}  // namespace

// 500 is left out, so such an answer goes straight back to the caller. 502 and 504 are retried
// but, unlike 429 and 503, do not lead to a cooldown.
bool is_retryable_status(int status) {
    return status == 429 || status == 502 || status == 503 || status == 504;
}

bool is_cooldown_status(int status) { return status == 429 || status == 503; }

std::chrono::milliseconds retry_wait(int attempt, const std::optional<std::string>& retry_after,
                                     const SendLimits& limits) {
    if (retry_after) {
        if (auto s = retry_after_seconds(*retry_after)) {
            const uint64_t cap = static_cast<uint64_t>(limits.max_retry_after.count());
            // The first test keeps a huge value from overflowing when multiplied by 1000. With the
            // default cap of 3000 ms, "2" gives 2000, "4" becomes 4000 and is cut to 3000, and "5"
            // or more takes the cap without multiplying.
            uint64_t ms = *s > cap / 1000 + 1 ? cap : std::min<uint64_t>(*s * 1000, cap);
            return std::chrono::milliseconds(ms);
        }
    }
    return limits.backoff[attempt <= 0 ? 0 : 1];
}

SendOutcome send_with_retry(const util::HttpClient& client, const ModelRequest& request,
                            const std::optional<util::CancelHandle>& cancel,
                            const SendOptions& options) {
    const SendLimits& limits = options.limits;
    const bool streamed = static_cast<bool>(options.on_body);
    SendOutcome out;

    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        // Starting from an empty outcome keeps the status, error or flags of an earlier try out of
        // this one's result.
        out = SendOutcome{};
        out.attempts = attempt + 1;
        if (cancel && cancel->is_cancelled()) {
            out.kind = SendKind::cancelled;
            return out;
        }

        util::HttpRequest req;
        req.url = request.url;
        // The profile's base URL: the user may run the model on this machine.
        req.reach = util::Reach::UserConfigured;
        // A streamed answer is limited by silence and not by total time; a whole-body answer gets
        // one overall limit and a size limit.
        if (streamed) {
            req.headers_timeout = limits.headers;
            req.idle_timeout = limits.idle;
        } else {
            req.total_timeout = limits.total;
            req.max_body_bytes = limits.max_body_bytes;
        }
        post_json(req, request.body);
        provider_headers(req, request.url, request.api_key, request.messages_shape);
        req.cancel = cancel;

        // False on the last try, which lets an overload answer through: after three 503 replies
        // the caller receives a response with status 503 and its body, not a transport failure.
        const bool may_retry = attempt + 1 < kMaxAttempts;
        bool head_seen = false;
        bool dropped_for_retry = false;
        int head_status = 0;
        std::optional<std::string> retry_after;
        std::string error_body;
        req.on_headers = [&](int status, const util::HttpHeaders& headers) {
            head_seen = true;
            head_status = status;
            if (may_retry && is_retryable_status(status)) {
                // Dropped unread; the next attempt follows the wait.
                auto it = headers.find("retry-after");
                if (it != headers.end()) retry_after = it->second;
                dropped_for_retry = true;
                return false;
            }
            return true;
        };
        if (streamed) {
            req.on_body = [&](std::string_view chunk) {
                // Only 2xx chunks reach the sink, so a caller may send again after an error status
                // without having to undo partial output.
                if (head_status >= 200 && head_status < 300) {
                    if (options.on_body(chunk)) return true;
                    out.sink_stopped = true;
                    return false;
                }
                // An error answer is read whole for its failure line.
                if (error_body.size() < limits.max_body_bytes) error_body.append(chunk);
                return true;
            };
        }

        util::HttpResult result = client.send(req);

        // Tested before the result, because the header callback ended this transfer on purpose and
        // whatever send() returned for it must not be judged as a failure.
        if (dropped_for_retry) {
            if (sleep_cancellable(retry_wait(attempt, retry_after, limits), cancel)) {
                out.kind = SendKind::cancelled;
                return out;
            }
            continue;
        }

        if (result) {
            out.kind = SendKind::response;
            out.status = result->status;
            out.headers = std::move(result->headers);
            out.body = streamed ? std::move(error_body) : std::move(result->body);
            return out;
        }

        const util::HttpError& err = result.error();
        // Once the head is in, chunks may already have reached the sink, and a new try would
        // deliver them twice. This test also comes before the one for Cancelled, so a cancel in
        // mid-body is reported as a response with body_error set; the caller has to look at its
        // cancel handle to tell the two apart.
        if (streamed && head_seen) {
            // The head was in: what broke is the body, judged by the caller.
            out.kind = SendKind::response;
            out.status = head_status;
            // An error answer cut short counts as an unreadable, empty body.
            out.body_error = err;
            return out;
        }
        if (err.kind == util::HttpErrorKind::Cancelled) {
            out.kind = SendKind::cancelled;
            return out;
        }
        out.kind = SendKind::failure;
        out.error = err.message;
        out.error_kind = err.kind;
        if (!may_retry || !retryable_error(err.kind)) return out;
        // The attempt is 0 or 1 here, since the last try has returned above; the index stays
        // within the two back-off entries.
        if (sleep_cancellable(limits.backoff[attempt], cancel)) {
            // Clears the error text and kind of the failed try, so a cancelled outcome does not
            // also carry a failure.
            out = SendOutcome{};
            out.kind = SendKind::cancelled;
            out.attempts = attempt + 1;
            return out;
        }
    }
    return out;
}

// A second failure overwrites the entry and so restarts the full cooldown. The expiry uses the
// steady clock, which changes to the system time do not move; the RFC 3339 string beside it
// records the wall-clock time. An empty id is ignored.
void mark_model_cooldown(RouterLedger& ledger, std::string_view model_id, std::string_view reason) {
    if (model_id.empty()) return;
    ledger.cooldowns[std::string(model_id)] =
        ModelCooldown{util::take_chars(reason, kCooldownReasonChars), util::now_rfc3339(),
                      std::chrono::steady_clock::now() + kCooldownLength};
}

// Appends at the back and drops from the front, so the newest switches survive when the limit is
// reached.
void record_failover(RouterLedger& ledger, std::string_view from_id, std::string_view to_id,
                     std::string_view tier) {
    ledger.switches.push_back(SwitchEntry{util::now_rfc3339(), std::string(from_id),
                                          std::string(to_id), "failover", std::string(tier)});
    while (ledger.switches.size() > kLedgerSwitchLimit) ledger.switches.pop_front();
}

std::string body_text(std::string_view body) { return util::sanitize_utf8(body); }

std::optional<std::string_view> transport_words(util::HttpErrorKind kind) {
    switch (kind) {
        case util::HttpErrorKind::Connect:
            return "无法连接（服务未运行或地址不可达）";
        case util::HttpErrorKind::ConnectTimeout:
            return "连接超时";
        case util::HttpErrorKind::Timeout:
        case util::HttpErrorKind::HeadersTimeout:
        case util::HttpErrorKind::IdleTimeout:
            return "等待响应超时";
        case util::HttpErrorKind::Tls:
            return "安全连接（TLS）建立失败";
        case util::HttpErrorKind::TooLarge:
            return "响应过大";
        case util::HttpErrorKind::Transfer:
            return "连接中断";
        default:
            // Kinds without fixed wording make transport_failure_line fall back to the error's own
            // text, which it redacts first.
            return std::nullopt;
    }
}

std::string transport_failure_line(std::string_view name, std::string_view error,
                                   std::optional<util::HttpErrorKind> kind) {
    if (auto words = kind ? transport_words(*kind) : std::nullopt)
        return fmt::format("[{}] {}", name, *words);
    return fmt::format("[{}] {}", name, redact_error_text(error));
}

namespace {

// The `error` object of a JSON error answer, or null.
json::Json provider_error_object(std::string_view body) {
    auto parsed = json::parse(body);
    if (!parsed || !parsed->is_object()) return nullptr;
    auto it = parsed->find("error");
    if (it == parsed->end() || !it->is_object()) return nullptr;
    return std::move(*it);
}

// A missing member and one that is not a string, such as a numeric code, both read as empty text.
std::string error_member_text(const json::Json& error, std::string_view key) {
    auto it = error.find(key);
    return it != error.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::optional<std::string> provider_error_message(std::string_view body) {
    const json::Json error = provider_error_object(body);
    if (error.is_null()) return std::nullopt;
    // The string copies the trimmed view while the temporary it points into is still alive;
    // keeping only the view would leave it dangling after this statement.
    std::string message(util::trim_view(error_member_text(error, "message")));
    if (message.empty()) return std::nullopt;
    return redact_error_text(util::sanitize_utf8(message));
}

// Looks at the error's parameter first and then searches for words in its message and code. A body
// without an error object is searched as a whole.
bool refusal_names_tools(std::string_view body) {
    static constexpr std::string_view kToolWords[] = {"tools", "tool_choice", "tool choice", "function", "工具"};
    const json::Json error = provider_error_object(body);
    std::string said;
    if (error.is_null()) {
        said = body_text(body);
    } else {
        const std::string param = util::to_lower_ascii(error_member_text(error, "param"));
        // A prefix test, because the parameter may be a path: "tools[0].function.name" counts as
        // naming the tools.
        if (param.starts_with("tools") || param.starts_with("tool_choice") || param.starts_with("functions"))
            return true;
        said = error_member_text(error, "message") + " " + error_member_text(error, "code");
    }
    // Lower-casing lets "Unknown Function" match "function"; only ASCII letters change, so the
    // Chinese word is still found.
    said = util::to_lower_ascii(said);
    for (auto word : kToolWords)
        if (said.find(word) != std::string::npos) return true;
    return false;
}

std::string refusal_words(std::string_view body) {
    if (auto message = provider_error_message(body))
        return util::take_whole_words(*message, kFailureBodyChars);
    // Redaction runs before the cut, since a secret cut in half might no longer be recognised and
    // its first part would be shown.
    return util::take_chars(redact_error_text(body_text(body)), kFailureBodyChars);
}

std::string status_failure_line(std::string_view name, int status, std::string_view body) {
    return fmt::format("[{}] HTTP {}: {}", name, status, refusal_words(body));
}

std::string failover_reason(const std::vector<std::string>& failure_lines) {
    std::vector<std::string> parts;
    for (size_t i = 0; i < failure_lines.size() && i < 3; ++i)
        parts.push_back(util::take_chars(failure_lines[i], kFailoverReasonChars));
    std::string joined = util::join(parts, " | ");
    return joined.empty() ? std::string() : fmt::format("（原因：{}）", joined);
}

std::string redact_error_text(std::string_view text) { return core::redact_secrets(text); }

std::string scrub_sent_key(std::string_view text, const std::optional<std::string>& key) {
    return key ? core::scrub_exact_secret(text, *key) : std::string(text);
}

// Each pass works on the previous result, so a text that holds the keys of several candidates
// loses all of them.
std::string scrub_plan_keys(std::string_view text, const RoutePlan& plan) {
    std::string out(text);
    for (const auto& c : plan.candidates) out = scrub_sent_key(out, c.api_key);
    return out;
}

}  // namespace tq::gateway
