/*
 * Keeps at most one pooled child process per server id and exchanges JSON messages with it, one
 * per line. mcp_stdio_request finds the entry under the pool lock, releases that, then holds the
 * entry's lock for the whole exchange, so one server's requests run in turn while others proceed.
 * A running child with an unchanged launch signature is reused; otherwise a new one is started and
 * shaken hands with. A reader thread per child feeds its output into a LineChannel, where the
 * requester looks for its id. A failed exchange stops the child, and the next request starts
 * another.
 */
#include "mcp/stdio_pool.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/shell_hooks.hpp"
#include "util/crypto.hpp"
#include "util/env_names.hpp"
#include "util/group_activity.hpp"
#include "util/process.hpp"
#include "util/program_lookup.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"

namespace tq::mcp {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kTimeoutText = "MCP stdio 响应超时或子进程已退出";
constexpr std::string_view kBrokenPipeText = "MCP stdio 管道已断开，请重试";

// The only names taken over from the parent's environment. They are written in upper case because
// the lookup upper-cases the parent's name first; the child still sees the parent's spelling.
constexpr std::array<std::string_view, 13> kInheritedNames = {
    "PATH",    "SYSTEMROOT",   "TEMP", "TMP", "COMSPEC", "PATHEXT",  "WINDIR",
    "USERPROFILE", "APPDATA", "LOCALAPPDATA", "HOME", "LANG", "NODE_PATH"};
bool listed(const auto& names, std::string_view upper) {
    return std::find(names.begin(), names.end(), upper) != names.end();
}

std::string ascii_upper(std::string s) {
    for (auto& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

std::string errno_text(int e) { return std::generic_category().message(e); }

// Output lines of one child; closed when its reader ends.
class LineChannel {
public:
    void push(std::string line) {
        {
            std::lock_guard lock(mu_);
            lines_.push_back(std::move(line));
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
    // Whether a line is there or the channel has closed, waiting at most until the deadline.
    bool ready(Clock::time_point deadline) {
        std::unique_lock lock(mu_);
        return cv_.wait_until(lock, deadline, [&] { return !lines_.empty() || closed_; });
    }
    // nullopt: the deadline passed or the channel closed with nothing left.
    std::optional<std::string> pop(Clock::time_point deadline) {
        std::unique_lock lock(mu_);
        // The condition is tested before the time, so a queued line is handed out even when the
        // deadline has passed or the channel has closed.
        cv_.wait_until(lock, deadline, [&] { return !lines_.empty() || closed_; });
        if (lines_.empty()) return std::nullopt;
        std::string line = std::move(lines_.front());
        lines_.pop_front();
        return line;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> lines_;
    bool closed_ = false;
};

// Reads the child's output into lines until end of output, a read error, a
// line that is not UTF-8 or too long, or a stop. Polls the stop descriptor
// too, so a grandchild outside the group holding the pipe cannot keep it alive.
void mcp_stdout_reader(int out_fd, int stop_fd, LineChannel& lines) {
    pthread_setname_np(pthread_self(), "mcp-reader");
    std::string pending;
    std::array<char, 8192> buf;
    // Strips one trailing carriage return, so CRLF output works too. False means the line is not
    // UTF-8 and ends the reading.
    auto send = [&](std::string line) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!util::is_valid_utf8(line)) return false;
        lines.push(std::move(line));
        return true;
    };
    for (;;) {
        // Waits without a time limit; the stop descriptor is what ends it when the child is torn
        // down.
        pollfd fds[2] = {{out_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        int r = ::poll(fds, 2, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents) break;
        if (!fds[0].revents) continue;
        ssize_t n = ::read(out_fd, buf.data(), buf.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            // At end of output a last line without a newline still counts; after a read error it
            // is discarded.
            if (n == 0 && !pending.empty()) (void)send(std::move(pending));
            break;
        }
        pending.append(buf.data(), static_cast<size_t>(n));
        bool good = true;
        size_t start = 0;
        // Sends each complete line and keeps the rest: "a\nb\nc" sends "a" and "b", start ends at
        // 4, and "c" stays for the next read.
        for (size_t nl; good && (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
            good = send(pending.substr(start, nl - start));
        pending.erase(0, start);
        // The limit is tested on the unfinished rest after each read, so pending never grows
        // beyond the limit plus one buffer.
        if (!good || pending.size() > kStdioMaxLine) break;
    }
    // Every break above leads here; without it a requester would sit out its full deadline after
    // the child is gone.
    lines.close();
}

// Owns a started process, so dropping the pointer at any point, also halfway through start_child
// or after a failed handshake, ends it.
struct Child {
    pid_t pid = -1;
    util::UniqueFd stdin_fd;
    util::UniqueFd stop_fd;
    std::shared_ptr<LineChannel> lines;
    std::jthread reader;

    // Kills the whole group, reaps it, then ends and joins the reader.
    ~Child() {
        util::kill_and_reap(pid);
        // The eventfd stays readable once written, as the reader never drains it, so the signal is
        // not lost if the reader is not in poll yet. The descriptor must stay open until the join,
        // since the reader holds only its number.
        if (stop_fd.open()) {
            uint64_t one = 1;
            ssize_t w = ::write(stop_fd.get(), &one, sizeof one);
            (void)w;
        }
        if (reader.joinable()) reader.join();
    }
};

// mu guards all other members and is held for a whole request. Requests hold a shared pointer, so
// an entry taken out of the pool lives on until they finish.
struct McpProcessEntry {
    std::mutex mu;
    std::unique_ptr<Child> child;
    std::string signature;
    Clock::time_point last_used = Clock::now();
    uint64_t next_id = 0;

    // Call with mu held. Destroying the child blocks until it is reaped and its reader joined.
    void stop() {
        child.reset();
        signature.clear();
    }
};

using EntryPtr = std::shared_ptr<McpProcessEntry>;

// Guards the map, not the entries' contents. Where both locks are held, this one is taken first.
std::mutex g_pool_mu;
std::map<std::string, EntryPtr, std::less<>>& pool() {
    // Never destroyed, so children are not stopped by static destruction at exit;
    // stop_all_mcp_processes does that. std::less<> allows lookup by string_view.
    static auto* p = new std::map<std::string, EntryPtr, std::less<>>();
    return *p;
}

// Under the pool lock: stops and removes children idle past the limit,
// leaving the requester's own entry and busy entries alone.
void sweep_idle(std::string_view keep) {
    auto& map = pool();
    const auto now = Clock::now();
    for (auto it = map.begin(); it != map.end();) {
        auto& entry = *it->second;
        // Only tries the lock: waiting for a running request here would hold up every server,
        // because the pool lock is held.
        std::unique_lock lock(entry.mu, std::try_to_lock);
        bool idle = it->first != keep && lock.owns_lock() && entry.child &&
                    now - entry.last_used >= kStdioIdleLimit;
        if (!idle) {
            ++it;
            continue;
        }
        entry.stop();
        // The mutex lives inside the entry, which erase may destroy, so it must be unlocked first.
        lock.unlock();
        it = map.erase(it);
    }
}

// Writes all of `text`, waiting at most until `deadline` for a full pipe.
Status write_all(int fd, std::string_view text, Clock::time_point deadline) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n > 0) {
            text.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A full pipe shows as EAGAIN because the descriptor is non-blocking. Each poll lasts at
        // most a second before the deadline is looked at again: with 2500 ms left and a stuck
        // child, about 1000, 1000 and 500 ms.
        if (n < 0 && errno == EAGAIN) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return fail(errno_text(ETIMEDOUT));
            pollfd p{fd, POLLOUT, 0};
            (void)::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
            continue;
        }
        // A write that returns 0 sets no errno, so it is reported as EPIPE.
        return fail(errno_text(n < 0 ? errno : EPIPE));
    }
    return ok();
}

// Without an id the message is a notification, which gets no reply. Compact JSON escapes newlines
// inside strings, so the one added here is the only one and marks the end of the message.
std::string request_line(std::optional<uint64_t> id, std::string_view method, const Json* params) {
    Json msg = Json::object();
    if (id) msg["id"] = *id;
    msg["jsonrpc"] = "2.0";
    msg["method"] = method;
    if (params) msg["params"] = *params;
    return json::write_compact(msg) + "\n";
}

// Skips log output, notifications and replies to other ids. The deadline is a fixed point in time,
// so a chatty child cannot extend it.
Result<Json> wait_mcp_response(LineChannel& lines, uint64_t id, Clock::time_point deadline) {
    for (;;) {
        auto line = lines.pop(deadline);
        if (!line) return fail(std::string(kTimeoutText));
        auto text = util::trim_view(*line);
        if (text.empty() || text.front() != '{') continue;
        auto parsed = json::parse(text);
        if (!parsed || !parsed->is_object()) continue;
        auto it = parsed->find("id");
        if (it == parsed->end()) continue;
        // The parser may store a number as signed or unsigned. Negative ids are ruled out before
        // the cast, which would turn -1 into a huge positive number; ids that are strings or
        // fractions never match.
        if (it->is_number_unsigned()) {
            if (it->get<uint64_t>() != id) continue;
        } else if (!it->is_number_integer() || it->get<int64_t>() < 0 ||
                   static_cast<uint64_t>(it->get<int64_t>()) != id) {
            continue;
        }
        if (auto err = parsed->find("error"); err != parsed->end())
            return fail(fmt::format("MCP stdio 错误: {}", json::write_compact(*err)));
        if (auto result = parsed->find("result"); result != parsed->end()) return *result;
        // A reply with neither error nor result is returned whole.
        return std::move(*parsed);
    }
}

// Entries left out of a launch are named once per server and set of names,
// not at every restart of the child.
void tell_withheld_once(const McpServerConfig& server, const std::vector<std::string>& withheld) {
    static std::mutex mu;
    static auto* told = new std::set<std::string>();
    const std::string notice = withheld_env_notice(server, withheld);
    {
        std::lock_guard lock(mu);
        // The notice text is part of the key, so a changed reason or server name is told again.
        // The lock is released before the event goes out.
        if (!told->insert(server.id + "\n" + notice).second) return;
    }
    (void)core::emit_event("mcp:notice", Json{{"notice", notice}});
}

Result<std::unique_ptr<Child>> start_child(const McpServerConfig& server, const std::optional<std::string>& secret) {
    const std::string command = util::trim(server.command);
    if (command.empty()) return fail("MCP stdio 启动命令不能为空");
    // Looked up before spawning, so a missing program is reported as such by name.
    auto program = util::find_program(command);
    if (!program) return fail(fmt::format("启动 MCP stdio 进程失败 ({}): {}", command, errno_text(ENOENT)));
    std::vector<std::string> argv{program->string()};
    argv.insert(argv.end(), server.args.begin(), server.args.end());
    std::vector<std::string> withheld;
    auto spawned = util::spawn_piped(
        argv, mcp_child_environment(server, secret, util::inherited_environment(), &withheld));
    // Told before the spawn result is checked, so the user learns of it even if the start fails.
    if (!withheld.empty()) tell_withheld_once(server, withheld);
    if (!spawned) return fail(fmt::format("启动 MCP stdio 进程失败 ({}): {}", command, spawned.error()));

    auto child = std::make_unique<Child>();
    child->pid = spawned->pid;
    // The input is made non-blocking next; a blocking write to a child that does not read would
    // ignore write_all's deadline.
    child->stdin_fd = std::move(spawned->stdin_fd);
    ::fcntl(child->stdin_fd.get(), F_SETFL, ::fcntl(child->stdin_fd.get(), F_GETFL) | O_NONBLOCK);
    child->stop_fd = util::UniqueFd(::eventfd(0, EFD_CLOEXEC));
    child->lines = std::make_shared<LineChannel>();
    if (!child->stop_fd.open()) return fail(fmt::format("启动 MCP stdio 进程失败 ({}): {}", command, errno_text(errno)));
    // The thread owns the output descriptor and shares the channel, but borrows the stop
    // descriptor, which ~Child keeps open until the join.
    child->reader = std::jthread([out = std::move(spawned->stdout_fd), stop = child->stop_fd.get(),
                                  lines = child->lines]() mutable { mcp_stdout_reader(out.get(), stop, *lines); });
    return child;
}

// Bytes written to the child's input that it has not read yet.
int unread_input(int fd) {
    int n = 0;
    // If the count cannot be read it is taken as 0, which ends the start-up wait and leaves the
    // verdict to the wait for the reply.
    return ::ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
}

using Millis = std::chrono::milliseconds;
// Atomic because set_mcp_start_bounds may run while another thread starts a child.
std::atomic<Millis::rep> g_start_silence_ms{
    std::chrono::duration_cast<Millis>(kStdioStartSilence).count()};
std::atomic<Millis::rep> g_start_limit_ms{
    std::chrono::duration_cast<Millis>(kStdioStartLimit).count()};

// Waits for the child to take the initialize line off its input, or for
// output or its end. A child that is loading shows it in its process group
// (CPU time used, a member runnable or on the disk, a new member), which
// tells it from one that will never read.
Status wait_until_child_reads(Child& child) {
    // The input is looked at every 50 ms, the process group only every 500 ms. Two bounds apply:
    // quiet_until moves on with each sign of activity, limit does not. With a silence of 10 s and
    // a limit of 60 s, activity seen at 8 s extends the wait to 18 s, but even a busy child is
    // given up at 60 s.
    constexpr auto kLook = Millis(50);
    constexpr auto kSample = Millis(500);
    const auto silence = Millis(g_start_silence_ms.load());
    const auto began = Clock::now();
    const auto limit = began + Millis(g_start_limit_ms.load());
    auto quiet_until = began + silence;
    // Empty at first, so the first look counts every member as news and
    // a child that reads at once costs no look at all.
    util::GroupActivity seen;
    auto next_look = began + kSample;
    while (unread_input(child.stdin_fd.get()) > 0) {
        auto now = Clock::now();
        if (now >= next_look) {
            auto later = util::group_activity(child.pid);
            // Looking at the group takes time itself, so the clock is read again before the new
            // bounds are set.
            now = Clock::now();
            if (seen.advanced_to(later)) quiet_until = now + silence;
            seen = std::move(later);
            next_look = now + kSample;
        }
        const auto give_up = std::min(limit, quiet_until);
        if (now >= give_up) return fail(std::string(kTimeoutText));
        // Serves as the sleep between looks and wakes early on output or a closed channel. Both
        // leave the loop without an error, since wait_mcp_response then reads the line or reports
        // the end.
        if (child.lines->ready(std::min({give_up, next_look, now + kLook}))) break;
    }
    return ok();
}

Status handshake(Child& child) {
    static const Json kInit = {{"capabilities", Json::object()},
                               {"clientInfo", {{"name", "tavro-qenta"}, {"version", "2.0.0"}}},
                               {"protocolVersion", "2024-11-05"}};
    if (auto w = write_all(child.stdin_fd.get(), request_line(1, "initialize", &kInit),
                           Clock::now() + kStdioHandshakeTimeout);
        !w)
        return fail(fmt::format("写入 MCP initialize 失败: {}", w.error()));
    TRY_VOID(wait_until_child_reads(child));
    // The reply's time starts only now, after the input was read, so slow loading does not use it
    // up. The notification after it is sent without checking; a broken pipe shows up in the
    // request that follows.
    TRY(wait_mcp_response(*child.lines, 1, Clock::now() + kStdioHandshakeTimeout));
    (void)write_all(child.stdin_fd.get(), request_line(std::nullopt, "notifications/initialized", nullptr),
                    Clock::now() + kStdioHandshakeTimeout);
    return ok();
}

std::string quote_text(std::string_view s) { return json::write_compact(Json(std::string(s))); }

// Returns a shared pointer and releases the pool lock, so callers can wait for the entry's lock
// without blocking other servers.
EntryPtr find_entry(std::string_view id) {
    std::lock_guard lock(g_pool_mu);
    auto it = pool().find(id);
    return it == pool().end() ? nullptr : it->second;
}

}  // namespace

// Later layers win: listed parent variables, then the server's entries, then the secret as
// MCP_API_KEY. A pending record has all its entries withheld, a confirmed one none, and one that
// is neither loses only those that load code.
util::Environment mcp_child_environment(const McpServerConfig& server, const std::optional<std::string>& secret,
                                        const util::Environment& parent, std::vector<std::string>* withheld) {
    std::map<std::string, std::string> vars;
    for (const auto& [name, value] : parent)
        if (listed(kInheritedNames, ascii_upper(name))) vars[name] = value;
    // Entries saved before names were marked keep back those that load code
    // until the user confirms them once in the editor.
    for (const auto& [name, value] : server.env) {
        if (!server.env_pending && (server.env_confirmed ||
                                    util::classify_env_name(name) != util::EnvNameKind::loads_code))
            vars[name] = value;
        else if (withheld)
            withheld->push_back(name);
    }
    if (secret) vars["MCP_API_KEY"] = *secret;
    return {vars.begin(), vars.end()};
}

std::string withheld_env_notice(const McpServerConfig& server, const std::vector<std::string>& withheld) {
    const std::string why = server.env_pending
                                ? "请先在编辑器中核对后保存"
                                : "它们可让子进程加载代码，请在编辑器中确认一次后保存";
    return fmt::format("MCP {} 的环境变量 {} 未传给子进程：{}", server.name, fmt::join(withheld, "、"), why);
}

// Any difference in this text restarts the child. Command "npx" with argument "-y", no entries and
// no key gives npx|["-y"]|{}|false. Quoting keeps the single argument "a, b" apart from the two
// arguments "a" and "b".
std::string mcp_launch_signature(const McpServerConfig& server, const std::optional<std::string>& secret) {
    std::vector<std::string> args;
    for (const auto& a : server.args) args.push_back(quote_text(a));
    std::vector<std::string> env;
    for (const auto& [k, v] : server.env) env.push_back(quote_text(k) + ": " + quote_text(v));
    // A digest of the key, not its presence: a child holds the key it was
    // started with, so a new key (OAuth, the credential dialog) restarts it.
    return fmt::format("{}|[{}]|{{{}}}|{}", server.command, fmt::join(args, ", "), fmt::join(env, ", "),
                       secret ? util::sha256_hex(*secret) : "false");
}

Result<Json> mcp_stdio_request(const McpServerConfig& server, std::string_view method, const Json& params,
                               const std::optional<std::string>& secret) {
    const std::string signature = mcp_launch_signature(server, secret);
    EntryPtr entry;
    {
        std::lock_guard lock(g_pool_mu);
        // Idle children are cleared out only here, when some server gets a request; there is no
        // timer.
        sweep_idle(server.id);
        auto& slot = pool()[server.id];
        if (!slot) slot = std::make_shared<McpProcessEntry>();
        entry = slot;
    }
    std::lock_guard lock(entry->mu);
    uint64_t id = 0;
    if (entry->child && entry->signature == signature && !util::child_has_ended(entry->child->pid)) {
        id = entry->next_id++;
    } else {
        // The old child is gone before the new one starts, and if the start fails the entry stays
        // empty for the next request to try again.
        entry->stop();
        auto child = TRY(start_child(server, secret));
        // A child whose handshake failed is killed with its group, not left running.
        TRY_VOID(handshake(*child));
        entry->child = std::move(child);
        entry->signature = signature;
        // The handshake used id 1, so this request takes 2 and the next one 3.
        id = 2;
        entry->next_id = 3;
    }
    entry->last_used = Clock::now();
    Child& child = *entry->child;
    // A write that runs out of time is reported with the same text as a broken pipe. Part of the
    // line may already be in the pipe, so the child cannot be used further.
    if (!write_all(child.stdin_fd.get(), request_line(id, method, &params), Clock::now() + kStdioRequestTimeout)) {
        entry->stop();
        return fail(std::string(kBrokenPipeText));
    }
    auto reply = wait_mcp_response(*child.lines, id, Clock::now() + kStdioRequestTimeout);
    // An error reply from the server counts as well as a timeout. Stopping the child also means a
    // late reply cannot reach a later request.
    if (!reply) entry->stop();
    return reply;
}

void stop_mcp_server_process(std::string_view server_id) {
    EntryPtr entry;
    {
        std::lock_guard lock(g_pool_mu);
        auto it = pool().find(server_id);
        if (it == pool().end()) return;
        // Taken out of the map first, so a request arriving now gets a fresh entry. The stop
        // itself then waits for a running request to finish, without holding the pool lock.
        entry = std::move(it->second);
        pool().erase(it);
    }
    std::lock_guard lock(entry->mu);
    entry->stop();
}

void stop_all_mcp_processes() {
    std::map<std::string, EntryPtr, std::less<>> taken;
    {
        std::lock_guard lock(g_pool_mu);
        // Empties the pool in one step, so the lock is not held while each child is stopped in
        // turn.
        taken.swap(pool());
    }
    for (auto& [id, entry] : taken) {
        std::lock_guard lock(entry->mu);
        entry->stop();
    }
}

// Waits for a request in progress. The pid is that of the child held, which may have ended since.
std::optional<pid_t> mcp_process_pid(std::string_view server_id) {
    auto entry = find_entry(server_id);
    if (!entry) return std::nullopt;
    std::lock_guard lock(entry->mu);
    if (!entry->child) return std::nullopt;
    return entry->child->pid;
}

// Applies to waits that begin afterwards; one under way keeps the values it read at its start.
void set_mcp_start_bounds(std::chrono::milliseconds silence, std::chrono::milliseconds limit) {
    g_start_silence_ms.store(silence.count());
    g_start_limit_ms.store(limit.count());
}

void age_mcp_process(std::string_view server_id, std::chrono::seconds by) {
    auto entry = find_entry(server_id);
    if (!entry) return;
    std::lock_guard lock(entry->mu);
    // Moves the last use into the past, so the next sweep sees the child as idle for that much
    // longer.
    entry->last_used -= by;
}

}  // namespace tq::mcp
