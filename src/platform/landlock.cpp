/*
 * Builds Landlock rulesets that limit which files, TCP ports and outside processes a process can
 * reach. Both public builders ask the kernel for its ABI version, create a ruleset that denies
 * everything it handles, then add one rule per allowed path. They return the ruleset as a
 * descriptor and do not enforce it themselves. The ABI version shapes each step, because the
 * kernel refuses rights it does not know or that the ruleset does not handle.
 */
#include "platform/landlock.hpp"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace tq::platform {

namespace {

// Rights by ABI version; the system header may predate the running kernel.
constexpr uint64_t kFsExecute = 1ULL << 0;
constexpr uint64_t kFsWriteFile = 1ULL << 1;
constexpr uint64_t kFsReadFile = 1ULL << 2;
constexpr uint64_t kFsReadDir = 1ULL << 3;
// Sets bits 0 to 12, the thirteen rights of the first ABI.
constexpr uint64_t kFsAbi1 = (1ULL << 13) - 1;  // execute .. make_sym
constexpr uint64_t kFsRefer = 1ULL << 13;        // ABI 2
constexpr uint64_t kFsTruncate = 1ULL << 14;     // ABI 3
constexpr uint64_t kFsIoctlDev = 1ULL << 15;     // ABI 5
constexpr uint64_t kNetBindTcp = 1ULL << 0;      // ABI 4
constexpr uint64_t kNetConnectTcp = 1ULL << 1;
constexpr uint64_t kScopeAbstractSocket = 1ULL << 0;  // ABI 6
constexpr uint64_t kScopeSignal = 1ULL << 1;
constexpr uint32_t kRulePathBeneath = 1;

// The attribute as the newest kernels read it; older ones get a prefix.
struct RulesetAttr {
    uint64_t handled_access_fs;
    uint64_t handled_access_net;
    uint64_t scoped;
};

// Packed to 12 bytes to match the kernel's own layout, which has no padding after the descriptor.
struct __attribute__((packed)) PathBeneathAttr {
    uint64_t allowed_access;
    int32_t parent_fd;
};

constexpr const char* kSystemFolders[] = {"/usr", "/bin", "/sbin", "/lib",  "/lib32", "/lib64",
                                          "/libx32", "/etc", "/opt", "/proc", "/sys"};
constexpr const char* kDevices[] = {"/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom",
                                    "/dev/tty"};

uint64_t fs_rights(int abi) {
    uint64_t r = kFsAbi1;
    if (abi >= 2) r |= kFsRefer;
    if (abi >= 3) r |= kFsTruncate;
    if (abi >= 5) r |= kFsIoctlDev;
    return r;
}

// Opens with O_PATH, which needs no read permission on the target, and follows links, so a rule
// for a linked folder lands on the real one. When required is false, a path that is absent or out
// of reach is skipped, which lets one list serve differing systems. Other failures stop the build.
Status allow(int ruleset, const std::filesystem::path& path, uint64_t rights, bool required) {
    util::UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (!fd.open()) {
        if (!required && (errno == ENOENT || errno == ENOTDIR || errno == EACCES)) return ok();
        return fail(fmt::format("Landlock 无法打开 {}：{}", path.string(), std::strerror(errno)));
    }
    // Rights that only make sense on folders are refused on a file.
    struct stat st {};
    // A file passed with read_run keeps execute and read but loses kFsReadDir; with it the kernel
    // would reject the whole rule.
    if (::fstat(fd.get(), &st) == 0 && !S_ISDIR(st.st_mode))
        rights &= kFsExecute | kFsWriteFile | kFsReadFile | kFsTruncate | kFsIoctlDev;
    PathBeneathAttr attr{rights, fd.get()};
    if (::syscall(SYS_landlock_add_rule, ruleset, kRulePathBeneath, &attr, 0U) != 0)
        return fail(fmt::format("Landlock 规则添加失败（{}）：{}", path.string(), std::strerror(errno)));
    return ok();
}

}  // namespace

int landlock_abi() {
    // With a null attribute and this flag the call returns the ABI version instead of a
    // descriptor. It fails on kernels without Landlock or with it turned off, which becomes 0.
    const long v = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return v > 0 ? static_cast<int>(v) : 0;
}

namespace {

// A ruleset that handles every right the kernel knows, so whatever no rule
// allows is refused: files, TCP and (from ABI 6) signals and abstract
// sockets reaching outside.
Result<util::UniqueFd> empty_ruleset(int abi) {
    RulesetAttr attr{fs_rights(abi), 0, 0};
    // The size passed grows with the ABI: 8 bytes for files alone, 16 from ABI 4 with TCP, 24 from
    // ABI 6 with scopes.
    size_t size = sizeof(uint64_t);
    if (abi >= 4) {
        attr.handled_access_net = kNetBindTcp | kNetConnectTcp;
        size = 2 * sizeof(uint64_t);
    }
    if (abi >= 6) {
        attr.scoped = kScopeAbstractSocket | kScopeSignal;
        size = sizeof attr;
    }
    util::UniqueFd ruleset(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, size, 0U)));
    if (!ruleset.open()) return fail(fmt::format("Landlock 规则集创建失败：{}", std::strerror(errno)));
    return ruleset;
}

}  // namespace

Result<util::UniqueFd> sandbox_landlock_ruleset(
    const std::vector<std::filesystem::path>& read_write) {
    const int abi = landlock_abi();
    if (abi == 0) return fail(std::string("内核未提供 Landlock"));
    const uint64_t all_fs = fs_rights(abi);
    util::UniqueFd ruleset = TRY(empty_ruleset(abi));

    const uint64_t read_run = kFsExecute | kFsReadFile | kFsReadDir;
    for (const char* folder : kSystemFolders) TRY_VOID(allow(ruleset.get(), folder, read_run, false));
    // Truncate can be granted only from ABI 3, where the ruleset handles it; asking for it earlier
    // would make the rule fail.
    const uint64_t device = kFsReadFile | kFsWriteFile | (abi >= 3 ? kFsTruncate : 0);
    for (const char* dev : kDevices) TRY_VOID(allow(ruleset.get(), dev, device, false));
    // These folders get every handled file right, execute included, and a missing one is an error.
    for (const auto& folder : read_write) TRY_VOID(allow(ruleset.get(), folder, all_fs, true));
    return ruleset;
}

Result<util::UniqueFd> landlock_ruleset(const LandlockPaths& paths, int abi_cap) {
    int abi = landlock_abi();
    if (abi == 0) return fail(std::string("内核未提供 Landlock"));
    // The cap can only lower the version. With a cap of 3 on an ABI 6 kernel, TCP and scopes are
    // not handled, so the ruleset leaves them unrestricted.
    if (abi_cap > 0 && abi_cap < abi) abi = abi_cap;
    util::UniqueFd ruleset = TRY(empty_ruleset(abi));
    for (const auto& p : paths.read)
        TRY_VOID(allow(ruleset.get(), p, kFsReadFile | kFsReadDir, false));
    // kFsReadDir is left out, so a folder given here lets its files be run and read but not
    // listed.
    for (const auto& p : paths.execute)
        TRY_VOID(allow(ruleset.get(), p, kFsExecute | kFsReadFile, false));
    const uint64_t device = kFsReadFile | kFsWriteFile | (abi >= 3 ? kFsTruncate : 0);
    for (const auto& p : paths.devices) TRY_VOID(allow(ruleset.get(), p, device, false));
    // Execute is withheld, so a file written here cannot be run unless another rule grants execute
    // on its path.
    for (const auto& p : paths.read_write)
        TRY_VOID(allow(ruleset.get(), p, fs_rights(abi) & ~kFsExecute, true));
    return ruleset;
}

}  // namespace tq::platform
