#pragma once
// Outbound privacy: personal values in a request to a remote model are
// replaced by numbered placeholders such as [PHONE_1], and put back locally in
// whole answers, tool-call arguments and streamed answers. The values never
// leave the machine and are never written anywhere.
#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tq::gateway {

using Json = nlohmann::ordered_json;

// The mapping one outbound request builds; it lives as long as the request
// and the restoring of its answer.
struct PiiMaskMap {
    std::map<std::string, std::string, std::less<>> by_value;        // value -> placeholder
    std::map<std::string, std::string, std::less<>> by_placeholder;  // placeholder -> value
    std::map<std::string, uint32_t, std::less<>> counters;           // kind word -> last number

    // Number of distinct values masked.
    size_t size() const { return by_placeholder.size(); }
    bool empty() const { return by_placeholder.empty(); }
};

// Replaces identity-card numbers, bank-card numbers, unified social credit
// codes, mainland mobile numbers and e-mail addresses (in that order) by their
// placeholders, entering new ones in `map`.
std::string mask_pii(PiiMaskMap& map, std::string_view text);

// The placeholder of `value`: the one already given, else the next "[KIND_n]".
std::string placeholder_for(PiiMaskMap& map, std::string_view kind, std::string_view value);

std::string restore_masked_text(const PiiMaskMap& map, std::string_view text);
// Restores every string inside `value` in place (tool-call arguments).
void restore_masked_value(const PiiMaskMap& map, Json& value);
inline void restore_masked_json(const PiiMaskMap& map, Json& value) {
    restore_masked_value(map, value);
}

// Restores one streamed answer; holds back a trailing piece that may still
// grow into a placeholder.
struct PiiStreamRestorer {
    std::string pending;
    PiiMaskMap map;
};

// The text to hand on for one streamed piece, possibly empty.
std::string restore_pii_stream(PiiStreamRestorer& restorer, std::string_view piece);
// The restored rest of what the restorer holds back; leaves it empty.
std::string flush_pii_stream(PiiStreamRestorer& restorer);

// Requests to a local target go out untouched: a profile kind "ollama" or
// "comfyui" (any ASCII case), or an http base URL whose host is the loopback.
bool is_local_target(std::string_view kind, std::string_view base_url);

struct OutboundMessages {
    std::vector<Json> messages;
    std::optional<PiiMaskMap> mask;  // set only when something was masked
};

// Masks the text of every non-system message for a remote target. The caller
// passes the candidate's kind and base URL rather than its profile record.
OutboundMessages prepare_outbound_privacy(std::string_view kind, std::string_view base_url,
                                          std::vector<Json> messages);

inline constexpr std::string_view kPiiNoticeKind = "pii";
inline constexpr std::string_view kPiiNoticeLevel = "info";
// Text of the notice that tells the user how many values were masked.
std::string pii_notice_text(size_t masked_count);

}  // namespace tq::gateway
