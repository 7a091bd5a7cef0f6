#pragma once
// The command dispatcher: one table of named commands, each run inline on the
// caller's thread or as a task on the shared pool, answering exactly once with
// a JSON value or a user-facing error text.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tq::core {

struct AppState;
using Json = nlohmann::ordered_json;

enum class RunMode { Inline, Task };

// What a command does to the stores a restore replaces. Writes are refused
// while a restore runs; Restore is the restore itself, which takes the
// gate in its handler; Reads (stops among them) are never held up.
enum class StoreAccess { Reads, Writes, Restore };

// Reads a command's arguments by camelCase key, in the order the handler asks
// for them; the first failure carries the exact argument-error text.
class Args {
public:
    Args(std::string_view command, const Json& object);

    Result<std::string> text(std::string_view key) const;
    Result<std::optional<std::string>> opt_text(std::string_view key) const;
    Result<bool> boolean(std::string_view key) const;
    Result<std::optional<bool>> opt_bool(std::string_view key) const;
    Result<int64_t> i64(std::string_view key) const;
    Result<std::optional<int64_t>> opt_i64(std::string_view key) const;
    Result<uint64_t> u64(std::string_view key) const;
    Result<std::optional<uint64_t>> opt_u64(std::string_view key) const;
    Result<uint16_t> port(std::string_view key) const;
    Result<std::optional<uint16_t>> opt_port(std::string_view key) const;
    Result<uint32_t> u32(std::string_view key) const;
    Result<std::optional<uint32_t>> opt_u32(std::string_view key) const;
    Result<double> number(std::string_view key) const;
    Result<std::optional<double>> opt_number(std::string_view key) const;
    // Any JSON value; a required one may be null, a missing one is an error.
    Result<Json> value(std::string_view key) const;
    Result<std::optional<Json>> opt_value(std::string_view key) const;
    Result<std::vector<std::string>> text_list(std::string_view key) const;
    Result<std::optional<std::vector<std::string>>> opt_text_list(std::string_view key) const;
    // A value that must be a JSON object or array (a record or a list of
    // records), handed to the record's own reader by the caller.
    Result<Json> raw(std::string_view key) const { return value(key); }
    // A record argument read by the record's own reader; a null given for a
    // field the record can do without is that field left out, as it is for
    // the optional arguments themselves.
    template <class T>
    Result<T> record(std::string_view key) const {
        note_record<T>(key, true);
        auto it = object_.find(key);
        if (it == object_.end()) return fail(missing(key));
        return read_record_value<T>(key, *it);
    }
    template <class T>
    Result<std::optional<T>> opt_record(std::string_view key) const {
        note_record<T>(key, false);
        const Json* v = find(key);
        if (!v) return std::optional<T>{};
        return std::optional<T>(TRY(read_record_value<T>(key, *v)));
    }

    // The argument-error text for `key` with the given cause, for callers
    // that convert records themselves.
    std::string error(std::string_view key, std::string_view cause) const;
    const std::string& command() const { return command_; }
    const Json& object() const { return object_; }

private:
    template <class T>
    Result<T> read_record_value(std::string_view key, const Json& v) const {
        auto r = json::read_argument<T>(v);
        if (!r) return fail(error(key, r.error()));
        return std::move(*r);
    }
    template <class T>
    void note_record(std::string_view key, bool required) const {
        if (!args_probe_active()) return;
        std::vector<std::string> optional_fields;
        if constexpr (json::IsRecord<T>)
            for (const auto& f : json_record(static_cast<const T*>(nullptr)).fields())
                if (!f.required) optional_fields.emplace_back(f.key);
        note(key, required, "record", json::write_value(T{}), std::move(optional_fields));
    }
    static bool args_probe_active();
    void note(std::string_view key, bool required, std::string_view kind, Json sample = Json(),
              std::vector<std::string> optional_fields = {}) const;
    const Json* find(std::string_view key) const;  // null for missing or JSON null
    bool present(std::string_view key) const;
    std::string missing(std::string_view key) const;
    template <class T, class Conv>
    Result<std::optional<T>> read_opt(std::string_view key, Conv conv) const;

    std::string command_;
    Json object_;
};

// One argument a handler asked for, as an installed ArgsProbe saw it.
struct ArgRead {
    std::string command;
    std::string key;
    bool required = false;
    std::string kind;  // what was expected: "a string", "u64", "value", "record" ...
    Json sample;       // a record: its default form with every field written
    std::vector<std::string> optional_fields;  // a record: the fields it can do without
};

// While alive, every argument read on any thread is noted (one probe at a
// time): how the command table's tests learn what each command asks for.
class ArgsProbe {
public:
    ArgsProbe();
    ~ArgsProbe();
    ArgsProbe(const ArgsProbe&) = delete;
    ArgsProbe& operator=(const ArgsProbe&) = delete;
    std::vector<ArgRead> take();
};

// How a reader of JSON names a value it did not expect ("integer `5`",
// "string \"x\"", "null", "map", "sequence").
std::string describe_unexpected(const Json& v);

using Handler = std::function<Result<Json>(AppState&, const Args&)>;

// A reply already written as compact JSON text, for answers too large to
// build as a value first (the start-up answer of a big data folder).
struct ReplyText {
    std::string text;
};
using TextHandler = std::function<Result<ReplyText>(AppState&, const Args&)>;

struct CommandRow {
    RunMode mode;
    Handler handler;            // one of the two is set
    TextHandler text_handler;
    StoreAccess access = StoreAccess::Reads;
};

class CommandTable {
public:
    // Registers a handler under one of the known names with its fixed run mode.
    void add(std::string_view name, Handler handler);
    void add_text(std::string_view name, TextHandler handler);
    const CommandRow* find(std::string_view name) const;
    size_t size() const { return rows_.size(); }

private:
    std::unordered_map<std::string, CommandRow> rows_;
};

// Every command name with its run mode and what it does to the stores, in
// the order of the command set.
struct KnownCommand {
    std::string_view name;
    RunMode mode;
    StoreAccess access;
};
const std::vector<KnownCommand>& known_commands();
std::optional<RunMode> known_run_mode(std::string_view name);
std::optional<StoreAccess> known_store_access(std::string_view name);

// The shell's answer for a name that is no command.
std::string command_not_found_text(std::string_view name);

struct CommandAnswer {
    bool ok = false;
    Json value;        // the reply, or the error text as a JSON string
    std::string text;  // when not empty, the reply as JSON text (value is then null)
};

struct CommandCall {
    std::string name;
    Json args = Json::object();
    std::function<void(CommandAnswer)> answer;
};

// Runs task commands; the default is the process-wide thread pool.
using TaskSpawner = std::function<void(std::function<void()>)>;
TaskSpawner default_task_spawner();
// Waits for the shared pool's queued work (orderly shutdown and tests).
void join_task_pool();

// Answers the call (now, or later from a task) and returns true, or returns
// false without answering when the name is not a registered command.
bool dispatch_command(const CommandTable& table, AppState& state, CommandCall call,
                      const TaskSpawner& spawn = default_task_spawner());

// Serialises a reply compactly; invalid UTF-8 in any string becomes U+FFFD so
// one bad stored text never fails a whole reply.
std::string reply_text(const Json& value);
// The answer's reply as JSON text, whichever form it came in (a text reply
// is moved out, not copied).
std::string answer_text(CommandAnswer answer);

}  // namespace tq::core
