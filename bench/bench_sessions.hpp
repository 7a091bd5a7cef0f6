// Seeds a data folder with sessions the way a long-lived folder holds them:
// one file each, a row each in one transaction, then the index. Runs inside
// the benches' seeding child; false means the child should exit failing.
#pragma once

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

#include "chat/session_store.hpp"

namespace tq::bench {

// Session n of a folder: `turns` turns of ordinary length, alternating
// user and assistant, updated on a date spread over the year.
inline tq::chat::ChatSession folder_session(int n, int turns) {
    tq::chat::ChatSession s;
    s.id = fmt::format("ses_{:08x}-{}", n, n % 10);
    s.title = fmt::format("会话 {} about a topic", n);
    s.created_at = "2025-01-01T00:00:00.123456+00:00";
    s.updated_at = fmt::format("2025-{:02}-{:02}T{:02}:{:02}:00+00:00", 1 + n % 12, 1 + n % 28,
                               n % 24, n % 60);
    for (int t = 0; t < turns; ++t) {
        tq::chat::ChatTurn turn;
        turn.id = fmt::format("t_{:08x}", n * turns + t);
        turn.role = t % 2 == 0 ? "user" : "assistant";
        turn.text = fmt::format(
            "第 {} 轮：a message of ordinary length that talks about the work at hand, with a "
            "few details, a path like src/main.cpp and some **Markdown** in it.",
            t);
        turn.model = t % 2 == 0 ? "" : "model-a";
        turn.at = s.created_at;
        s.turns.items().push_back(std::move(turn));
    }
    return s;
}

template <class MakeSession>
bool write_session_folder(const std::filesystem::path& data, int count, MakeSession&& make) {
    std::vector<std::string> ids;
    {
        auto db = tq::chat::open_session_db(data);
        if (!db) return false;
        auto tx = db->begin();
        if (!tx) return false;
        for (int n = 0; n < count; ++n) {
            const tq::chat::ChatSession s = make(n);
            if (!tq::chat::write_session_file(tq::chat::session_file_path(data, s.id), s)) return false;
            if (!tq::chat::upsert_session_row(*db, s)) return false;
            ids.push_back(s.id);
        }
        if (!tx->commit()) return false;
    }
    return static_cast<bool>(tq::chat::write_session_index(data / "sessions" / "index.json", ids));
}

}  // namespace tq::bench
