// The document reader child: one file on stdin, its answer on stdout.
//   tavro-reader --memory=BYTES --cpu=SECONDS MODE FORMAT NAME
// The limits are set and the network is closed before a byte of the file
// is read; an allocation that fails ends the program with its own status.
//   tavro-reader --server
// The same, pre-started: requests come on stdin, a SOCK_SEQPACKET socket
// (see office/reader_child.cpp for the messages), and each file is read in
// a process forked for it alone that sets the limits first, so a read pays
// for a fork rather than for loading the program.
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "office/document_text.hpp"
#include "office/reader_child.hpp"

namespace {

#if defined(__x86_64__)
constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
#error "the reader child's system call filter knows x86-64 and AArch64"
#endif

[[noreturn]] void die(std::string_view why, int status = 2) {
    (void)!::write(2, why.data(), why.size());
    (void)!::write(2, "\n", 1);
    ::_exit(status);
}

[[noreturn]] void out_of_memory() {
    die("tavro-reader: out of memory", tq::office::kReaderOutOfMemoryExit);
}

// No new sockets of any family (and no io_uring, which can open them): the
// reader has no business on a network. A system call of another ABI is
// refused outright, so the filter cannot be stepped around.
void close_network() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
#if defined(__x86_64__)
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000U, 0, 1),  // the x32 ABI
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
#endif
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_io_uring_setup, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA)),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) die("tavro-reader: no_new_privs refused");
    if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0)
        die("tavro-reader: seccomp refused");
}

uint64_t number_option(std::string_view arg, std::string_view prefix) {
    if (!arg.starts_with(prefix))
        die("tavro-reader: usage: --memory=BYTES --cpu=SECONDS MODE FORMAT NAME");
    arg.remove_prefix(prefix.size());
    uint64_t n = 0;
    const auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), n);
    if (ec != std::errc() || end != arg.data() + arg.size()) die("tavro-reader: bad number");
    return n;
}

void set_limits(uint64_t memory, uint64_t cpu) {
    // The soft CPU limit signals, the hard one a second later kills.
    const rlimit cpu_limit{cpu, cpu + 1};
    if (cpu > 0 && ::setrlimit(RLIMIT_CPU, &cpu_limit) != 0) die("tavro-reader: cpu limit refused");
#if defined(__SANITIZE_ADDRESS__)
    // The sanitiser's shadow memory alone is larger than any address-space
    // limit; the launcher sets the sanitiser's own memory limits instead.
    (void)memory;
#else
    // Only the soft limit: a PDF's page OCR sets a higher one of its own.
    rlimit space{};
    if (::getrlimit(RLIMIT_AS, &space) != 0) die("tavro-reader: memory limit unreadable");
    space.rlim_cur = memory;
    if (space.rlim_max != RLIM_INFINITY && space.rlim_max < memory) space.rlim_cur = space.rlim_max;
    if (memory > 0 && ::setrlimit(RLIMIT_AS, &space) != 0)
        die("tavro-reader: memory limit refused");
#endif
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
};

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

// Runs in the forked process: the file and the answer pipes become stdio,
// every other descriptor goes, the limits are set, then the file is read.
[[noreturn]] void serve_one(const sigset_t& old_mask, int input, int out, int err, uint64_t memory,
                            uint64_t cpu, const std::string& mode, const std::string& format,
                            const std::string& name) {
    ::sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    ::signal(SIGCHLD, SIG_DFL);
    // Its own group, so what it starts (a PDF's text layer) ends with it.
    ::setpgid(0, 0);
    if (::dup2(input, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(2);
    // Kernels before 5.9 have no close_range: each descriptor then goes by hand.
    if (::close_range(3, ~0U, 0) != 0)
        for (int fd = 3; fd < 65536; ++fd) ::close(fd);
    set_limits(memory, cpu);
#if defined(__SANITIZE_ADDRESS__)
    if (memory > 0) watch_resident_memory(memory);
#endif
    std::string bytes = read_input();
    try {
        write_all(tq::office::reader_child_answer(mode, format, name, std::move(bytes)));
    } catch (const std::bad_alloc&) {
        out_of_memory();
    }
    ::_exit(0);
}

void send_all(int fd, const void* data, size_t size) {
    (void)!::send(fd, data, size, MSG_NOSIGNAL);
}

// One request: the arguments as five NUL-ended fields (memory, cpu, mode,
// format, name) and four descriptors (reply socket, file, answer pipe,
// error pipe). The reply socket gets the pid, then the wait status; a byte
// or a close from the other side stops the read.
void take_request(int control, const sigset_t& old_mask, std::vector<Forked>& forked) {
    std::vector<char> buf(16384);
    iovec iov{buf.data(), buf.size()};
    alignas(cmsghdr) char space[CMSG_SPACE(4 * sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = space;
    msg.msg_controllen = sizeof space;
    const ssize_t n = ::recvmsg(control, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) return;
    if (n <= 0) {
        // The host is gone: so are the reads it asked for.
        for (const auto& f : forked) ::kill(-f.pid, SIGKILL);
        ::_exit(0);
    }
    int fds[4] = {-1, -1, -1, -1};
    size_t fd_count = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            if (fd_count < 4)
                fds[fd_count++] = fd;
            else
                ::close(fd);
        }
    }
    std::vector<std::string> fields;
    std::string_view rest(buf.data(), static_cast<size_t>(n));
    while (!rest.empty()) {
        const auto end = rest.find('\0');
        if (end == std::string_view::npos) break;
        fields.emplace_back(rest.substr(0, end));
        rest.remove_prefix(end + 1);
    }
    const bool whole =
        fd_count == 4 && fields.size() == 5 && !(msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC));
    if (whole) {
        const uint64_t memory = number_option(fields[0], "");
        const uint64_t cpu = number_option(fields[1], "");
        const pid_t pid = ::fork();
        if (pid == 0)
            serve_one(old_mask, fds[1], fds[2], fds[3], memory, cpu, fields[2], fields[3],
                      fields[4]);
        if (pid > 0) {
            // Set here too: a stop that comes before the child's own setpgid
            // must still find its group.
            ::setpgid(pid, pid);
            const int32_t id = pid;
            send_all(fds[0], &id, sizeof id);
            forked.push_back({pid, fds[0]});
            fds[0] = -1;
        }
    }
    // A refused request closes its reply socket unanswered.
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
}

void reap(std::vector<Forked>& forked) {
    for (;;) {
        int status = 0;
        rusage usage{};
        const pid_t pid = ::wait4(-1, &status, WNOHANG, &usage);
        if (pid <= 0) return;
        for (auto it = forked.begin(); it != forked.end(); ++it) {
            if (it->pid != pid) continue;
            // Whatever it left running in its group goes with it.
            ::kill(-pid, SIGKILL);
            // The wait status and the read's peak resident memory (KiB).
            const int64_t end[2] = {status, usage.ru_maxrss};
            send_all(it->reply, end, sizeof end);
            ::close(it->reply);
            forked.erase(it);
            break;
        }
    }
}

[[noreturn]] void serve() {
    sigset_t chld;
    sigset_t old_mask;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    if (::sigprocmask(SIG_BLOCK, &chld, &old_mask) != 0) die("tavro-reader: signal mask refused");
    const int children = ::signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);
    if (children < 0) die("tavro-reader: signalfd refused");
    // The time zone is read once here rather than by every forked reader.
    ::tzset();
    close_network();
    std::vector<Forked> forked;
    std::vector<pollfd> fds;
    for (;;) {
        fds.assign({{0, POLLIN, 0}, {children, POLLIN, 0}});
        for (const auto& f : forked) fds.push_back({f.stop_asked ? -1 : f.reply, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            die("tavro-reader: poll failed");
        }
        for (size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            // A stop: the status still follows once it is reaped.
            auto& f = forked[i - 2];
            ::kill(-f.pid, SIGKILL);
            ::kill(f.pid, SIGKILL);
            f.stop_asked = true;
        }
        if (fds[1].revents != 0) {
            signalfd_siginfo info;
            while (::read(children, &info, sizeof info) > 0) {
            }
            reap(forked);
        }
        if (fds[0].revents != 0) take_request(0, old_mask, forked);
    }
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
    if (argc != 6) die("tavro-reader: usage: --memory=BYTES --cpu=SECONDS MODE FORMAT NAME");
    set_limits(number_option(argv[1], "--memory="), number_option(argv[2], "--cpu="));
    close_network();
    std::string bytes = read_input();
    try {
        write_all(tq::office::reader_child_answer(argv[3], argv[4], argv[5], std::move(bytes)));
    } catch (const std::bad_alloc&) {
        out_of_memory();
    }
    return 0;
}
