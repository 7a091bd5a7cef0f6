#include "platform/pids_cgroup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <system_error>
#include <thread>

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

// This process's group paths: the unified one ("0::/path") and the v1 pids one.
struct OwnGroups {
    std::optional<std::string> unified, pids;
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
                if (c == "pids") g.pids = path;
    }
    return g;
}

}  // namespace

Result<PidsCgroup> PidsCgroup::make(uint32_t max_tasks) {
    // A fresh group below `parent`; it removes itself again when its limit
    // cannot be written.
    auto make_in = [max_tasks](const fs::path& parent) -> Result<PidsCgroup> {
        const fs::path dir =
            parent / fmt::format("tq-sandbox-{}-{}", ::getpid(), g_group_number.fetch_add(1));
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
            if (auto g = make_in(here)) return g;
    }
    if (own.pids && fs::is_directory(root / "pids", ec))
        return make_in(root / "pids" / own.pids->substr(1));
    return fail("no pids cgroup controller this process may use");
}

PidsCgroup::PidsCgroup(PidsCgroup&& other) noexcept : dir_(std::move(other.dir_)) { other.dir_.clear(); }

PidsCgroup::~PidsCgroup() {
    if (dir_.empty()) return;
    for (int i = 0; i < kRemoveAttempts; ++i) {
        if (::rmdir(dir_.c_str()) == 0 || errno != EBUSY) return;
        std::this_thread::sleep_for(kRemoveWait);
    }
}

Result<util::UniqueFd> PidsCgroup::open_procs() const {
    const fs::path procs = dir_ / "cgroup.procs";
    util::UniqueFd fd(::open(procs.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) return fail(fmt::format("{}: {}", procs.string(), cgroup_errno_text(errno)));
    return fd;
}

}  // namespace tq::platform
