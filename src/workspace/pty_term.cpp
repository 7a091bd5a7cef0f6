/*
 * Runs interactive shells on pseudo-terminals and keeps them in a registry keyed by session id.
 * open_pty_session spawns the shell, starts a detached reader thread and registers the session.
 * The reader stores output in the scrollback and sends it on as pty:output events until the
 * terminal ends or closing is set, then reaps the shell and emits pty:exit. Code that drops a
 * session takes it out of the registry first and calls close_session after releasing that lock,
 * because terminate waits for the process.
 */
#include "workspace/pty_term.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <unordered_map>
#include <vector>

#include "util/guarded.hpp"
#include "util/ids.hpp"
#include "util/process.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tq::workspace {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// nlohmann::json finds this overload by argument-dependent lookup, which is what lets
// pty_start_cmd write Json(info).
void to_json(Json& j, const PtySessionInfo& info) {
    j = Json{{"ptyId", info.pty_id}, {"shell", info.shell}, {"cwd", info.cwd},
             {"cols", info.cols},    {"rows", info.rows},   {"alive", info.alive}};
}

namespace {

constexpr size_t kReadChunk = 4096;
// Also the longest an idle reader takes to notice that closing was set, since poll is its only
// wait while the terminal is quiet.
constexpr int kPollMs = 200;
// A program that asks the terminal for its cursor position may wait for the reply, so the reader
// sends a fixed one: row 1, column 1.
constexpr std::string_view kCursorQuery = "\x1b[6n";
constexpr std::string_view kCursorAnswer = "\x1b[1;1R";
// A shell that closed its terminal but lingers is given this long before it
// is killed, so every session ends reaped.
constexpr auto kReapGrace = std::chrono::seconds(2);

// Names never handed to a terminal, besides anything that looks like a secret.
constexpr std::string_view kRemovedNames[] = {"TAVRO_DAEMON_TOKEN", "TAVRO_SIGN_PWD",
                                              "TAVRO_UPDATE_KEY_HEX"};
// Must be lower case, as they are searched for inside lower-cased names: DB_PASSWORD is dropped
// because it contains "password".
constexpr std::string_view kSecretNameParts[] = {"api_key", "secret", "token", "password"};

// Out-of-range sizes are pulled to the nearest bound instead of refused: 20 columns become 40 and
// 300 become 240.
uint16_t clamp_cols(uint16_t c) { return std::clamp<uint16_t>(c, 40, 240); }
uint16_t clamp_rows(uint16_t r) { return std::clamp<uint16_t>(r, 10, 80); }

std::string errno_text(int err) { return std::strerror(err); }

// Shared by the registry, the reader thread and calls in progress. The plain fields are filled in
// before the reader starts and not changed afterwards, so they are read without a lock; what
// changes later is atomic or has a mutex.
struct PtySession {
    std::string id;
    std::string shell;
    std::string cwd;
    uint16_t cols = 0;
    uint16_t rows = 0;
    // Turns false when the reader ends or the session is closed. The session can stay in the
    // registry after that, until the next open sweeps it out.
    std::atomic<bool> alive{true};
    // Asks the reader to stop, and is checked once per round of its loop.
    std::atomic<bool> closing{false};
    int master = -1;
    pid_t pid = -1;
    EventSink sink;

    // Guards scrollback, which the reader appends to while pty_read copies it.
    std::mutex scroll_mu;
    std::string scrollback;
    // Keeps the reader's cursor answers from landing in the middle of text sent by pty_write.
    std::mutex writer_mu;
    // Guards signalling and reaping, so no signal reaches a reused pid.
    std::mutex proc_mu;
    // Read and written under proc_mu. Once true, the pid may belong to another process and must
    // not be signalled.
    bool reaped = false;

    // The descriptor is closed only here, when the last pointer goes. The reader holds one, so its
    // descriptor number can't be reused while it polls.
    ~PtySession() {
        if (master >= 0) ::close(master);
    }
};
using SessionPtr = std::shared_ptr<PtySession>;
using Registry = std::unordered_map<std::string, SessionPtr>;

Guarded<Registry>& registry() {
    static Guarded<Registry> r;
    return r;
}

// Reader threads still running; shutdown waits for them.
struct ReaderCount {
    std::mutex mu;
    std::condition_variable cv;
    size_t n = 0;
};
ReaderCount& readers() {
    static ReaderCount r;
    return r;
}

// The session id of a process from /proc/<pid>/stat, or -1.
pid_t session_of(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return -1;
    buf[n] = '\0';
    // The program name sits in parentheses and may itself hold spaces or parentheses, so parsing
    // starts after the last one. "42 (a) b) S 1 42 42" leaves "S 1 42 42", and the fourth field is
    // the session.
    const char* p = std::strrchr(buf, ')');
    if (!p) return -1;
    char state = 0;
    int ppid = 0, pgrp = 0, sid = 0;
    if (std::sscanf(p + 1, " %c %d %d %d", &state, &ppid, &pgrp, &sid) != 4) return -1;
    return sid;
}

// Kills the shell and every process still in its session (background jobs
// live in process groups of their own), then reaps the shell.
void terminate(PtySession& s) {
    std::lock_guard lock(s.proc_mu);
    // Makes repeated calls harmless: whichever of the closer and the reader comes second finds the
    // shell already reaped.
    if (s.reaped || s.pid <= 0) return;
    // The shell is left for last. While it is unreaped its pid, which is also the session id,
    // can't pass to another process, so the comparison in the scan stays valid.
    if (DIR* d = ::opendir("/proc")) {
        while (dirent* e = ::readdir(d)) {
            char* end = nullptr;
            long pid = std::strtol(e->d_name, &end, 10);
            // Entries such as "self" are not pure numbers and are skipped.
            if (*end != '\0' || pid <= 0 || pid == s.pid) continue;
            if (session_of(static_cast<pid_t>(pid)) == s.pid)
                ::kill(static_cast<pid_t>(pid), SIGKILL);
        }
        ::closedir(d);
    }
    ::kill(s.pid, SIGKILL);
    int status = 0;
    while (::waitpid(s.pid, &status, 0) < 0 && errno == EINTR) {
    }
    s.reaped = true;
}

// After the terminal closed: reap the shell, killing it when it lingers.
void reap_after_end(PtySession& s) {
    const auto deadline = std::chrono::steady_clock::now() + kReapGrace;
    // Polls without blocking and drops proc_mu between tries, so close_session can get in and kill
    // the shell during the grace period.
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard lock(s.proc_mu);
            if (s.reaped) return;
            int status = 0;
            pid_t r = ::waitpid(s.pid, &status, WNOHANG);
            // ECHILD means there is no such child left to wait for, so it counts as reaped too.
            if (r == s.pid || (r < 0 && errno == ECHILD)) {
                s.reaped = true;
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    terminate(s);
}

// closing is set before the kill, so the reader stops even if something still holds the terminal
// open. Blocks until the shell is reaped.
void close_session(const SessionPtr& s) {
    s->closing = true;
    s->alive = false;
    terminate(*s);
}

void emit(const PtySession& s, std::string_view name, const Json& payload) {
    if (!s.sink) return;
    // Runs on the detached reader thread, where an escaping exception would end the whole program.
    try {
        s.sink(name, payload);
    } catch (...) {
        // A failed event is not the terminal's failure.
    }
}

// Repeats after short writes until everything is out. `error` is set only on failure, so callers
// take an empty string as success; part of the data may have been written before an error.
void write_all(int fd, std::string_view data, std::string& error) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno_text(errno);
            return;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
}

void reader_loop(const SessionPtr& s) {
    char buf[kReadChunk];
    std::string carry;  // a character split across two reads
    while (!s->closing) {
        pollfd p{s->master, POLLIN, 0};
        int r = ::poll(&p, 1, kPollMs);
        if (r < 0) {
            if (errno == EINTR) continue;
            std::lock_guard lock(s->scroll_mu);
            s->scrollback += fmt::format("\n[pty read err: {}]\n", errno_text(errno));
            break;
        }
        // A timeout only leads back to the test of closing.
        if (r == 0) continue;
        ssize_t n = ::read(s->master, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            // EIO: every holder of the terminal's other side has gone; the
            // ordinary end of a shell.
            if (errno == EIO) break;
            std::lock_guard lock(s->scroll_mu);
            s->scrollback += fmt::format("\n[pty read err: {}]\n", errno_text(errno));
            break;
        }
        std::string_view chunk(buf, static_cast<size_t>(n));
        if (chunk.find(kCursorQuery) != std::string_view::npos) {
            std::lock_guard lock(s->writer_mu);
            std::string ignored;
            write_all(s->master, kCursorAnswer, ignored);
        }
        {
            std::lock_guard lock(s->scroll_mu);
            s->scrollback.append(chunk);
            // Drops the oldest bytes. The cut may fall inside a character, which is why pty_read
            // sanitises the text it returns.
            if (s->scrollback.size() > kPtyScrollbackBytes)
                s->scrollback.erase(0, s->scrollback.size() - kPtyScrollbackBytes);
        }
        carry.append(chunk);
        // Holds back an unfinished character for the next read. If a chunk ends with the first two
        // bytes of a three-byte character, keep is 2 and those bytes wait in carry, so the event
        // has whole characters only.
        size_t keep = util::incomplete_utf8_tail(carry);
        std::string text =
            util::sanitize_utf8(std::string_view(carry).substr(0, carry.size() - keep));
        carry.erase(0, carry.size() - keep);
        if (!text.empty()) emit(*s, "pty:output", Json{{"chunk", text}, {"ptyId", s->id}});
    }
    // No more bytes will come, so an unfinished character is sent out in sanitised form.
    if (!carry.empty())
        emit(*s, "pty:output", Json{{"chunk", util::sanitize_utf8(carry)}, {"ptyId", s->id}});
    // The exit event goes last, after the remaining output and after the shell has been reaped.
    s->alive = false;
    reap_after_end(*s);
    emit(*s, "pty:exit", Json{{"ptyId", s->id}});
}

void start_reader(SessionPtr s) {
    {
        // Counted before the thread exists; otherwise kill_all_terminals could see zero while a
        // reader is about to start.
        std::lock_guard lock(readers().mu);
        ++readers().n;
    }
    std::thread([s = std::move(s)]() mutable {
        reader_loop(s);
        // Lets go of the session before the count drops, so a count of zero means no reader holds
        // a session any more.
        s.reset();
        auto& rc = readers();
        std::lock_guard lock(rc.mu);
        --rc.n;
        rc.cv.notify_all();
    }).detach();
}

bool secret_like(std::string_view name) {
    std::string lower = util::to_lower_ascii(name);
    for (auto part : kSecretNameParts)
        if (lower.find(part) != std::string::npos) return true;
    return false;
}

std::vector<std::string> terminal_environment() {
    std::vector<std::string> env;
    // TERM is filtered out along with the secret-like names because a fixed value is added below;
    // the list would otherwise carry it twice.
    const auto kept = util::inherited_environment([](std::string_view name) {
        return name != "TERM" &&
               std::find(std::begin(kRemovedNames), std::end(kRemovedNames), name) ==
                   std::end(kRemovedNames) &&
               !secret_like(name);
    });
    for (const auto& [name, value] : kept) env.push_back(name + "=" + value);
    env.emplace_back("TERM=xterm-256color");
    return env;
}

// Only absolute paths pass, so the result doesn't depend on the current folder.
bool executable(const std::string& p) {
    return !p.empty() && p[0] == '/' && ::access(p.c_str(), X_OK) == 0;
}

struct Spawned {
    int master = -1;
    pid_t pid = -1;
};

// Opens a terminal pair and starts `program` on its far side as the leader
// of a new session. Descriptors are close-on-exec from the start, so no other
// child of this program inherits the terminal.
Result<Spawned> spawn_on_pty(const std::string& program, const fs::path& cwd, uint16_t cols,
                             uint16_t rows) {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return fail(fmt::format("创建 PTY 失败：{}", errno_text(errno)));
    char name[128];
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
        ::ptsname_r(master, name, sizeof name) != 0) {
        // errno is saved first because close may overwrite it.
        int err = errno;
        ::close(master);
        return fail(fmt::format("创建 PTY 失败：{}", errno_text(err)));
    }
    int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        int err = errno;
        ::close(master);
        return fail(fmt::format("创建 PTY 失败：{}", errno_text(err)));
    }
    winsize ws{};
    ws.ws_col = cols;
    ws.ws_row = rows;
    ::ioctl(slave, TIOCSWINSZ, &ws);

    // Everything the child needs is built before fork: after it, only
    // async-signal-safe calls.
    std::string arg0 = fs::path(program).filename().string();
    std::vector<char*> argv = {arg0.data(), nullptr};
    std::vector<std::string> env = terminal_environment();
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string dir = cwd.string();

    // Carries the child's errno back if it can't start the program. Close-on-exec makes a
    // successful execve close the child's end.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        int err = errno;
        ::close(slave);
        ::close(master);
        return fail(fmt::format("启动终端 Shell ({}) 失败：{}", program, errno_text(err)));
    }

    pid_t pid = ::fork();
    // The order matters: setsid detaches the child from its old terminal, and only a session
    // leader can then take the new one as its controlling terminal. The copies made by dup2 are
    // not close-on-exec, so they survive execve.
    if (pid == 0) {
        ::setsid();
        ::ioctl(slave, TIOCSCTTY, 0);
        ::dup2(slave, 0);
        ::dup2(slave, 1);
        ::dup2(slave, 2);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        // Ignored signals and the signal mask are kept across execve, so without this reset the
        // shell would inherit those of this program.
        for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        int err = 0;
        if (::chdir(dir.c_str()) != 0)
            err = errno;
        else {
            ::execve(program.c_str(), argv.data(), envp.data());
            err = errno;
        }
        ssize_t ignored = ::write(report[1], &err, sizeof err);
        (void)ignored;
        ::_exit(127);
    }
    // Saved before the closes. The parent must close its write end or the read below would never
    // see the end of the pipe, and its copy of the far side or the terminal would never report
    // that the shell has gone.
    int fork_err = errno;
    ::close(report[1]);
    ::close(slave);
    if (pid < 0) {
        ::close(report[0]);
        ::close(master);
        return fail(fmt::format("启动终端 Shell ({}) 失败：{}", program, errno_text(fork_err)));
    }
    // The report pipe closes on a successful exec; a number means it failed.
    int child_err = 0;
    ssize_t got;
    do {
        got = ::read(report[0], &child_err, sizeof child_err);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    // The child exits by itself after reporting, so it only needs to be reaped here.
    if (got == static_cast<ssize_t>(sizeof child_err)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        ::close(master);
        return fail(fmt::format("启动终端 Shell ({}) 失败：{}", program, errno_text(child_err)));
    }
    return Spawned{master, pid};
}

SessionPtr find_session(const Registry& r, std::string_view id) {
    auto it = r.find(std::string(id));
    return it == r.end() ? nullptr : it->second;
}

}  // namespace

namespace {

// Tries SHELL, then the user's password entry, and takes /bin/sh when neither names an absolute
// path that can be executed.
std::string login_shell() {
    if (const char* sh = ::getenv("SHELL"); sh && executable(sh)) return sh;
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
        found->pw_shell && executable(found->pw_shell))
        return found->pw_shell;
    return "/bin/sh";
}

std::string program_name(std::string_view path) {
    const size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

// The login shell goes in first and is the only default, so the list is never empty, even when the
// file can't be read.
std::vector<PtyShellChoice> pty_shell_choices(const fs::path& shells_file) {
    std::vector<PtyShellChoice> out;
    const std::string preferred = login_shell();
    out.push_back({program_name(preferred), preferred, true});
    std::ifstream in(shells_file);
    for (std::string line; std::getline(in, line);) {
        const std::string path = util::trim(line);
        if (!path.starts_with('/')) continue;  // comments and blank lines
        std::error_code ec;
        if (!fs::is_regular_file(path, ec) || !executable(path)) continue;
        // /bin and /usr/bin often list the same shells twice: one per name.
        const std::string name = program_name(path);
        // With /usr/bin/bash as login shell, a listed /bin/bash is skipped because the name is
        // already there.
        if (std::none_of(out.begin(), out.end(), [&](const PtyShellChoice& c) { return c.name == name; }))
            out.push_back({name, path, false});
    }
    return out;
}

// The request is only compared with the listed names and paths, never run as given. A missing,
// blank or unknown request yields the login shell.
std::string pty_shell_program(std::optional<std::string_view> requested, const fs::path& shells_file) {
    const auto choices = pty_shell_choices(shells_file);
    const std::string wanted = requested ? util::trim(*requested) : std::string();
    for (const auto& c : choices)
        if (!wanted.empty() && (c.name == wanted || c.path == wanted)) return c.path;
    return choices.front().path;
}

Result<PtySessionInfo> open_pty_session(const EventSink& sink, const fs::path& cwd,
                                        std::optional<std::string_view> shell, uint16_t cols,
                                        uint16_t rows) {
    std::error_code ec;
    if (!fs::is_directory(cwd, ec)) return fail(fmt::format("工作区目录不存在：{}", cwd.string()));
    cols = clamp_cols(cols);
    rows = clamp_rows(rows);
    const std::string program = pty_shell_program(shell, kSystemShellsFile);
    // On failure no session exists yet, and spawn_on_pty has closed its own descriptors.
    auto spawned = TRY(spawn_on_pty(program, cwd, cols, rows));

    auto s = std::make_shared<PtySession>();
    s->id = util::make_id("pty_", 8);
    s->shell = program;
    s->cwd = cwd.string();
    s->cols = cols;
    s->rows = rows;
    s->master = spawned.master;
    s->pid = spawned.pid;
    s->sink = sink;
    start_reader(s);

    std::vector<SessionPtr> evicted;
    {
        auto reg = registry().lock();
        // Sessions whose shell has ended are swept out first, so they don't cost a live session
        // its place.
        std::erase_if(*reg, [&](const auto& kv) {
            if (kv.second->alive) return false;
            evicted.push_back(kv.second);
            return true;
        });
        // Makes room for the new session, keeping the registry at kPtyMaxSessions at most. Which
        // session goes follows the map's own order, not its age.
        if (reg->size() >= kPtyMaxSessions) {
            auto it = reg->begin();
            evicted.push_back(it->second);
            reg->erase(it);
        }
        reg->emplace(s->id, s);
    }
    // Dropped sessions take their shells with them, outside the registry lock.
    for (auto& old : evicted) close_session(old);

    // Reports the size after clamping, which can differ from the size asked for.
    return PtySessionInfo{s->id, s->shell, s->cwd, cols, rows, true};
}

Result<PtySessionInfo> start_pty_in_workspace(const EventSink& sink, const fs::path& workspace_root,
                                              std::optional<std::string_view> shell,
                                              std::optional<uint16_t> cols,
                                              std::optional<uint16_t> rows) {
    return open_pty_session(sink, workspace_root, shell, cols.value_or(kPtyDefaultCols),
                            rows.value_or(kPtyDefaultRows));
}

Status pty_write(std::string_view pty_id, std::string_view data) {
    // The registry lock is released at the end of this statement, so a write that blocks doesn't
    // hold up other sessions; the pointer keeps this one in existence.
    SessionPtr s = find_session(*registry().lock(), pty_id);
    if (!s) return fail(fmt::format("终端会话 {} 不存在或已关闭", pty_id));
    std::lock_guard lock(s->writer_mu);
    std::string error;
    write_all(s->master, data, error);
    if (!error.empty()) return fail(fmt::format("写入终端失败：{}", error));
    return ok();
}

Status pty_resize(std::string_view pty_id, uint16_t cols, uint16_t rows) {
    auto reg = registry().lock();
    SessionPtr s = find_session(*reg, pty_id);
    if (!s) return fail(fmt::format("终端会话 {} 不存在", pty_id));
    winsize ws{};
    ws.ws_col = clamp_cols(cols);
    ws.ws_row = clamp_rows(rows);
    if (::ioctl(s->master, TIOCSWINSZ, &ws) != 0)
        return fail(fmt::format("调整终端尺寸失败：{}", errno_text(errno)));
    return ok();
}

// Copies the scrollback without emptying it, so repeated reads return the same text again. A
// session that has ended can still be read until it is swept out.
Result<PtyReadout> pty_read(std::string_view pty_id) {
    auto reg = registry().lock();
    SessionPtr s = find_session(*reg, pty_id);
    if (!s) return fail(fmt::format("终端会话 {} 不存在", pty_id));
    std::lock_guard lock(s->scroll_mu);
    return PtyReadout{s->id, s->alive.load(), util::sanitize_utf8(s->scrollback)};
}

// Removing the session under the lock means that of two calls for the same id only one closes it;
// the other returns false.
bool pty_kill(std::string_view pty_id) {
    SessionPtr s;
    {
        auto reg = registry().lock();
        auto it = reg->find(std::string(pty_id));
        if (it == reg->end()) return false;
        s = it->second;
        reg->erase(it);
    }
    close_session(s);
    return true;
}

void kill_all_terminals() {
    std::vector<SessionPtr> all;
    {
        auto reg = registry().lock();
        for (auto& [id, s] : *reg) all.push_back(s);
        reg->clear();
    }
    for (auto& s : all) close_session(s);
    all.clear();
    // Readers notice within one poll period; waiting lets their exit events
    // go out before the program ends.
    auto& rc = readers();
    std::unique_lock lock(rc.mu);
    // The wait is bounded, so a reader held up in an event can delay shutdown by three seconds at
    // most.
    rc.cv.wait_for(lock, std::chrono::seconds(3), [&] { return rc.n == 0; });
}

// Includes sessions whose shell has ended but that have not been swept out yet.
size_t pty_session_count() { return registry().lock()->size(); }

}  // namespace tq::workspace
