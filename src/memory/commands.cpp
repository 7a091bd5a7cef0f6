/*
 * Connects the page's memory commands to the note store. The *_cmd functions work on a store
 * passed in and know nothing of the application state; register_commands supplies it, through
 * with_store where nothing else is needed. The list, upsert and delete handlers also read or clear
 * the marks on notes that came from outside, and recall takes its address and HTTP client from the
 * state. A failed argument or store call returns early through TRY, so the steps after it don't
 * run.
 */
#include "memory/commands.hpp"

#include <limits>
#include <set>

#include "agents/outside_marks.hpp"
#include "core/app_state.hpp"
#include "memory/recall.hpp"

namespace tq::memory {

Result<Json> memory_list_cmd(MemoryStore& store, const core::Args&) {
    Json out = Json::array();
    for (const MemoryNoteSummary& s : list_memory_notes(store)) out.push_back(serialize_note_summary(s));
    return out;
}

Result<Json> memory_read_cmd(MemoryStore& store, const core::Args& args) {
    const std::string rel = TRY(args.text("relPath"));
    return serialize_note_detail(TRY(read_memory_note(store, rel)));
}

// All five arguments are read before the store is called, so a missing or mistyped one fails the
// command with nothing written.
Result<Json> memory_upsert_cmd(MemoryStore& store, const core::Args& args) {
    const std::string layer = TRY(args.text("layer"));
    const std::string slug = TRY(args.text("slug"));
    const std::string title = TRY(args.text("title"));
    const std::vector<std::string> tags = TRY(args.text_list("tags"));
    const std::string body = TRY(args.text("body"));
    return serialize_note_summary(TRY(write_memory_note(store, layer, slug, title, tags, body)));
}

// Success is answered with JSON null, as there is nothing to show for a removed note.
Result<Json> memory_delete_cmd(MemoryStore& store, const core::Args& args) {
    const std::string rel = TRY(args.text("relPath"));
    TRY_VOID(delete_memory_note(store, rel));
    return Json(nullptr);
}

Result<Json> memory_cache_stats_cmd(const MemoryStore& store, const core::Args&) {
    const CacheStats stats = memory_cache_stats(store);
    Json out = Json::object();
    out["cacheHits"] = stats.cache_hits;
    out["diskReloads"] = stats.disk_reloads;
    return out;
}

// The profile goes to the store's shared directory through its own writer, not through
// write_memory_note.
Result<Json> save_user_profile_cmd(MemoryStore& store, const core::Args& args) {
    const std::string content = TRY(args.text("content"));
    TRY_VOID(write_user_profile(store.shared_dir(), content));
    return Json(nullptr);
}

Result<Json> memory_recall_cmd(MemoryStore& store, const util::HttpClient& http,
                               std::string_view ollama_url, const core::Args& args) {
    const std::string query = TRY(args.text("query"));
    const std::optional<uint64_t> top_k = TRY(args.opt_u64("topK"));
    // Clamped before narrowing, because a plain cast would wrap: 5000000000 becomes 4294967295
    // here instead of 705032704. A given 0 is passed on as 0; only an absent topK takes the
    // default.
    const auto k = static_cast<uint32_t>(
        std::min<uint64_t>(top_k.value_or(kDefaultRecallTopK), std::numeric_limits<uint32_t>::max()));
    return serialize_recall_hits(recall_with_embeddings(ollama_url, query, k, store, http));
}

namespace {

// The state always carries its store once loaded; a missing one is a
// start-up fault reported as an error, not a crash.
Result<MemoryStore*> store_of(core::AppState& state) {
    if (!state.memory) return fail("记忆库未初始化");
    return state.memory.get();
}

// Adapts a function of store and arguments to the table's handler type. `f` is captured by copy
// because the handler outlives this call, and the store is looked up at each call.
template <class F>
core::Handler with_store(F f) {
    return [f](core::AppState& state, const core::Args& args) -> Result<Json> {
        MemoryStore* store = TRY(store_of(state));
        return f(*store, args);
    };
}

}  // namespace

void register_commands(core::CommandTable& table) {
    // Notes a foreign snapshot added say so until the user saves them.
    table.add("memory_list", [](core::AppState& state, const core::Args& args) -> Result<Json> {
        MemoryStore* store = TRY(store_of(state));
        Json list = TRY(memory_list_cmd(*store, args));
        // Without marks the list goes back unchanged. Otherwise the paths are put in a set for the
        // lookup, and fromSnapshot is set only on marked notes; the others don't carry the key at
        // all.
        const auto marked = agents::load_outside_marks(state.data_dir).notes;
        if (marked.empty()) return list;
        const std::set<std::string> notes(marked.begin(), marked.end());
        for (auto& note : list)
            if (notes.contains(note.value("relPath", std::string()))) note["fromSnapshot"] = true;
        return list;
    });
    table.add("memory_read", with_store(memory_read_cmd));
    // The memory editor is the user: a note saved or deleted there is theirs,
    // whatever brought it. The agent's own writes never come this way.
    table.add("memory_upsert", [](core::AppState& state, const core::Args& args) -> Result<Json> {
        MemoryStore* store = TRY(store_of(state));
        Json saved = TRY(memory_upsert_cmd(*store, args));
        // The path comes from the saved summary because the arguments hold only layer and slug.
        // The mark is cleared after the write succeeded, so a failed save keeps it; if clearing
        // fails, the command reports an error although the note is already written.
        TRY_VOID(agents::clear_note_mark(state.data_dir, saved.value("relPath", std::string())));
        return saved;
    });
    table.add("memory_delete", [](core::AppState& state, const core::Args& args) -> Result<Json> {
        MemoryStore* store = TRY(store_of(state));
        Json done = TRY(memory_delete_cmd(*store, args));
        // Runs only after the deletion succeeded. The mark is looked up by the path as
        // check_note_path returns it, not by the raw argument.
        TRY_VOID(agents::clear_note_mark(state.data_dir, TRY(check_note_path(TRY(args.text("relPath"))))));
        return done;
    });
    table.add("memory_cache_stats", with_store(memory_cache_stats_cmd));
    table.add("save_user_profile", with_store(save_user_profile_cmd));
    table.add("memory_recall", [](core::AppState& state, const core::Args& args) -> Result<Json> {
        MemoryStore* store = TRY(store_of(state));
        // Copies the address so the settings lock is released at the end of this statement and not
        // held during the recall's network requests.
        const std::string ollama_url = state.settings.lock()->ollama_url;
        // Built on the first recall and shared by later ones; used only while the state has no
        // client of its own.
        static const util::HttpClient fallback;
        const util::HttpClient& http = state.http ? *state.http : fallback;
        return memory_recall_cmd(*store, http, ollama_url, args);
    });
}

}  // namespace tq::memory
