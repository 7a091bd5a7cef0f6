// The document reader child: one file on stdin, its answer on stdout.
//   tavro-reader --memory=BYTES --cpu=SECONDS MODE FORMAT NAME
// The limits are set and the network is closed before a byte of the file
// is read; an allocation that fails ends the program with its own status.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <string_view>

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
