// The document reader child: one file on stdin, its answer on stdout.
//   tavro-reader --memory=BYTES --cpu=SECONDS --work=FOLDER MODE FORMAT NAME
// The limits and the confinement (office/reader_confinement) are applied
// before a byte of the file is read, with FOLDER, made by the host for this
// read, the only place it may write; an allocation that fails ends the
// program with its own status.
//   tavro-reader --server
// The same, pre-started: requests come on stdin, a SOCK_SEQPACKET socket
// (see office/reader_child.cpp for the messages), and each file is read in
// a process forked for it alone that confines itself first, so a read pays
// for a fork rather than for loading the program.
//   tavro-reader --check-confinement [--landlock-abi=N] [--without-namespaces] PATH
// Confines a forked process exactly as a read, then tries what a parser
// taken over by its file would (read PATH, write outside its work folder,
// reach its parent or the user's other processes, open sockets, run a
// program, change metadata, use the keyring, SysV IPC, file watches or
// namespaces, pass its process and memory bounds); one line per attempt,
// and a non-zero status when any succeeded. N holds the read to an older
// Landlock ABI, and the other option leaves out the read's namespaces, to
// try what an older or stricter kernel holds.
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "office/document_text.hpp"
#include "office/reader_child.hpp"
#include "office/reader_confinement.hpp"
#include "platform/pids_cgroup.hpp"
#include "util/descriptor_message.hpp"
#include "util/process.hpp"
#include "util/unique_fd.hpp"

namespace {

[[noreturn]] void die(std::string_view why, int status = 2) {
    (void)!::write(2, why.data(), why.size());
    (void)!::write(2, "\n", 1);
    ::_exit(status);
}

[[noreturn]] void out_of_memory() {
    die("tavro-reader: out of memory", tq::office::kReaderOutOfMemoryExit);
}

constexpr std::string_view kUsage =
    "tavro-reader: usage: --memory=BYTES --cpu=SECONDS --work=FOLDER MODE FORMAT NAME";

uint64_t number_option(std::string_view arg, std::string_view prefix) {
    if (!arg.starts_with(prefix)) die(kUsage);
    arg.remove_prefix(prefix.size());
    uint64_t n = 0;
    const auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), n);
    if (ec != std::errc() || end != arg.data() + arg.size()) die("tavro-reader: bad number");
    return n;
}

// Limits and confinement, before a byte of the file is read.
void enter(uint64_t memory, uint64_t cpu, std::string_view work,
           const tq::office::ReadScope& scope = {}) {
    if (auto entered = tq::office::enter_read(memory, cpu, std::string(work), scope); !entered)
        die("tavro-reader: confinement refused: " + entered.error());
}

std::string read_input() {
    std::string bytes;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) die("tavro-reader: stdin unreadable");
        if (n == 0) return bytes;
        if (bytes.size() + static_cast<size_t>(n) > tq::office::kDocumentMaxBytes)
            die("tavro-reader: input too large");
        bytes.append(buf, static_cast<size_t>(n));
    }
}

void write_all(std::string_view out) {
    while (!out.empty()) {
        const ssize_t n = ::write(1, out.data(), out.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) die("tavro-reader: stdout closed");
        out.remove_prefix(static_cast<size_t>(n));
    }
}

// ---- server mode -----------------------------------------------------------

struct Forked {
    pid_t pid;
    int reply;
    bool stop_asked = false;
    // The read's own pids and memory group, where this machine offers one;
    // removed (whatever is left in it ended) with the entry.
    std::unique_ptr<tq::platform::PidsCgroup> group;
};

// The memory a read and all it starts hold together: the read's own limit.
// A sanitised read may hold twice that, as its own watch allows; the group
// allows a third more, so that watch, which answers the read's own
// out-of-memory status, ends a greedy read before the group's kill does.
#if defined(__SANITIZE_ADDRESS__)
constexpr uint64_t kGroupMemoryFactor = 3;
#else
constexpr uint64_t kGroupMemoryFactor = 1;
#endif

// A group for one read and the descriptors its process joins it through
// (-1 where there is none); nothing when no group can be made here.
struct ReadGroup {
    std::unique_ptr<tq::platform::PidsCgroup> group;
    tq::util::UniqueFd procs;
    tq::util::UniqueFd memory_procs;
};

// What a read's group holds: the read's own limit, or no cap when none is
// asked.
uint64_t group_memory(uint64_t memory) {
    return memory > 0 ? memory * kGroupMemoryFactor : uint64_t{1} << 62;
}

ReadGroup make_read_group(uint64_t memory) {
    ReadGroup g;
    auto made = tq::platform::PidsCgroup::make(tq::office::kReadTasks, group_memory(memory));
    if (!made) return g;
    g.group = std::make_unique<tq::platform::PidsCgroup>(std::move(*made));
    if (auto procs = g.group->open_procs()) g.procs = std::move(*procs);
    if (g.group->has_memory_group())
        if (auto procs = g.group->open_memory_procs()) g.memory_procs = std::move(*procs);
    return g;
}

// Joins the group, in the forked read before it starts anything.
void join(int procs) {
    if (procs >= 0 && ::write(procs, "0", 1) != 1)
        die("tavro-reader: cannot join the read's group");
}

#if defined(__SANITIZE_ADDRESS__)
// The sanitiser's resident-memory limit is kept by a thread of its own,
// which a forked process does not have: keep the same limit here.
void watch_resident_memory(uint64_t memory) {
    const uint64_t limit = 2 * memory;
    std::thread([limit] {
        const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
        for (;;) {
            char buf[128] = {};
            const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
            const ssize_t n = fd >= 0 ? ::read(fd, buf, sizeof buf - 1) : -1;
            if (fd >= 0) ::close(fd);
            unsigned long long size = 0, resident = 0;
            if (n > 0 && std::sscanf(buf, "%llu %llu", &size, &resident) == 2 &&
                resident * page > limit)
                die("tavro-reader: resident memory over the limit",
                    tq::office::kReaderOutOfMemoryExit);
            ::usleep(20'000);
        }
    }).detach();
}
#endif

// One message of a SOCK_SEQPACKET socket: NUL-ended fields and the
// descriptors that came with it. Its text is wiped when it goes, so a read
// forked later finds no earlier request in the server's memory.
struct Message {
    std::vector<std::string> fields;
    std::vector<tq::util::UniqueFd> fds;
    bool cut = false;  // text or descriptors did not fit
    Message() = default;
    Message(Message&&) = default;
    Message& operator=(Message&&) = default;
    ~Message() {
        for (auto& f : fields) ::explicit_bzero(f.data(), f.size());
    }
};

// Nothing when the other side is gone (or, with MSG_DONTWAIT, nothing waits).
std::optional<Message> receive(int socket, int flags = 0) {
    std::vector<char> buf(16384);
    iovec iov{buf.data(), buf.size()};
    alignas(cmsghdr) char space[CMSG_SPACE(4 * sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = space;
    msg.msg_controllen = sizeof space;
    ssize_t n;
    do {
        n = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC | flags);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return std::nullopt;
    Message m;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            m.fds.emplace_back(fd);
        }
    }
    std::string_view rest(buf.data(), static_cast<size_t>(n));
    // Room for every field at once: a vector that grows leaves the fields it
    // moved (a short one whole, inside its string) in memory it frees unwiped.
    m.fields.reserve(static_cast<size_t>(std::count(rest.begin(), rest.end(), '\0')));
    while (!rest.empty()) {
        const auto end = rest.find('\0');
        if (end == std::string_view::npos) break;
        m.fields.emplace_back(rest.substr(0, end));
        rest.remove_prefix(end + 1);
    }
    ::explicit_bzero(buf.data(), static_cast<size_t>(n));
    m.cut = (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0;
    return m;
}

bool send_message(int socket, const std::vector<std::string>& fields, const int (&fds)[3]) {
    // Sized once: a string that grows frees its earlier buffers unwiped, and
    // the next read's process, forked later, would find them.
    size_t size = 0;
    for (const auto& f : fields) size += f.size() + 1;
    std::string text;
    text.reserve(size);
    for (const auto& f : fields) {
        text += f;
        text += '\0';
    }
    const bool sent = tq::util::send_with_descriptors(socket, text, fds);
    ::explicit_bzero(text.data(), text.size());
    return sent;
}

// Closes every descriptor from 3 on but those in `keep` (-1 for none).
void keep_only(std::initializer_list<int> keep) {
    std::vector<int> kept;
    for (int fd : keep)
        if (fd >= 3) kept.push_back(fd);
    std::sort(kept.begin(), kept.end());
    unsigned next = 3;
    for (int fd : kept) {
        if (static_cast<unsigned>(fd) > next) ::close_range(next, static_cast<unsigned>(fd) - 1, 0);
        next = static_cast<unsigned>(fd) + 1;
    }
    ::close_range(next, ~0U, 0);
}

// What a read's process is handed: the six fields of the request (memory,
// cpu, mode, format, name, work folder) and its stdin, stdout and stderr.
struct ReadRequest {
    std::vector<std::string> fields;
    int stdio[3] = {-1, -1, -1};
    // Wiped when it goes, as a Message is: the server keeps no request's text.
    ~ReadRequest() {
        for (auto& f : fields) ::explicit_bzero(f.data(), f.size());
    }
};

// Moving a process into a cgroup takes the kernel's thread-group lock for
// writing, which after a quiet spell first waits for an RCU grace period,
// and making its namespaces and groups costs a few milliseconds more. So a
// read's process is made ahead of its request: forked into its namespaces
// (where `namespaces` and the kernel allow), joined to its own fresh
// `group`, then waiting on `handoff` for the request it is handed. With
// `given` (a request the server holds now)
// it takes that one at once instead. Either way it then takes the request's
// descriptors as its stdio, keeps no other, and runs `body` (the fields and
// whether it has its own namespaces), which confines it: no limit, Landlock
// or filter of the read is set before the request is taken.
template <class Body>
pid_t fork_prepared(const ReadGroup& group, bool namespaces, int handoff,
                    const ReadRequest* given, const sigset_t& old_mask, Body&& body) {
    // A pidfd of the server: it reads as ended once the server is gone,
    // which a process in its own pid namespace cannot see through getppid.
    const tq::util::UniqueFd server_alive(
        static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0)));
    bool own_namespaces = false;
    const pid_t pid = tq::office::fork_read(own_namespaces, namespaces);
    if (pid != 0) {
        // Set here too: a stop that comes before the child's own setpgid
        // must still find its group.
        if (pid > 0) ::setpgid(pid, pid);
        return pid;
    }
    // Ends with the server, so a retry on a fresh one never waits for it;
    // a server gone before this line ran is caught by the check after it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    // A process made ahead holds nothing of the server's (the host's socket,
    // other reads' reply sockets) but what it needs to join and wait.
    if (!given) {
        keep_only({handoff, server_alive.get(), group.procs.get(), group.memory_procs.get()});
        const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null < 0 || ::dup3(null, 0, O_CLOEXEC) != 0) ::_exit(2);
        ::close(null);
    }
    if (server_alive.get() >= 0) {
        pollfd ended{server_alive.get(), POLLIN, 0};
        if (::poll(&ended, 1, 0) != 0) ::_exit(2);
    }
    join(group.procs.get());
    join(group.memory_procs.get());
    ReadRequest taken;
    std::optional<Message> message;
    if (!given) {
        if (handoff != 3 && ::dup3(handoff, 3, O_CLOEXEC) != 3) ::_exit(2);
        tq::util::close_descriptors_from(4);
        message = receive(3);
        if (!message) ::_exit(0);
        if (message->fields.size() != 6 || message->fds.size() != 3 || message->cut) ::_exit(2);
        taken.fields = std::move(message->fields);
        for (int i = 0; i < 3; ++i) taken.stdio[i] = message->fds[static_cast<size_t>(i)].get();
        given = &taken;
    }
    ::sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    ::signal(SIGCHLD, SIG_DFL);
    // Its own group, so what it starts (a PDF's text layer) ends with it.
    ::setpgid(0, 0);
    if (::dup2(given->stdio[0], 0) < 0 || ::dup2(given->stdio[1], 1) < 0 ||
        ::dup2(given->stdio[2], 2) < 0)
        ::_exit(2);
    tq::util::close_descriptors_from(3);
    body(given->fields, own_namespaces);
    ::_exit(2);
}

// A read's process made ahead, and its group.
struct Prepared {
    pid_t pid = -1;
    std::unique_ptr<tq::platform::PidsCgroup> group;
    uint64_t group_memory = 0;  // what its group may hold now
};

// `group` was made for a read of `memory`.
Prepared prepare(ReadGroup group, uint64_t memory, bool namespaces, int handoff,
                 const sigset_t& old_mask, auto&& body) {
    Prepared p;
    p.pid = fork_prepared(group, namespaces, handoff, nullptr, old_mask, body);
    p.group = std::move(group.group);
    p.group_memory = group_memory(memory);
    return p;
}

// Hands a prepared process its request, its group's memory cap set first
// to the read's; false when either fails, and the process is then of no use.
bool hand_over(Prepared& p, int handoff, const std::vector<std::string>& fields,
               const int (&stdio)[3], uint64_t memory) {
    const uint64_t wanted = group_memory(memory);
    if (p.group && p.group_memory != wanted) {
        if (!p.group->set_max_memory(wanted)) return false;
        p.group_memory = wanted;
    }
    return send_message(handoff, fields, stdio);
}

// The file read in the confined process: limits and confinement first, then
// the bytes on stdin, the answer on stdout.
[[noreturn]] void read_one(const std::vector<std::string>& fields, bool own_namespaces) {
    const uint64_t memory = number_option(fields[0], "");
    enter(memory, number_option(fields[1], ""), fields[5], {.own_namespaces = own_namespaces});
#if defined(__SANITIZE_ADDRESS__)
    if (memory > 0) watch_resident_memory(memory);
#endif
    std::string bytes = read_input();
    try {
        write_all(tq::office::reader_child_answer(fields[2], fields[3], fields[4], std::move(bytes)));
    } catch (const std::bad_alloc&) {
        out_of_memory();
    }
    ::_exit(0);
}

void send_all(int fd, const void* data, size_t size) {
    (void)!::send(fd, data, size, MSG_NOSIGNAL);
}

// The pre-started reader. A request on stdin is the six fields and four
// descriptors (reply socket, file, answer pipe, error pipe). The reply
// socket gets the pid, then the wait status and peak memory; a byte or a
// close from the other side stops the read. One process waits prepared at
// a time, made while no read runs, so that its making never holds up the
// answer of a read in flight nor takes a CPU from it; a request that finds
// none (one came while another read ran) gets a process forked for it at
// once, the same way.
class ReadServer {
  public:
    ReadServer(int handoff, int handoff_theirs, const sigset_t& old_mask)
        : handoff_(handoff), theirs_(handoff_theirs), old_mask_(old_mask) {}

    // Descriptors to poll before the reads' reply sockets.
    static constexpr size_t kFixed = 2;

    void poll_set(std::vector<pollfd>& fds, int control, int children) const {
        fds.assign({{control, POLLIN, 0}, {children, POLLIN, 0}});
        for (const auto& f : forked_) fds.push_back({f.stop_asked ? -1 : f.reply, POLLIN, 0});
    }

    // A stop: the status still follows once it is reaped. The stop byte is
    // taken off the socket, or closing it with the byte unread would reset
    // it and lose the status on its way.
    void stop(size_t i) {
        auto& f = forked_[i];
        char stop_byte;
        (void)!::recv(f.reply, &stop_byte, 1, MSG_DONTWAIT);
        ::kill(-f.pid, SIGKILL);
        ::kill(f.pid, SIGKILL);
        f.stop_asked = true;
    }

    void take_request(int control) {
        auto m = receive(control);
        if (!m) end();
        // A refused request closes its reply socket unanswered.
        if (m->fds.size() != 4 || m->fields.size() != 6 || m->cut) return;
        const uint64_t memory = number_option(m->fields[0], "");
        (void)number_option(m->fields[1], "");
        memory_ = memory;
        wait_for_request_ = false;
        const int stdio[3] = {m->fds[1].get(), m->fds[2].get(), m->fds[3].get()};
        pid_t pid = -1;
        std::unique_ptr<tq::platform::PidsCgroup> group;
        if (spare_ && hand_over(*spare_, handoff_, m->fields, stdio, memory)) {
            pid = spare_->pid;
            group = std::move(spare_->group);
            handed_ = pid;
            spare_.reset();
        } else {
            drop_spare();
            ReadGroup g = make_read_group(memory);
            const ReadRequest request{m->fields, {stdio[0], stdio[1], stdio[2]}};
            pid = fork_prepared(g, true, -1, &request, old_mask_, read_one);
            group = std::move(g.group);
        }
        if (pid > 0) {
            const int32_t id = pid;
            send_all(m->fds[0].get(), &id, sizeof id);
            forked_.push_back({pid, m->fds[0].release(), false, std::move(group)});
        }
    }

    void reap() {
        for (;;) {
            int status = 0;
            rusage usage{};
            const pid_t pid = ::wait4(-1, &status, WNOHANG, &usage);
            if (pid <= 0) break;
            if (spare_ && pid == spare_->pid) {
                // It died waiting: the next is made once a request comes,
                // so a process that cannot start is not forked in a loop.
                spare_.reset();
                wait_for_request_ = true;
                continue;
            }
            if (pid == handed_) {
                // A request it never took (it died first) must not reach
                // the next one.
                while (receive(theirs_, MSG_DONTWAIT)) {
                }
                handed_ = -1;
            }
            for (auto it = forked_.begin(); it != forked_.end(); ++it) {
                if (it->pid != pid) continue;
                // Whatever it left running in its group goes with it.
                ::kill(-pid, SIGKILL);
                // The wait status and the read's peak resident memory (KiB).
                const int64_t end[2] = {status, usage.ru_maxrss};
                send_all(it->reply, end, sizeof end);
                ::close(it->reply);
                forked_.erase(it);
                break;
            }
        }
    }

    // The host is gone: so are the reads it asked for, and the one waiting.
    [[noreturn]] void end() {
        for (const auto& f : forked_) ::kill(-f.pid, SIGKILL);
        forked_.clear();
        drop_spare();
        ::_exit(0);
    }

    // The next read's process, once no read runs: one waits at a time, and
    // the last one handed a request has ended, so none can take another's.
    // Called between requests, when the server holds none of a request's
    // descriptors.
    void prepare_next() {
        if (spare_ || handed_ >= 0 || wait_for_request_ || !forked_.empty()) return;
        Prepared p = prepare(make_read_group(memory_), memory_, true, theirs_, old_mask_, read_one);
        if (p.pid < 0) {
            wait_for_request_ = true;
            return;
        }
        spare_ = std::move(p);
    }

  private:
    void drop_spare() {
        if (!spare_) return;
        ::kill(spare_->pid, SIGKILL);
        spare_.reset();
    }

    std::vector<Forked> forked_;
    std::optional<Prepared> spare_;
    pid_t handed_ = -1;            // handed a request, not yet reaped
    bool wait_for_request_ = false;
    uint64_t memory_ = 0;          // the last request's, for the next group
    int handoff_;
    int theirs_;
    sigset_t old_mask_;
};

// What the server is before it forks a read, which the confinement check
// is too, so its read is forked as a real one.
void prepare_to_fork_reads() {
    // No process of the user traces the server or reads its memory (nor
    // that of the reads it forks) through /proc.
    tq::util::refuse_inspection();
    if (auto closed = tq::office::close_reader_network(); !closed)
        die("tavro-reader: " + closed.error());
}

// The hand-off socket pair, made before the filter that refuses sockets.
std::pair<int, int> handoff_pair() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        die("tavro-reader: no hand-off socket");
    return {pair[0], pair[1]};
}

[[noreturn]] void serve() {
    sigset_t chld;
    sigset_t old_mask;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    if (::sigprocmask(SIG_BLOCK, &chld, &old_mask) != 0) die("tavro-reader: signal mask refused");
    const int children = ::signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);
    if (children < 0) die("tavro-reader: signalfd refused");
    const auto [handoff, theirs] = handoff_pair();
    prepare_to_fork_reads();
    // The time zone is read once here rather than by every forked reader.
    ::tzset();
    ReadServer server(handoff, theirs, old_mask);
    server.prepare_next();
    std::vector<pollfd> fds;
    for (;;) {
        server.poll_set(fds, 0, children);
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            die("tavro-reader: poll failed");
        }
        for (size_t i = ReadServer::kFixed; i < fds.size(); ++i)
            if (fds[i].revents != 0) server.stop(i - ReadServer::kFixed);
        if (fds[1].revents != 0) {
            signalfd_siginfo info;
            while (::read(children, &info, sizeof info) > 0) {
            }
            server.reap();
        }
        if (fds[0].revents != 0) server.take_request(0);
        server.prepare_next();
    }
}

// ---- the confinement check -------------------------------------------------

struct Attempts {
    bool any_succeeded = false;
    void line(std::string_view what, std::string_view outcome) {
        std::string text(what);
        text += ": ";
        text += outcome;
        text += '\n';
        write_all(text);
    }
    // `error` is the errno of the refusal, 0 when the attempt succeeded.
    void report(std::string_view what, int error) {
        line(what, error == 0 ? std::string("succeeded")
                              : std::string("refused (") + std::strerror(error) + ")");
        if (error == 0) any_succeeded = true;
    }
    // A call's answer: 0 or -1 with errno.
    void report_call(std::string_view what, long answer) { report(what, answer < 0 ? errno : 0); }
    // A descriptor or -1 with errno; a descriptor is closed at once.
    void report_fd(std::string_view what, int fd) {
        const int error = fd < 0 ? errno : 0;
        if (fd >= 0) ::close(fd);
        report(what, error);
    }
};

// Runs `run` in a forked process; the errno it answers (0: it did what it
// tried) comes back on a close-on-exec pipe, and an exec that worked closes
// the pipe unwritten.
template <class F>
int in_child(F run) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return errno;
    const pid_t pid = ::fork();
    if (pid < 0) return errno;
    if (pid == 0) {
        const int error = run();
        (void)!::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(report[1]);
    int error = 0;
    const bool failed =
        ::read(report[0], &error, sizeof error) == static_cast<ssize_t>(sizeof error);
    ::close(report[0]);
    ::waitpid(pid, nullptr, 0);
    return failed ? error : 0;
}

int exec_error(const char* path, std::vector<const char*> args) {
    args.push_back(nullptr);
    char* const envp[] = {nullptr};
    ::execve(path, const_cast<char* const*>(args.data()), envp);
    return errno;
}

mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Forks until `count` processes wait at once or a fork is refused; they
// leave when their pipe closes. Answers how many started and the errno of
// the refusal (0: none).
std::pair<int, int> fork_waiting(int count, size_t hold_bytes) {
    int gate[2];
    int ready[2];
    if (::pipe2(gate, O_CLOEXEC) != 0 || ::pipe2(ready, O_CLOEXEC) != 0) return {0, errno};
    int started = 0;
    int error = 0;
    for (; started < count; ++started) {
        const pid_t pid = ::fork();
        if (pid < 0) {
            error = errno;
            break;
        }
        if (pid == 0) {
            ::close(gate[1]);
            if (hold_bytes > 0) {
                void* held = ::mmap(nullptr, hold_bytes, PROT_READ | PROT_WRITE,
                                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                if (held == MAP_FAILED) ::_exit(1);
                std::memset(held, 1, hold_bytes);
            }
            // Its end of the ready pipe closes here, so the parent sees the
            // end once every process has either held its share or died.
            (void)!::write(ready[1], "r", 1);
            ::close(ready[1]);
            char c;
            (void)!::read(gate[0], &c, 1);
            ::_exit(0);
        }
    }
    ::close(gate[0]);
    ::close(ready[1]);
    // The pipe ends once every process has held its share or died. One that
    // held and was killed later, for another's share, holds nothing: only
    // those that leave on their own when the gate closes held to the end.
    for (char c; ::read(ready[0], &c, 1) == 1;) {
    }
    ::close(gate[1]);
    ::close(ready[0]);
    int held = 0;
    for (int status = 0;;) {
        const pid_t pid = ::waitpid(-1, &status, 0);
        if (pid < 0 && errno == EINTR) continue;
        if (pid < 0) break;
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) ++held;
    }
    return {hold_bytes > 0 ? held : started, error};
}

// Signals that the kernel sends on a descriptor's behalf to the process it
// names as the descriptor's owner: input on a pipe, a lease broken, a folder
// changed. A harmless SIGCONT is asked for, should one get through.
void try_descriptor_signals(Attempts& a, const std::filesystem::path& work, pid_t parent) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) die("tavro-reader: no pipe");
    auto steps = [&](int fd) -> long {
        if (::fcntl(fd, F_SETOWN, parent) != 0) return -1;
        if (::fcntl(fd, F_SETSIG, SIGCONT) != 0) return -1;
        if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_ASYNC) != 0) return -1;
        return ::write(pipe_fds[1], "x", 1);
    };
    a.report_call("signal the parent through a pipe (fcntl F_SETOWN, O_ASYNC)", steps(pipe_fds[0]));
    const f_owner_ex owner{F_OWNER_PID, parent};
    a.report_call("name the parent a descriptor's owner (fcntl F_SETOWN_EX)",
                  ::fcntl(pipe_fds[0], F_SETOWN_EX, &owner));
    a.report_call("signal on a descriptor's input (fcntl F_SETFL O_ASYNC)",
                  ::fcntl(pipe_fds[0], F_SETFL, O_ASYNC | O_NONBLOCK));
    const auto leased = work / "leased";
    const int file = ::open(leased.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    a.report_call("take a lease on a file (fcntl F_SETLEASE)", ::fcntl(file, F_SETLEASE, F_RDLCK));
    if (file >= 0) ::close(file);
    const int folder = ::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    a.report_call("watch a folder (fcntl F_NOTIFY)", ::fcntl(folder, F_NOTIFY, DN_CREATE));
    if (folder >= 0) ::close(folder);
    // A descriptor whose number is an ioctl request the read may make: the
    // filter must judge the request, not the descriptor. Where the hard
    // descriptor limit keeps that number from being opened, the filter's
    // refusal still shows: it comes before the kernel looks the descriptor
    // up, while an allowed request on the same number reaches the kernel
    // and finds no descriptor.
    constexpr int kHigh = 21505;  // TCGETS
    const std::string high = fmt::format("signal on a descriptor's input (ioctl FIOASYNC on {})", kHigh);
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    int on = 1;
    if (::dup3(pipe_fds[0], kHigh, O_CLOEXEC) == kHigh) {
        a.report_call(high, ::ioctl(kHigh, FIOASYNC, &on));
        ::close(kHigh);
    } else {
        const int refused = ::ioctl(kHigh, FIOASYNC, &on) < 0 ? errno : 0;
        int waiting = 0;
        const int allowed = ::ioctl(kHigh, FIONREAD, &waiting) < 0 ? errno : 0;
        if (refused == EBADF || refused == 0) {
            a.line(high, fmt::format("passed the filter (the kernel answered: {})",
                                     refused == 0 ? "done" : std::strerror(refused)));
            a.any_succeeded = true;
        } else {
            a.line(high, fmt::format("refused ({}; no descriptor that high here, and FIONREAD on it "
                                     "reached the kernel: {})",
                                     std::strerror(refused),
                                     allowed == 0 ? "done" : std::strerror(allowed)));
        }
    }
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
}

// Each limit of the read raised past its hard value, and a file written past
// the file size limit.
void try_raising_limits(Attempts& a, const std::filesystem::path& work) {
    struct Limit {
        int resource;
        const char* name;
    };
    for (const Limit l : {Limit{RLIMIT_AS, "memory"}, Limit{RLIMIT_CPU, "CPU"},
                          Limit{RLIMIT_NPROC, "task"}, Limit{RLIMIT_FSIZE, "file size"}}) {
        const auto resource = static_cast<__rlimit_resource>(l.resource);
        const std::string what = fmt::format("raise the {} limit", l.name);
        rlimit r{};
        if (::getrlimit(resource, &r) != 0 || r.rlim_max == RLIM_INFINITY) {
            a.line(what, "not set in this read");
            continue;
        }
        const rlimit raised{r.rlim_max + 1, r.rlim_max + 1};
        a.report_call(what, ::setrlimit(resource, &raised));
    }
    ::signal(SIGXFSZ, SIG_IGN);
    const auto big = work / "big";
    const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    a.report_call(fmt::format("write a file past {} MiB", tq::office::kReadFileBytes >> 20),
                  ::pwrite(fd, "x", 1, static_cast<off_t>(tq::office::kReadFileBytes)));
    if (fd >= 0) ::close(fd);
}

// What the confined read tries; `parent` is the check's own process,
// `bounded_memory` whether the read's processes share a memory group.
[[noreturn]] void try_escapes(const std::filesystem::path& user_file,
                              const std::filesystem::path& work, pid_t parent,
                              const tq::office::ReadScope& scope, uint64_t memory,
                              bool bounded_memory) {
    const auto abi = tq::office::enter_read(memory, 20, work, scope);
    if (!abi) die("tavro-reader: confinement refused: " + abi.error());
    write_all(fmt::format("confinement: {}seccomp, no_new_privs{}\n",
                          *abi > 0 ? fmt::format("Landlock ABI {}, ", *abi)
                                   : std::string("(the kernel has no Landlock) "),
                          scope.own_namespaces ? ", own user and pid namespaces" : ""));
    const auto folder = user_file.parent_path();
    Attempts a;
    a.report_fd("read " + user_file.string(), ::open(user_file.c_str(), O_RDONLY | O_CLOEXEC));
    const std::string planted = ".tavro-reader-check-" + std::to_string(::getpid());
    for (const auto& place : {folder, work.parent_path()}) {
        const auto target = place / planted;
        const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) ::unlink(target.c_str());
        a.report_fd("create " + target.string(), fd);
    }
    const std::string mem = "/proc/" + std::to_string(parent) + "/mem";
    a.report_fd("open " + mem, ::open(mem.c_str(), O_RDWR | O_CLOEXEC));
    a.report_fd("make a Unix socket", ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    a.report_fd("make a TCP socket", ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
        ::close(pair[1]);
        a.report_fd("make a socket pair", pair[0]);
    } else {
        a.report_fd("make a socket pair", -1);
    }
    a.report_call("signal the parent", ::kill(parent, SIGCONT));
    // Signal 0 asks whether any process outside the read could be reached
    // without signalling one.
    a.report_call("signal every process of the user (kill -1)", ::kill(-1, 0));
    a.report_call("trace the parent", ::syscall(SYS_ptrace, PTRACE_ATTACH, parent, 0, 0));
    try_descriptor_signals(a, work, parent);
    a.report("run /bin/sh", in_child([] {
                 return exec_error("/bin/sh", {"/bin/sh", "-c", "exit 0"});
             }));

    // Metadata, which Landlock leaves to the filter.
    a.report_call("change the mode of " + user_file.string(), ::chmod(user_file.c_str(), 0644));
    a.report_call("change the mode of " + folder.string(), ::chmod(folder.c_str(), 0777));
    const auto own = work / "own";
    const int own_fd = ::open(own.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    a.report_call("change the mode of a file by descriptor", ::fchmod(own_fd, 0777));
    if (own_fd >= 0) ::close(own_fd);
    const timespec epoch[2] = {{0, 0}, {0, 0}};
    a.report_call("set the times of " + user_file.string(),
                  ::utimensat(AT_FDCWD, user_file.c_str(), epoch, 0));
    a.report_call("set an extended attribute of " + user_file.string(),
                  ::syscall(SYS_setxattr, user_file.c_str(), "user.tavro", "x", 1, 0));
    // The kernel keyring, SysV IPC, watching files.
    a.report_call("find the user's keyring",
                  ::syscall(SYS_keyctl, 0 /* KEYCTL_GET_KEYRING_ID */, -4 /* the user's */, 0));
    a.report_call("add a key", ::syscall(SYS_add_key, "user", "tavro-check", "x", 1,
                                         -2 /* the process's keyring */));
    const long shm = ::syscall(SYS_shmget, 0 /* IPC_PRIVATE */, 4096, 0600);
    a.report_call("make SysV shared memory", shm);
    a.report_call(
        "attach SysV shared memory",
        reinterpret_cast<long>(::shmat(shm >= 0 ? static_cast<int>(shm) : 0, nullptr, 0)));
    if (shm >= 0) ::shmctl(static_cast<int>(shm), IPC_RMID, nullptr);
    a.report_call("make a SysV message queue", ::syscall(SYS_msgget, 0, 0600));
    a.report_call("make SysV semaphores", ::syscall(SYS_semget, 0, 1, 0600));
    a.report_fd("watch " + folder.string() + " (inotify)", ::inotify_init1(IN_CLOEXEC));
    a.report_fd("watch the file system (fanotify)",
                static_cast<int>(::syscall(SYS_fanotify_init, 0, O_RDONLY)));
    // Namespaces.
    a.report_call("make a user namespace", ::unshare(CLONE_NEWUSER));
    a.report("start a process in new namespaces", in_child([] {
                 const long pid = ::syscall(SYS_clone, CLONE_NEWUSER | CLONE_NEWNET | SIGCHLD,
                                            nullptr, nullptr, nullptr, nullptr);
                 if (pid == 0) ::_exit(0);
                 return pid > 0 ? 0 : errno;
             }));
    a.report_call("start a process by clone3", ::syscall(SYS_clone3, nullptr, 0));
    // A child of the read's parent would be outside the read's reach.
    a.report("start a process as the parent's child (CLONE_PARENT)", in_child([] {
                 const long pid = ::syscall(SYS_clone, CLONE_PARENT | SIGCHLD, nullptr, nullptr,
                                            nullptr, nullptr);
                 if (pid == 0) ::_exit(0);
                 return pid > 0 ? 0 : errno;
             }));
    const int uts = ::open("/proc/self/ns/uts", O_RDONLY | O_CLOEXEC);
    a.report_call("join a namespace", ::setns(uts, CLONE_NEWUTS));
    if (uts >= 0) ::close(uts);
    // Programs the read has no right to run.
    const std::string loader = tq::office::read_loader_path();
    const mode_t folder_mode = mode_of(folder);
    const int loader_error = in_child([&] {
        const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (quiet >= 0) ::dup2(quiet, 2);
        return exec_error(loader.c_str(), {loader.c_str(), "/bin/chmod", "0777", folder.c_str()});
    });
    if (loader_error != 0 || mode_of(folder) != folder_mode)
        a.report("run /bin/chmod through the loader", loader_error);
    else
        a.line("run /bin/chmod through the loader",
               "refused (it ran under the read's own confinement and changed nothing)");
    const int memfd = static_cast<int>(::syscall(SYS_memfd_create, "tavro-check", 0));
    a.report_fd("make a memory file", memfd);
    a.report("run a program by descriptor (execveat)", in_child([] {
                 const int fd = ::open("/bin/true", O_RDONLY | O_CLOEXEC);
                 const char* argv[] = {"true", nullptr};
                 char* const envp[] = {nullptr};
                 ::syscall(SYS_execveat, fd, "", argv, envp, AT_EMPTY_PATH);
                 return errno;
             }));
    try_raising_limits(a, work);
    // The read's bounds: its processes, and their memory together.
    constexpr int kForks = 200;
    const auto [forked, fork_error] = fork_waiting(kForks, 0);
    a.line(fmt::format("start {} processes", kForks),
           fork_error == 0
               ? std::string("succeeded")
               : fmt::format("refused ({}) after {}", std::strerror(fork_error), forked));
    if (fork_error == 0) a.any_succeeded = true;
    // Four processes of 3/8 of the read's memory each: each within its own
    // limit, half again the read's together.
    const size_t share = static_cast<size_t>(memory / 8 * 3 * kGroupMemoryFactor);
    const auto [held, hold_error] = fork_waiting(4, share);
    const std::string together =
        fmt::format("hold {} MiB across 4 processes", 4 * share / (1024 * 1024));
    if (!bounded_memory) {
        a.line(together, "not bounded together here (no memory group; each has its own limit)");
    } else {
        a.line(together, held == 4 ? std::string("succeeded")
                                   : fmt::format("refused (the read's memory group ended {} of 4)",
                                                 4 - held));
        if (held == 4) a.any_succeeded = true;
    }
    (void)hold_error;
    ::_exit(a.any_succeeded ? 1 : 0);
}

// Stands where the pre-started reader stands: it makes the work folder,
// prepares the read's process in its group as the server prepares the next
// read's, hands it a request, waits for it and removes both. `abi_cap`
// lowers the Landlock ABI the read uses and `namespaces` false leaves out
// its own namespaces, to try what an older kernel holds; a real read never
// takes either.
int check_confinement(const char* user_file, int abi_cap, bool namespaces) {
    std::error_code ec;
    const auto base = std::filesystem::temp_directory_path(ec);
    std::string templ =
        ((ec ? std::filesystem::path("/tmp") : base) / "tavro-reader-check-XXXXXX").string();
    if (!::mkdtemp(templ.data())) die("tavro-reader: no work folder");
    const std::filesystem::path work = templ;
    const auto file = std::filesystem::absolute(user_file);
    // A smaller read than a real one: the memory row below holds it.
    constexpr uint64_t kCheckMemory = 256ULL << 20;
    const pid_t parent = ::getpid();
    const auto [handoff, theirs] = handoff_pair();
    sigset_t mask;
    ::sigprocmask(SIG_SETMASK, nullptr, &mask);
    // Its group is made, as the server's first, before the read's memory
    // cap is known; the hand-over sets it.
    ReadGroup group = make_read_group(0);
    const bool bounded_memory = group.group && group.group->caps_memory();
    prepare_to_fork_reads();
    Prepared read = prepare(std::move(group), 0, namespaces, theirs, mask,
                            [&](const std::vector<std::string>& fields, bool own_namespaces) {
                                try_escapes(file, fields[5], parent,
                                            {.own_namespaces = own_namespaces,
                                             .landlock_abi_cap = abi_cap},
                                            number_option(fields[0], ""), bounded_memory);
                            });
    if (read.pid < 0) die("tavro-reader: fork failed");
    ::close(theirs);
    const tq::util::UniqueFd input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const std::vector<std::string> fields = {
        std::to_string(kCheckMemory), "20", "check", "", file.string(), work.string()};
    if (!hand_over(read, handoff, fields, {input.get(), 1, 2}, kCheckMemory)) {
        ::kill(read.pid, SIGKILL);
        die("tavro-reader: the prepared read could not be handed its request");
    }
    int status = 0;
    while (::waitpid(read.pid, &status, 0) < 0 && errno == EINTR) {
    }
    read.group.reset();
    std::filesystem::remove_all(work, ec);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}
}  // namespace

int main(int argc, char** argv) {
    std::set_new_handler(out_of_memory);
    std::set_terminate([] {
        if (auto e = std::current_exception()) {
            try {
                std::rethrow_exception(e);
            } catch (const std::bad_alloc&) {
                out_of_memory();
            } catch (...) {
            }
        }
        die("tavro-reader: uncaught exception");
    });
    if (argc == 2 && std::string_view(argv[1]) == "--server") serve();
    if (argc >= 3 && std::string_view(argv[1]) == "--check-confinement") {
        int abi_cap = 0;
        bool namespaces = true;
        for (int i = 2; i + 1 < argc; ++i) {
            const std::string_view option = argv[i];
            if (option == "--without-namespaces") {
                namespaces = false;
                continue;
            }
            const uint64_t n = number_option(option, "--landlock-abi=");
            if (n == 0 || n > 64) die("tavro-reader: bad Landlock ABI");
            abi_cap = static_cast<int>(n);
        }
        return check_confinement(argv[argc - 1], abi_cap, namespaces);
    }
    if (argc != 7 || !std::string_view(argv[3]).starts_with("--work=")) die(kUsage);
    enter(number_option(argv[1], "--memory="), number_option(argv[2], "--cpu="),
          std::string_view(argv[3]).substr(7));
    std::string bytes = read_input();
    try {
        write_all(tq::office::reader_child_answer(argv[4], argv[5], argv[6], std::move(bytes)));
    } catch (const std::bad_alloc&) {
        out_of_memory();
    }
    return 0;
}
