// A memory folder of short Markdown notes (chunks), as the knowledge
// benches search: titles, tags and lines that mix English words and
// Chinese terms, spread over 100 sub-folders.
#pragma once
#include <fmt/format.h>

#include <filesystem>
#include <fstream>

namespace tq::bench {

inline bool write_note_vault(const std::filesystem::path& data, int chunks) {
    static const char* const words[] = {"ownership", "borrow", "lifetime", "release", "deploy",  "schema",
                                        "index",     "cache",  "vector",   "search",  "meeting", "budget"};
    static const char* const cjk[] = {"所有权", "生命周期", "发布计划", "数据库", "向量检索",
                                      "会议纪要", "预算",   "缓存",     "索引",     "架构"};
    for (int i = 0; i < chunks; ++i) {
        const auto file = data / "memory" / "semantic" / fmt::format("d{}", i % 100) / fmt::format("c{}.md", i);
        std::error_code ec;
        std::filesystem::create_directories(file.parent_path(), ec);
        std::ofstream out(file);
        out << fmt::format("---\ntitle: {} {} {}\ntags: [{}, {}]\nupdatedAt: 2026-01-{:02}T08:00:00Z\n---\n\n",
                           words[i % 12], cjk[i % 10], i, words[(i + 3) % 12], cjk[(i + 7) % 10], 1 + i % 28);
        for (int line = 0; line < 4; ++line)
            out << fmt::format("{} {} {} notes about {} and {}\n", cjk[(i + line) % 10], words[(i * 7 + line) % 12],
                               words[(i + line * 5) % 12], cjk[(i * 3 + line) % 10], words[line % 12]);
        if (!out) return false;
    }
    return true;
}

}  // namespace tq::bench
