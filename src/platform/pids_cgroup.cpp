#include "platform/pids_cgroup.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/pid_owner.hpp"
#include "util/text.hpp"

namespace tq::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCgroupRoot = "/sys/fs/cgroup";
// Tasks of a killed tree can take a moment to leave the group.
constexpr int kRemoveAttempts = 50;
constexpr auto kRemoveWait = std::chrono::milliseconds(10);

std::atomic<uint64_t> g_group_number{0};

std::string cgroup_errno_text(int e) { return std::generic_category().message(e); }

Status write_text(const fs::path& file, std::string_view text) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return fail(fmt::format("{}: {}", file.string(), cgroup_errno_text(errno)));
    const ssize_t n = ::write(fd, text.data(), text.size());
    const int err = errno;
    ::close(fd);
    if (n != static_cast<ssize_t>(text.size()))
        return fail(fmt::format("{}: {}", file.string(), cgroup_errno_text(n < 0 ? err : EIO)));
    return ok();
}

bool lists_word(const fs::path& file, std::string_view word) {
    std::ifstream in(file);
    std::string w;
    while (in >> w)
        if (w == word) return true;
    return false;
}

// This process's group paths: the unified one ("0::/path") and the v1 pids
// and memory ones.
struct OwnGroups {
    std::optional<std::string> unified, pids, memory;
};

OwnGroups own_groups() {
    OwnGroups g;
    std::ifstream in("/proc/self/cgroup");
    std::string line;
    while (std::getline(in, line)) {
        const auto a = line.find(':');
        const auto b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        const std::string controllers = line.substr(a + 1, b - a - 1);
        std::string path = line.substr(b + 1);
        if (path.empty() || path.front() != '/' || path.find("/..") != std::string::npos) continue;
        if (line.starts_with("0::") && controllers.empty())
            g.unified = path;
        else
            for (const auto& c : util::split(controllers, ","))
                if (c == "pids")
                    g.pids = path;
                else if (c == "memory")
                    g.memory = path;
    }
    return g;
}


constexpr std::string_view kGroupPrefix = "tq-sandbox-";

// A host in another pid namespace (a container, a test's private one) sees
// other pids: the group's name carries the namespace its pid belongs to, so
// no host takes a live group of another namespace for a dead one's.
std::string group_name() {
    return fmt::format("{}{}-{}-{}", kGroupPrefix, ::getpid(), g_group_number.fetch_add(1), own_pid_namespace());
}

// Who made a group of ours: "<pid>-<number>" and, in names that carry one,
// "-<pid namespace>".
std::optional<PidOwner> group_owner(std::string_view name) {
    if (!name.starts_with(kGroupPrefix)) return std::nullopt;
    name.remove_prefix(kGroupPrefix.size());
    const auto parts = util::split(name, "-");
    if (parts.size() < 2 || parts.size() > 3 || parts[1].empty() ||
        !std::all_of(parts[1].begin(), parts[1].end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return parse_pid_owner(parts.size() == 3 ? parts[0] + "-" + parts[2] : parts[0]);
}

bool holds_tasks(const fs::path& dir) {
    std::ifstream in(dir / "cgroup.procs");
    long pid = 0;
    return static_cast<bool>(in >> pid);
}

// Ends every task of a group: at once through cgroup.kill where the kernel
// has it, else one by one from cgroup.procs (a fork meanwhile is caught by
// the next round).
void kill_members(const fs::path& dir) {
    std::error_code ec;
    if (fs::exists(dir / "cgroup.kill", ec) && write_text(dir / "cgroup.kill", "1")) return;
    for (int round = 0; round < 4; ++round) {
        std::ifstream in(dir / "cgroup.procs");
        bool any = false;
        for (long pid = 0; in >> pid;)
            if (pid > 0 && pid != ::getpid()) {
                any = true;
                (void)::kill(static_cast<pid_t>(pid), SIGKILL);
            }
        if (!any) return;
    }
}

void remove_group(const fs::path& dir) {
    if (dir.empty()) return;
    kill_members(dir);
    for (int i = 0; i < kRemoveAttempts; ++i) {
        if (::rmdir(dir.c_str()) == 0 || errno != EBUSY) return;
        std::this_thread::sleep_for(kRemoveWait);
    }
}

// The folders our groups are made in.
std::vector<fs::path> group_parents() {
    const OwnGroups own = own_groups();
    const fs::path root(kCgroupRoot);
    std::vector<fs::path> out;
    if (own.unified) out.push_back(root / own.unified->substr(1));
    if (own.pids) out.push_back(root / "pids" / own.pids->substr(1));
    if (own.memory) out.push_back(root / "memory" / own.memory->substr(1));
    return out;
}

}  // namespace

Result<PidsCgroup> PidsCgroup::make(uint32_t max_tasks, uint64_t max_memory) {
    const std::string name = group_name();
    // A fresh group below `parent`; it removes itself again when its limit
    // cannot be written.
    auto make_in = [&](const fs::path& parent) -> Result<PidsCgroup> {
        const fs::path dir = parent / name;
        if (::mkdir(dir.c_str(), 0700) != 0)
            return fail(fmt::format("{}: {}", dir.string(), cgroup_errno_text(errno)));
        PidsCgroup group(dir);
        TRY_VOID(write_text(dir / "pids.max", std::to_string(max_tasks)));
        return group;
    };
    const OwnGroups own = own_groups();
    const fs::path root(kCgroupRoot);
    std::error_code ec;
    // A unified hierarchy where the pids controller is handed down to us.
    if (own.unified && fs::exists(root / "cgroup.controllers", ec)) {
        const fs::path here = root / own.unified->substr(1);
        if (lists_word(here / "cgroup.subtree_control", "pids"))
            if (auto g = make_in(here)) {
                if (lists_word(here / "cgroup.subtree_control", "memory"))
                    g->memory_capped_ =
                        static_cast<bool>(write_text(g->dir_ / "memory.max", std::to_string(max_memory)));
                return g;
            }
    }
    if (!own.pids || !fs::is_directory(root / "pids", ec)) return fail("no pids cgroup controller this process may use");
    auto g = TRY(make_in(root / "pids" / own.pids->substr(1)));
    // The v1 memory hierarchy is apart: a group of the same name there.
    if (own.memory && fs::is_directory(root / "memory", ec)) {
        const fs::path dir = root / "memory" / own.memory->substr(1) / name;
        if (::mkdir(dir.c_str(), 0700) == 0) {
            g.memory_dir_ = dir;
            g.memory_capped_ = static_cast<bool>(write_text(dir / "memory.limit_in_bytes", std::to_string(max_memory)));
            if (!g.memory_capped_) {
                (void)::rmdir(dir.c_str());
                g.memory_dir_.clear();
            }
        }
    }
    return g;
}

size_t PidsCgroup::remove_stale() {
    size_t removed = 0;
    for (const auto& parent : group_parents()) {
        std::error_code ec;
        for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
            const auto owner = group_owner(it->path().filename().native());
            if (!owner) continue;
            std::error_code dir_ec;
            if (!it->is_directory(dir_ec)) continue;
            if (!left_behind(*owner, it->path(), holds_tasks(it->path()))) continue;
            remove_group(it->path());
            removed += !fs::exists(it->path(), dir_ec);
        }
    }
    return removed;
}

Status PidsCgroup::set_max_memory(uint64_t max_memory) {
    if (!memory_capped_) return ok();
    const std::string bytes = std::to_string(max_memory);
    return memory_dir_.empty() ? write_text(dir_ / "memory.max", bytes)
                               : write_text(memory_dir_ / "memory.limit_in_bytes", bytes);
}

PidsCgroup::PidsCgroup(PidsCgroup&& other) noexcept
    : dir_(std::move(other.dir_)), memory_dir_(std::move(other.memory_dir_)), memory_capped_(other.memory_capped_) {
    other.dir_.clear();
    other.memory_dir_.clear();
}

PidsCgroup::~PidsCgroup() {
    remove_group(dir_);
    remove_group(memory_dir_);
}

Result<util::UniqueFd> PidsCgroup::open_memory_procs() const {
    if (memory_dir_.empty()) return fail("no memory group");
    const fs::path procs = memory_dir_ / "cgroup.procs";
    util::UniqueFd fd(::open(procs.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) return fail(fmt::format("{}: {}", procs.string(), cgroup_errno_text(errno)));
    return fd;
}

Result<util::UniqueFd> PidsCgroup::open_procs() const {
    const fs::path procs = dir_ / "cgroup.procs";
    util::UniqueFd fd(::open(procs.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) return fail(fmt::format("{}: {}", procs.string(), cgroup_errno_text(errno)));
    return fd;
}

}  // namespace tq::platform
