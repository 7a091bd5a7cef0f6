/*
 * Checks how a JSON file of older memories becomes notes under legacy/ and how the store caches
 * them. The first tests call parse_legacy_memories directly with text and a modification time. The
 * later ones go through a MemoryStore, whose cache counters show when the file was read again, and
 * check where the store looks for the file by default. Changes to the environment are undone by
 * hand at the end.
 */
#include "memory/legacy_bridge.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "util/text.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tq::memory;
using tq::test::TempDir;
using tq::test::write_file;

std::vector<std::string> paths_of(const std::vector<NoteRef>& notes) {
    std::vector<std::string> out;
    for (const auto& n : notes) out.push_back(n->summary.rel_path);
    return out;
}

TEST(LegacyBridge, AcceptedShapesAndEntries) {
    using P = std::vector<std::string>;
    // The number in a generated path is the entry's position in the array, skipped entries
    // included: after the stray 5, "two" is legacy-1. A text that is no string falls back to
    // content, a blank text drops the entry, and an id that is no string falls back to the
    // position.
    const std::vector<std::pair<std::string, P>> cases = {
        {R"([{"text":"one"},{"text":"two"}])", {"legacy/legacy-0", "legacy/legacy-1"}},
        {R"([5,{"text":"two"}])", {"legacy/legacy-1"}},
        {R"({"memories":[{"content":"c","id":"m1"}]})", {"legacy/m1"}},
        {R"([{"text":5,"content":"c"},{"text":"  ","id":"x"},{"text":"n","id":7}])", {"legacy/legacy-2"}},
        {R"({"other":[]})", {}},
        {R"("text")", {}},
        {"not json", {}},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(paths_of(parse_legacy_memories(text, 0)), want) << text;
}

TEST(LegacyBridge, NoteFieldsFromOneEntry) {
    const std::string text(50, 'w');
    const auto notes = parse_legacy_memories(
        R"([{"text":"  )" + text + R"(  ","category":"pref","id":"a"},{"text":"x y","category":3}])", 42);
    ASSERT_EQ(notes.size(), 2u);
    const MemoryNote& n = *notes[0];
    EXPECT_EQ(n.summary.layer, "legacy");
    // The title is cut to 36 of the 50 characters, while preview and content keep the whole
    // trimmed text.
    EXPECT_EQ(n.summary.title, std::string(36, 'w'));
    EXPECT_EQ(n.summary.preview, text);
    EXPECT_EQ(n.content, text);
    EXPECT_EQ(n.summary.tags, (std::vector<std::string>{"pref", "旧版记忆桥接"}));
    EXPECT_TRUE(n.summary.updated_at.empty());
    // The second argument is passed through as the note's modification time.
    EXPECT_EQ(n.mtime_ms, 42);
    // Fifty letters without a break count as one term.
    EXPECT_EQ(n.terms.total(), 1u);
    EXPECT_EQ(n.terms.count(text), 1u);
    // A category that is no string is replaced by the tag legacy.
    EXPECT_EQ(notes[1]->summary.tags, (std::vector<std::string>{"legacy", "旧版记忆桥接"}));
}

TEST(LegacyBridge, ScansReloadOnlyWhenTheFileMoves) {
    TempDir dir;
    const fs::path legacy = dir / "roaming/tavro/memories.json";
    MemoryStore store(dir / "data", MemoryStoreOptions{legacy});
    fs::create_directories(legacy.parent_path());
    write_file(legacy, R"([{"text":"old memory"}])");
    // Dated an hour back so that the rewrite below surely gets a different time, even where file
    // times are coarse.
    fs::last_write_time(legacy, fs::file_time_type::clock::now() - std::chrono::hours(1));

    auto notes = list_memory_notes(store);
    ASSERT_EQ(notes.size(), 2u);  // the seed note and the bridged one
    EXPECT_EQ(notes.back().rel_path, "legacy/legacy-0");  // no updatedAt: last
    const auto first = memory_cache_stats(store);

    list_memory_notes(store);
    const auto second = memory_cache_stats(store);
    EXPECT_EQ(second.cache_hits - first.cache_hits, 2u);  // seed note + legacy file
    EXPECT_EQ(second.disk_reloads, first.disk_reloads);

    write_file(legacy, R"([{"text":"new"},{"text":"newer"}])");
    notes = list_memory_notes(store);
    // Only the legacy file was read again; the seed note still came from the cache.
    EXPECT_EQ(memory_cache_stats(store).disk_reloads, second.disk_reloads + 1);
    EXPECT_EQ(notes.size(), 3u);

    // Gone file: the bridged notes stay for the process.
    fs::remove(legacy);
    EXPECT_EQ(list_memory_notes(store).size(), 3u);
    // Bridged notes can be listed, but reading by path accepts just the two note folders.
    auto read = read_memory_note(store, "legacy/legacy-0");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "仅允许访问 semantic/ 或 episodic/ 白盒记忆目录");
}

TEST(LegacyBridge, DefaultsToTheRoamingFolder) {
    TempDir dir;
    const char* old = std::getenv("XDG_DATA_HOME");
    // Copied because the pointer from getenv may not survive the setenv below.
    const std::string saved = old ? old : "";
    setenv("XDG_DATA_HOME", (dir / "xdg").c_str(), 1);
    // Without options the store derives the path from XDG_DATA_HOME, so the variable must be set
    // before this line.
    MemoryStore store(dir / "data");
    EXPECT_EQ(store.legacy_file(), dir / "xdg/tavro/memories.json");
    if (old)
        setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else
        unsetenv("XDG_DATA_HOME");
}

}  // namespace
