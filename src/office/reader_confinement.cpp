#include "office/reader_confinement.hpp"

#include <fmt/format.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <span>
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

// No new sockets of any family (nor io_uring, which can open them).
constexpr long kNetworkCalls[] = {SYS_socket, SYS_socketpair, SYS_io_uring_setup};
// A read also may not reach another process or leave its group, so what it
// starts ends with it.
constexpr long kReadCalls[] = {SYS_socket, SYS_socketpair,       SYS_io_uring_setup,
                               SYS_ptrace, SYS_process_vm_readv, SYS_process_vm_writev,
                               SYS_setsid, SYS_setpgid};

// Refuses `calls` with EACCES for this process and all it starts; a call of
// another ABI is refused outright, so the filter cannot be stepped around.
Status refuse_calls(std::span<const long> calls) {
    std::vector<sock_filter> filter = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
#if defined(__x86_64__)
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000U, 0, 1),  // the x32 ABI
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
#endif
    };
    // Each match jumps over the checks after it and the allow, to the refusal.
    for (size_t i = 0; i < calls.size(); ++i)
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(calls[i]),
                                  static_cast<uint8_t>(calls.size() - i), 0));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA)));
    sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return fail(fmt::format("no_new_privs refused: {}", std::strerror(errno)));
    if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0)
        return fail(fmt::format("seccomp refused: {}", std::strerror(errno)));
    return ok();
}

Status set_read_limits(uint64_t memory, uint64_t cpu) {
    // The soft CPU limit signals, the hard one a second later kills.
    const rlimit cpu_limit{cpu, cpu + 1};
    if (cpu > 0 && ::setrlimit(RLIMIT_CPU, &cpu_limit) != 0)
        return fail(std::string("cpu limit refused"));
#if defined(__SANITIZE_ADDRESS__)
    // The sanitiser's shadow memory alone is larger than any address-space
    // limit; the launcher sets the sanitiser's own memory limits instead.
    (void)memory;
#else
    // Only the soft limit: a PDF's page OCR sets a higher one of its own.
    rlimit space{};
    if (::getrlimit(RLIMIT_AS, &space) != 0) return fail(std::string("memory limit unreadable"));
    space.rlim_cur = memory;
    if (space.rlim_max != RLIM_INFINITY && space.rlim_max < memory) space.rlim_cur = space.rlim_max;
    if (memory > 0 && ::setrlimit(RLIMIT_AS, &space) != 0)
        return fail(std::string("memory limit refused"));
#endif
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

}  // namespace

Result<int> enter_read(uint64_t memory_bytes, uint64_t cpu_seconds, const fs::path& work_dir) {
    TRY_VOID(set_read_limits(memory_bytes, cpu_seconds));
    if (!work_dir.is_absolute())
        return fail(fmt::format("work folder not absolute: {}", work_dir.string()));
    // Whatever wants a runtime, temporary or home folder (page images for
    // OCR, a font cache) finds the read's own.
    for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR", "HOME"})
        if (::setenv(name, work_dir.c_str(), 1) != 0) return fail(fmt::format("{} not set", name));
    util::keep_children_in_group();

    const int abi = platform::landlock_abi();
    if (abi > 0) {
        util::UniqueFd ruleset = TRY(platform::landlock_ruleset(read_paths(work_dir)));
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
            return fail(fmt::format("no_new_privs refused: {}", std::strerror(errno)));
        if (::syscall(SYS_landlock_restrict_self, ruleset.get(), 0U) != 0)
            return fail(fmt::format("Landlock refused: {}", std::strerror(errno)));
    }
    TRY_VOID(refuse_calls(kReadCalls));
    return abi;
}

Status close_reader_network() { return refuse_calls(kNetworkCalls); }

}  // namespace tq::office
