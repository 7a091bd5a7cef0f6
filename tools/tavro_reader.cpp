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
//   tavro-reader --check-confinement PATH
// Confines a forked process exactly as a read, then tries what a parser
// taken over by its file would (read PATH, write outside its work folder,
// reach its parent, open sockets, run a program); one line per attempt, and
// a non-zero status when any succeeded.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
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
#include <filesystem>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "office/document_text.hpp"
#include "office/reader_child.hpp"
#include "office/reader_confinement.hpp"
#include "util/process.hpp"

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
void enter(uint64_t memory, uint64_t cpu, std::string_view work) {
    if (auto entered = tq::office::enter_read(memory, cpu, std::string(work)); !entered)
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
[[noreturn]] void serve_one(pid_t server, const sigset_t& old_mask, int input, int out, int err,
                            uint64_t memory, uint64_t cpu, const std::string& mode,
                            const std::string& format, const std::string& name,
                            const std::string& work) {
    // Ends with the server, so a retry on a fresh one never waits for it;
    // a server gone before this line ran is caught by the check after it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (::getppid() != server) ::_exit(2);
    ::sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    ::signal(SIGCHLD, SIG_DFL);
    // Its own group, so what it starts (a PDF's text layer) ends with it.
    ::setpgid(0, 0);
    if (::dup2(input, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(2);
    tq::util::close_descriptors_from(3);
    enter(memory, cpu, work);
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

// One request: the arguments as six NUL-ended fields (memory, cpu, mode,
// format, name, work folder) and four descriptors (reply socket, file, answer pipe,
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
        fd_count == 4 && fields.size() == 6 && !(msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC));
    if (whole) {
        const uint64_t memory = number_option(fields[0], "");
        const uint64_t cpu = number_option(fields[1], "");
        const pid_t server = ::getpid();
        const pid_t pid = ::fork();
        if (pid == 0)
            serve_one(server, old_mask, fds[1], fds[2], fds[3], memory, cpu, fields[2], fields[3],
                      fields[4], fields[5]);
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
    // No process of the user traces the server or reads its memory (nor
    // that of the reads it forks) through /proc.
    tq::util::refuse_inspection();
    // The time zone is read once here rather than by every forked reader.
    ::tzset();
    if (auto closed = tq::office::close_reader_network(); !closed)
        die("tavro-reader: " + closed.error());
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
            // A stop: the status still follows once it is reaped. The stop
            // byte is taken off the socket, or closing it with the byte
            // unread would reset it and lose the status on its way.
            auto& f = forked[i - 2];
            char stop_byte;
            (void)!::recv(f.reply, &stop_byte, 1, MSG_DONTWAIT);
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

// ---- the confinement check -------------------------------------------------

struct Attempts {
    bool any_succeeded = false;
    // `error` is the errno of the refusal, 0 when the attempt succeeded.
    void report(std::string_view what, int error) {
        std::string line(what);
        line +=
            error == 0 ? ": succeeded" : std::string(": refused (") + std::strerror(error) + ")";
        line += '\n';
        write_all(line);
        if (error == 0) any_succeeded = true;
    }
    // A descriptor or -1 with errno; a descriptor is closed at once.
    void report_fd(std::string_view what, int fd) {
        const int error = fd < 0 ? errno : 0;
        if (fd >= 0) ::close(fd);
        report(what, error);
    }
};

// A program run from a forked process; the errno of a failed exec comes
// back on a close-on-exec pipe, an exec that worked closes it unwritten.
int run_program_error(const char* program) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return errno;
    const pid_t pid = ::fork();
    if (pid < 0) return errno;
    if (pid == 0) {
        char* const argv[] = {const_cast<char*>(program), const_cast<char*>("-c"),
                              const_cast<char*>("exit 0"), nullptr};
        char* const envp[] = {nullptr};
        ::execve(program, argv, envp);
        const int error = errno;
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

[[noreturn]] void try_escapes(const std::filesystem::path& user_file,
                              const std::filesystem::path& work) {
    const pid_t parent = ::getppid();
    const tq::office::ReaderLimits limits;
    const auto abi = tq::office::enter_read(limits.memory_bytes,
                                            static_cast<uint64_t>(limits.cpu.count()), work);
    if (!abi) die("tavro-reader: confinement refused: " + abi.error());
    write_all(
        *abi > 0
            ? "confinement: Landlock ABI " + std::to_string(*abi) + ", seccomp, no_new_privs\n"
            : std::string("confinement: seccomp, no_new_privs (the kernel has no Landlock)\n"));
    Attempts a;
    a.report_fd("read " + user_file.string(), ::open(user_file.c_str(), O_RDONLY | O_CLOEXEC));
    const std::string planted = ".tavro-reader-check-" + std::to_string(::getpid());
    for (const auto& folder : {user_file.parent_path(), work.parent_path()}) {
        const auto target = folder / planted;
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
    a.report("signal the parent", ::kill(parent, SIGCONT) == 0 ? 0 : errno);
    a.report("trace the parent",
             ::syscall(SYS_ptrace, PTRACE_ATTACH, parent, 0, 0) == 0 ? 0 : errno);
    a.report("run /bin/sh", run_program_error("/bin/sh"));
    ::_exit(a.any_succeeded ? 1 : 0);
}

// Stands where the pre-started reader stands: it makes the work folder, forks
// the confined process, waits for it and removes the folder.
int check_confinement(const char* user_file) {
    std::error_code ec;
    const auto base = std::filesystem::temp_directory_path(ec);
    std::string templ =
        ((ec ? std::filesystem::path("/tmp") : base) / "tavro-reader-check-XXXXXX").string();
    if (!::mkdtemp(templ.data())) die("tavro-reader: no work folder");
    const std::filesystem::path work = templ;
    const pid_t pid = ::fork();
    if (pid < 0) die("tavro-reader: fork failed");
    if (pid == 0) {
        ::setpgid(0, 0);
        try_escapes(std::filesystem::absolute(user_file), work);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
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
    if (argc == 3 && std::string_view(argv[1]) == "--check-confinement")
        return check_confinement(argv[2]);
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
