#include "backup/snapshot.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <system_error>

#include "agents/bot_profile.hpp"
#include "agents/group_records.hpp"
#include "agents/outside_marks.hpp"
#include "agents/tool_catalog.hpp"
#include "agents/tool_names.hpp"
#include "approvals/ticket.hpp"
#include "automation/teach_store.hpp"
#include "backup/private_write.hpp"
#include "backup/record_rules.hpp"
#include "backup/restore_journal.hpp"
#include "backup/sealed_fields.hpp"
#include "chat/session_store.hpp"
#include "core/app_state.hpp"
#include "core/entry.hpp"
#include "core/key_identity.hpp"
#include "core/log.hpp"
#include "core/store_files.hpp"
#include "core/workspace_path.hpp"
#include "im/channels.hpp"
#include "mcp/server_env.hpp"
#include "mcp/stdio_pool.hpp"
#include "memory/memory_store.hpp"
#include "triggers/store.hpp"
#include "util/crypto.hpp"
#include "util/encoding.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"

namespace tq::backup {

const json::Record<BackupResult>& json_record(const BackupResult*) {
    static const json::Record<BackupResult> r("BackupResult", {
        json::defaulted("relPath", &BackupResult::relPath),
        json::defaulted("fullPath", &BackupResult::fullPath),
        json::defaulted("bytes", &BackupResult::bytes),
        json::defaulted("sessionCount", &BackupResult::sessionCount),
        json::defaulted("noteCount", &BackupResult::noteCount),
        json::defaulted("damagedSessions", &BackupResult::damagedSessions),
    });
    return r;
}

const json::Record<DamagedSession>& json_record(const DamagedSession*) {
    static const json::Record<DamagedSession> r("DamagedSession", {
        json::defaulted("id", &DamagedSession::id),
        json::defaulted("title", &DamagedSession::title),
        json::defaulted("fileCarried", &DamagedSession::fileCarried),
    });
    return r;
}

const json::Record<RestoreResult>& json_record(const RestoreResult*) {
    static const json::Record<RestoreResult> r("RestoreResult", {
        json::defaulted("safetyBackupPath", &RestoreResult::safetyBackupPath),
        json::defaulted("restoredSessions", &RestoreResult::restoredSessions),
        json::defaulted("restoredBots", &RestoreResult::restoredBots),
        json::defaulted("restoredModels", &RestoreResult::restoredModels),
        json::defaulted("restoredTriggers", &RestoreResult::restoredTriggers),
        json::defaulted("restoredNotes", &RestoreResult::restoredNotes),
        json::defaulted("restoredTeachTasks", &RestoreResult::restoredTeachTasks),
        json::defaulted("warnings", &RestoreResult::warnings),
        json::defaulted("held", &RestoreResult::held),
    });
    return r;
}

namespace {

namespace fs = std::filesystem;
using core::AppState;
using json::Json;

constexpr int kSchemaVersion = 4;
constexpr std::string_view kSnapshotNote =
    "本快照已按安全红线自动剔除 AES-256-GCM 密钥库（secrets.dpapi.json）与伴侣网关设备凭据";
constexpr std::string_view kBackupsDir = "backups";
constexpr size_t kBinaryProbeBytes = 8192;
constexpr std::string_view kDamagedSessionsKey = "damagedSessionFiles";
// The entries a restore held and the user has not taken yet: read back only
// from this machine's own safety snapshot.
constexpr std::string_view kHeldKey = "heldFromRestore";
// Which sessions and bots carry text a foreign snapshot brought; read back
// only from this machine's own safety snapshot.
constexpr std::string_view kOutsideMarksKey = "outsideMarks";

template <class T>
T copy_of(Guarded<T>& member) {
    return *member.lock();
}

// ---------------------------------------------------------------- snapshot

std::string text_member(const Json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A session whose turns cannot be read travels as its file's bytes, as they
// are, beside its head: a backup (and so the safety backup every restore
// takes first) never fails over one damaged session, and the restore puts
// the file back for a later repair.
Json damaged_entry(AppState& state, const chat::ChatSession& s) {
    Json entry = Json::object();
    if (auto bytes = core::read_store_bytes(chat::stored_session_file_path(state.data_dir, s.id)))
        entry["fileBase64"] = util::base64_encode(*bytes);
    entry["preview"] = s.turns.preview();
    entry["session"] = json::write_value(s);
    entry["turnCount"] = s.turns.count();
    return entry;
}

// The pretty text of a value nested `depth` levels down in the snapshot:
// written alone, then indented, which is safe as no JSON string holds a
// raw line feed.
Result<std::string> nested_text(Json value, int depth) {
    json::sort_keys(value);
    auto text = json::write_checked(value, json::Style::pretty);
    if (!text) return fail(fmt::format("序列化备份失败: {}", text.error()));
    const std::string indent(static_cast<size_t>(depth) * 2, ' ');
    std::string out;
    out.reserve(text->size() + text->size() / 8);
    for (char c : *text) {
        out.push_back(c);
        if (c == '\n') out += indent;
    }
    return out;
}

// Where an array section's text goes: a string held for later, or the file.
using TextSink = std::function<Status(std::string_view)>;

// An array section made one element at a time, as the whole tree's pretty
// text would hold it.
class ArrayText {
  public:
    explicit ArrayText(TextSink sink) : sink_(std::move(sink)) {}
    Status add(Json element) {
        auto text = TRY(nested_text(std::move(element), 2));
        TRY_VOID(sink_(count_ == 0 ? "[\n    " : ",\n    "));
        TRY_VOID(sink_(text));
        ++count_;
        return ok();
    }
    Status finish() { return sink_(count_ == 0 ? "[]" : "\n  ]"); }
    uint64_t count() const { return count_; }

  private:
    TextSink sink_;
    uint64_t count_ = 0;
};

// Text that waits for its turn in the snapshot: in an unnamed file beside
// it, so a snapshot's largest section is never held in memory, or in memory
// where the file system has no unnamed files.
class HeldText {
  public:
    explicit HeldText(std::optional<util::UniqueFd> file) : file_(std::move(file)) {}

    Status append(std::string_view text) {
        if (size_ + text.size() > kMaxSnapshotBytes) return fail(std::string(kSnapshotTooLarge));
        size_ += text.size();
        if (!file_) {
            memory_.append(text);
            return ok();
        }
        if (int code = core::write_all(file_->get(), text); code != 0)
            return fail(fmt::format("写入文件失败: {}", std::strerror(code)));
        return ok();
    }

    Status copy_to(const TextSink& sink) const {
        if (!file_) return sink(memory_);
        std::string buf(kCopyChunk, '\0');
        for (uint64_t at = 0; at < size_;) {
            const ssize_t n = ::pread(file_->get(), buf.data(), buf.size(), static_cast<off_t>(at));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return fail(fmt::format("读取文件失败: {}", std::strerror(n < 0 ? errno : EIO)));
            TRY_VOID(sink(std::string_view(buf.data(), static_cast<size_t>(n))));
            at += static_cast<uint64_t>(n);
        }
        return ok();
    }

    TextSink sink() {
        return [this](std::string_view text) { return append(text); };
    }

  private:
    static constexpr size_t kCopyChunk = 64 * 1024;
    std::optional<util::UniqueFd> file_;
    std::string memory_;
    uint64_t size_ = 0;
};

// The listing of every note, and the notes a snapshot carries whole (the
// previous edition's read-only layer is not carried).
struct NoteSections {
    Json listed = Json::array();
    std::vector<std::string> carried;
};

NoteSections memory_sections(AppState& state) {
    NoteSections out;
    if (!state.memory) return out;
    for (const auto& summary : memory::list_memory_notes(*state.memory)) {
        out.listed.push_back(memory::serialize_note_summary(summary));
        if (summary.layer != "legacy") out.carried.push_back(summary.rel_path);
    }
    return out;
}

// The carried notes, each read as it is written.
Status write_full_notes(AppState& state, const std::vector<std::string>& carried, ArrayText& full) {
    for (const std::string& rel : carried) {
        auto note = memory::read_memory_note(*state.memory, rel);
        if (!note) continue;
        TRY_VOID(full.add(Json{{"body", note->body},
                               {"layer", note->summary.layer},
                               {"relPath", note->summary.rel_path},
                               {"tags", note->summary.tags},
                               {"title", note->summary.title}}));
    }
    return full.finish();
}

// Every session whole, one at a time, its text kept and its turns dropped.
Status snapshot_sessions(AppState& state, ArrayText& whole, Json& damaged) {
    damaged = Json::array();
    for (auto& s : copy_of(state.sessions)) {
        if (chat::load_turns(state.data_dir, s)) {
            TRY_VOID(whole.add(json::write_value(s)));
            s.turns = chat::SessionTurns::not_loaded(0, "");
            continue;
        }
        damaged.push_back(damaged_entry(state, s));
    }
    return ok();
}

// The damaged sessions a snapshot carries: the head (turns not loaded) and
// the file's bytes (none when there was no file).
struct CarriedSession {
    chat::ChatSession head;
    std::optional<std::string> file;
};

std::vector<CarriedSession> carried_sessions(const Json* value) {
    std::vector<CarriedSession> out;
    if (!value || !value->is_array()) return out;
    for (const auto& entry : *value) {
        if (!entry.is_object() || !entry.contains("session")) continue;
        auto head = json::read_value<chat::ChatSession>(entry["session"]);
        if (!head || util::trim(head->id).empty()) continue;
        const uint64_t count = entry.contains("turnCount") && entry["turnCount"].is_number_unsigned()
                                   ? entry["turnCount"].get<uint64_t>()
                                   : 0;
        head->turns = chat::SessionTurns::not_loaded(count, text_member(entry, "preview"));
        CarriedSession c{std::move(*head), std::nullopt};
        if (auto it = entry.find("fileBase64"); it != entry.end() && it->is_string()) {
            auto bytes = util::base64_decode(it->get<std::string>());
            if (!bytes) continue;
            c.file = std::move(*bytes);
        }
        out.push_back(std::move(c));
    }
    return out;
}

// ---------------------------------------------------------------- reading a snapshot

Result<std::string> read_snapshot_text(const fs::path& root_dir, std::string_view rel) {
    auto root = TRY(core::WorkspaceRoot::open(root_dir));
    auto file = root.open_file(rel);
    if (!file) {
        if (file.error().refusal.empty() && core::names_no_file(file.error())) return fail("文件不存在");
        return fail(core::fs_error_text(file.error(), "读取文件失败: {}"));
    }
    auto read = core::read_fd_capped(file->get(), kMaxSnapshotBytes);
    if (!read) return fail(fmt::format("读取文件失败: {}", std::generic_category().message(read.error())));
    if (read->over_cap) return fail(std::string(kSnapshotTooLarge));
    std::string_view head(read->bytes.data(), std::min(read->bytes.size(), kBinaryProbeBytes));
    if (head.find('\0') != std::string_view::npos) return fail("不支持在线编辑二进制文件");
    if (!util::is_valid_utf8(read->bytes)) return fail("文件不是有效的 UTF-8 文本，暂不支持在线编辑");
    return std::move(read->bytes);
}

bool valid_schema_version(const SnapshotText& snapshot) {
    auto v = snapshot.section("schemaVersion");
    if (!v) return false;
    return v->is_number_unsigned() || (v->is_number_integer() && v->get<int64_t>() >= 0);
}

// The section's value when present; an absent key leaves the store alone.
std::optional<Json> section(const SnapshotText& snapshot, std::string_view key) {
    return snapshot.section(key);
}

// ---------------------------------------------------------------- sections

// A section naming one id twice keeps the first record of it, and says so.
template <class T>
void keep_first_of_ids(std::vector<T>& records, std::string_view what,
                       std::vector<std::string>& warnings) {
    for (const auto& id : util::drop_repeated_ids(records))
        warnings.push_back(fmt::format("备份中的{}重复使用了 id「{}」，只恢复了第一条", what, id));
}

// A section one of whose records its store refuses is left out whole: the
// store reads a list all or nothing. The user hears which and why.
void say_refused(std::vector<std::string>& warnings, std::string_view list, std::string_view error) {
    warnings.push_back(fmt::format("快照中的「{}」有记录无法读取，整节未恢复：{}", list, error));
}

// What acts or sends from a foreign snapshot is held (see held_records.hpp);
// the rest is taken as the snapshot has it.
Status restore_settings(AppState& state, const Json& value, ApplyMode mode,
                        std::vector<HeldItem>& held, std::vector<std::string>& warnings) {
    auto restored = value.is_object() ? core::settings_from_value(value)
                                      : decltype(core::settings_from_value(value))(fail("不是对象"));
    if (!restored) {
        say_refused(warnings, "settings", restored.error());
        return ok();
    }
    auto settings = state.settings.lock();
    if (mode == ApplyMode::foreign)
        for (auto& h : hold_outward_settings(*settings, *restored)) held.push_back(std::move(h));
    settings->theme = restored->theme == "light" ? "light" : "dark";
    std::string url = util::trim(restored->ollama_url);
    while (!url.empty() && url.back() == '/') url.pop_back();
    if (!url.empty()) settings->ollama_url = url;
    settings->close_to_tray = restored->close_to_tray;
    settings->companion_auto_start = restored->companion_auto_start;
    if (restored->companion_port >= 1024) settings->companion_port = restored->companion_port;
    settings->global_hotkey = restored->global_hotkey;
    settings->update_feed_url = restored->update_feed_url;
    return core::save_settings(state.data_dir, *settings);
}

// One model stays marked active: the first the list marks, else this
// machine's choice where the list has it, else the first.
void settle_active(std::vector<gateway::ModelProfile>& models,
                   const std::vector<gateway::ModelProfile>& current) {
    auto chosen =
        std::find_if(models.begin(), models.end(), [](const auto& m) { return m.active; });
    for (const auto& c : current)
        if (chosen == models.end() && c.active)
            chosen = std::find_if(models.begin(), models.end(),
                                  [&](const auto& m) { return m.id == c.id; });
    if (chosen == models.end()) chosen = models.begin();
    for (auto it = models.begin(); it != models.end(); ++it) it->active = it == chosen;
}

Result<uint64_t> restore_models(AppState& state, const Json& value, ApplyMode mode,
                                std::vector<HeldItem>& held, std::vector<std::string>& warnings) {
    auto models = json::read_value<std::vector<gateway::ModelProfile>>(value);
    if (!models) say_refused(warnings, "models", models.error());
    if (!models || models->empty()) return 0;
    keep_first_of_ids(*models, "模型", warnings);
    if (mode == ApplyMode::foreign) {
        const auto current = copy_of(state.models);
        for (auto& h : hold_new_addresses(current, *models)) held.push_back(std::move(h));
        // The held list promises the model in use stays: a snapshot whose
        // models are all held would otherwise leave the list empty.
        const auto active =
            std::find_if(current.begin(), current.end(), [](const auto& m) { return m.active; });
        if (active != current.end() &&
            std::none_of(models->begin(), models->end(), [&](const auto& m) { return m.id == active->id; }))
            models->insert(models->begin(), *active);
        if (models->empty()) return 0;
    } else if (auto bound = core::bind_parked_keys(state.secrets, *models, {}, {}); !bound) {
        // A model back at its old address takes the key the previous version put aside.
        warnings.push_back(bound.error());
    }
    settle_active(*models, copy_of(state.models));
    core::set_key_flags(state.secrets, *models);
    TRY_VOID(gateway::save_models_file(state.data_dir, *models));
    uint64_t n = models->size();
    *state.models.lock() = std::move(*models);
    return n;
}

// The tool names the catalogue offers now, to judge a restored policy by.
std::vector<std::string> catalogue_tool_names(AppState& state) {
    const auto servers = copy_of(state.mcp_servers);
    const auto tools = copy_of(state.http_tools);
    agents::CatalogInput in;
    in.mcp_servers = &servers;
    in.http_tools = &tools;
    const auto catalog = agents::build_tool_catalog(in);
    std::vector<std::string> names;
    for (const auto* list : {&catalog.active, &catalog.deferred})
        for (const auto& schema : *list)
            names.push_back(agents::canonical_tool_name(agents::function_name_of(schema)));
    return names;
}

// Those and every tool of the MCP servers and HTTP tools this machine and
// the snapshot know, on or off: bots are restored before either list.
std::vector<std::string> judged_tool_names(AppState& state, const SnapshotText& snapshot) {
    std::vector<std::string> names = catalogue_tool_names(state);
    const auto add = [&](const mcp::McpServerList& servers, const tools::HttpToolList& http_tools) {
        for (const auto& s : servers)
            for (const auto& t : s.tools) names.push_back(agents::mcp_function_name(s.id, t.name));
        for (const auto& t : http_tools) names.push_back(t.name);
    };
    add(copy_of(state.mcp_servers), copy_of(state.http_tools));
    const auto servers = section(snapshot, "mcpServers");
    const auto http_tools = section(snapshot, "httpTools");
    if (auto theirs = servers ? json::read_value<mcp::McpServerList>(*servers)
                              : Result<mcp::McpServerList>(fail("none")))
        add(*theirs, {});
    if (auto theirs = http_tools ? tools::read_http_tool_list(*http_tools)
                                 : Result<tools::HttpToolList>(fail("none")))
        add({}, *theirs);
    return names;
}

Result<uint64_t> restore_bots(AppState& state, const Json& value, ApplyMode mode,
                              std::vector<HeldItem>& held, std::vector<std::string>& warnings,
                              const SnapshotText& snapshot, agents::OutsideMarks& marks) {
    auto bots = json::read_value<std::vector<agents::BotProfile>>(value);
    if (!bots) say_refused(warnings, "bots", bots.error());
    if (!bots || bots->empty()) return 0;
    keep_first_of_ids(*bots, "机器人", warnings);
    if (mode == ApplyMode::foreign) {
        const auto current = copy_of(state.bots);
        for (auto& h : hold_loose_policies(current, *bots, judged_tool_names(state, snapshot)))
            held.push_back(std::move(h));
        // A bot's name, domain and soul open every run of it as the system prompt.
        for (const auto& bot : *bots) {
            auto here = std::find_if(current.begin(), current.end(),
                                     [&](const auto& b) { return b.id == bot.id; });
            if (here == current.end() || here->soul != bot.soul || here->name != bot.name ||
                here->domain != bot.domain)
                marks.bots.push_back(bot.id);
        }
    }
    TRY_VOID(agents::save_bots_file(state.data_dir, *bots));
    uint64_t n = bots->size();
    *state.bots.lock() = std::move(*bots);
    return n;
}

// Rows of sessions the snapshot does not hold go with the new rows in one
// transaction; the database is derived, so its trouble does not fail the
// restore. The sessions are parsed again one at a time.
void sync_session_rows(const fs::path& data_dir, const std::vector<std::string_view>& elements,
                       const std::set<std::string>& ids) {
    auto db = chat::open_session_db(data_dir);
    if (!db) return;
    auto tx = db->begin(true);
    if (!tx) return;
    std::vector<std::string> stale;
    if (auto st = db->prepare("SELECT id FROM sessions")) {
        while (true) {
            auto row = st->step();
            if (!row || !*row) break;
            if (!ids.contains(st->column_text(0))) stale.push_back(st->column_text(0));
        }
    }
    for (const auto& id : stale)
        if (!db->run("DELETE FROM sessions WHERE id = ?1", id)) return;
    for (const auto element : elements) {
        auto s = json::read_text<chat::ChatSession>(element);
        if (!s || !chat::upsert_session_row(*db, *s)) return;
    }
    (void)tx->commit();
}

// Session files whose session the snapshot does not hold, and their logs
// (the files it does hold were written whole, without theirs).
void sweep_session_files(const fs::path& dir, const std::set<std::string>& keep) {
    std::error_code ec;
    std::vector<fs::path> stale;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!util::is_valid_utf8(name) || name == chat::kSessionIndexName) continue;
        if (name.ends_with(".json") && !keep.contains(name)) stale.push_back(it->path());
        if (chat::session_log_path(it->path()) == it->path()) stale.push_back(it->path());
    }
    for (const auto& path : stale) fs::remove(path, ec);
}

// Whether this machine has the session with the very turns the snapshot
// carries (one session's turns read at a time).
bool same_turns_here(AppState& state, const std::vector<chat::ChatSession>& current,
                     const chat::ChatSession& theirs) {
    auto here = std::find_if(current.begin(), current.end(),
                             [&](const auto& s) { return s.id == theirs.id; });
    if (here == current.end()) return false;
    chat::ChatSession mine = *here;
    if (!chat::load_turns(state.data_dir, mine)) return false;
    return json::write_value(mine.turns.items()) == json::write_value(theirs.turns.items());
}

// Restored sessions are written before anything is removed, so a failed
// save ends the restore with every old session still in place.
// Damaged sessions come back as the files they were, without database rows
// (a row would stand in for the file with other turns).
// One session is held whole at a time: the list keeps their heads, and their
// turns are read from the files and rows when needed.
Result<uint64_t> restore_sessions(AppState& state, const SnapshotText& snapshot, ApplyMode mode,
                                  std::vector<std::string>& warnings, agents::OutsideMarks& marks) {
    const auto listed = snapshot.elements("sessions");
    if (!listed) return 0;
    const std::vector<std::string_view>& elements = *listed;
    std::vector<chat::ChatSession> sessions;
    sessions.reserve(elements.size());
    const auto current = mode == ApplyMode::foreign ? copy_of(state.sessions)
                                                    : std::vector<chat::ChatSession>();
    // A section the session store would refuse as a whole leaves the sessions as they are.
    for (const auto element : elements) {
        auto s = json::read_text<chat::ChatSession>(element);
        if (!s) {
            say_refused(warnings, "sessions", s.error());
            return 0;
        }
        if (mode == ApplyMode::foreign && !same_turns_here(state, current, *s))
            marks.sessions.push_back(s->id);
        s->turns = chat::SessionTurns::not_loaded(s->turns.count(), s->turns.preview());
        sessions.push_back(std::move(*s));
    }
    const fs::path dir = state.data_dir / chat::kSessionsDirName;
    std::vector<std::string> ids;
    std::set<std::string> id_set, names;
    for (const auto& s : sessions) {
        ids.push_back(s.id);
        id_set.insert(s.id);
        names.insert(chat::session_file_stem(s.id) + ".json");
    }
    const auto damaged = snapshot.section(kDamagedSessionsKey);
    std::vector<CarriedSession> carried;
    for (auto& c : carried_sessions(damaged ? &*damaged : nullptr))
        if (c.file && !id_set.contains(c.head.id) &&
            names
                .insert(
                    chat::stored_session_file_path(state.data_dir, c.head.id).filename().string())
                .second)
            carried.push_back(std::move(c));
    for (const auto element : elements) {
        auto s = json::read_text<chat::ChatSession>(element);
        if (!s) return 0;
        TRY_VOID(chat::write_session_file(chat::session_file_path(state.data_dir, s->id), *s));
    }
    for (const auto& c : carried) {
        const fs::path file = chat::stored_session_file_path(state.data_dir, c.head.id);
        TRY_VOID(core::write_file_atomic(file, *c.file));
        chat::remove_session_log(file);
    }
    for (const auto& c : carried) ids.push_back(c.head.id);
    // A carried file's turns came from the snapshot like any other session's.
    if (mode == ApplyMode::foreign && !carried.empty()) {
        for (const auto& c : carried) marks.sessions.push_back(c.head.id);
        warnings.push_back(fmt::format(
            "快照带来的 {} 个无法解析的会话文件已原样恢复；在其中的运行按读过外部数据对待", carried.size()));
    }
    std::error_code ec;
    if (!ids.empty() || fs::is_directory(dir, ec))
        TRY_VOID(chat::write_session_index(dir / chat::kSessionIndexName, ids));
    sync_session_rows(state.data_dir, elements, id_set);
    sweep_session_files(dir, names);
    for (auto& c : carried) sessions.push_back(std::move(c.head));
    uint64_t n = sessions.size();
    *state.sessions.lock() = std::move(sessions);
    return n;
}

Status restore_tickets(AppState& state, const Json& value, ApplyMode mode,
                       std::vector<HeldItem>& held, std::vector<std::string>& warnings) {
    auto tickets = approvals::read_approval_ticket(value);
    if (!tickets) {
        say_refused(warnings, "tickets", tickets.error());
        return ok();
    }
    // One lock from reading this machine's tickets to the swap: a decision
    // cannot land between them and come back pending.
    auto current = state.tickets.lock();
    if (mode == ApplyMode::foreign)
        for (auto& h : hold_pending(*current, *tickets)) held.push_back(std::move(h));
    TRY_VOID(approvals::save_tickets(state.data_dir, *tickets));
    *current = std::move(*tickets);
    return ok();
}

// This machine's server of the same id and launch, if any.
const mcp::McpServerConfig* same_launch(const mcp::McpServerList& current,
                                        const mcp::McpServerConfig& s) {
    auto it = std::find_if(current.begin(), current.end(), [&](const auto& c) {
        return c.id == s.id && c.transport == s.transport && c.command == s.command &&
               c.args == s.args && c.url == s.url;
    });
    return it == current.end() ? nullptr : &*it;
}

// Servers from a foreign snapshot come back disabled, without entries that
// load code or route traffic, and with the rest withheld until the user has
// seen them: it may come from anywhere. The safety snapshot puts back what
// the user had.
Status restore_mcp_servers(AppState& state, const Json& value, std::vector<std::string>& warnings,
                           ApplyMode mode, std::vector<HeldItem>& held) {
    auto servers = json::read_value<mcp::McpServerList>(value);
    if (!servers) {
        say_refused(warnings, "mcpServers", servers.error());
        return ok();
    }
    keep_first_of_ids(*servers, " MCP 服务器", warnings);
    const auto current = copy_of(state.mcp_servers);
    std::vector<std::pair<size_t, std::map<std::string, std::string>>> removed;
    for (size_t i = 0; i < servers->size(); ++i) {
        auto& s = (*servers)[i];
        open_mcp_env(s, current, warnings);
        if (mode == ApplyMode::trusted) continue;
        // This machine's own server, launched and set as here, keeps its entries.
        const auto* mine = same_launch(current, s);
        if (mine && mine->env == s.env) {
            s.env_pending = mine->env_pending;
            s.env_confirmed = mine->env_confirmed;
            continue;
        }
        const auto before = s.env;
        if (auto dropped = mcp::admit_outside_env(s); !dropped.empty()) {
            warnings.push_back(mcp::dropped_env_note(s.name, dropped));
            std::map<std::string, std::string> values;
            for (const auto& name : dropped) values[name] = before.at(name);
            removed.emplace_back(i, std::move(values));
        }
    }
    if (mode == ApplyMode::foreign) {
        for (auto& h : hold_changed(current, *servers, load_held(state.data_dir)))
            held.push_back(std::move(h));
        for (const auto& [i, values] : removed)
            TRY_VOID(keep_dropped_env(held, (*servers)[i], values));
    }
    core::set_key_flags(state.secrets, *servers);
    if (!servers->empty() && mode == ApplyMode::foreign)
        warnings.push_back(fmt::format(
            "恢复的 {} 个 MCP 服务器均为停用状态，请核对启动命令后再启用", servers->size()));
    mcp::stop_all_mcp_processes();
    TRY_VOID(mcp::save_mcp_servers(state.data_dir, *servers));
    *state.mcp_servers.lock() = std::move(*servers);
    return ok();
}

Status restore_http_tools(AppState& state, const Json& value, std::vector<std::string>& warnings,
                          ApplyMode mode, std::vector<HeldItem>& held) {
    auto tools = tools::read_http_tool_list(value);
    if (!tools) {
        say_refused(warnings, "httpTools", tools.error());
        return ok();
    }
    keep_first_of_ids(*tools, " HTTP 工具", warnings);
    const auto current = copy_of(state.http_tools);
    for (auto& t : *tools) open_http_headers(t, current, warnings);
    if (mode == ApplyMode::foreign)
        for (auto& h : hold_changed(current, *tools, load_held(state.data_dir)))
            held.push_back(std::move(h));
    TRY_VOID(tools::save_http_tools(state.data_dir, *tools));
    *state.http_tools.lock() = std::move(*tools);
    return ok();
}

Status restore_im_channels(AppState& state, const Json& value, std::vector<std::string>& warnings,
                           ApplyMode mode, std::vector<HeldItem>& held) {
    auto channels = im::read_im_channels_value(value);
    if (!channels) {
        say_refused(warnings, "imChannels", channels.error());
        return ok();
    }
    keep_first_of_ids(*channels, " IM 通道", warnings);
    if (mode == ApplyMode::foreign)
        for (auto& h : hold_changed(im::channel_list(state), *channels, load_held(state.data_dir)))
            held.push_back(std::move(h));
    core::set_key_flags(state.secrets, *channels);
    TRY_VOID(im::save_im_channels(state.data_dir, *channels));
    *state.im_channels.lock() = json::write_value(*channels);
    return ok();
}

// Trigger rules are carried as their stored JSON until their typed store
// lands: an array of objects, each with text `id`, `name` and `kind`.
Result<uint64_t> restore_triggers(AppState& state, const Json& value, ApplyMode mode,
                                  std::vector<HeldItem>& held, std::vector<std::string>& warnings) {
    // A section the trigger store would refuse leaves the rules as they are.
    auto rules = triggers::read_trigger_rules_value(value);
    if (!rules) {
        say_refused(warnings, "triggers", rules.error());
        return 0;
    }
    keep_first_of_ids(*rules, "触发器", warnings);
    if (mode == ApplyMode::foreign)
        for (auto& h : hold_changed(copy_of(state.triggers), *rules, load_held(state.data_dir)))
            held.push_back(std::move(h));
    triggers::refresh_next_run_previews(*rules);
    auto current = state.triggers.lock();
    TRY_VOID(triggers::save_triggers(state.data_dir, *rules));
    *current = std::move(*rules);
    return current->size();
}

Result<uint64_t> restore_teach_tasks(AppState& state, const Json& value, ApplyMode mode,
                                     std::vector<HeldItem>& held,
                                     std::vector<std::string>& warnings) {
    auto tasks = automation::read_teach_task(value);
    if (!tasks) {
        say_refused(warnings, "teachTasks", tasks.error());
        return 0;
    }
    keep_first_of_ids(*tasks, "教学任务", warnings);
    const auto current = automation::teach_tasks_from_json(copy_of(state.teach_tasks));
    if (mode == ApplyMode::foreign) {
        for (auto& h : hold_changed(current, *tasks, warnings)) held.push_back(std::move(h));
    } else {
        for (auto& t : *tasks) open_teach_steps(t, current, warnings);
    }
    TRY_VOID(automation::save_teach_tasks(state.data_dir, *tasks));
    uint64_t n = tasks->size();
    *state.teach_tasks.lock() = automation::teach_tasks_json(*tasks);
    return n;
}

// A foreign snapshot only adds notes, never over one of this machine's, and
// marks each it adds: recalled into a run, its text is outside data. The
// safety snapshot also takes away the notes written since (the previous
// edition's read-only layer is never carried, so it stays).
uint64_t restore_notes(AppState& state, const SnapshotText& snapshot, ApplyMode mode,
                       agents::OutsideMarks& marks) {
    const auto elements = snapshot.elements("memoryNotesFull");
    if (!elements || !state.memory) return 0;
    uint64_t written = 0;
    std::set<std::string> kept;
    // One note parsed at a time: the section may hold thousands.
    for (const std::string_view element : *elements) {
        auto parsed = json::parse(element);
        if (!parsed || !parsed->is_object()) continue;
        const Json& note = *parsed;
        std::string layer = note.contains("layer") && note["layer"].is_string() ? note["layer"].get<std::string>()
                                                                              : "semantic";
        std::string rel = text_member(note, "relPath"), title = text_member(note, "title"),
                    body = text_member(note, "body");
        std::vector<std::string> tags;
        if (auto it = note.find("tags"); it != note.end() && it->is_array())
            for (const auto& tag : *it)
                if (tag.is_string()) tags.push_back(tag.get<std::string>());
        kept.insert(rel);
        if (util::trim(title).empty() || util::trim(body).empty()) continue;
        std::string slug = rel.empty() ? title : rel;
        if (mode == ApplyMode::foreign) {
            auto name = memory::free_note_name(*state.memory, rel, layer, title, body);
            if (!name) {  // this machine has it as it is
                ++written;
                continue;
            }
            slug = std::move(*name);
        }
        if (auto saved = memory::write_memory_note(*state.memory, layer, slug, title, tags, body)) {
            kept.insert(saved->rel_path);
            if (mode == ApplyMode::foreign) marks.notes.push_back(saved->rel_path);
            ++written;
        }
    }
    if (mode == ApplyMode::trusted)
        for (const auto& summary : memory::list_memory_notes(*state.memory))
            if (summary.layer != "legacy" && !kept.contains(summary.rel_path))
                (void)memory::delete_memory_note(*state.memory, summary.rel_path);
    return written;
}

// A group waiting on the user resumes its queued work when answered: from
// a foreign snapshot that queue is dropped and the resumed run counts as
// having read outside data, unless this machine holds the very same wait.
Status restore_groups(AppState& state, const Json& value, ApplyMode mode,
                      std::vector<std::string>& warnings) {
    auto groups = agents::read_groups_value(value);
    if (!groups) {
        say_refused(warnings, "groups", groups.error());
        return ok();
    }
    if (mode == ApplyMode::foreign) {
        const auto current = copy_of(state.groups);
        for (auto& g : *groups) {
            auto here = std::find_if(current.begin(), current.end(),
                                     [&](const auto& c) { return c.id == g.id; });
            auto waits = [](const agents::GroupConversation& c) {
                return Json{{"question", c.pending_question ? json::write_value(*c.pending_question) : Json()},
                            {"approval", c.pending_approval ? json::write_value(*c.pending_approval) : Json()}};
            };
            if (here != current.end() && waits(*here) == waits(g)) continue;
            size_t dropped = 0;
            auto mark = [&](auto& pending) {
                if (!pending) return;
                dropped += pending->remaining_assignments.size();
                pending->remaining_assignments.clear();
                pending->outside_data = true;
            };
            mark(g.pending_question);
            mark(g.pending_approval);
            if (dropped > 0)
                warnings.push_back(fmt::format(
                    "群聊「{}」排队的 {} 条指令来自快照，已丢弃；续跑按读过外部数据对待", g.title, dropped));
        }
    }
    TRY_VOID(agents::save_groups(state.data_dir, *groups));
    *state.groups.lock() = std::move(*groups);
    return ok();
}

// A profile enters every run as the user's own context: from a foreign
// snapshot one that differs is held for the user to read and take.
Status restore_user_profile(AppState& state, const Json& value, ApplyMode mode,
                            std::vector<HeldItem>& held) {
    if (!value.is_string() || !state.memory) return ok();
    const std::string text = value.get<std::string>();
    if (mode == ApplyMode::foreign) {
        if (util::trim(text).empty() ||
            text == memory::read_user_profile(state.memory->shared_dir()))
            return ok();
        held.push_back({"userProfile", "userProfile", "用户画像", text});
        return ok();
    }
    return memory::write_user_profile(state.memory->shared_dir(), text);
}

}  // namespace

namespace {

// A snapshot but for its two large sections: the sessions come as the text
// of their array, made one session at a time; the notes are read and
// written one at a time when their turn in the file comes.
struct SnapshotParts {
    Json sections = Json::object();
    std::unique_ptr<HeldText> sessions;
    std::vector<std::string> carried_notes;
    uint64_t session_count = 0;
};

Result<SnapshotParts> build_snapshot(AppState& state, const PrivateFileWriter& file) {
    auto settings = copy_of(state.settings);
    auto models = copy_of(state.models);
    SnapshotParts parts;
    parts.sessions = std::make_unique<HeldText>(file.scratch());
    // The export carries every turn, read now for those not in memory.
    ArrayText sessions(parts.sessions->sink());
    Json damaged;
    TRY_VOID(snapshot_sessions(state, sessions, damaged));
    TRY_VOID(sessions.finish());
    auto bots = copy_of(state.bots);
    auto groups = copy_of(state.groups);
    auto tickets = copy_of(state.tickets);
    auto mcp_servers = copy_of(state.mcp_servers);
    auto http_tools = copy_of(state.http_tools);
    Json im_channels = copy_of(state.im_channels);
    Json triggers = triggers::triggers_to_json(copy_of(state.triggers));
    auto teach_tasks = automation::teach_tasks_from_json(copy_of(state.teach_tasks));

    for (auto& s : mcp_servers) TRY_VOID(seal_mcp_env(s));
    for (auto& t : http_tools) TRY_VOID(seal_http_headers(t));
    for (auto& t : teach_tasks) TRY_VOID(seal_teach_steps(t));

    NoteSections notes = memory_sections(state);
    std::string profile =
        state.memory ? memory::read_user_profile(state.memory->shared_dir()) : std::string();

    Json& snapshot = parts.sections;
    snapshot["appVersion"] = core::kAppVersion;
    snapshot["bots"] = json::write_value(bots);
    if (!damaged.empty()) snapshot[std::string(kDamagedSessionsKey)] = std::move(damaged);
    snapshot["exportedAt"] = util::now_rfc3339();
    snapshot["groups"] = agents::groups_to_json(groups);
    snapshot[std::string(kHeldKey)] = json::write_value(load_held(state.data_dir));
    snapshot["httpTools"] = tools::serialize_http_tools(http_tools);
    snapshot["imChannels"] = std::move(im_channels);
    snapshot["mcpServers"] = mcp::serialize_mcp_servers(mcp_servers);
    snapshot["memoryNotes"] = std::move(notes.listed);
    snapshot["models"] = json::write_value(models);
    snapshot["note"] = kSnapshotNote;
    snapshot[std::string(kOutsideMarksKey)] = json::write_value(agents::load_outside_marks(state.data_dir));
    snapshot["schemaVersion"] = kSchemaVersion;
    snapshot["settings"] = json::write_value(settings);
    snapshot["teachTasks"] = json::write_value(teach_tasks);
    snapshot["tickets"] = approvals::serialize_ticket_list(tickets);
    snapshot["triggers"] = std::move(triggers);
    snapshot["userProfile"] = std::move(profile);
    json::sort_keys(snapshot);
    for (const auto* key : {"memoryNotesFull", "sessions"})
        if (!record_rule("restore", key)) return fail(fmt::format("备份的「{}」没有恢复规则", key));
    for (auto it = snapshot.begin(); it != snapshot.end(); ++it)
        if (!record_rule("restore", it.key()))
            return fail(fmt::format("备份的「{}」没有恢复规则", it.key()));
    parts.session_count = sessions.count();
    parts.carried_notes = std::move(notes.carried);
    return parts;
}

struct Written {
    uint64_t bytes = 0;
    uint64_t notes = 0;
    std::string digest;
};

// Writes the snapshot's pretty text, keys in ascending byte order, section
// by section; the same bytes as the whole tree written at once.
Result<Written> write_snapshot(AppState& state, PrivateFileWriter& file, const SnapshotParts& parts) {
    uint64_t bytes = 0;
    util::Sha256Stream hash;
    const TextSink to_file = [&](std::string_view text) -> Status {
        bytes += text.size();
        if (bytes > kMaxSnapshotBytes) return fail(std::string(kSnapshotTooLarge));
        hash.update(text);
        return file.write(text);
    };
    ArrayText full(to_file);
    const std::vector<std::pair<std::string, std::function<Status()>>> large = {
        {"memoryNotesFull", [&] { return write_full_notes(state, parts.carried_notes, full); }},
        {"sessions", [&] { return parts.sessions->copy_to(to_file); }}};
    std::vector<std::pair<std::string, std::string>> texts;
    for (auto it = parts.sections.begin(); it != parts.sections.end(); ++it)
        texts.emplace_back(it.key(), TRY(nested_text(it.value(), 1)));
    bool first = true;
    auto head = [&](std::string_view key) -> Status {
        auto name = json::write_checked(Json(key), json::Style::compact);
        if (!name) return fail(fmt::format("序列化备份失败: {}", name.error()));
        const std::string text = fmt::format("{}  {}: ", first ? "{\n" : ",\n", *name);
        first = false;
        return to_file(text);
    };
    // The large sections whose keys sort before `key` (all that are left
    // when there is none).
    size_t l = 0;
    auto large_before = [&](const std::string* key) -> Status {
        for (; l < large.size() && (!key || large[l].first < *key); ++l) {
            TRY_VOID(head(large[l].first));
            TRY_VOID(large[l].second());
        }
        return ok();
    };
    for (const auto& [key, text] : texts) {
        TRY_VOID(large_before(&key));
        TRY_VOID(head(key));
        TRY_VOID(to_file(text));
    }
    TRY_VOID(large_before(nullptr));
    TRY_VOID(to_file("\n}"));
    return Written{bytes, full.count(), hash.final_hex()};
}

}  // namespace

Result<BackupResult> backup_data_bundle(AppState& state, std::string_view prefix) {
    const std::string root_dir = state.settings.lock()->workspace_root;
    const std::string code = util::make_id("", 4, util::IdForm::Simple);
    BackupResult result;
    result.relPath = fmt::format("{}/{}-{}-{}.json", kBackupsDir, prefix, util::local_file_stamp(util::now()), code);
    auto root = TRY(core::WorkspaceRoot::open(root_dir));
    auto file = TRY(PrivateFileWriter::open(root, result.relPath));
    const SnapshotParts parts = TRY(build_snapshot(state, file));
    const Written written = TRY(write_snapshot(state, file, parts));
    TRY_VOID(file.commit());
    result.bytes = written.bytes;
    result.digest = written.digest;
    result.fullPath = (root.path() / result.relPath).string();
    result.sessionCount = parts.session_count;
    result.noteCount = written.notes;
    const auto damaged = parts.sections.find(std::string(kDamagedSessionsKey));
    for (const auto& c : carried_sessions(damaged == parts.sections.end() ? nullptr : &*damaged))
        result.damagedSessions.push_back({c.head.id, c.head.title, c.file.has_value()});
    core::write_log_line(state.data_dir, "INFO",
                         fmt::format("Data backup exported: {} ({} bytes)", result.relPath, result.bytes));
    for (const auto& d : result.damagedSessions)
        core::write_log_line(state.data_dir, "WARN",
                             fmt::format("Backup {} carries session {} as its unreadable file", result.relPath, d.id));
    return result;
}

Result<SnapshotText> SnapshotText::parse(std::string text) {
    auto members = json::outline(text);
    if (!members) return fail(std::move(members).error());
    SnapshotText out;
    out.text_ = std::move(text);
    // Only an object has sections; the outline of an array lists elements.
    size_t at = 0;
    while (std::string_view(out.text_).substr(at).starts_with("\xEF\xBB\xBF")) at += 3;
    at = out.text_.find_first_not_of(" \t\r\n", at);
    if (at != std::string::npos && out.text_[at] == '{') out.members_ = std::move(*members);
    return out;
}

SnapshotText SnapshotText::of(const Json& snapshot) {
    auto parsed = parse(json::write_compact(snapshot));
    return parsed ? std::move(*parsed) : SnapshotText();
}

const json::OutlineMember* SnapshotText::find(std::string_view key) const {
    auto it =
        std::find_if(members_.begin(), members_.end(), [&](const auto& m) { return m.key == key; });
    return it == members_.end() ? nullptr : &*it;
}

std::optional<Json> SnapshotText::section(std::string_view key) const {
    const json::OutlineMember* m = find(key);
    if (!m) return std::nullopt;
    auto value = json::parse(std::string_view(text_).substr(m->begin, m->end - m->begin));
    if (!value) return std::nullopt;  // checked whole when read
    return std::move(*value);
}

std::vector<std::string_view> SnapshotText::keys() const {
    std::vector<std::string_view> out;
    for (const auto& m : members_) out.push_back(m.key);
    return out;
}

std::optional<std::vector<std::string_view>> SnapshotText::elements(std::string_view key) const {
    const json::OutlineMember* m = find(key);
    if (!m || text_[m->begin] != '[') return std::nullopt;
    const std::string_view array = std::string_view(text_).substr(m->begin, m->end - m->begin);
    auto items = json::outline(array);
    if (!items) return std::nullopt;
    std::vector<std::string_view> out;
    out.reserve(items->size());
    for (const auto& item : *items) out.push_back(array.substr(item.begin, item.end - item.begin));
    return out;
}

namespace {

// A quick walk over the snapshot's text that only measures: the sessions a
// restore would hold at once are sized before the whole text is checked and
// outlined, which costs several times a huge session's bytes. Anything it
// does not follow is left to the full check.
class SessionSizeScan {
  public:
    explicit SessionSizeScan(std::string_view text) : s_(text) {}

    bool finds_oversized() {
        while (s_.substr(i_).starts_with("\xEF\xBB\xBF")) i_ += 3;
        if (!take('{')) return false;
        if (take('}')) return false;
        for (;;) {
            skip_ws();
            const size_t key_at = i_;
            if (!skip_string()) return false;
            const std::string_view key = s_.substr(key_at + 1, i_ - key_at - 2);
            if (!take(':')) return false;
            skip_ws();
            const bool listed = key == "sessions" || key == kDamagedSessionsKey;
            if (listed && i_ < s_.size() && s_[i_] == '[') {
                ++i_;
                if (!take(']')) {
                    for (;;) {
                        skip_ws();
                        const size_t begin = i_;
                        if (!skip_value()) return false;
                        if (i_ - begin > kMaxRestoredSessionBytes) return true;
                        if (take(']')) break;
                        if (!take(',')) return false;
                    }
                }
            } else if (!skip_value()) {
                return false;
            }
            if (take('}')) return false;
            if (!take(',')) return false;
        }
    }

  private:
    void skip_ws() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }
    bool take(char c) {
        skip_ws();
        if (i_ >= s_.size() || s_[i_] != c) return false;
        ++i_;
        return true;
    }
    bool skip_string() {
        skip_ws();
        if (i_ >= s_.size() || s_[i_] != '"') return false;
        for (++i_; i_ < s_.size(); ++i_) {
            if (s_[i_] == '\\') {
                ++i_;
            } else if (s_[i_] == '"') {
                ++i_;
                return true;
            }
        }
        return false;
    }
    // One value of any kind; brackets are counted, strings stepped over.
    bool skip_value() {
        skip_ws();
        if (i_ >= s_.size()) return false;
        if (s_[i_] == '"') return skip_string();
        if (s_[i_] != '[' && s_[i_] != '{') {
            while (i_ < s_.size() && std::string_view(",]} \t\r\n").find(s_[i_]) == std::string_view::npos) ++i_;
            return true;
        }
        size_t depth = 0;
        while (i_ < s_.size()) {
            const char c = s_[i_];
            if (c == '"') {
                if (!skip_string()) return false;
                continue;
            }
            ++i_;
            if (c == '[' || c == '{') {
                ++depth;
            } else if (c == ']' || c == '}') {
                if (--depth == 0) return true;
            }
        }
        return false;
    }

    std::string_view s_;
    size_t i_ = 0;
};

}  // namespace

Result<SnapshotText> read_snapshot(const std::filesystem::path& root_dir, std::string_view rel_path,
                                   std::string* digest) {
    std::string text = TRY(read_snapshot_text(root_dir, util::trim(rel_path)));
    if (SessionSizeScan(text).finds_oversized()) return fail(std::string(kSessionTooLarge));
    if (digest) *digest = util::sha256_hex(text);
    auto parsed = SnapshotText::parse(std::move(text));
    if (!parsed) return fail(fmt::format("快照 JSON 格式无效: {}", parsed.error()));
    if (!valid_schema_version(*parsed)) return fail("不是有效的Tavro备份快照（缺少 schemaVersion）");
    for (const std::string_view key : {std::string_view("sessions"), kDamagedSessionsKey})
        if (const auto listed = parsed->elements(key))
            for (const auto element : *listed)
                if (element.size() > kMaxRestoredSessionBytes)
                    return fail(std::string(kSessionTooLarge));
    return std::move(*parsed);
}

namespace {

// One restore in progress: `by_row` is how the running row takes its
// section (foreign where a foreign snapshot's row holds, adds or marks).
struct SectionRun {
    AppState& state;
    const SnapshotText& snapshot;
    RestoreResult& result;
    ApplyMode mode;
    ApplyMode by_row = ApplyMode::foreign;
    agents::OutsideMarks marks;
    std::optional<std::vector<HeldItem>> own_held;
};

// How each section of the table is restored; absent sections leave their
// store alone.
struct SectionStep {
    std::string_view list;
    Status (*run)(SectionRun& r);
};

const SectionStep kSteps[] = {
    {"settings",
     [](SectionRun& r) {
         auto v = section(r.snapshot, "settings");
         return v ? restore_settings(r.state, *v, r.by_row, r.result.held, r.result.warnings) : ok();
     }},
    {"models",
     [](SectionRun& r) -> Status {
         if (auto v = section(r.snapshot, "models"))
             r.result.restoredModels =
                 TRY(restore_models(r.state, *v, r.by_row, r.result.held, r.result.warnings));
         return ok();
     }},
    {"bots",
     [](SectionRun& r) -> Status {
         if (auto v = section(r.snapshot, "bots"))
             r.result.restoredBots = TRY(restore_bots(r.state, *v, r.by_row, r.result.held,
                                                      r.result.warnings, r.snapshot, r.marks));
         return ok();
     }},
    {"sessions",
     [](SectionRun& r) -> Status {
         r.result.restoredSessions =
             TRY(restore_sessions(r.state, r.snapshot, r.by_row, r.result.warnings, r.marks));
         return ok();
     }},
    // Read with the sessions, whose list its files join.
    {kDamagedSessionsKey, [](SectionRun&) { return ok(); }},
    {"groups",
     [](SectionRun& r) {
         auto v = section(r.snapshot, "groups");
         return v ? restore_groups(r.state, *v, r.by_row, r.result.warnings) : ok();
     }},
    {"tickets",
     [](SectionRun& r) {
         auto v = section(r.snapshot, "tickets");
         return v ? restore_tickets(r.state, *v, r.by_row, r.result.held, r.result.warnings) : ok();
     }},
    {"mcpServers",
     [](SectionRun& r) {
         auto v = section(r.snapshot, "mcpServers");
         return v ? restore_mcp_servers(r.state, *v, r.result.warnings, r.by_row, r.result.held) : ok();
     }},
    {"httpTools",
     [](SectionRun& r) {
         auto v = section(r.snapshot, "httpTools");
         return v ? restore_http_tools(r.state, *v, r.result.warnings, r.by_row, r.result.held) : ok();
     }},
    {"imChannels",
     [](SectionRun& r) {
         auto v = section(r.snapshot, "imChannels");
         return v ? restore_im_channels(r.state, *v, r.result.warnings, r.by_row, r.result.held) : ok();
     }},
    {"triggers",
     [](SectionRun& r) -> Status {
         if (auto v = section(r.snapshot, "triggers"))
             r.result.restoredTriggers =
                 TRY(restore_triggers(r.state, *v, r.by_row, r.result.held, r.result.warnings));
         return ok();
     }},
    {"teachTasks",
     [](SectionRun& r) -> Status {
         if (auto v = section(r.snapshot, "teachTasks"))
             r.result.restoredTeachTasks =
                 TRY(restore_teach_tasks(r.state, *v, r.by_row, r.result.held, r.result.warnings));
         return ok();
     }},
    {"memoryNotesFull",
     [](SectionRun& r) {
         const size_t before = r.marks.notes.size();
         r.result.restoredNotes = restore_notes(r.state, r.snapshot, r.by_row, r.marks);
         if (const size_t added = r.marks.notes.size() - before; added > 0)
             r.result.warnings.push_back(fmt::format(
                 "快照带来的 {} 条笔记已加入记忆（与本机同名的另起新名）；运行中检索到它们按读过外部数据对待，"
                 "在记忆编辑器中保存后视为本机笔记",
                 added));
         return ok();
     }},
    {"userProfile",
     [](SectionRun& r) {
         auto v = section(r.snapshot, "userProfile");
         return v ? restore_user_profile(r.state, *v, r.by_row, r.result.held) : ok();
     }},
    {kOutsideMarksKey,
     [](SectionRun& r) {
         auto v = section(r.snapshot, kOutsideMarksKey);
         auto kept = v ? json::read_value<agents::OutsideMarks>(*v) : Result<agents::OutsideMarks>();
         r.marks = kept ? std::move(*kept) : agents::OutsideMarks();
         return ok();
     }},
    {kHeldKey,
     [](SectionRun& r) {
         auto v = section(r.snapshot, kHeldKey);
         auto kept =
             v ? json::read_value<std::vector<HeldItem>>(*v) : Result<std::vector<HeldItem>>();
         r.own_held = kept ? std::move(*kept) : std::vector<HeldItem>();
         return ok();
     }},
};

}  // namespace

Status apply_snapshot(AppState& state, const Json& snapshot, RestoreResult& result, ApplyMode mode) {
    return apply_snapshot(state, SnapshotText::of(snapshot), result, mode);
}

Status apply_snapshot(AppState& state, const SnapshotText& snapshot, RestoreResult& result,
                      ApplyMode mode) {
    for (const auto key : snapshot.keys())
        if (!record_rule("restore", key))
            result.warnings.push_back(
                fmt::format("快照中的「{}」不是本版本认识的内容，未恢复", key));
    SectionRun run{state, snapshot, result, mode, ApplyMode::foreign, {}, std::nullopt};
    for (const ListRule& row : record_rules()) {
        if (row.road != "restore") continue;
        if (row.rule == RecordRule::not_read) continue;
        if (row.rule == RecordRule::own_only && mode != ApplyMode::trusted) continue;
        const auto* step = std::find_if(std::begin(kSteps), std::end(kSteps),
                                        [&](const SectionStep& s) { return s.list == row.list; });
        if (step == std::end(kSteps)) return fail(fmt::format("「{}」没有恢复步骤", row.list));
        // A foreign snapshot never gets the trusted mode: for notes that
        // mode deletes what the snapshot lacks.
        run.by_row = mode;
        TRY_VOID(step->run(run));
    }
    // A foreign snapshot's held entries replace the list, and its marks join
    // this machine's; this machine's own puts back what it had.
    if (mode == ApplyMode::foreign)
        TRY_VOID(agents::add_outside_marks(state.data_dir, run.marks));
    else
        TRY_VOID(agents::save_outside_marks(state.data_dir, run.marks));
    return save_held(state.data_dir, run.own_held ? *run.own_held : result.held);
}

Result<RestoreResult> restore_data_bundle(AppState& state, std::string_view rel_path) {
    const std::string root_dir = state.settings.lock()->workspace_root;
    const SnapshotText snapshot = TRY(read_snapshot(root_dir, rel_path));

    RestoreResult result;
    const BackupResult safety = TRY(backup_data_bundle(state, kSafetyPrefix));
    result.safetyBackupPath = safety.relPath;
    RestoreJournal journal{std::string(util::trim(rel_path)), result.safetyBackupPath, root_dir,
                           util::now_rfc3339()};
    // The bytes as written: the shared folder's file may be another by now.
    journal.safetyDigest = safety.digest;
    // From here on a killed process would leave old and new stores mixed: the
    // journal lets the next start finish the restore or roll it back.
    TRY_VOID(begin_restore_journal(state.data_dir, journal));
    if (auto applied = apply_snapshot(state, snapshot, result); !applied) {
        // Stores half old, half new are nobody's data: the user's own come
        // back now, or at the next start when that fails too.
        core::write_log_line(
            state.data_dir, "ERROR",
            fmt::format("Restore of {} failed midway: {}", rel_path, applied.error()));
        RestoreResult rolled;
        if (auto back = roll_back_restore(state, journal, rolled); !back)
            return fail(
                fmt::format("恢复失败：{}；回滚到安全快照 {} 也未成功（{}），下次启动时将再次回滚",
                            applied.error(), result.safetyBackupPath, back.error()));
        return fail(fmt::format("恢复失败：{}；已从安全快照 {} 回滚到恢复前的数据", applied.error(),
                                result.safetyBackupPath));
    }
    end_restore_journal(state.data_dir);

    core::write_log_line(state.data_dir, "INFO",
                         fmt::format("Restored bundle {} ({} sessions, {} bots, {} models, {} notes, {} teach)",
                                     rel_path, result.restoredSessions, result.restoredBots,
                                     result.restoredModels, result.restoredNotes, result.restoredTeachTasks));
    return result;
}

}  // namespace tq::backup
