// tavro-headless: the page and its bridge on 127.0.0.1 for page tests. Prints
// one JSON line {"origin","key"} on standard output and serves until standard
// input closes or a stop signal arrives.
//
// Standard input carries control lines, one JSON object each, told apart by
// "kind"; lines of a kind this host does not know are reported on standard
// error and skipped. Kinds:
//   {"kind":"secret","value":"…"}     the next credential dialog answers this
//   {"kind":"secret","cancel":true}   the next credential dialog is cancelled
//   {"kind":"secret","error":"…"}     the next credential dialog fails
//   {"kind":"folder","path":"…"}      the next folder dialog chooses this
//   {"kind":"folder","cancel":true}   the next folder dialog is cancelled
//   {"kind":"folder","error":"…"}     the next folder dialog fails
//   {"kind":"tickets","count":n,"botId","botName","tool","expired":bool}
//                                     adds n pending approval tickets made the
//                                     way a paused tool makes them (hash
//                                     included); "expired" backdates their
//                                     deadline (needs TQ_HEADLESS_STATE=1)
// Dialog answers queue in order; a dialog opened with none queued waits for
// one, and fails once standard input has closed.
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>

#include "approvals/decision.hpp"
#include "approvals/ticket.hpp"
#include "core/app_state.hpp"
#include "core/command_registry.hpp"
#include "core/dispatcher.hpp"
#include "core/load_state.hpp"
#include "core/shell_hooks.hpp"
#include "mcp/commands.hpp"
#include "shell/headless_host.hpp"
#include "shell/invoke_key.hpp"
#include "util/process.hpp"
#include "workspace/folder_picker.hpp"
#include "workspace/register.hpp"

namespace {

using tq::core::Json;

// Until the program's state is wired in, the host answers a few commands
// with stand-ins shaped like the real ones, enough to exercise the bridge.
bool stand_in_dispatch(tq::core::CommandCall call) {
    tq::core::Args args(call.name, call.args);
    auto answer = [&](tq::Result<Json> r) {
        call.answer(r ? tq::core::CommandAnswer{true, std::move(*r), {}}
                      : tq::core::CommandAnswer{false, Json(r.error()), {}});
        return true;
    };
    if (call.name == "get_bootstrap") return answer(Json{{"version", "2.0.0"}, {"runtime", "headless"}});
    if (call.name == "update_settings") {
        auto settings = args.value("settings");
        if (!settings) return answer(tq::fail(settings.error()));
        return answer(*settings);
    }
    if (call.name == "stop_chat") {
        auto id = args.text("sessionId");
        if (!id) return answer(tq::fail(id.error()));
        tq::core::emit_event("chat:stopped", Json{{"sessionId", *id}});
        return answer(Json(nullptr));
    }
    return false;
}

// Scripted dialog answers fed by control lines: a text, nothing (cancelled)
// or a failure. A dialog opened with none queued waits for one.
class ScriptedAnswers {
public:
    explicit ScriptedAnswers(std::string closed_text) : closed_text_(std::move(closed_text)) {}
    void push(tq::core::SecretPromptResult answer) {
        {
            std::lock_guard lock(mu_);
            queue_.push_back(std::move(answer));
        }
        cv_.notify_all();
    }
    void close() {
        {
            std::lock_guard lock(mu_);
            closed_ = true;
        }
        cv_.notify_all();
    }
    tq::core::SecretPromptResult next() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty() || closed_; });
        if (queue_.empty()) return tq::fail(closed_text_);
        auto answer = std::move(queue_.front());
        queue_.pop_front();
        return answer;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<tq::core::SecretPromptResult> queue_;
    bool closed_ = false;
    std::string closed_text_;
};

// Tickets for page tests: hundreds of waiting ones cannot be raised through
// model turns in reasonable time, and a hand-written tickets.json would lack
// the content hash a decision checks.
void add_test_tickets(const Json& msg, tq::core::AppState* state) {
    if (!state) {
        std::cerr << "tavro-headless: tickets need TQ_HEADLESS_STATE=1\n";
        return;
    }
    const int count = msg.value("count", 1);
    const bool expired = msg.value("expired", false);
    std::vector<tq::approvals::ApprovalTicket> made;
    for (int i = 0; i < count; ++i) {
        tq::approvals::NewTicket f;
        f.bot_id = msg.value("botId", std::string("engineer"));
        f.bot_name = msg.value("botName", f.bot_id);
        f.tool_name = msg.value("tool", std::string("workspace.write_file"));
        f.payload = Json{{"path", fmt::format("notes/t{}.md", i)}, {"content", "x"}};
        f.reason = msg.value("reason", std::string("test"));
        auto t = tq::approvals::make_ticket(state->secrets, std::move(f));
        if (!t) {
            std::cerr << "tavro-headless: ticket failed: " << t.error() << "\n";
            return;
        }
        tq::approvals::bind_ticket_target(*state, *t);
        if (expired) t->expires_at = "2000-01-01T00:00:00Z";
        made.push_back(std::move(*t));
    }
    auto list = state->tickets.lock();
    for (auto& t : made) tq::approvals::insert_ticket_first(*list, std::move(t));
    (void)tq::approvals::save_tickets(state->data_dir, *list);
    tq::core::emit_event("approval:updated", Json::object());
}

// The folder dialog of the workspace commands, answered from the script.
class ScriptedFolderDialog : public tq::workspace::FolderPicker {
public:
    explicit ScriptedFolderDialog(std::shared_ptr<ScriptedAnswers> answers) : answers_(std::move(answers)) {}
    tq::Result<std::string> show(std::string_view) override {
        auto answer = answers_->next();
        if (!answer) return tq::fail(answer.error());
        return answer->value_or(std::string());
    }

private:
    std::shared_ptr<ScriptedAnswers> answers_;
};

// One answer from a control line; `field` names the text ("value", "path").
void push_answer(const Json& msg, const char* field, ScriptedAnswers& queue) {
    if (msg.contains(field) && msg[field].is_string()) {
        queue.push(std::optional<std::string>(msg[field].get<std::string>()));
    } else if (msg.contains("error") && msg["error"].is_string()) {
        queue.push(tq::fail(msg["error"].get<std::string>()));
    } else {
        queue.push(std::optional<std::string>());
    }
}

void apply_control_line(const std::string& line, ScriptedAnswers& secrets, ScriptedAnswers& folders,
                        const std::shared_ptr<tq::core::AppState>& state) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) return;
    Json msg = Json::parse(line, nullptr, false);
    std::string kind = msg.is_object() && msg.contains("kind") && msg["kind"].is_string()
                           ? msg["kind"].get<std::string>() : std::string();
    if (kind == "secret") return push_answer(msg, "value", secrets);
    if (kind == "folder") return push_answer(msg, "path", folders);
    // The window's start-up sync of never-synced servers, run when a test asks.
    if (kind == "mcp_autosync" && state) {
        std::thread([state] { tq::mcp::auto_sync_mcp_servers(*state); }).detach();
        return;
    }
    if (kind == "tickets") {
        add_test_tickets(msg, state.get());
        return;
    }
    std::cerr << "tavro-headless: control line skipped: " << line << "\n";
}

}  // namespace

int main() {
    tq::util::refuse_inspection();
    signal(SIGPIPE, SIG_IGN);
    (void)tq::util::raise_descriptor_limit();
    const char* dir = std::getenv("TAVRO_QENTA_DATA_DIR");
    std::filesystem::path log_dir = dir && *dir ? dir : std::filesystem::temp_directory_path();
    tq::shell::HeadlessHost::Options options;
    options.invoke_key = tq::shell::make_invoke_key();
    options.log_dir = log_dir;
    // TQ_HEADLESS_STATE=1 loads the program's state from the data folder and
    // answers through the real command table; otherwise the stand-ins above
    // keep bridge tests independent of the stores.
    tq::shell::CommandRouter::Dispatch dispatch = stand_in_dispatch;
    std::shared_ptr<tq::core::AppState> state;
    if (const char* real = std::getenv("TQ_HEADLESS_STATE"); real && std::string_view(real) == "1" && dir && *dir) {
        state = tq::core::load_app_state_in(log_dir);
        dispatch = [state](tq::core::CommandCall call) {
            return tq::core::dispatch_command(tq::core::command_table(), *state, std::move(call));
        };
        options.saved_theme = [state] { return state->settings.lock()->theme; };
    }
    auto secrets = std::make_shared<ScriptedAnswers>("系统凭据对话框失败，错误码 1");
    tq::core::install_secret_prompt([secrets] { return secrets->next(); });
    auto folders = std::make_shared<ScriptedAnswers>(std::string(tq::workspace::kNoFolderDialogText));
    tq::workspace::install_folder_picker(std::make_shared<ScriptedFolderDialog>(folders));
    auto host = tq::shell::HeadlessHost::start(options, dispatch);
    if (!host) {
        std::cerr << host.error() << "\n";
        return 1;
    }
    std::cout << fmt::format("{{\"origin\":\"{}\",\"key\":\"{}\"}}", (*host)->origin(), options.invoke_key)
              << std::endl;
    // Standard input closing (the test ended) stops the host.
    std::string line;
    while (std::getline(std::cin, line)) apply_control_line(line, *secrets, *folders, state);
    secrets->close();
    folders->close();
    std::fflush(stdout);
    ::_exit(0);
}
