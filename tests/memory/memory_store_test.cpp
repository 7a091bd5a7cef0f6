/*
 * Covers the note store from text parsing up to the command layer. Parsing tests work on strings
 * alone; the store tests mostly use Vault, which puts files straight on disk and then lists,
 * reads, writes or deletes through the store's functions. Cache counters tell whether a note was
 * taken from memory or read again. Several tests hold listing, writing and reading to the same
 * rules on depth, path form and symbolic links, so that a note which can be stored can also be
 * found.
 */
#include "memory/memory_store.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>

#include "core/dispatcher.hpp"
#include "memory/commands.hpp"
#include "support/heap_peak.hpp"
#include "support/temp_dir.hpp"
#include "util/text.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tq::memory;
using tq::test::read_file;
using tq::test::TempDir;
using tq::test::write_file;
using Strings = std::vector<std::string>;

// A store over a fresh data folder with the seed note removed, so each test
// sees only its own notes.
struct Vault {
    // Declared before the store, so the folder exists first and is removed after the store is
    // gone.
    TempDir dir;
    MemoryStore store{dir.path(), MemoryStoreOptions{dir / "no-legacy.json"}};
    // The store writes the seed note while it is being constructed, so it can be removed here in
    // the body.
    Vault() { fs::remove(store.root() / "semantic" / "tavro-qenta-architecture.md"); }
    fs::path note(const std::string& rel) const { return store.root() / rel; }
    // Writes behind the store's back; the next scan has to notice the change by itself.
    void put(const std::string& rel, std::string_view text) {
        fs::create_directories(note(rel).parent_path());
        write_file(note(rel), text);
    }
    Strings listed() {
        Strings out;
        for (const auto& s : list_memory_notes(store)) out.push_back(s.rel_path);
        return out;
    }
};

// Gives a file a chosen age, so that two versions written within moments of each other still
// differ in time.
void set_mtime(const fs::path& p, int seconds_ago) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
}

TEST(MemoryNoteText, SplitsFrontMatter) {
    struct Case {
        std::string text;
        std::optional<std::string> front;
        std::string body;
    };
    // With CRLF the front matter keeps its last carriage return, and blank lines before the body
    // are dropped. An opening fence with a trailing space, or one without a closing fence, is no
    // front matter, and the whole text is the body.
    const std::vector<Case> cases = {
        {"---\ntitle: A\n---\nbody", "title: A", "body"},
        {"---\r\ntitle: A\r\n---\r\n\r\nbody", "title: A\r", "body"},
        {"--- \ntitle: A\n---\nbody", std::nullopt, "--- \ntitle: A\n---\nbody"},
        {"---\ntitle: A\nno end", std::nullopt, "---\ntitle: A\nno end"},
        {"---", std::nullopt, "---"},
    };
    for (const auto& c : cases) {
        const auto split = split_front_matter(c.text);
        EXPECT_EQ(split.front_matter, c.front) << c.text;
        EXPECT_EQ(split.body, c.body) << c.text;
    }
    const auto crlf = parse_memory_note("semantic/x.md", "semantic", "---\r\ntitle: A\r\n---\r\nbody");
    // The carriage return left by the split is trimmed when the value is read.
    EXPECT_EQ(crlf.title, "A");
}

TEST(MemoryNoteText, ReadsFrontMatterLists) {
    // Brackets are optional and may be doubled, the full-width comma separates like the plain one,
    // quotes are removed and empty items are dropped.
    const std::vector<std::pair<std::string, Strings>> cases = {
        {"[日志, rsi-pitfall]", {"日志", "rsi-pitfall"}},
        {"日志，rsi-pitfall", {"日志", "rsi-pitfall"}},
        {"[]", {}},
        {"['x', \"y\"]", {"x", "y"}},
        {"[[a,, ,b]]", {"a", "b"}},
    };
    for (const auto& [value, want] : cases) EXPECT_EQ(parse_front_matter_list(value), want) << value;
}

TEST(MemoryNoteText, ParsesTitleLinksAndPreview) {
    // The title is nothing but nested quotes, so it counts as empty and the heading is used. Keys
    // match without regard to case, and updated_at is read like updatedAt.
    auto quoted = parse_memory_note("semantic/n.md", "semantic",
                                    "---\ntitle: \"''\"\nTags: a\nstatus: x\nupdated_at: '2026-01-01'\n---\n"
                                    "intro\n# Heading\n[[A]] [[B|b]] [[A]] [[ ]] [[ C ]]\n");
    EXPECT_EQ(quoted.title, "Heading");
    EXPECT_EQ(quoted.tags, Strings{"a"});
    EXPECT_EQ(quoted.updated_at, "2026-01-01");
    // Repeated and blank links are dropped, the label after the bar is ignored, and the first
    // occurrence sets the order.
    EXPECT_EQ(quoted.links, (Strings{"A", "B", "C"}));

    auto plain = parse_memory_note("semantic/a.b.md", "semantic", "# Heading\ntext");
    // Without front matter the title comes from the file name, not from the heading, and just the
    // last extension is removed.
    EXPECT_EQ(plain.title, "a.b");

    auto preview = parse_memory_note("semantic/p.md", "semantic", "one\n\n  \ntwo\r\nthree\nfour\nfive\n");
    // The first four lines with text are joined by single spaces; the fifth is left out.
    EXPECT_EQ(preview.preview, "one two three four");

    const std::string long_line(300, 'x');
    const std::string cjk = tq::util::join(Strings(100, "字"), "");
    // Joined, the two lines have 100 + 1 + 100 = 201 characters. The cut to 180 counts characters,
    // not bytes, so no three-byte character is split.
    auto cut = parse_memory_note("semantic/c.md", "semantic", cjk + "\n" + cjk);
    EXPECT_EQ(tq::util::char_count(cut.preview), 180u);
}

TEST(MemoryStore, OpeningSeedsProfileAndArchitectureNote) {
    TempDir dir;
    auto store = open_memory_store(dir.path());
    EXPECT_TRUE(fs::is_directory(dir / "memory/episodic"));
    EXPECT_TRUE(read_user_profile(store->shared_dir()).starts_with("# 用户共同偏好与长期上下文"));
    const auto notes = list_memory_notes(*store);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].title, "Tavro Qenta 白盒记忆说明");
    EXPECT_EQ(notes[0].aliases, (Strings{"记忆系统", "知识记忆"}));

    // An edited profile survives the next opening.
    ASSERT_TRUE(write_user_profile(store->shared_dir(), "mine"));
    // Opens the same folder again; the default profile is written just when none is there, so the
    // edited text stays.
    MemoryStore again(dir.path());
    EXPECT_EQ(read_user_profile(again.shared_dir()), "mine");
    fs::remove(dir / "shared/USER_PROFILE.md");
    // A missing profile reads as empty text, and reading does not create it again.
    EXPECT_EQ(read_user_profile(again.shared_dir()), "");
}

TEST(MemoryStore, ScanCountsCacheHitsAndReloads) {
    Vault v;
    v.put("semantic/a.md", "a");
    v.put("semantic/b.md", "b");
    v.put("episodic/c.md", "c");
    // All files get an old time, so the one rewritten below differs clearly from its cached
    // version.
    for (auto rel : {"semantic/a.md", "semantic/b.md", "episodic/c.md"}) set_mtime(v.note(rel), 100);

    EXPECT_EQ(v.listed().size(), 3u);
    auto first = memory_cache_stats(v.store);
    EXPECT_EQ(first.disk_reloads, 3u);
    EXPECT_EQ(first.cache_hits, 0u);

    v.listed();
    auto second = memory_cache_stats(v.store);
    // The counters add up over the store's life: three reloads from the first scan, now three hits
    // as well.
    EXPECT_EQ(second.cache_hits, 3u);
    EXPECT_EQ(second.disk_reloads, 3u);

    v.put("semantic/a.md", "---\ntitle: Changed\n---\n");
    set_mtime(v.note("semantic/a.md"), 10);
    fs::remove(v.note("episodic/c.md"));
    const auto notes = list_memory_notes(v.store);
    auto third = memory_cache_stats(v.store);
    // The changed note is the fourth reload and b.md the fourth hit. The removed file counts as
    // neither and drops out of the listing.
    EXPECT_EQ(third.disk_reloads, 4u);
    EXPECT_EQ(third.cache_hits, 4u);
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].title, "Changed");
}

// The cache holds every note for as long as the program runs: beyond the
// note's text it keeps its terms and summary, not a second copy of its
// opening lines or of an already lower-case title. The listing still
// shows the preview.
TEST(MemoryStore, CachedNoteHoldsItsTextOnce) {
    if (!tq::test::HeapPeak::counting()) GTEST_SKIP() << "heap counted only under AddressSanitizer";
    Vault v;
    constexpr int kNotes = 100;
    std::string line;
    // Each character takes three bytes, so a line is 450 bytes and the whole note 925.
    for (int i = 0; i < 150; ++i) line += "记";
    const std::string text = "---\ntitle: 笔记\n---\n\n" + line + "\n" + line + "\n";
    for (int i = 0; i < kNotes; ++i) v.put(fmt::format("semantic/n{:03}.md", i), text);
    // What is made once (the link pattern, case tables, the term buffer) is
    // made before counting.
    (void)build_memory_note("semantic/warm.md", "semantic", 0, text);
    int64_t held = 0;
    {
        // The scan's result is thrown away, so what is still held afterwards belongs to the cache.
        // The figure must be taken while this counter is in scope.
        tq::test::HeapPeak heap;
        (void)refresh_memory_notes(v.store);
        held = heap.now();
    }
    // One distinct term ("记记"), so the text is most of what a note costs;
    // a kept preview alone would add 539 bytes.
    EXPECT_LT(held / kNotes, static_cast<int64_t>(text.size()) + 800) << held / kNotes;
    const auto listed = list_memory_notes(v.store);
    ASSERT_EQ(listed.size(), static_cast<size_t>(kNotes));
    EXPECT_EQ(listed[0].preview, parse_memory_note(listed[0].rel_path, "semantic", text).preview);
    EXPECT_EQ(listed[0].preview.size(), 150u * 3 + 1 + 29 * 3);  // 180 characters
}

TEST(MemoryStore, WalkFindsOnlyLowerCaseMdFilesTwoFoldersDeep) {
    Vault v;
    v.put("semantic/upper.MD", "x");
    v.put("semantic/long.markdown", "x");
    // Two folders below semantic is the deepest the walk goes; the file one level further down is
    // not listed.
    v.put("semantic/a/b/x.md", "x");
    v.put("semantic/a/b/c/x.md", "x");
    v.put("episodic/y.md", "y");
    // The link points at a note that is listed anyway; it is skipped itself, so the note appears
    // once.
    fs::create_symlink(v.note("semantic/a/b/x.md"), v.note("semantic/link.md"));
    EXPECT_EQ(v.listed(), (Strings{"episodic/y.md", "semantic/a/b/x.md"}));
}

TEST(MemoryStore, ListingPutsNewestUpdatedAtFirstThenPath) {
    Vault v;
    v.put("semantic/b.md", "---\nupdatedAt: 2026-01-02\n---\n");
    v.put("semantic/a.md", "---\nupdatedAt: 2026-01-02\n---\n");
    v.put("semantic/c.md", "---\nupdatedAt: 2026-03-01\n---\n");
    // By path this note would come first, but a note without a date sorts after those that have
    // one.
    v.put("semantic/0.md", "no front matter");
    EXPECT_EQ(v.listed(), (Strings{"semantic/c.md", "semantic/a.md", "semantic/b.md", "semantic/0.md"}));
}

TEST(MemoryStore, UpsertNamesFilesFromSlugs) {
    Vault v;
    struct Case {
        std::string layer, slug, rel;
    };
    // Without a folder prefix, spaces, slashes and punctuation are dropped from the slug and the
    // name is cut at 64 characters. A semantic/ or episodic/ prefix overrides the layer argument,
    // backslashes count as slashes, and an unknown layer becomes semantic. The .md ending is added
    // if missing.
    const std::vector<Case> cases = {
        {"semantic", "我的 笔记/草稿!", "semantic/我的笔记草稿.md"},
        {"semantic", "episodic/x.md", "episodic/x.md"},
        {"episodic", "day one", "episodic/dayone.md"},
        {"other", "Notes.md", "semantic/Notes.md"},
        {"semantic", "semantic/plain", "semantic/plain.md"},
        {"semantic", "semantic\\win\\path.md", "semantic/win/path.md"},
        {"semantic", std::string(70, 'a'), "semantic/" + std::string(64, 'a') + ".md"},
    };
    for (const auto& c : cases) {
        auto s = write_memory_note(v.store, c.layer, c.slug, "T", {"t"}, "body");
        ASSERT_TRUE(s) << c.slug << ": " << s.error();
        EXPECT_EQ(s->rel_path, c.rel);
        EXPECT_TRUE(fs::is_regular_file(v.note(c.rel))) << c.rel;
    }
    // Nothing usable is left of this slug, so a name is generated; only its start and ending are
    // known here.
    auto blank = write_memory_note(v.store, "semantic", "  !!  ", "T", {}, "b");
    ASSERT_TRUE(blank);
    EXPECT_TRUE(blank->rel_path.starts_with("semantic/note-"));
    EXPECT_TRUE(blank->rel_path.ends_with(".md"));

    // Every stored note is listed.
    const Strings listed = v.listed();
    for (const auto& c : cases) EXPECT_NE(std::find(listed.begin(), listed.end(), c.rel), listed.end());
}

TEST(MemoryStore, UpsertRefusesPathsTheListingCannotReach) {
    Vault v;
    // The first path has three folders below semantic, one more than the walk visits, so the note
    // would be written but not listed. The others would leave the folder or contain a colon.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"semantic/a/b/c/x.md", "笔记路径过深：最多两级子目录"},
        {"semantic/../x.md", "非法笔记路径"},
        {"semantic/a:b.md", "非法笔记路径"},
        {"..", "非法笔记路径"},
    };
    for (const auto& [slug, err] : cases) {
        auto s = write_memory_note(v.store, "semantic", slug, "T", {}, "b");
        ASSERT_FALSE(s) << slug;
        EXPECT_EQ(s.error(), err) << slug;
    }
    // A doubled separator is folded, not refused: the note is written and
    // listed under its one normal form.
    ASSERT_TRUE(write_memory_note(v.store, "semantic", "semantic//x.md", "T", {}, "b"));
    const Strings listed = v.listed();
    EXPECT_NE(std::find(listed.begin(), listed.end(), "semantic/x.md"), listed.end());
}

TEST(MemoryStore, WrittenFormAndRewriteKeepsOtherFrontMatter) {
    Vault v;
    v.put("semantic/keep.md",
          "---\ntitle: Old\naliases: [k1, k2]\nstatus: draft\ntags: [x]\nupdated_at: old\nupdatedAt: old\n---\n\nold body\n");
    // Title, tags and date are written anew, and both spellings of the old date go. The remaining
    // keys stay in their order. Front matter inside the given body is dropped, and a heading with
    // the trimmed title is put before the text.
    auto s = write_memory_note(v.store, "semantic", "semantic/keep.md", "  New  ", {"a", "b"},
                               "---\ntitle: ignored\n---\n\n  new body  \n");
    ASSERT_TRUE(s) << s.error();
    const std::string text = read_file(v.note("semantic/keep.md"));
    const std::string head = "---\ntitle: New\ntags: [a, b]\nupdatedAt: ";
    ASSERT_TRUE(text.starts_with(head)) << text;
    // The date is the current time and cannot be predicted, so the comparison starts after its
    // line.
    const size_t eol = text.find('\n', head.size());
    EXPECT_EQ(text.substr(eol + 1), "aliases: [k1, k2]\nstatus: draft\n---\n\n# New\n\nnew body\n");
    EXPECT_EQ(s->aliases, (Strings{"k1", "k2"}));
    EXPECT_EQ(s->tags, (Strings{"a", "b"}));

    // The cache holds the written note without a rescan counting it as new.
    const auto before = memory_cache_stats(v.store);
    v.listed();
    EXPECT_EQ(memory_cache_stats(v.store).disk_reloads, before.disk_reloads);
}

TEST(MemoryStore, ReadAnswersSummaryContentAndBody) {
    Vault v;
    ASSERT_TRUE(write_memory_note(v.store, "semantic", "topic", "Topic", {"t"}, "line one\n[[Other]]"));
    // Spaces around the path are trimmed and the backslash is read as a slash.
    auto d = read_memory_note(v.store, " semantic\\topic.md ");
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->summary.title, "Topic");
    EXPECT_EQ(d->summary.links, Strings{"Other"});
    // The heading added on writing is left out of the body, so an editor can send the body back
    // without doubling it; content is the file as stored.
    EXPECT_EQ(d->body, "line one\n[[Other]]");
    EXPECT_EQ(d->content, read_file(v.note("semantic/topic.md")));

    // The path is well formed, so the failure comes from reading the file and carries that prefix.
    auto missing = read_memory_note(v.store, "semantic/none.md");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("读取笔记失败: ")) << missing.error();
}

TEST(MemoryStore, PathChecksOfReadAndDelete) {
    Vault v;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"semantic/../x.md", "非法笔记路径"},
        {"/semantic/x.md", "非法笔记路径"},
        {"semantic/c:x.md", "非法笔记路径"},
        {"legacy/legacy-0", "仅允许访问 semantic/ 或 episodic/ 白盒记忆目录"},
        {"shared/USER_PROFILE.md", "仅允许访问 semantic/ 或 episodic/ 白盒记忆目录"},
        {"", "仅允许访问 semantic/ 或 episodic/ 白盒记忆目录"},
    };
    // Read and delete must refuse the same paths with the same message. An empty path counts as
    // outside the two note folders, not as malformed.
    for (const auto& [path, err] : cases) {
        auto r = read_memory_note(v.store, path);
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error(), err) << path;
        auto d = delete_memory_note(v.store, path);
        ASSERT_FALSE(d) << path;
        EXPECT_EQ(d.error(), err) << path;
    }
}

TEST(MemoryStore, DeleteRemovesFileAndCacheEntry) {
    Vault v;
    v.put("semantic/gone.md", "x");
    EXPECT_EQ(v.listed().size(), 1u);
    ASSERT_TRUE(delete_memory_note(v.store, "semantic/gone.md"));
    EXPECT_FALSE(fs::exists(v.note("semantic/gone.md")));
    EXPECT_TRUE(v.listed().empty());
    EXPECT_TRUE(delete_memory_note(v.store, "semantic/gone.md"));  // already gone: fine

    // A folder is no note: it is neither read nor removed.
    fs::create_directories(v.note("semantic/sub"));
    // Both spellings name a folder, one the layer itself. Deleting must fail before anything is
    // removed, as an empty folder could otherwise vanish.
    for (std::string rel : {"semantic/", "semantic/sub"}) {
        EXPECT_FALSE(read_memory_note(v.store, rel)) << rel;
        auto d = delete_memory_note(v.store, rel);
        ASSERT_FALSE(d) << rel;
        EXPECT_TRUE(d.error().starts_with("删除笔记失败: ")) << d.error();
    }
    EXPECT_TRUE(fs::is_directory(v.note("semantic/sub")));
}

TEST(MemoryStore, SymbolicLinksNeverLeadOutOfTheMemoryFolder) {
    Vault v;
    TempDir outside;
    write_file(outside / "secret.md", "outside");
    // One link is a folder and the other a file, so both a path that passes through a link and one
    // that ends in a link are tried.
    fs::create_symlink(outside.path(), v.note("semantic/out"));
    fs::create_symlink(outside / "secret.md", v.note("semantic/secret.md"));

    auto r = read_memory_note(v.store, "semantic/secret.md");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "非法笔记路径");
    EXPECT_FALSE(read_memory_note(v.store, "semantic/out/secret.md"));
    EXPECT_FALSE(write_memory_note(v.store, "semantic", "semantic/out/new.md", "T", {}, "b"));
    EXPECT_FALSE(write_memory_note(v.store, "semantic", "semantic/secret.md", "T", {}, "b"));
    EXPECT_FALSE(delete_memory_note(v.store, "semantic/out/secret.md"));
    // The refused write and delete must not have touched the target either.
    EXPECT_EQ(read_file(outside / "secret.md"), "outside");
    EXPECT_FALSE(fs::exists(outside / "new.md"));

    // A link that stays inside is followed.
    v.put("semantic/real.md", "---\ntitle: Real\n---\n");
    // The link crosses from one layer to the other but its target is still inside the memory
    // folder, so reading works, although the listing would skip it.
    fs::create_symlink(v.note("semantic/real.md"), v.note("episodic/alias.md"));
    auto inside = read_memory_note(v.store, "episodic/alias.md");
    ASSERT_TRUE(inside) << inside.error();
    EXPECT_EQ(inside->summary.title, "Real");
}

TEST(MemoryCommands, ShapeRepliesAndArgumentErrors) {
    Vault v;
    using tq::core::Args;
    auto up = memory_upsert_cmd(v.store, Args("memory_upsert", {{"layer", "semantic"},
                                                                {"slug", "cmd"},
                                                                {"title", "Cmd"},
                                                                {"tags", {"x"}},
                                                                {"body", "b"}}));
    ASSERT_TRUE(up) << up.error();
    Strings keys;
    for (auto it = up->begin(); it != up->end(); ++it) keys.push_back(it.key());
    // The keys are compared in the order they are iterated, so the order of the reply's fields is
    // checked along with their names.
    EXPECT_EQ(keys, (Strings{"relPath", "layer", "title", "tags", "aliases", "links", "updatedAt", "preview"}));

    auto list = memory_list_cmd(v.store, Args("memory_list", Json::object()));
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);

    auto read = memory_read_cmd(v.store, Args("memory_read", {{"relPath", "semantic/cmd.md"}}));
    ASSERT_TRUE(read);
    EXPECT_EQ((*read)["body"], "b");

    // A missing relPath makes the command fail instead of being read as an empty path.
    EXPECT_FALSE(memory_read_cmd(v.store, Args("memory_read", Json::object())));
    auto stats = memory_cache_stats_cmd(v.store, Args("memory_cache_stats", Json::object()));
    ASSERT_TRUE(stats);
    EXPECT_TRUE(stats->contains("cacheHits"));

    auto del = memory_delete_cmd(v.store, Args("memory_delete", {{"relPath", "semantic/cmd.md"}}));
    ASSERT_TRUE(del);
    // A successful delete answers with null, which is different from an error.
    EXPECT_TRUE(del->is_null());

    ASSERT_TRUE(save_user_profile_cmd(v.store, Args("save_user_profile", {{"content", "p"}})));
    // The profile lives in the shared folder, outside the notes, so it is read back directly and
    // not through the listing.
    EXPECT_EQ(read_user_profile(v.store.shared_dir()), "p");
}

}  // namespace
