#include "office/reader_confinement.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "automation/local_ocr.hpp"
#include "platform/landlock.hpp"
#include "util/process.hpp"
#include "util/program_lookup.hpp"

namespace tq::office {
namespace {

namespace fs = std::filesystem;

#if defined(__x86_64__)
constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
constexpr const char* kLoader = "/lib64/ld-linux-x86-64.so.2";
#elif defined(__aarch64__)
constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
constexpr const char* kLoader = "/lib/ld-linux-aarch64.so.1";
#else
#error "the reader's system call filter knows x86-64 and AArch64"
#endif

// ---- the filter program ------------------------------------------------------

constexpr uint32_t kAllow = SECCOMP_RET_ALLOW;
constexpr uint32_t refuse_with(int error) {
    return SECCOMP_RET_ERRNO | (static_cast<uint32_t>(error) & SECCOMP_RET_DATA);
}
// The low half of an argument: every call checked here reads its argument
// as an int (pid, option, descriptor command, fcntl flags) or reads only the
// low 32 bits of it (clone flags).
constexpr uint32_t low_half(size_t index) {
    return static_cast<uint32_t>(offsetof(seccomp_data, args) + index * sizeof(uint64_t));
}
constexpr uint32_t kArg0 = low_half(0);

class FilterProgram {
  public:
    FilterProgram() {
        code_ = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
#if defined(__x86_64__)
            BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000U, 0, 1),  // the x32 ABI
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
#endif
        };
    }
    // `call` answers `action`.
    void answer(long call, uint32_t action) {
        jump_unless(call, 1);
        code_.push_back(BPF_STMT(BPF_RET | BPF_K, action));
    }
    // `call` is allowed when the low half of its first argument is one of
    // `values`, else refused with EPERM.
    void allow_first_argument_in(long call, std::span<const uint32_t> values) {
        allow_argument_in(call, 0, values);
    }
    // The same for its argument `index`.
    void allow_argument_in(long call, size_t index, std::span<const uint32_t> values) {
        jump_unless(call, static_cast<uint8_t>(values.size() + 3));
        code_.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, low_half(index)));
        for (size_t i = 0; i < values.size(); ++i)
            code_.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, values[i],
                                     static_cast<uint8_t>(values.size() - i), 0));
        code_.push_back(BPF_STMT(BPF_RET | BPF_K, refuse_with(EPERM)));
        code_.push_back(BPF_STMT(BPF_RET | BPF_K, kAllow));
    }
    // `call` is allowed when its first argument has none of `bits`.
    void allow_first_argument_without(long call, uint32_t bits) {
        jump_unless(call, 4);
        code_.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArg0));
        code_.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, bits, 1, 0));
        code_.push_back(BPF_STMT(BPF_RET | BPF_K, kAllow));
        code_.push_back(BPF_STMT(BPF_RET | BPF_K, refuse_with(EPERM)));
    }
    // `call` is allowed when its argument 1 is one of `values`, or is
    // `checked` and its argument 2 has none of `bits`; else EPERM.
    void allow_command_in(long call, std::span<const uint32_t> values, uint32_t checked,
                          uint32_t bits) {
        const auto n = static_cast<uint8_t>(values.size());
        jump_unless(call, static_cast<uint8_t>(n + 7));
        code_.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, low_half(1)));
        for (uint8_t i = 0; i < n; ++i)
            code_.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, values[i],
                                     static_cast<uint8_t>(n - i + 3), 0));
        code_.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, checked, 1, 0));
        code_.push_back(BPF_STMT(BPF_RET | BPF_K, refuse_with(EPERM)));
        code_.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, low_half(2)));
        code_.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, bits, 1, 0));
        code_.push_back(BPF_STMT(BPF_RET | BPF_K, kAllow));
        code_.push_back(BPF_STMT(BPF_RET | BPF_K, refuse_with(EPERM)));
    }
    Status install(uint32_t otherwise) {
        code_.push_back(BPF_STMT(BPF_RET | BPF_K, otherwise));
        if (code_.size() > BPF_MAXINSNS) return fail(std::string("seccomp filter too long"));
        sock_fprog program{static_cast<unsigned short>(code_.size()), code_.data()};
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
            return fail(fmt::format("no_new_privs refused: {}", std::strerror(errno)));
        if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0)
            return fail(fmt::format("seccomp refused: {}", std::strerror(errno)));
        return ok();
    }

  private:
    // Goes on `skip` instructions past the next when the call is not `call`.
    // A rule's block always returns, so the next rule still finds the call
    // number loaded.
    void jump_unless(long call, uint8_t skip) {
        code_.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(call), 0, skip));
    }
    std::vector<sock_filter> code_;
};

// No new sockets of any family (nor io_uring, which can open them).
constexpr long kNetworkCalls[] = {SYS_socket, SYS_socketpair, SYS_io_uring_setup};

// ---- what a read may call ------------------------------------------------------
// Measured over DOCX, XLSX, ODS, a text PDF through pdftotext, a scanned
// PDF and a picture through the OCR helper, sanitised and optimised, and
// over XLS (text, tables and review), XLSB, EPUB, EML, ICS, RTF, text and
// a dense 600-dpi scan, sanitised. Every
// call not named is refused with EPERM. What stays out on purpose: metadata
// changes (chmod, chown, utimes, xattrs), the kernel keyring, SysV IPC,
// inotify and fanotify, new namespaces (unshare, setns), execveat and
// memfd_create, sockets and io_uring, tracing and other processes' memory
// (ptrace, process_vm_*, pidfd_getfd, pidfd_send_signal), a new group or
// session, mounts, BPF, perf and every privileged call.
constexpr long kReadCalls[] = {
    // Files: what Landlock lets the read open, under the work folder or read-only.
    SYS_read, SYS_write, SYS_readv, SYS_writev, SYS_pread64, SYS_pwrite64, SYS_lseek, SYS_openat,
    SYS_close, SYS_close_range, SYS_fstat, SYS_newfstatat, SYS_statx, SYS_statfs, SYS_fstatfs,
    SYS_faccessat, SYS_faccessat2, SYS_readlinkat, SYS_getdents64, SYS_getcwd, SYS_chdir,
    SYS_fchdir, SYS_dup, SYS_dup3, SYS_pipe2, SYS_ftruncate, SYS_fsync, SYS_fdatasync,
    SYS_fadvise64, SYS_fallocate, SYS_mkdirat, SYS_unlinkat, SYS_renameat, SYS_renameat2, SYS_umask,
    SYS_flock,
#if defined(__x86_64__)
    SYS_open, SYS_stat, SYS_lstat, SYS_access, SYS_readlink, SYS_getdents, SYS_dup2, SYS_pipe,
    SYS_mkdir, SYS_rmdir, SYS_unlink, SYS_rename, SYS_arch_prctl, SYS_poll, SYS_select, SYS_time,
    SYS_vfork,
#endif
    // Memory, threads and their synchronisation (the OCR engine, the sanitiser).
    SYS_brk, SYS_mmap, SYS_munmap, SYS_mprotect, SYS_mremap, SYS_madvise, SYS_futex,
    SYS_set_robust_list, SYS_get_robust_list, SYS_set_tid_address, SYS_rseq, SYS_sched_yield,
    SYS_sched_getaffinity, SYS_membarrier, SYS_getrandom,
    // Signals within the read, and waiting for what it started.
    SYS_rt_sigaction, SYS_rt_sigprocmask, SYS_rt_sigreturn, SYS_rt_sigtimedwait, SYS_rt_sigsuspend,
    SYS_rt_sigpending, SYS_sigaltstack, SYS_restart_syscall, SYS_wait4, SYS_waitid, SYS_pidfd_open,
    // Time, identity, limits and polling of its own descriptors.
    SYS_clock_gettime, SYS_clock_getres, SYS_clock_nanosleep, SYS_nanosleep, SYS_gettimeofday,
    SYS_getpid, SYS_gettid, SYS_getppid, SYS_getpgid, SYS_getuid, SYS_geteuid, SYS_getgid,
    SYS_getegid, SYS_getresuid, SYS_getresgid, SYS_getgroups, SYS_uname, SYS_getrusage, SYS_sysinfo,
    SYS_times, SYS_getrlimit, SYS_setrlimit, SYS_ppoll, SYS_pselect6,
    // Running pdftotext and the OCR helper (Landlock names what may run) and leaving.
    SYS_execve, SYS_exit, SYS_exit_group};

// The prctl options a read uses: thread names, its own dumpable and
// parent-death signals, no_new_privs (again) and the subreaper the helper
// runner keeps; nothing that changes capabilities, seccomp or another process.
constexpr uint32_t kPrctlOptions[] = {PR_SET_NAME,
                                      PR_GET_NAME,
                                      PR_SET_PDEATHSIG,
                                      PR_GET_PDEATHSIG,
                                      PR_SET_DUMPABLE,
                                      PR_GET_DUMPABLE,
                                      PR_SET_NO_NEW_PRIVS,
                                      PR_GET_NO_NEW_PRIVS,
                                      PR_SET_CHILD_SUBREAPER,
                                      PR_GET_CHILD_SUBREAPER,
                                      0x53564d41 /* PR_SET_VMA */};

// The ioctls a read uses: is this a terminal, and how much waits in a pipe.
constexpr uint32_t kIoctls[] = {TCGETS, TIOCGWINSZ, FIONREAD, FIONBIO, FIOCLEX};

// The fcntl commands a read uses: descriptor flags, copies, locks (SQLite,
// fontconfig's cache), pipe sizes and seals. F_SETFL only without O_ASYNC,
// and no owner, signal, lease or folder watch: each of those makes the
// kernel signal whatever process the read names.
constexpr uint32_t kFcntlCommands[] = {
    F_DUPFD,     F_DUPFD_CLOEXEC, F_GETFD,     F_SETFD,      F_GETFL,      F_GETLK,
    F_SETLK,     F_SETLKW,        F_OFD_GETLK, F_OFD_SETLK,  F_OFD_SETLKW, F_GETPIPE_SZ,
    F_SETPIPE_SZ, F_GET_SEALS,    F_ADD_SEALS};

// New namespaces, and a child made the read's parent's: that one would be
// the server's, outside the read's group and with no death signal, so it
// could outlive the server and the host.
constexpr uint32_t kRefusedCloneFlags = CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS |
                                        CLONE_NEWIPC | CLONE_NEWUSER | CLONE_NEWPID |
                                        CLONE_NEWNET | CLONE_PARENT;

Status install_read_filter(bool own_namespaces) {
    FilterProgram f;
    for (long call : kReadCalls) f.answer(call, kAllow);
    f.allow_first_argument_in(SYS_prctl, kPrctlOptions);
    // The request is argument 1; argument 0 is only the descriptor.
    f.allow_argument_in(SYS_ioctl, 1, kIoctls);
    f.allow_command_in(SYS_fcntl, kFcntlCommands, F_SETFL, O_ASYNC);
    // Its own limits only (pid 0), never another process's.
    const uint32_t self_only[] = {0};
    f.allow_first_argument_in(SYS_prlimit64, self_only);
    // Threads and children of its own, but no namespaces; clone3 passes its
    // flags in memory the filter cannot read, so the C library is told it is
    // missing and falls back to clone.
    f.allow_first_argument_without(SYS_clone, kRefusedCloneFlags);
    f.answer(SYS_clone3, refuse_with(ENOSYS));
    if (own_namespaces) {
        // The pid namespace holds only the read's processes: signals and
        // the pids they name stay inside it.
        f.answer(SYS_kill, kAllow);
        f.answer(SYS_tgkill, kAllow);
        f.answer(SYS_tkill, kAllow);
    } else {
        // Without one, signals go only to the read's own group (it leads
        // it) or itself: kill(-1) and other processes' pids are refused.
        const auto self = static_cast<uint32_t>(::getpid());
        const uint32_t own[] = {0, self, static_cast<uint32_t>(-static_cast<int32_t>(self))};
        f.allow_first_argument_in(SYS_kill, own);
        const uint32_t own_threads[] = {self};
        f.allow_first_argument_in(SYS_tgkill, own_threads);
    }
    return f.install(refuse_with(EPERM));
}

Status refuse_calls(std::span<const long> calls) {
    FilterProgram f;
    for (long call : calls) f.answer(call, refuse_with(EACCES));
    return f.install(kAllow);
}

// The read's CPU limit: `cpu` seconds soft, which signals. The hard limit
// a second past the larger of that and an OCR run's own, since the helper
// a read starts cannot raise its soft limit above the hard one it inherits.
rlimit read_cpu_limit(uint64_t cpu) {
    return {cpu, std::max<uint64_t>(cpu, automation::kOcrCpuSeconds) + 1};
}

Status set_read_limits(uint64_t memory, uint64_t cpu, bool own_namespaces) {
    const rlimit cpu_limit = read_cpu_limit(cpu);
    if (cpu > 0 && ::setrlimit(RLIMIT_CPU, &cpu_limit) != 0)
        return fail(std::string("cpu limit refused"));
    // In its own user namespace the kernel counts the read's tasks apart
    // from the user's others. Without one it counts every task of the
    // user, so the read may start kReadTasks more than the user runs now
    // (itself included). Outside a user namespace of its own the limit
    // never binds uid 0; root can make the namespaces (where it binds)
    // and the read's cgroup, so a read of root's is unbounded only where
    // the kernel refuses both.
    rlimit tasks{kReadTasks, kReadTasks};
    if (!own_namespaces && ::getuid() != 0) {
        if (::getrlimit(RLIMIT_NPROC, &tasks) != 0)
            return fail(std::string("task limit unreadable"));
        const rlim_t above = util::user_task_count() + kReadTasks;
        tasks.rlim_cur = std::min(tasks.rlim_cur, above);
        tasks.rlim_max = std::min(tasks.rlim_max, above);
    }
    if ((own_namespaces || ::getuid() != 0) && ::setrlimit(RLIMIT_NPROC, &tasks) != 0)
        return fail(std::string("task limit refused"));
    // Every limit is hard as well, so the read cannot raise one again; what
    // it starts (pdftotext, the OCR helper) runs within the read's own.
    const rlimit files{kReadFileBytes, kReadFileBytes};
    if (::setrlimit(RLIMIT_FSIZE, &files) != 0) return fail(std::string("file size limit refused"));
#if defined(__SANITIZE_ADDRESS__)
    // The sanitiser's shadow memory alone is larger than any address-space
    // limit; the launcher sets the sanitiser's own memory limits instead.
    (void)memory;
#else
    rlimit space{};
    if (::getrlimit(RLIMIT_AS, &space) != 0) return fail(std::string("memory limit unreadable"));
    if (space.rlim_max == RLIM_INFINITY || space.rlim_max > memory) space.rlim_max = memory;
    space.rlim_cur = space.rlim_max;
    if (memory > 0 && ::setrlimit(RLIMIT_AS, &space) != 0)
        return fail(std::string("memory limit refused"));
#endif
    // Root outside a user namespace of its own could still raise a hard
    // limit: the read, and whatever it runs, loses that right.
    if (!own_namespaces && ::geteuid() == 0) {
        if (::prctl(PR_CAPBSET_DROP, CAP_SYS_RESOURCE, 0, 0, 0) != 0)
            return fail(std::string("capability bound refused"));
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct caps[2] = {};
        if (::syscall(SYS_capget, &header, caps) != 0)
            return fail(std::string("capabilities unreadable"));
        auto& c = caps[CAP_SYS_RESOURCE / 32];
        const uint32_t bit = 1U << (CAP_SYS_RESOURCE % 32);
        c.effective &= ~bit;
        c.permitted &= ~bit;
        c.inheritable &= ~bit;
        if (::syscall(SYS_capset, &header, caps) != 0)
            return fail(std::string("capabilities refused"));
    }
    return ok();
}

// What a read and the helpers it starts need of the file system.
platform::LandlockPaths read_paths(const fs::path& work_dir) {
    platform::LandlockPaths p;
    std::error_code ec;
    const fs::path own_folder = fs::read_symlink("/proc/self/exe", ec).parent_path();
    // Libraries, fonts, poppler data and tessdata all live under /usr (the
    // /lib links lead there on a merged system, elsewhere they are folders).
    p.read = {"/usr", "/lib", "/lib64", "/lib32", "/libx32", "/etc/ld.so.cache", "/etc/fonts",
              "/etc/localtime", "/var/cache/fontconfig", "/proc/cpuinfo", "/proc/meminfo",
              "/sys/devices/system/cpu",
              // this process's own entries only, not the user's other processes
              "/proc/self"};
    if (!ec && !own_folder.empty()) p.read.push_back(own_folder);
    p.execute = {kLoader, automation::ocr_helper_path()};
    if (auto pdftotext = util::find_program("pdftotext")) p.execute.push_back(*pdftotext);
    p.devices = {"/dev/null", "/dev/zero", "/dev/urandom"};
    p.read_write = {work_dir};
    return p;
}

// ---- the read's own namespaces --------------------------------------------------

// Writes `text` to a file of /proc/self; async-signal-safe.
bool write_proc_self(const char* file, std::string_view text) {
    const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool whole = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return whole;
}

// "<id> <id> 1": our own id keeps its number inside; async-signal-safe.
std::string_view identity_map(char (&buf)[48], unsigned id) {
    char digits[12];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + id % 10);
        id /= 10;
    } while (id > 0);
    size_t at = 0;
    for (int copy = 0; copy < 2; ++copy) {
        for (size_t i = n; i > 0; --i) buf[at++] = digits[i - 1];
        buf[at++] = ' ';
    }
    buf[at++] = '1';
    return {buf, at};
}

// In the fresh namespaces: the same uid and gid as outside, no supplementary
// groups, and no capability now or after an exec.
bool settle_namespaces(uid_t uid, gid_t gid) {
    char buf[48];
    if (!write_proc_self("/proc/self/uid_map", identity_map(buf, uid))) return false;
    if (!write_proc_self("/proc/self/setgroups", "deny")) return false;
    if (!write_proc_self("/proc/self/gid_map", identity_map(buf, gid))) return false;
    // Up to the last capability this kernel knows (the next is EINVAL).
    for (int cap = 0; cap <= 63; ++cap) {
        if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) == 0) continue;
        if (errno == EINVAL && cap > 0) break;
        return false;
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[2] = {};
    return ::syscall(SYS_capset, &header, none) == 0;
}

}  // namespace

pid_t fork_read(bool& own_namespaces, bool try_namespaces) {
    // Once the kernel or its policy has refused the namespaces, every later
    // read takes the plain fork at once.
    static bool namespaces_refused = false;
    own_namespaces = false;
    int settled[2] = {-1, -1};
    if (try_namespaces && !namespaces_refused && ::pipe2(settled, O_CLOEXEC) == 0) {
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        // A raw clone: the C library's fork takes no namespace flags.
        const long pid = ::syscall(SYS_clone, CLONE_NEWUSER | CLONE_NEWPID | SIGCHLD, nullptr,
                                   nullptr, nullptr, nullptr);
        if (pid == 0) {
            // A process that is not dumpable has its /proc files owned by
            // root, its id maps among them: it is dumpable only while it
            // writes them, before it has read anything.
            const int dumpable = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
            if (dumpable == 0) ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
            // A policy may let the namespace be made but not settled (no
            // id map): the parent then forks plainly instead.
            char ok = settle_namespaces(uid, gid) ? 1 : 0;
            if (dumpable == 0 && ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) ok = 0;
            (void)!::write(settled[1], &ok, 1);
            if (!ok) ::_exit(0);
            ::close(settled[0]);
            ::close(settled[1]);
            own_namespaces = true;
            return 0;
        }
        ::close(settled[1]);
        char ok = 0;
        const bool answered = pid > 0 && ::read(settled[0], &ok, 1) == 1;
        ::close(settled[0]);
        if (answered && ok) return static_cast<pid_t>(pid);
        if (pid > 0) ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
        namespaces_refused = true;
    }
    // No user namespaces here: a plain fork, and the filter keeps signals
    // inside instead.
    return ::fork();
}

Result<int> enter_read(uint64_t memory_bytes, uint64_t cpu_seconds, const fs::path& work_dir,
                       const ReadScope& scope) {
    TRY_VOID(set_read_limits(memory_bytes, cpu_seconds, scope.own_namespaces));
    if (!work_dir.is_absolute())
        return fail(fmt::format("work folder not absolute: {}", work_dir.string()));
    // Whatever wants a runtime, temporary or home folder (page images for
    // OCR, a font cache) finds the read's own.
    for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR", "HOME"})
        if (::setenv(name, work_dir.c_str(), 1) != 0) return fail(fmt::format("{} not set", name));
    util::keep_children_in_group();

    int abi = platform::landlock_abi();
    if (scope.landlock_abi_cap > 0 && scope.landlock_abi_cap < abi) abi = scope.landlock_abi_cap;
    if (abi > 0) {
        util::UniqueFd ruleset =
            TRY(platform::landlock_ruleset(read_paths(work_dir), scope.landlock_abi_cap));
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
            return fail(fmt::format("no_new_privs refused: {}", std::strerror(errno)));
        if (::syscall(SYS_landlock_restrict_self, ruleset.get(), 0U) != 0)
            return fail(fmt::format("Landlock refused: {}", std::strerror(errno)));
    }
    TRY_VOID(install_read_filter(scope.own_namespaces));
    return abi;
}

const char* read_loader_path() { return kLoader; }

Status close_reader_network() { return refuse_calls(kNetworkCalls); }

}  // namespace tq::office
