#include "util/process.hpp"
#include "util/unique_fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

extern char** environ;

namespace tq::util {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPollTick = std::chrono::milliseconds(50);
constexpr std::size_t kReadChunk = 64 * 1024;

std::string errno_text(int e) { return std::generic_category().message(e); }

using Fd = util::UniqueFd;

// Keeps pipe ends off 0-2 so dup2 onto stdio in the child never clobbers one.
Result<Fd> lift_above_stdio(int fd) {
    if (fd > 2) return Fd(fd);
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int e = errno;
    ::close(fd);
    if (moved < 0) return fail(fmt::format("cannot set up a pipe: {}", errno_text(e)));
    return Fd(moved);
}

struct Pipe {
    Fd read;
    Fd write;
};

Result<Pipe> create_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(fmt::format("cannot create a pipe: {}", errno_text(errno)));
    auto r = lift_above_stdio(fds[0]);
    if (!r) {
        ::close(fds[1]);
        return std::unexpected(r.error());
    }
    auto w = lift_above_stdio(fds[1]);
    if (!w) return std::unexpected(w.error());
    return Pipe{std::move(*r), std::move(*w)};
}

// Owned C strings plus the null-terminated pointer array exec wants; built
// before the child exists so nothing allocates afterwards.
class CStringArray {
public:
    void add(std::string s) { storage_.push_back(std::move(s)); }
    char* const* finish() {
        ptrs_.clear();
        for (auto& s : storage_) ptrs_.push_back(s.data());
        ptrs_.push_back(nullptr);
        return ptrs_.data();
    }

private:
    std::vector<std::string> storage_;
    std::vector<char*> ptrs_;
};

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

Status check_command(const std::vector<std::string>& argv, const std::optional<Environment>& env) {
    if (argv.empty() || argv[0].empty()) return fail("no program given");
    if (argv[0].find('/') == std::string::npos)
        return fail(fmt::format("program \"{}\" must be given as a path", argv[0]));
    for (const auto& a : argv)
        if (has_nul(a)) return fail("a program argument contains a NUL character");
    if (env) {
        for (const auto& [name, value] : *env) {
            if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value))
                return fail(fmt::format("invalid environment variable name \"{}\"", name));
        }
    }
    return ok();
}

void fill_env(CStringArray& out, const Environment& env) {
    for (const auto& [name, value] : env) out.add(name + "=" + value);
}

// Writes to a pipe without letting SIGPIPE end this process when the reader
// has gone, even where the process has not ignored SIGPIPE.
ssize_t write_quietly(int fd, const char* data, std::size_t n, int& err) {
    sigset_t pipe_set;
    sigset_t old_mask;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
    sigset_t pending;
    sigpending(&pending);
    bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    ssize_t r = ::write(fd, data, n);
    err = errno;
    if (r < 0 && err == EPIPE && !was_pending) {
        timespec zero{};
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    return r;
}

struct OutputSink {
    Fd fd;
    std::string* buf = nullptr;
    std::size_t cap = 0;
    bool* truncated = nullptr;
    std::string* tail = nullptr;
    std::size_t tail_cap = 0;

    void keep_tail(const char* data, std::size_t n) {
        if (tail_cap == 0) return;
        tail->append(data, n);
        // Trimmed in steps, so a long stream costs linear time.
        if (tail->size() > 2 * tail_cap) tail->erase(0, tail->size() - tail_cap);
    }

    // Reads what is there; closes the end on end of stream or a read error.
    void pump() {
        std::array<char, kReadChunk> chunk;
        for (;;) {
            ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
            if (n > 0) {
                std::size_t room = cap - std::min(cap, buf->size());
                std::size_t take = std::min(room, static_cast<std::size_t>(n));
                buf->append(chunk.data(), take);
                if (take < static_cast<std::size_t>(n)) *truncated = true;
                keep_tail(chunk.data(), static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            fd.reset();
            return;
        }
    }
};

struct InputSource {
    Fd fd;
    const std::string* data = nullptr;
    std::size_t offset = 0;

    void pump() {
        while (offset < data->size()) {
            int err = 0;
            ssize_t n = write_quietly(fd.get(), data->data() + offset, data->size() - offset, err);
            if (n > 0) {
                offset += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && err == EINTR) continue;
            if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) return;
            break;  // the child closed its stdin: the rest is not wanted
        }
        fd.reset();
    }
};

void set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

enum class ChildState { Running, Ended, Gone };

// Ended leaves the child a zombie (not reaped), so its pid and process group
// id cannot be reused while we still signal the group. Gone means someone
// else reaped it: its ids may already belong to others.
ChildState child_state(pid_t pid) {
    siginfo_t info{};
    for (;;) {
        int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (r == 0) return info.si_pid == pid ? ChildState::Ended : ChildState::Running;
        if (errno == EINTR) continue;
        return ChildState::Gone;
    }
}

int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

void kill_group(pid_t pgid) {
    if (::kill(-pgid, SIGKILL) != 0 && errno == ESRCH) ::kill(pgid, SIGKILL);
}

int poll_timeout_ms(Clock::time_point until) {
    auto now = Clock::now();
    if (until <= now) return 0;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now) + std::chrono::milliseconds(1);
    return static_cast<int>(std::min(left, std::chrono::milliseconds(kPollTick)).count());
}

// One poll round over the open pipe ends (and the child's pidfd when there is one).
void pump_once(InputSource& in, OutputSink& out, OutputSink& err, int pidfd, Clock::time_point until) {
    std::array<pollfd, 4> fds{};
    nfds_t n = 0;
    int in_slot = -1, out_slot = -1, err_slot = -1;
    if (in.fd.open()) {
        in_slot = static_cast<int>(n);
        fds[n++] = {in.fd.get(), POLLOUT, 0};
    }
    if (out.fd.open()) {
        out_slot = static_cast<int>(n);
        fds[n++] = {out.fd.get(), POLLIN, 0};
    }
    if (err.fd.open()) {
        err_slot = static_cast<int>(n);
        fds[n++] = {err.fd.get(), POLLIN, 0};
    }
    if (pidfd >= 0) fds[n++] = {pidfd, POLLIN, 0};
    int r = ::poll(fds.data(), n, poll_timeout_ms(until));
    if (r <= 0) return;
    if (in_slot >= 0 && fds[in_slot].revents != 0) in.pump();
    if (out_slot >= 0 && fds[out_slot].revents != 0) out.pump();
    if (err_slot >= 0 && fds[err_slot].revents != 0) err.pump();
}

bool stop_requested(const ProcessSpec& spec) {
    if (spec.stop_flag && spec.stop_flag->load(std::memory_order_relaxed)) return true;
    return spec.should_stop && spec.should_stop();
}

// Messages from a starting child over a close-on-exec pipe; end of stream
// without an error means every writer has exec'd or exited.
struct ChildMessage {
    int tag;
    int value;
};
constexpr int kTagPid = 1;
constexpr int kTagError = 2;

void send_message(int fd, int tag, int value) {
    ChildMessage m{tag, value};
    // Atomic on a pipe (below PIPE_BUF); nothing to do if it fails.
    ssize_t r = ::write(fd, &m, sizeof m);
    (void)r;
}

// The soft descriptor limit this process started with, once raised (0: not raised).
std::atomic<rlim_t> g_inherited_descriptor_limit{0};

// Children stay in our process group (keep_children_in_group).
std::atomic<bool> g_children_in_our_group{false};

[[noreturn]] void fail_child(int fd, int e) {
    send_message(fd, kTagError, e);
    ::_exit(127);
}

// Everything the child needs, prepared before fork so the child allocates nothing.
struct ChildSetup {
    // Ours: the child stays in this process's group and session.
    enum class Group { NewGroup, NewSession, Ours };
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* cwd = nullptr;
    int stdin_fd = -1;  // -1: /dev/null
    int stdout_fd = -1;
    int stderr_fd = -1;
    Group group = Group::NewGroup;
    int report_fd = -1;
    bool keeper = false;
    int landlock_fd = -1;
    rlim_t task_limit = 0;
    rlim_t address_space_limit = 0;
    rlim_t cpu_seconds_limit = 0;
    int cgroup_fd = -1;
    int memory_cgroup_fd = -1;
};

// Every disposition back to the default, for a program or a keeper that
// must not run our handlers. Async-signal-safe.
void reset_signal_dispositions() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    }
    // The C library refuses to touch its two internal signals, yet an
    // ignored disposition of theirs, inherited from whoever started us, would
    // pass on to the program; reset them through the kernel directly.
    struct KernelSigaction {
        void (*handler)(int);
        unsigned long flags;
        void (*restorer)();
        unsigned long mask;
    } kdfl{SIG_DFL, 0, nullptr, 0};
    for (int sig = 32; sig < SIGRTMIN; ++sig)
        ::syscall(SYS_rt_sigaction, sig, &kdfl, nullptr, sizeof kdfl.mask);
}

// Runs in a forked child: async-signal-safe calls only.
[[noreturn]] void exec_child(const ChildSetup& c) {
    reset_signal_dispositions();
    if (c.group == ChildSetup::Group::NewSession && ::setsid() < 0) fail_child(c.report_fd, errno);
    if (c.group == ChildSetup::Group::NewGroup && ::setpgid(0, 0) != 0) fail_child(c.report_fd, errno);
    // "0" names the writer itself; before the descriptors below are closed.
    if (c.cgroup_fd >= 0 && ::write(c.cgroup_fd, "0", 1) != 1) fail_child(c.report_fd, errno);
    if (c.memory_cgroup_fd >= 0 && ::write(c.memory_cgroup_fd, "0", 1) != 1) fail_child(c.report_fd, errno);
    if (c.cwd && ::chdir(c.cwd) != 0) fail_child(c.report_fd, errno);
    int null_fd = -1;
    if (c.stdin_fd < 0 || c.stdout_fd < 0 || c.stderr_fd < 0) {
        null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null_fd < 0) fail_child(c.report_fd, errno);
    }
    // Every source is above 2 (lift_above_stdio), so no dup2 clobbers another source.
    const int sources[3] = {c.stdin_fd, c.stdout_fd, c.stderr_fd};
    for (int target = 0; target < 3; ++target) {
        int from = sources[target] >= 0 ? sources[target] : null_fd;
        if (::dup2(from, target) < 0) fail_child(c.report_fd, errno);
    }
    // Descriptors opened without O_CLOEXEC elsewhere must not leak either;
    // the report pipe stays open until exec closes it.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = 3; fd < 65536; ++fd) {
            if (fd != c.report_fd) ::close(fd);
        }
    }
    if (const rlim_t inherited = g_inherited_descriptor_limit.load(); inherited != 0) {
        rlimit files{};
        if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
            files.rlim_cur = inherited;
            (void)::setrlimit(RLIMIT_NOFILE, &files);
        }
    }
    // A limit asked for the child is a ceiling: under a lower hard limit of
    // our own (a confined read starting the OCR helper) the child keeps ours.
    auto cap_at = [&](auto resource, rlim_t value) {
        rlimit held{};
        if (::getrlimit(resource, &held) == 0 && held.rlim_max < value) value = held.rlim_max;
        const rlimit limit{value, value};
        if (::setrlimit(resource, &limit) != 0) fail_child(c.report_fd, errno);
    };
    if (c.task_limit > 0) cap_at(RLIMIT_NPROC, c.task_limit);
    if (c.address_space_limit > 0) cap_at(RLIMIT_AS, c.address_space_limit);
    if (c.cpu_seconds_limit > 0) {
        rlimit cpu{};
        if (::getrlimit(RLIMIT_CPU, &cpu) != 0) fail_child(c.report_fd, errno);
        if (cpu.rlim_max == RLIM_INFINITY || cpu.rlim_max > c.cpu_seconds_limit + 1)
            cpu.rlim_max = c.cpu_seconds_limit + 1;
        cpu.rlim_cur = std::min(c.cpu_seconds_limit, cpu.rlim_max);
        if (::setrlimit(RLIMIT_CPU, &cpu) != 0) fail_child(c.report_fd, errno);
    }
    if (c.landlock_fd >= 0) {
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail_child(c.report_fd, errno);
        if (::syscall(SYS_landlock_restrict_self, c.landlock_fd, 0U) != 0) fail_child(c.report_fd, errno);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(c.argv[0], c.argv, c.envp);
    fail_child(c.report_fd, errno);
}

// Kills every child of this process until none is left; the children of a
// killed one come to us in turn (we are their subreaper). Async-signal-safe.
void end_all_children(pid_t worker, int& worker_status, bool& worker_done) {
    char path[64];
    char* p = path + sizeof path;
    *--p = '\0';
    const char suffix[] = "/children";
    p -= sizeof suffix - 1;
    for (size_t i = 0; i < sizeof suffix - 1; ++i) p[i] = suffix[i];
    for (pid_t n = ::getpid(); n > 0; n /= 10) *--p = static_cast<char>('0' + n % 10);
    const char prefix[] = "/proc/self/task/";
    p -= sizeof prefix - 1;
    for (size_t i = 0; i < sizeof prefix - 1; ++i) p[i] = prefix[i];

    for (;;) {
        ::kill(-worker, SIGKILL);
        const int fd = ::open(p, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            char buf[4096];
            pid_t pid = 0;
            for (;;) {
                const ssize_t n = ::read(fd, buf, sizeof buf);
                if (n <= 0) break;
                for (ssize_t i = 0; i < n; ++i) {
                    if (buf[i] >= '0' && buf[i] <= '9') {
                        pid = pid * 10 + (buf[i] - '0');
                    } else if (pid > 0) {
                        ::kill(pid, SIGKILL);
                        pid = 0;
                    }
                }
            }
            if (pid > 0) ::kill(pid, SIGKILL);
            ::close(fd);
        }
        int status = 0;
        const pid_t r = ::waitpid(-1, &status, 0);
        if (r < 0 && errno == ECHILD) return;
        if (r == worker && !worker_done) {
            worker_status = status;
            worker_done = true;
        }
    }
}

// The keeper: a subreaper that runs the real child, waits for it (or for
// SIGTERM from the runner), then ends every descendant and leaves with the
// child's status. Runs in a forked child: async-signal-safe calls only.
[[noreturn]] void keeper_child(ChildSetup c) {
    reset_signal_dispositions();
    if (c.group != ChildSetup::Group::Ours && ::setsid() < 0) fail_child(c.report_fd, errno);
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) fail_child(c.report_fd, errno);
    // Our runner's thread gone: clean up as for a stop.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0);
    // Every signal stays blocked here (see fork_blocked); the worker resets its own.
    const pid_t worker = ::fork();
    if (worker < 0) fail_child(c.report_fd, errno);
    if (worker == 0) {
        if (c.group != ChildSetup::Group::Ours) c.group = ChildSetup::Group::NewGroup;
        exec_child(c);
    }
    // Every descriptor goes, not only the child's: the keeper never execs, so
    // it would otherwise hold our end of the stdin pipe (and any other run's)
    // open, and the child would never read the end of its input.
    close_descriptors_from(0);

    sigset_t wanted;
    sigemptyset(&wanted);
    sigaddset(&wanted, SIGCHLD);
    sigaddset(&wanted, SIGTERM);
    // The worker is left unreaped until its group is killed, so the group id
    // cannot pass to anyone else meanwhile; orphans that end are reaped.
    bool stopped = false;
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) {
            if (info.si_pid == worker) break;
            ::waitpid(info.si_pid, nullptr, 0);
            continue;
        }
        int sig = 0;
        if (::sigwait(&wanted, &sig) == 0 && sig == SIGTERM) {
            stopped = true;
            break;
        }
    }
    int worker_status = 0;
    bool worker_done = false;
    end_all_children(worker, worker_status, worker_done);
    if (!stopped && WIFEXITED(worker_status)) ::_exit(WEXITSTATUS(worker_status));
    const int sig = stopped ? SIGKILL : WTERMSIG(worker_status);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::kill(::getpid(), sig);
    ::_exit(128 + sig);
}

std::vector<ChildMessage> read_messages(int fd) {
    std::string bytes;
    std::array<char, 64> buf;
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n > 0) {
            bytes.append(buf.data(), static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    std::vector<ChildMessage> out;
    for (std::size_t at = 0; at + sizeof(ChildMessage) <= bytes.size(); at += sizeof(ChildMessage)) {
        ChildMessage m;
        std::copy_n(bytes.data() + at, sizeof m, reinterpret_cast<char*>(&m));
        out.push_back(m);
    }
    return out;
}

std::string start_error(const std::string& name, const ChildSetup& setup, int e) {
    if (e == ENOENT && setup.cwd && !std::filesystem::is_directory(setup.cwd))
        return fmt::format("cannot start {}: working folder {} is missing", name, setup.cwd);
    return fmt::format("cannot start {}: {}", name, errno_text(e));
}

// Forks with every signal blocked, so no handler of ours runs in the child
// before exec_child resets them. Answers the child's pid (0 in the child).
pid_t fork_blocked(int& fork_errno) {
    sigset_t all;
    sigset_t old_mask;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old_mask);
    pid_t pid = ::fork();
    fork_errno = errno;
    if (pid != 0) pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    return pid;
}

// Answers once the child has exec'd, so its process group exists before
// anyone signals it.
Result<pid_t> start_child(ChildSetup setup, const std::string& name) {
    Pipe report = TRY(create_pipe());
    setup.report_fd = report.write.get();
    int fork_errno = 0;
    pid_t pid = fork_blocked(fork_errno);
    if (pid == 0) {
        if (setup.keeper) keeper_child(setup);
        exec_child(setup);
    }
    report.write.reset();
    if (pid < 0) return fail(fmt::format("cannot start {}: {}", name, errno_text(fork_errno)));
    for (const auto& m : read_messages(report.read.get())) {
        if (m.tag == kTagError) {
            reap(pid);
            return fail(start_error(name, setup, m.value));
        }
    }
    return pid;
}

// A long-lived child leading its own group, with exactly `env`, `stdin_fd`
// and `stdout_fd` as its stdin and stdout (-1: /dev/null) and stderr on
// /dev/null.
Result<pid_t> start_long_lived(const std::vector<std::string>& argv, const Environment& env,
                               int stdin_fd, int stdout_fd) {
    TRY_VOID(check_command(argv, env));
    CStringArray args;
    CStringArray env_strings;
    for (const auto& a : argv) args.add(a);
    fill_env(env_strings, env);
    ChildSetup setup;
    setup.argv = args.finish();
    setup.envp = env_strings.finish();
    setup.stdin_fd = stdin_fd;
    setup.stdout_fd = stdout_fd;
    setup.stderr_fd = -1;
    setup.group = ChildSetup::Group::NewGroup;
    return start_child(setup, argv[0]);
}

}  // namespace

Environment inherited_environment(const std::function<bool(std::string_view name)>& keep) {
    Environment env;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        const auto eq = entry.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        const auto name = entry.substr(0, eq);
        if (keep && !keep(name)) continue;
        env.emplace_back(std::string(name), std::string(entry.substr(eq + 1)));
    }
    return env;
}

Environment inherited_environment_with(const std::string& name, std::string value) {
    Environment env = inherited_environment([&](std::string_view n) { return n != name; });
    env.emplace_back(name, std::move(value));
    return env;
}

void keep_children_in_group() { g_children_in_our_group.store(true); }

void close_descriptors_from(int lowest) {
    if (::close_range(static_cast<unsigned>(lowest), ~0U, 0) == 0) return;
    // Kernels before 5.9: the open ones are listed in /proc/self/fd, read
    // with the bare system call since nothing may allocate here.
    const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        for (int fd = lowest; fd < 65536; ++fd) ::close(fd);
        return;
    }
    alignas(8) char buf[4096];
    for (;;) {
        const long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
        if (n <= 0) break;
        // Each record: inode (8), offset (8), record length (2), type (1), name.
        for (long at = 0; at + 19 < n;) {
            unsigned short length = 0;
            std::memcpy(&length, buf + at + 16, sizeof length);
            if (length == 0) break;
            int fd = 0;
            bool number = false;
            for (const char* c = buf + at + 19; *c >= '0' && *c <= '9'; ++c) {
                fd = fd * 10 + (*c - '0');
                number = true;
            }
            if (number && fd >= lowest && fd != dir) ::close(fd);
            at += length;
        }
    }
    ::close(dir);
}

Result<ProcessResult> run_process(const ProcessSpec& spec) {
    const auto start = Clock::now();
    TRY_VOID(check_command(spec.argv, spec.env));

    CStringArray args;
    for (const auto& a : spec.argv) args.add(a);
    CStringArray env_strings;
    char* const* envp = environ;
    if (spec.env) {
        fill_env(env_strings, *spec.env);
        envp = env_strings.finish();
    }

    std::optional<Pipe> in_pipe;
    if (spec.stdin_data) in_pipe = TRY(create_pipe());
    Pipe out_pipe = TRY(create_pipe());
    Pipe err_pipe = TRY(create_pipe());

    ChildSetup setup;
    setup.argv = args.finish();
    setup.envp = envp;
    setup.cwd = spec.cwd.empty() ? nullptr : spec.cwd.c_str();
    setup.stdin_fd = in_pipe ? in_pipe->read.get() : -1;
    setup.stdout_fd = out_pipe.write.get();
    setup.stderr_fd = err_pipe.write.get();
    setup.group = spec.new_session ? ChildSetup::Group::NewSession : ChildSetup::Group::NewGroup;
    const bool in_our_group = g_children_in_our_group.load();
    if (in_our_group) setup.group = ChildSetup::Group::Ours;
    setup.keeper = spec.end_descendants;
    setup.landlock_fd = spec.landlock_ruleset_fd;
    setup.task_limit = static_cast<rlim_t>(spec.task_limit);
    setup.cgroup_fd = spec.cgroup_procs_fd;
    setup.memory_cgroup_fd = spec.memory_cgroup_procs_fd;
    setup.address_space_limit = static_cast<rlim_t>(spec.address_space_limit);
    setup.cpu_seconds_limit = static_cast<rlim_t>(spec.cpu_seconds_limit);
    const pid_t pid = TRY(start_child(setup, spec.argv[0]));

    // The child has its copies; ours would keep the streams from ending.
    if (in_pipe) in_pipe->read.reset();
    out_pipe.write.reset();
    err_pipe.write.reset();

    ProcessResult result;
    InputSource in;
    if (in_pipe) {
        in.fd = std::move(in_pipe->write);
        in.data = &*spec.stdin_data;
        set_nonblocking(in.fd.get());
        if (in.data->empty()) in.fd.reset();
    }
    OutputSink out{std::move(out_pipe.read), &result.out, spec.stdout_cap, &result.out_truncated,
                   nullptr, 0};
    OutputSink err{std::move(err_pipe.read), &result.err, spec.stderr_cap, &result.err_truncated,
                   &result.err_tail, spec.stderr_tail};
    set_nonblocking(out.fd.get());
    set_nonblocking(err.fd.get());
    Fd pidfd(open_pidfd(pid));

    const auto deadline = spec.time_limit.count() > 0 ? start + spec.time_limit : Clock::time_point::max();
    bool killed = false;
    auto state = ChildState::Running;
    for (;;) {
        state = child_state(pid);
        if (state != ChildState::Running) break;
        if (stop_requested(spec)) {
            result.stopped = true;
            killed = true;
        } else if (Clock::now() >= deadline) {
            result.timed_out = true;
            killed = true;
        }
        if (killed) {
            // The keeper ends the whole tree itself; killing it would orphan
            // whatever left the group.
            if (spec.end_descendants)
                ::kill(pid, SIGTERM);
            else if (in_our_group)
                ::kill(pid, SIGKILL);
            else
                kill_group(pid);
            break;
        }
        pump_once(in, out, err, pidfd.get(), std::min(deadline, Clock::now() + kPollTick));
    }
    // Kill before reaping: until then the zombie holds the group id, so it
    // cannot have been handed to some unrelated group.
    if (state == ChildState::Ended && spec.kill_group_on_exit && !in_our_group) kill_group(pid);
    const int status = state == ChildState::Gone ? -1 : reap(pid);
    pidfd.reset();
    in.fd.reset();

    const auto drain_until = Clock::now() + spec.drain_after_exit;
    while ((out.fd.open() || err.fd.open()) && Clock::now() < drain_until)
        pump_once(in, out, err, -1, drain_until);

    if (result.err_tail.size() > spec.stderr_tail)
        result.err_tail.erase(0, result.err_tail.size() - spec.stderr_tail);
    if (status >= 0 && WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (status >= 0 && WIFSIGNALED(status)) {
        result.term_signal = WTERMSIG(status);
    }
    result.duration_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    return result;
}

Result<pid_t> spawn_detached(const std::vector<std::string>& argv_in, const std::optional<Environment>& env,
                             const std::filesystem::path& cwd) {
    TRY_VOID(check_command(argv_in, env));
    CStringArray args;
    CStringArray env_strings;
    for (const auto& a : argv_in) args.add(a);
    ChildSetup setup;
    setup.argv = args.finish();
    setup.envp = environ;
    if (env) {
        fill_env(env_strings, *env);
        setup.envp = env_strings.finish();
    }
    setup.cwd = cwd.empty() ? nullptr : cwd.c_str();
    Pipe report = TRY(create_pipe());
    setup.report_fd = report.write.get();

    int fork_errno = 0;
    pid_t middle = fork_blocked(fork_errno);
    if (middle == 0) {
        // The middle child leads a new session and leaves at once; the helper
        // stays in that session without a leader, owned by init.
        if (::setsid() < 0) fail_child(setup.report_fd, errno);
        pid_t helper = ::fork();
        if (helper < 0) fail_child(setup.report_fd, errno);
        if (helper > 0) {
            send_message(setup.report_fd, kTagPid, helper);
            ::_exit(0);
        }
        setup.group = ChildSetup::Group::NewGroup;
        exec_child(setup);
    }
    report.write.reset();
    if (middle < 0) return fail(fmt::format("cannot start {}: {}", argv_in[0], errno_text(fork_errno)));

    auto messages = read_messages(report.read.get());
    reap(middle);
    pid_t helper = -1;
    for (const auto& m : messages) {
        if (m.tag == kTagError) return fail(start_error(argv_in[0], setup, m.value));
        if (m.tag == kTagPid) helper = m.value;
    }
    if (helper <= 0) return fail(fmt::format("cannot start {}: the helper did not report back", argv_in[0]));
    return helper;
}

Result<PipedChild> spawn_piped(const std::vector<std::string>& argv_in, const Environment& env) {
    Pipe in_pipe = TRY(create_pipe());
    Pipe out_pipe = TRY(create_pipe());
    PipedChild child;
    child.pid = TRY(start_long_lived(argv_in, env, in_pipe.read.get(), out_pipe.write.get()));
    child.stdin_fd = std::move(in_pipe.write);
    child.stdout_fd = std::move(out_pipe.read);
    return child;
}

Result<SocketChild> spawn_with_socket(const std::vector<std::string>& argv_in,
                                      const Environment& env) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0)
        return fail(fmt::format("cannot create a socket pair: {}", errno_text(errno)));
    Fd ours(fds[0]);
    Fd theirs = TRY(lift_above_stdio(fds[1]));
    SocketChild child;
    child.pid = TRY(start_long_lived(argv_in, env, theirs.get(), -1));
    child.socket = std::move(ours);
    return child;
}

bool child_has_ended(pid_t pid) { return child_state(pid) != ChildState::Running; }

void kill_and_reap(pid_t pid) {
    if (pid <= 0) return;
    // Killed while still unreaped, so the group id cannot belong to anyone else yet.
    if (child_state(pid) != ChildState::Gone) {
        kill_group(pid);
        reap(pid);
    }
}

uint64_t raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        const rlim_t inherited = limit.rlim_cur;
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return inherited;
        g_inherited_descriptor_limit.store(inherited);
    }
    return limit.rlim_cur;
}

void refuse_inspection() { ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

uint64_t user_task_count() {
    // The real uid from each process's status, not the owner of its /proc
    // folder: that is the effective uid, and root's for a process that is
    // not dumpable (our own reader and its reads among them).
    const uid_t me = ::getuid();
    DIR* proc = ::opendir("/proc");
    if (!proc) return 0;
    uint64_t n = 0;
    while (const dirent* e = ::readdir(proc)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        const std::string path = std::string("/proc/") + e->d_name + "/status";
        const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd.open()) continue;
        char buf[4096];
        const ssize_t got = ::read(fd.get(), buf, sizeof buf - 1);
        if (got <= 0) continue;
        buf[got] = '\0';
        unsigned long real = 0, threads = 0;
        const char* uid = std::strstr(buf, "\nUid:");
        const char* count = std::strstr(buf, "\nThreads:");
        if (uid && count && std::sscanf(uid, "\nUid: %lu", &real) == 1 &&
            std::sscanf(count, "\nThreads: %lu", &threads) == 1 && real == me)
            n += threads;
    }
    ::closedir(proc);
    return n;
}

void ignore_sigpipe() {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
}

PipeOutput read_child_pipes(UniqueFd out, UniqueFd err, std::size_t stdout_cap, std::size_t stderr_tail,
                            Clock::time_point deadline) {
    PipeOutput result;
    std::string err_kept;
    bool err_cut = false;
    set_nonblocking(out.get());
    set_nonblocking(err.get());
    // Stdout is read up to one byte past its cap, so an answer that
    // reaches the cap exactly is still whole.
    OutputSink out_sink{std::move(out), &result.out, stdout_cap + 1, &result.out_truncated, nullptr, 0};
    OutputSink err_sink{std::move(err), &err_kept, 0, &err_cut, &result.err_tail, stderr_tail};
    InputSource no_input;
    while (out_sink.fd.open() || err_sink.fd.open()) {
        if (Clock::now() >= deadline) {
            result.timed_out = true;
            break;
        }
        pump_once(no_input, out_sink, err_sink, -1, deadline);
        if (result.out.size() > stdout_cap) {
            result.out.resize(stdout_cap);
            result.out_truncated = true;
            break;
        }
    }
    if (result.err_tail.size() > stderr_tail) result.err_tail.erase(0, result.err_tail.size() - stderr_tail);
    return result;
}

bool write_whole(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace tq::util
