#pragma once
// Sending one shaped model request: up to three attempts, a retry rule for
// overload answers, time-outs and failed connections, a short back-off that
// honours a small Retry-After, and cancellation at every wait. Also the
// failure lines, cooldowns and switch records every model call keeps when a
// candidate fails.
#include <array>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/cancel.hpp"
#include "util/http_client.hpp"

namespace tq::gateway {

using Json = nlohmann::ordered_json;

struct RouterLedger;

struct ModelRequest {
    std::string url;
    std::optional<std::string> api_key;
    bool messages_shape = false;
    Json body;
};

struct SendLimits {
    // Streamed: from the start of connecting until the response head is in,
    // and the longest silence between body bytes. A long healthy stream has
    // no overall limit.
    std::chrono::milliseconds headers{std::chrono::seconds(90)};
    std::chrono::milliseconds idle{std::chrono::seconds(90)};
    // Not streamed: the whole attempt, body included.
    std::chrono::milliseconds total{std::chrono::seconds(90)};
    std::array<std::chrono::milliseconds, 2> backoff{std::chrono::milliseconds(300),
                                                     std::chrono::milliseconds(900)};
    std::chrono::milliseconds max_retry_after{3000};
    // Bytes kept of an answer that is not read as a stream.
    size_t max_body_bytes = 64u << 20;
};

// Streamed calls: the chunks of a 2xx body as they arrive; false stops reading.
using BodySink = std::function<bool(std::string_view chunk)>;

struct SendOptions {
    SendLimits limits{};
    BodySink on_body;  // set: the answer is streamed
};

enum class SendKind { response, failure, cancelled };

struct SendOutcome {
    SendKind kind = SendKind::failure;
    int status = 0;
    util::HttpHeaders headers;
    // The whole body; for a streamed call only that of a non-2xx answer.
    std::string body;
    // The transport error of a failure.
    std::string error;
    std::optional<util::HttpErrorKind> error_kind;
    // Streamed 2xx answer whose body ended by an error after the head: an
    // idle expiry, a broken connection, or the cancel handle.
    std::optional<util::HttpError> body_error;
    // The sink asked to stop (the stream's own end marker, or a stop).
    bool sink_stopped = false;
    int attempts = 0;

    bool is_2xx() const { return kind == SendKind::response && status >= 200 && status < 300; }
};

SendOutcome send_with_retry(const util::HttpClient& client, const ModelRequest& request,
                            const std::optional<util::CancelHandle>& cancel,
                            const SendOptions& options = {});

// The wait before the next attempt after an overload answer: a whole number
// of seconds in Retry-After (capped), else the back-off for the attempt.
std::chrono::milliseconds retry_wait(int attempt, const std::optional<std::string>& retry_after,
                                     const SendLimits& limits = {});
bool is_retryable_status(int status);

inline constexpr auto kCooldownLength = std::chrono::seconds(600);
inline constexpr size_t kCooldownReasonChars = 120;
inline constexpr size_t kFailureBodyChars = 120;
inline constexpr size_t kFailoverReasonChars = 100;

// Both called with the ledger locked.
void mark_model_cooldown(RouterLedger& ledger, std::string_view model_id, std::string_view reason);
void record_failover(RouterLedger& ledger, std::string_view from_id, std::string_view to_id,
                     std::string_view tier);
// Whether a final status puts the model into cooldown (429, 503).
bool is_cooldown_status(int status);

// The body of a non-2xx answer as text: invalid UTF-8 replaced.
std::string body_text(std::string_view body);
// What went wrong in words, for the kinds the user can act on.
std::optional<std::string_view> transport_words(util::HttpErrorKind kind);
// "[{name}] {what went wrong}": in words for the kinds the user can act on
// (the transport's own text is English), else the error as it came.
std::string transport_failure_line(std::string_view name, std::string_view error,
                                   std::optional<util::HttpErrorKind> kind = std::nullopt);
// "[{name}] HTTP {status}: {first 120 characters of the body}"; the body passes
// the secret redaction before it is cut. A JSON error answer is quoted by its
// message instead, cut between words.
std::string status_failure_line(std::string_view name, int status, std::string_view body);
// The words of that line after the status: what the provider said.
std::string refusal_words(std::string_view body);
// The provider's own words in a JSON error answer (`error.message`, where
// every wire shape puts them), redacted; nullopt for any other body.
std::optional<std::string> provider_error_message(std::string_view body);
// Whether a refused request was refused for its tool definitions: the
// error's parameter is the tools member, or its words speak of tools or
// functions. A refusal that says nothing of them is not taken as one.
bool refusal_names_tools(std::string_view body);
// "（原因：{}）" with the first three lines, each cut to 100 characters, joined
// by " | "; empty without lines.
std::string failover_reason(const std::vector<std::string>& failure_lines);

// Provider error texts pass the secret redaction before they are cut,
// shown, logged or saved.
std::string redact_error_text(std::string_view text);

struct RoutePlan;
// A provider's text without the exact key that was sent to it (or any key of
// the plan's candidates): an echoed key leaks whatever its shape.
std::string scrub_sent_key(std::string_view text, const std::optional<std::string>& key);
std::string scrub_plan_keys(std::string_view text, const RoutePlan& plan);

}  // namespace tq::gateway
