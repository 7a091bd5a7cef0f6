// Seeds a data folder with sessions the way a long-lived folder holds them:
// one file each, a row each in one transaction, then the index. Runs inside
// the benches' seeding child; false means the child should exit failing.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "chat/session_store.hpp"

namespace tq::bench {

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
