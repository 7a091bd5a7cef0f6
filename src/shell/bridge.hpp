#pragma once
// The page bridge, independent of how messages travel: the injected script
// that defines window.__TAVRO_SHELL__, the check of every incoming call, and
// the two serial lanes that run inline commands.
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "core/dispatcher.hpp"

namespace tq::shell {

// Runs page calls: task commands go to the pool, inline commands to one
// serial thread, and the inline commands that only set a stop flag to a
// second serial thread so a stop never waits behind a long command.
class CommandRouter {
public:
    // Answers the call (now or later) and returns true, or returns false
    // when the name is not a registered command.
    using Dispatch = std::function<bool(core::CommandCall)>;

    explicit CommandRouter(Dispatch dispatch);
    ~CommandRouter();
    CommandRouter(const CommandRouter&) = delete;
    CommandRouter& operator=(const CommandRouter&) = delete;

    void route(core::CommandCall call);

    static bool is_stop_command(std::string_view name);

private:
    struct Lane {
        std::mutex mu;
        std::condition_variable_any cv;
        std::deque<core::CommandCall> queue;
        std::jthread thread;
    };
    void run_lane(Lane& lane, std::stop_token stop);
    void run_now(core::CommandCall call);

    Dispatch dispatch_;
    Lane serial_;
    Lane stops_;
};

// How the injected script reaches the native side.
enum class BridgeTransport {
    webkit,  // window.webkit.messageHandlers.tavro; answers by evaluate_javascript
    http,    // POST /__shell/invoke and a server-sent event stream
};

// The script that defines window.__TAVRO_SHELL__; the key stays inside its
// closure. Answers and events come back through window.__TAVRO_SHELL_RECV__.
std::string bridge_script(std::string_view invoke_key, BridgeTransport transport);

// JavaScript that hands one answer or one event to the page.
std::string answer_script(uint64_t id, bool ok, std::string_view json_text);
std::string event_script(std::string_view name, std::string_view payload_json);

// An answer this long or longer (the start-up answer with thousands of
// sessions) is parked, and the page asks for its text on the message channel
// kParkedAnswerChannel ({"key","id"}), whose reply carries it as one string:
// the page parses such text as JSON many times faster than as a script.
inline constexpr size_t kParkedAnswerBytes = 256 * 1024;
inline constexpr std::string_view kParkedAnswerChannel = "tavroAnswer";
// JavaScript that tells the page to take answer `id`.
std::string parked_answer_script(uint64_t id, bool ok);

// Parked answers until the page takes them; any thread.
class ParkedAnswers {
public:
    void park(uint64_t id, std::string json_text);
    // Answer `id`, once.
    std::optional<std::string> take(uint64_t id);

private:
    std::mutex mu_;
    std::unordered_map<uint64_t, std::string> answers_;
};

// Checks and routes messages of the page.
class Bridge {
public:
    // Sends an answer back to the page; called on any thread.
    using Reply = std::function<void(uint64_t id, bool ok, std::string json_text)>;

    Bridge(std::string invoke_key, CommandRouter& router, std::filesystem::path log_dir);

    enum class Outcome { routed, refused, malformed };
    // `raw` is {"key","id","cmd","args"}; `top_frame` says whether the
    // transport saw it come from the top document of the app's origin.
    Outcome handle(std::string_view raw, bool top_frame, const Reply& reply);
    bool key_matches(std::string_view key) const;

private:
    std::string key_;
    CommandRouter& router_;
    std::filesystem::path log_dir_;
};

}  // namespace tq::shell
