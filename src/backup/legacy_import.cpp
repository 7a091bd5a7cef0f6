/*
 * Finds data folders of an older installation and merges their models, MCP servers, HTTP tools,
 * notes and user profile into this machine's. import_legacy_data does the merging on copies of the
 * lists and returns them with a report, the held items and the paths of added notes; keys, notes
 * and the profile go to their stores during that call. legacy_import_data runs it for a folder the
 * user names, and auto_import_legacy runs it at most once per data folder. Both then save the
 * lists and replace those in the shared state. The order inside the merge matters, because key
 * flags must be set before placeholders are judged.
 */
#include "backup/legacy_import.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <system_error>

#include "agents/outside_marks.hpp"
#include "backup/record_rules.hpp"
#include "core/app_state.hpp"
#include "core/key_identity.hpp"
#include "core/log.hpp"
#include "core/secret_store.hpp"
#include "core/store_files.hpp"
#include "mcp/oauth.hpp"
#include "mcp/server_env.hpp"
#include "memory/memory_store.hpp"
#include "platform/known_folders.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tq::backup {

// The strings are the member names of the report's JSON form, so renaming one changes what a
// reader of that JSON sees.
const json::Record<LegacyImportReport>& json_record(const LegacyImportReport*) {
    using R = LegacyImportReport;
    static const json::Record<R> r("LegacyImportReport", {
        json::defaulted("sourceDir", &R::sourceDir),
        json::defaulted("importedModels", &R::importedModels),
        json::defaulted("heldModels", &R::heldModels),
        json::defaulted("updatedKeys", &R::updatedKeys),
        json::defaulted("importedMcp", &R::importedMcp),
        json::defaulted("importedHttpTools", &R::importedHttpTools),
        json::defaulted("importedNotes", &R::importedNotes),
        json::defaulted("importedUserProfile", &R::importedUserProfile),
        json::defaulted("heldUserProfile", &R::heldUserProfile),
        json::defaulted("activeModelId", &R::activeModelId),
        json::defaulted("warnings", &R::warnings),
    });
    return r;
}

namespace {

namespace fs = std::filesystem;
using json::Json;

constexpr size_t kMaxSlugChars = 48;
constexpr size_t kMaxImportedMemories = 200;
constexpr std::string_view kLegacyNoteTitle = "旧版迁移记忆";
constexpr std::string_view kLegacyNoteTag = "旧版迁移";
// Each file in the list is tried, not just the first one found. Earlier files win, because a later
// entry for the same model matches the record already added.
constexpr const char* kProviderFiles[] = {"device.json", "providers.json", "config.json", "settings.json"};
// The names carry meaning: in a file whose name contains "mcp", the top-level object itself may be
// the server map.
constexpr const char* kMcpFiles[] = {"device.json", "mcp.json", "mcp_servers.json",
                                     "mcp.servers.no-credentials.json", "config.json"};
constexpr const char* kHttpToolFiles[] = {"device.json", "http-tools.json", "http_tools.json", "config.json"};
// Here the order is a preference: the first file with non-blank text decides and the rest are not
// read.
constexpr const char* kProfileFiles[] = {"whitebox-memory/shared/USER_PROFILE.md", "shared/USER_PROFILE.md",
                                         "USER_PROFILE.md"};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
    return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return contains(text, p); });
}

// A member read as text: missing is nullopt; present but not a text is "".
std::optional<std::string> member_text(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    return it->is_string() ? it->get<std::string>() : std::string();
}

// The fallback is used only when the key is missing. A key that is present but not text gives ""
// and still hides the fallback.
std::string first_text(const Json& object, const char* key, const char* fallback) {
    if (auto v = member_text(object, key)) return *v;
    return member_text(object, fallback).value_or("");
}

bool is_plain_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// Sorts a folder by what it holds: device.json puts it in `first`, one of the other known files in
// `second`, and a folder with none of them is ignored.
void probe_legacy_dir(const fs::path& candidate, std::vector<std::string>& first, std::vector<std::string>& second) {
    std::error_code ec;
    if (!fs::is_directory(candidate, ec)) return;
    const std::string text = util::sanitize_utf8(candidate.string());
    // Folding ASCII case stops one folder from being listed twice where the file system ignores
    // case, as with "Tavro" and "tavro" on Windows.
    const std::string folded = util::to_lower_ascii(text);
    for (const auto* group : {&first, &second})
        for (const auto& seen : *group)
            if (util::to_lower_ascii(seen) == folded) return;
    if (fs::exists(candidate / "device.json", ec))
        first.push_back(text);
    else if (fs::exists(candidate / "providers.json", ec) || fs::exists(candidate / "config.json", ec) ||
             fs::exists(candidate / "mcp.json", ec))
        second.push_back(text);
}

// Accepts a bare array or an object with the array under "providers" or "models", in that order.
// The pointer leads into `v`, so the caller must keep that value alive while using it.
const Json* provider_list(const Json& v) {
    if (v.is_array()) return &v;
    if (!v.is_object()) return nullptr;
    for (const char* key : {"providers", "models"})
        if (auto it = v.find(key); it != v.end() && it->is_array()) return &*it;
    return nullptr;
}

struct ProviderEntry {
    std::string base_url, model, type, id_source, name, key;
    float temperature = 0.3f;
};

// Reads one old entry, or nullopt when it cannot become a chat model: no address, no model name,
// switched off, or of a type that is not imported.
std::optional<ProviderEntry> read_provider(const Json& e) {
    if (!e.is_object()) return std::nullopt;
    ProviderEntry p;
    p.base_url = util::trim(first_text(e, "baseUrl", "base_url"));
    while (p.base_url.ends_with('/')) p.base_url.pop_back();
    p.model = util::trim(member_text(e, "model").value_or(""));
    if (p.base_url.empty() || p.model.empty()) return std::nullopt;
    // Only a boolean false switches an entry off; a missing or non-boolean "enabled" counts as on.
    if (auto it = e.find("enabled"); it != e.end() && it->is_boolean() && !it->get<bool>()) return std::nullopt;
    // "wire" takes precedence over "kind" as soon as it is present, even when its value is not
    // text. In that case the type becomes "chat" and "kind" is not consulted.
    std::optional<std::string> type = e.contains("wire") ? member_text(e, "wire") : member_text(e, "kind");
    bool type_is_text = e.contains("wire") ? e["wire"].is_string() : (e.contains("kind") && e["kind"].is_string());
    p.type = type_is_text ? *type : "chat";
    if (p.type == "video" || p.type == "image" || p.type == "agent") return std::nullopt;
    auto id = e.find("id");
    // The id falls back to the model name, and the display name below falls back to whichever of
    // the two was chosen here.
    p.id_source = id != e.end() && id->is_string() ? id->get<std::string>() : p.model;
    auto name = e.find("name");
    p.name = util::trim(name != e.end() && name->is_string() ? name->get<std::string>() : p.id_source);
    if (auto t = e.find("temperature"); t != e.end() && t->is_number())
        p.temperature = static_cast<float>(std::clamp(t->get<double>(), 0.0, 2.0));
    p.key = util::trim(first_text(e, "key", "apiKey"));
    return p;
}

std::string model_kind(const ProviderEntry& p) {
    // Tested first, so an address containing 11434 is ollama whatever type the entry states. The
    // stated type in turn wins over the guess from the host name.
    if (contains(p.base_url, "11434")) return "ollama";
    if (p.type == "anthropic") return "anthropic";
    if (p.type == "ollama") return "ollama";
    if (contains(p.base_url, "anthropic.com")) return "anthropic";
    return "openai";
}

std::string model_tier(const ProviderEntry& p) {
    // Local models are cheap regardless of their name, so this test has to come before the name
    // tests.
    if (p.type == "ollama" || contains(p.base_url, "11434") || contains(p.base_url, "127.0.0.1")) return "cheap";
    const std::string m = util::to_lower_unicode(p.model);
    // Strong words are tested before cheap ones and match anywhere in the name: "x-pro-mini" is
    // strong, while "x-mini" is cheap.
    if (contains_any(m, {"reasoner", "r1", "claude", "pro", "241b", "carbon", "glm-4.5", "glm-5"})) return "strong";
    if (contains_any(m, {"flash", "mini", "free", "lite"})) return "cheap";
    return "standard";
}

// Adds unknown models to the list and stores old keys, also for models that are already here. For
// those, the record itself changes only where its tier was empty.
void import_models(const fs::path& dir, LegacyImport& out, core::SecretStore& secrets) {
    for (const char* file : kProviderFiles) {
        auto v = read_legacy_json(dir / file, out.report.warnings);
        if (!v) continue;
        const Json* list = provider_list(*v);
        if (!list) continue;
        for (const auto& entry : *list) {
            auto p = read_provider(entry);
            if (!p) continue;
            const std::string slug = legacy_slug(p->id_source);
            if (slug.empty()) continue;
            // A match is the same id, or the same address and model under another id. The search
            // covers models added by this import too, so an entry repeated in a second file is not
            // added twice.
            auto match = std::find_if(out.models.begin(), out.models.end(), [&](const gateway::ModelProfile& m) {
                return m.id == slug || (util::to_lower_ascii(m.base_url) == util::to_lower_ascii(p->base_url) &&
                                        util::to_lower_ascii(m.model) == util::to_lower_ascii(p->model));
            });
            gateway::ModelProfile m;
            m.id = slug;
            m.name = p->name;
            m.kind = model_kind(*p);
            m.base_url = p->base_url;
            m.model = p->model;
            m.temperature = p->temperature;
            m.tier = model_tier(*p);
            // The old key was stored for the old address: it never goes to
            // a model of this machine that names another.
            gateway::ModelProfile at_old_address = match != out.models.end() ? *match : m;
            // Copies the matched record, or the new one, and changes only the address. If the
            // identities then differ, the address is the reason, and the key is withheld with a
            // warning.
            at_old_address.base_url = p->base_url;
            const bool other_endpoint =
                match != out.models.end() &&
                core::model_identity(*match) != core::model_identity(at_old_address);
            if (!p->key.empty() && other_endpoint) {
                out.report.warnings.push_back(
                    fmt::format("模型「{}」的地址与本机同名模型不同，未把旧版 API Key "
                                "存给本机的模型，请核对后重新填写",
                                p->name));
            } else if (!p->key.empty()) {
                // These prefixes mark values that are already encrypted and cannot be carried
                // over, so the user is told to enter the key again rather than having ciphertext
                // stored as a key.
                if (p->key.starts_with("enc:") || p->key.starts_with("dpapi:")) {
                    out.report.warnings.push_back(fmt::format(
                        "模型「{}」的旧版 API Key 以旧进程绑定的密文保存，无法迁移；请编辑该模型并重新填写 API Key",
                        p->name));
                } else if (core::store_key(secrets, core::model_key_slot(at_old_address), p->key)) {
                    // Counts only keys the store accepted, including those for models that were
                    // already here.
                    ++out.report.updatedKeys;
                }
            }
            // `match` is still valid at this point because the list grows only at the push_back
            // below, which a matched entry does not reach.
            if (match != out.models.end()) {
                if (match->tier.empty()) match->tier = model_tier(*p);
                continue;
            }
            out.models.push_back(std::move(m));
            ++out.report.importedModels;
        }
    }
}

// A placeholder profile without a key goes when an imported profile for the
// same provider carries one.
void drop_placeholders(std::vector<gateway::ModelProfile>& models) {
    for (auto [placeholder, host] : {std::pair<std::string_view, std::string_view>{"deepseek-cloud", "deepseek.com"},
                                     {"zhipu-cloud", "bigmodel.cn"}}) {
        // Relies on has_api_key being current, so set_key_flags has to run on the list before this
        // function is called.
        bool covered = std::any_of(models.begin(), models.end(), [&](const gateway::ModelProfile& m) {
            return m.id != placeholder && contains(m.base_url, host) && m.has_api_key;
        });
        if (covered)
            std::erase_if(models, [&](const gateway::ModelProfile& m) { return m.id == placeholder && !m.has_api_key; });
    }
}

// An import never changes which model the chat uses; its new models are
// held, and the user picks the active one after taking them.
void report_active(const std::vector<gateway::ModelProfile>& models, LegacyImportReport& report) {
    auto chosen =
        std::find_if(models.begin(), models.end(), [](const auto& m) { return m.active; });
    if (chosen != models.end()) report.activeModelId = chosen->id;
}

Status mark_imported_notes(const fs::path& data_dir, const std::vector<std::string>& notes) {
    if (notes.empty()) return ok();
    agents::OutsideMarks marks;
    marks.notes = notes;
    return agents::add_outside_marks(data_dir, marks);
}

// The held entries the import adds to those a restore left: one per kind and id.
Status add_held(const fs::path& data_dir, const std::vector<HeldItem>& added) {
    if (added.empty()) return ok();
    auto held = load_held(data_dir);
    for (const auto& h : added) {
        // The newer entry replaces an older one of the same kind and id and moves to the end.
        // Adding the same items a second time therefore leaves no duplicates.
        std::erase_if(held, [&](const HeldItem& e) { return e.kind == h.kind && e.id == h.id; });
        held.push_back(h);
    }
    return save_held(data_dir, held);
}

bool has_server(const mcp::McpServerList& servers, const std::string& id) {
    return std::any_of(servers.begin(), servers.end(), [&](const mcp::McpServerConfig& s) { return s.id == id; });
}

std::vector<std::string> text_elements(const Json& object, const char* key) {
    std::vector<std::string> out;
    // A missing or non-array member gives an empty list, and elements that are not text are left
    // out: ["a", 1, "b"] becomes ["a", "b"].
    if (auto it = object.find(key); it != object.end() && it->is_array())
        for (const auto& e : *it)
            if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}

mcp::McpServerConfig new_server(std::string id, std::string name, std::string url, std::string command) {
    mcp::McpServerConfig s;
    s.id = std::move(id);
    s.name = std::move(name);
    // The URL wins when both are given. The map form in import_mcp overrides this, since it
    // accepts only http and https addresses as URLs.
    s.transport = !url.empty() ? "http" : "stdio";
    s.url = std::move(url);
    s.command = std::move(command);
    s.enabled = false;
    s.last_error = std::nullopt;
    return s;
}

void import_mcp(const fs::path& dir, LegacyImport& out) {
    for (const char* file : kMcpFiles) {
        auto v = read_legacy_json(dir / file, out.report.warnings);
        if (!v || !v->is_object()) continue;
        // An "mcpServers" object is preferred. The whole document serves as the map only in files
        // named for it; elsewhere, unrelated settings objects would be read as servers.
        const Json* map = nullptr;
        if (auto it = v->find("mcpServers"); it != v->end() && it->is_object())
            map = &*it;
        else if (contains(file, "mcp"))
            map = &*v;
        if (map) {
            for (auto it = map->begin(); it != map->end(); ++it) {
                if (!it->is_object()) continue;
                const std::string slug = legacy_slug(it.key());
                // A server already in the list is kept as it is, whether it is this machine's own
                // or came from an earlier file.
                if (slug.empty() || has_server(out.mcp_servers, slug)) continue;
                std::string url = util::trim(member_text(*it, "url").value_or(""));
                std::string command = util::trim(member_text(*it, "command").value_or(""));
                const bool http = url.starts_with("http://") || url.starts_with("https://");
                if (!http && command.empty()) continue;
                auto server = new_server(slug, it.key(), url, command);
                server.transport = http ? "http" : "stdio";
                server.args = text_elements(*it, "args");
                if (auto env = it->find("env"); env != it->end() && env->is_object())
                    for (auto e = env->begin(); e != env->end(); ++e) {
                        if (!e->is_string()) continue;
                        std::string value = util::trim(e->get<std::string>());
                        // Blank values and "${...}" references hold no usable value, so they are
                        // not copied into the server's environment.
                        if (!value.empty() && !value.starts_with("${")) server.env[e.key()] = value;
                    }
                // Runs on the finished environment, before the server joins the list, so the names
                // that were refused can be reported under the server's name.
                if (auto dropped = mcp::admit_outside_env(server); !dropped.empty())
                    out.report.warnings.push_back(mcp::dropped_env_note(server.name, dropped));
                out.mcp_servers.push_back(std::move(server));
                ++out.report.importedMcp;
            }
        }
        // Handles the list form. In a file named for MCP the map branch above may have run as
        // well, but it skips "mcpServers" there because an array is not an object.
        if (auto arr = v->find("mcpServers"); arr != v->end() && arr->is_array()) {
            for (const auto& element : *arr) {
                if (!element.is_object()) continue;
                const std::string name = util::trim(member_text(element, "name").value_or(""));
                auto id = element.find("id");
                // The id is used when it is text, otherwise the name. An entry whose chosen text
                // leaves no usable slug is skipped.
                const std::string slug = legacy_slug(id != element.end() && id->is_string() ? id->get<std::string>() : name);
                if (slug.empty() || has_server(out.mcp_servers, slug)) continue;
                std::string url = util::trim(member_text(element, "url").value_or(""));
                std::string command = util::trim(member_text(element, "command").value_or(""));
                if (url.empty() && command.empty()) continue;
                auto server = new_server(slug, name.empty() ? "导入 MCP" : name, url, command);
                // Arrives disabled whatever the old file says: nothing
                // imported runs before the user has looked at it.
                server.args = text_elements(element, "args");
                out.mcp_servers.push_back(std::move(server));
                ++out.report.importedMcp;
            }
        }
    }
}

void import_http_tools(const fs::path& dir, LegacyImport& out) {
    for (const char* file : kHttpToolFiles) {
        auto v = read_legacy_json(dir / file, out.report.warnings);
        if (!v) continue;
        // Looks for the list in a fixed order: the document itself, "httpConnectors", "httpTools",
        // then the nested settings path. The first array found is used, even if it is empty.
        const Json* list = v->is_array() ? &*v : nullptr;
        if (!list && v->is_object()) {
            for (const char* key : {"httpConnectors", "httpTools"})
                if (auto it = v->find(key); !list && it != v->end() && it->is_array()) list = &*it;
            const Json::json_pointer pointer("/appSettings/httpConnectors");
            if (!list && v->contains(pointer) && (*v)[pointer].is_array()) list = &(*v)[pointer];
        }
        if (!list) continue;
        for (const auto& element : *list) {
            auto spec = tools::read_http_tool_spec(element);
            if (!spec) continue;
            // An entry that cannot be read or fails validation is skipped without a warning, and
            // the rest of the file is still imported.
            auto valid = tools::validate_http_tool_spec(std::move(*spec));
            if (!valid) continue;
            // Tools are matched by name here, and the one already present stays. Ids that repeat
            // under different names are dealt with later in import_legacy_data.
            bool taken = std::any_of(out.http_tools.begin(), out.http_tools.end(),
                                     [&](const tools::HttpToolSpec& t) { return t.name == valid->name; });
            if (taken) continue;
            out.http_tools.push_back(std::move(*valid));
            ++out.report.importedHttpTools;
        }
    }
}

void import_memories(const fs::path& dir, memory::MemoryStore* store, LegacyImportReport& report,
                     std::vector<std::string>& added) {
    auto v = read_legacy_json(dir / "memories.json", report.warnings);
    if (!v || !store) return;
    const Json* list = v->is_array() ? &*v : nullptr;
    if (!list && v->is_object())
        if (auto it = v->find("memories"); it != v->end() && it->is_array()) list = &*it;
    if (!list) return;
    // The limit counts positions, not imported notes: skipped entries use it up as well. The
    // position also goes into the file name, so entry 5 asks for legacy-mem-5.md even if entries 0
    // to 4 were blank.
    for (size_t i = 0; i < list->size() && i < kMaxImportedMemories; ++i) {
        const Json& e = (*list)[i];
        if (!e.is_object()) continue;
        std::optional<std::string> content;
        // "text" is read only when "content" is missing or not text. A blank "content" skips the
        // entry.
        if (auto c = e.find("content"); c != e.end() && c->is_string())
            content = c->get<std::string>();
        else if (auto t = e.find("text"); t != e.end() && t->is_string())
            content = t->get<std::string>();
        const std::string body = util::trim(content.value_or(""));
        if (body.empty()) continue;
        std::string title = util::trim(member_text(e, "title").value_or(""));
        if (title.empty()) title = kLegacyNoteTitle;
        // Only added: a note here under that name that differs (a second
        // import, or the user's own edit) stays, the imported one beside it.
        auto name = memory::free_note_name(*store, fmt::format("semantic/legacy-mem-{}.md", i), "semantic",
                                           title, body);
        if (!name) continue;  // here as it is
        if (auto saved =
                memory::write_memory_note(*store, "semantic", *name, title, {std::string(kLegacyNoteTag)}, body)) {
            // The saved path is what the callers later mark as coming from outside, so it is taken
            // from the store's answer and not from the requested name.
            added.push_back(saved->rel_path);
            ++report.importedNotes;
        }
    }
}

// The profile enters every run as the user's own words: one that differs
// from this machine's is held as a restore holds it, never written over it.
void import_profile(const fs::path& dir, memory::MemoryStore* store, RecordRule rule, LegacyImportReport& report,
                    std::vector<HeldItem>& held) {
    if (!store) return;
    for (const char* rel : kProfileFiles) {
        const fs::path path = dir / rel;
        auto text = read_legacy_text(path, report.warnings);
        if (!text || util::trim(*text).empty()) continue;
        // Equal text counts as imported without a write. Under any rule but held the text is
        // written, and if that write fails the profile is held like one that differs.
        if (*text == memory::read_user_profile(store->shared_dir()) ||
            (rule != RecordRule::held && memory::write_user_profile(store->shared_dir(), *text))) {
            report.importedUserProfile = true;
            return;
        }
        held.push_back({"userProfile", "userProfile", "用户画像", *text});
        report.heldUserProfile = true;
        report.warnings.push_back("旧版用户画像与本机不同，未替换本机画像，已列入待确认项");
        return;
    }
}

}  // namespace

// Folders with device.json come first whatever their location. Within each group the order is
// roaming, local, then the home folder, and auto_import_legacy takes the front entry.
std::vector<std::string> detect_legacy_dirs() {
    std::vector<std::string> first, second;
    if (auto roaming = platform::roaming_app_data_dir())
        for (const char* name : {"Tavro", "tavro", "tavro-desktop"}) probe_legacy_dir(*roaming / name, first, second);
    if (auto local = platform::local_app_data_dir())
        for (const char* name : {"Tavro", "tavro-desktop"}) probe_legacy_dir(*local / name, first, second);
    if (auto home = platform::profile_dir()) probe_legacy_dir(*home / ".tavro", first, second);
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

std::optional<std::string> read_legacy_text(const fs::path& path,
                                            std::vector<std::string>& warnings) {
    // A missing file is normal, since the importers try several names, so it gives nullopt without
    // a warning. Text that is not valid UTF-8 is passed over in the same way.
    if (!is_plain_file(path)) return std::nullopt;
    bool too_large = false;
    auto bytes = core::read_store_bytes(path, &too_large);
    if (too_large)
        warnings.push_back(fmt::format("{} 超过 {} MiB 上限，未导入", path.filename().string(),
                                       core::kMaxStoreBytes >> 20));
    if (!bytes || !util::is_valid_utf8(*bytes)) return std::nullopt;
    return bytes;
}

// Text that does not parse gives nullopt just as a missing file does, so the importers simply go
// on to the next name.
std::optional<Json> read_legacy_json(const fs::path& path, std::vector<std::string>& warnings) {
    auto text = read_legacy_text(path, warnings);
    if (!text) return std::nullopt;
    auto value = json::parse(*text);
    if (!value) return std::nullopt;
    return std::move(*value);
}

// Turns any text into an id of a-z, 0-9, '-' and '_'. " My Model/v2 " becomes "my_model_v2".
// Callers skip an entry whose slug comes out empty.
std::string legacy_slug(std::string_view text) {
    const std::string lowered = util::to_lower_unicode(util::trim(text));
    std::string out;
    for (size_t i = 0; i < lowered.size();) {
        unsigned char c = static_cast<unsigned char>(lowered[i]);
        // Steps by the length the lead byte announces, so one character becomes one underscore and
        // not one per byte: "Café 2" gives "caf__2". This expects valid UTF-8.
        size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        out += ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') ? static_cast<char>(c) : '_';
        i += len;
    }
    size_t start = out.find_first_not_of('_');
    // Text with nothing usable, such as a name written wholly in Chinese, is all underscores by
    // now and gives an empty slug.
    if (start == std::string::npos) return {};
    out = out.substr(start, out.find_last_not_of('_') - start + 1);
    // The result is pure ASCII, so cutting at 48 bytes cannot split a character.
    return out.substr(0, kMaxSlugChars);
}

// The lists are taken by value and handed back in the result, so saving them is up to the caller.
// Keys, notes and the profile are written directly, and stay written even if the caller's later
// saves fail.
Result<LegacyImport> import_legacy_data(const std::string& folder, std::vector<gateway::ModelProfile> models,
                                        mcp::McpServerList mcp_servers, tools::HttpToolList http_tools,
                                        memory::MemoryStore* memory, core::SecretStore& secrets,
                                        const std::vector<HeldItem>& still_held) {
    const fs::path dir(folder);
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return fail(fmt::format("找不到指定的旧版数据目录：{}", folder));
    // Every list this road writes goes by its row of the rule table.
    constexpr std::string_view kRoad = "legacyImport";
    // The rules are looked up before anything is written, so a failed lookup ends the import with
    // no key, note or profile touched.
    const RecordRule models_rule = TRY(import_rule(kRoad, "models"));
    TRY(import_rule(kRoad, "mcpServers"));  // held: each comes disabled (new_server)
    const RecordRule tools_rule = TRY(import_rule(kRoad, "httpTools"));
    TRY(import_rule(kRoad, "memoryNotesFull"));  // only added, under a free name
    const RecordRule profile_rule = TRY(import_rule(kRoad, "userProfile"));
    LegacyImport out{.report = {},
                     .models = std::move(models),
                     .mcp_servers = std::move(mcp_servers),
                     .http_tools = std::move(http_tools),
                     .held = {},
                     .notes = {}};
    out.report.sourceDir = folder;
    // Copies from before the import, needed afterwards to tell what this machine already had from
    // what the old folder brought.
    const auto models_here = out.models;
    const auto tools_here = out.http_tools;
    import_models(dir, out, secrets);
    if (models_rule == RecordRule::held) out.held = hold_new_addresses(models_here, out.models);
    // A held model is not in the list: the report counts it apart.
    out.report.heldModels = out.held.size();
    // Held models were counted as imported when they were added, so they come off again. The min
    // stops the count from going below zero: 2 imported and 3 held give 0.
    out.report.importedModels -= std::min(out.report.importedModels, out.report.heldModels);
    // Placeholders go by which listed records can read a key now.
    core::set_key_flags(secrets, out.models);
    drop_placeholders(out.models);
    // Runs after held models and placeholders have left the list, so the reported id belongs to a
    // record that is still in it.
    report_active(out.models, out.report);
    import_mcp(dir, out);
    if (out.report.importedMcp > 0)
        out.report.warnings.push_back(fmt::format(
            "导入的 {} 个 MCP 服务器均为停用状态，请核对启动命令后再启用", out.report.importedMcp));
    import_http_tools(dir, out);
    // Keys are read by id: a list naming one twice keeps the first record.
    for (const auto& id : util::drop_repeated_ids(out.http_tools))
        out.report.warnings.push_back(
            fmt::format("旧版 HTTP 工具重复使用了 id「{}」，只导入了第一条", id));
    // Only what this import brought is judged: a tool already here is this
    // machine's, and a held entry of it stays as it is.
    std::set<std::string> ids_here;
    // Built from the snapshot, not from the merged list, where the new tools would count as
    // already here.
    for (const auto& t : tools_here) ids_here.insert(t.id);
    tools::HttpToolList brought;
    for (const auto& t : out.http_tools)
        if (!ids_here.contains(t.id)) brought.push_back(t);
    // Each newly brought tool that needs confirmation is switched off in the list and also
    // recorded as held. Under any other rule the loop has nothing to do.
    for (auto& h : tools_rule == RecordRule::held ? hold_changed(tools_here, brought, still_held)
                                                  : std::vector<HeldItem>()) {
        for (auto& t : out.http_tools)
            if (t.id == h.id) t.enabled = false;
        out.held.push_back(std::move(h));
    }
    // Imported servers take their ids from the old data, so the flags are set again from what the
    // store holds for the final list.
    core::set_key_flags(secrets, out.mcp_servers);
    import_memories(dir, memory, out.report, out.notes);
    import_profile(dir, memory, profile_rule, out.report, out.held);
    return out;
}

// The import the user asks for: any failed step is returned as an error, and the report is
// answered at the end.
Result<LegacyImportReport> legacy_import_data(core::AppState& state, std::string_view source_dir) {
    const std::string folder = util::trim(source_dir);
    if (folder.empty()) return fail("请填写要导入的旧版Tavro数据目录路径");
    // Each lock lasts only for its copy, so the files are read and merged without holding the
    // shared lists.
    auto models = *state.models.lock();
    auto servers = *state.mcp_servers.lock();
    auto tools = *state.http_tools.lock();
    auto imported = TRY(import_legacy_data(folder, std::move(models), std::move(servers), std::move(tools),
                                           state.memory.get(), state.secrets, load_held(state.data_dir)));
    // Each file is saved before its list in memory is replaced. A failed save returns at once, so
    // memory does not show a list that was not stored.
    TRY_VOID(gateway::save_models_file(state.data_dir, imported.models));
    *state.models.lock() = std::move(imported.models);
    TRY_VOID(mcp::save_mcp_servers(state.data_dir, imported.mcp_servers));
    *state.mcp_servers.lock() = std::move(imported.mcp_servers);
    TRY_VOID(tools::save_http_tools(state.data_dir, imported.http_tools));
    *state.http_tools.lock() = std::move(imported.http_tools);
    TRY_VOID(add_held(state.data_dir, imported.held));
    TRY_VOID(mark_imported_notes(state.data_dir, imported.notes));
    const auto& r = imported.report;
    core::write_log_line(state.data_dir, "INFO",
                         fmt::format("Legacy import from {}: {} models, {} mcp, {} http_tools, {} notes", folder,
                                     r.importedModels, r.importedMcp, r.importedHttpTools, r.importedNotes));
    return imported.report;
}

// The import at start has no caller to answer to: it returns quietly when there is nothing to do,
// and the results of its saves are discarded.
void auto_import_legacy(core::AppState& state) {
    if (const char* env = std::getenv("TAVRO_QENTA_DATA_DIR"); env && util::is_valid_utf8(env)) return;
    {
        auto models = state.models.lock();
        // One model with a stored key is enough to treat this machine as set up. The surrounding
        // block releases the lock before the same list is locked again below.
        if (std::any_of(models->begin(), models->end(), [&](const auto& m) {
                return core::has_secret(state.secrets, gateway::model_key_secret_name(m.id));
            }))
            return;
    }
    const fs::path done = state.data_dir / kLegacyImportDoneFile;
    std::error_code ec;
    if (fs::exists(done, ec)) return;
    auto dirs = detect_legacy_dirs();
    // No marker is written in this case, so a later start looks for old folders again.
    if (dirs.empty()) return;
    // Once per data folder: a later start must not write over notes or a
    // profile the user has edited since.
    (void)core::write_file_atomic(done, dirs.front());
    // The marker is written before the import starts, so an import that fails is not repeated at
    // the next start. The lock guards in this call are temporaries that last until it returns.
    auto imported = import_legacy_data(dirs.front(), *state.models.lock(), *state.mcp_servers.lock(),
                                       *state.http_tools.lock(), state.memory.get(), state.secrets,
                                       load_held(state.data_dir));
    if (!imported) return;
    // What it added and held stands whether or not any list changed.
    (void)mark_imported_notes(state.data_dir, imported->notes);
    // Needed because the return below is taken when only the profile was held. If the function
    // goes on, add_held runs again with the same items and replaces them by kind and id.
    if (imported->report.heldUserProfile) (void)add_held(state.data_dir, imported->held);
    const auto& r = imported->report;
    // With no model, key, server or tool brought in, the lists are not worth saving again, and no
    // log line is written.
    if (r.importedModels == 0 && r.heldModels == 0 && r.updatedKeys == 0 && r.importedMcp == 0 &&
        r.importedHttpTools == 0)
        return;
    (void)gateway::save_model_profiles_to(state.data_dir / gateway::kModelsFileName, imported->models);
    (void)mcp::save_mcp_servers(state.data_dir, imported->mcp_servers);
    (void)tools::save_http_tools(state.data_dir, imported->http_tools);
    *state.models.lock() = std::move(imported->models);
    *state.mcp_servers.lock() = std::move(imported->mcp_servers);
    *state.http_tools.lock() = std::move(imported->http_tools);
    (void)add_held(state.data_dir, imported->held);
    // `r` is still good to read here: only the three lists were moved out of the result, not the
    // report.
    core::write_log_line(state.data_dir, "INFO",
                         fmt::format("Auto-synced legacy Tavro from {}: {} models, {} held ({} AES-256-GCM keys), {} mcp, {} "
                                     "http_tools, active={}",
                                     r.sourceDir, r.importedModels, r.heldModels, r.updatedKeys, r.importedMcp, r.importedHttpTools,
                                     r.activeModelId));
}

}  // namespace tq::backup
