// Session files and database bodies are read back at every start and come
// in restored snapshots. A record that reads must write itself in a form
// that reads back to the same record, in both of its stored forms, and its
// file name stays a plain stem.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "chat/records.hpp"
#include "chat/session_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto session = tq::chat::read_chat_session(text);
    if (!session) return 0;
    const std::string compact = tq::chat::serialize_chat_session(*session);
    auto again = tq::chat::read_chat_session(compact);
    if (!again || tq::chat::serialize_chat_session(*again) != compact) std::abort();
    auto pretty = tq::chat::read_chat_session(tq::chat::serialize_chat_session_pretty(*session));
    if (!pretty || tq::chat::serialize_chat_session(*pretty) != compact) std::abort();
    auto from_value = tq::chat::read_chat_session_value(tq::chat::chat_session_to_value(*session));
    if (!from_value || tq::chat::serialize_chat_session(*from_value) != compact) std::abort();

    const std::string stem = tq::chat::session_file_stem(session->id);
    if (stem.empty() || stem == "index" || stem.size() > tq::chat::kMaxStemChars + 9) std::abort();
    for (char c : stem)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '~'))
            std::abort();
    (void)tq::chat::write_session_list_entry(tq::chat::build_session_list({*session}));
    (void)tq::chat::collect_history_messages(session->turns.items());
    return 0;
}
