// Webhook bodies come from anyone who can reach the listener: every reader
// of a payload and the event decryption must answer, never crash, and keep
// session keys within their documented alphabet and length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "im/inbound.hpp"
#include "util/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)tq::im::decrypt_feishu_event(text, "fuzz-key");
    (void)tq::im::split_channel_secret(text);
    const std::string key = tq::im::im_session_key(text, text);
    if (key.size() > 3 + 48 + 1 + 48) std::abort();
    for (char c : key)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
              c == ':'))
            std::abort();
    if (tq::im::session_file_stem(key).size() > 48) std::abort();
    auto body = tq::json::parse(text);
    if (!body) return 0;
    (void)tq::im::inbound_sender_name(*body);
    (void)tq::im::inbound_chat_id(*body);
    (void)tq::im::inbound_event_id(*body);
    (void)tq::im::inbound_callback_data(*body);
    (void)tq::im::unwrap_json_text(tq::im::inbound_text(*body));
    (void)tq::im::webhook_token_ok(text, *body, tq::im::split_channel_secret("t"), false);
    return 0;
}
