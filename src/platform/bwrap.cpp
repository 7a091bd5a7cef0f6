/*
 * Builds command lines for confined runs; the only programs it starts itself are short probes.
 * usable_bwrap and cgroup_scope_prefix each look up a program, try it on /bin/true and keep the
 * outcome for the life of the process. bwrap_argv turns a layout into bubblewrap options, and
 * there the order of the options carries the logic: bubblewrap applies mounts in the order given,
 * so a later one covers an earlier one at the same place.
 */
#include "platform/bwrap.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <system_error>

#include "util/process.hpp"
#include "util/program_lookup.hpp"

namespace tq::platform {
namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kProbeLimit{5000};

// Compares whole path components, so /home/anna is not beneath /home/ann. A path counts as beneath
// itself, and nothing is beneath an empty root.
bool beneath(const fs::path& p, const fs::path& root) {
    if (root.empty()) return false;
    auto pi = p.begin();
    for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
        if (ri->empty()) continue;  // a trailing separator
        if (pi == p.end() || *pi != *ri) return false;
    }
    return true;
}

// Links are resolved so a mask or bind lands where the kernel will look.
fs::path resolved(const fs::path& p) {
    // The existing part of the path has its links resolved and the rest is only tidied, so a path
    // that does not exist still gets an answer.
    std::error_code ec;
    auto c = fs::weakly_canonical(p, ec);
    return ec ? p.lexically_normal() : c;
}

bool probe(const std::vector<std::string>& argv) {
    util::ProcessSpec spec;
    spec.argv = argv;
    spec.time_limit = kProbeLimit;
    spec.stdout_cap = 4096;
    spec.stderr_cap = 4096;
    auto r = util::run_process(spec);
    return r && r->success();
}

}  // namespace

std::optional<fs::path> usable_bwrap() {
    // Threads that arrive during the first probe wait for it. A negative outcome is kept too, so a
    // bwrap installed later is noticed only by a new process.
    static std::once_flag once;
    static std::optional<fs::path> found;
    std::call_once(once, [] {
        auto bwrap = util::find_program("bwrap");
        if (!bwrap) return;
        // Some kernels and containers refuse unprivileged user namespaces; then
        // every run would fail inside bwrap, so the caller falls back instead.
        if (probe({bwrap->string(), "--unshare-all", "--unshare-user", "--die-with-parent", "--ro-bind",
                   "/", "/", "--", "/bin/true"}))
            found = *bwrap;
    });
    return found;
}

std::vector<std::string> bwrap_argv(const fs::path& bwrap, const BwrapLayout& layout,
                                    const std::vector<std::string>& inner) {
    const fs::path work = resolved(layout.workdir);
    const fs::path home = layout.real_home.empty() ? fs::path{} : resolved(layout.real_home);
    std::vector<fs::path> hidden_roots = {"/tmp", "/run"};
    const std::string size = std::to_string(layout.tmpfs_bytes);
    // A home of "/" is left out, since an empty tmpfs there would cover the whole system.
    if (!home.empty() && home != "/") hidden_roots.push_back(home);

    // The host's root comes first as the read-only base; the fresh /dev and /proc, and every mount
    // added below, go on top of it.
    std::vector<std::string> a = {
        bwrap.string(),
        "--unshare-user",
        "--unshare-ipc",
        "--unshare-pid",
        "--unshare-net",
        "--unshare-uts",
        "--unshare-cgroup-try",
        "--new-session",
        "--ro-bind",
        "/",
        "/",
        "--dev",
        "/dev",
        "--proc",
        "/proc",
    };
    for (const auto& root : hidden_roots) {
        std::error_code ec;
        if (!fs::is_directory(root, ec)) continue;
        // --size holds only for the next --tmpfs, so it is repeated for each one.
        a.insert(a.end(), {"--size", size, "--tmpfs", root.string()});
    }
    if (layout.die_with_parent) a.push_back("--die-with-parent");
    // Must follow the tmpfs on /tmp, because the folder is created inside it.
    a.insert(a.end(), {"--dir", kBwrapHome});
    // Bound after the roots are emptied, so a program under the home folder shows through again.
    for (const auto& p : layout.read_only) {
        std::error_code ec;
        const fs::path r = resolved(p);
        if (fs::exists(r, ec)) a.insert(a.end(), {"--ro-bind", r.string(), r.string()});
    }

    // A mask still visible inside: under the work folder, or outside every
    // emptied root (those already hide what lies beneath them).
    auto visible = [&](const fs::path& m) {
        // With home /home/ann and work folder /home/ann/w, a mask on /home/ann/w/.env is visible
        // and needs a mount, while /home/ann/.ssh is already gone with the home.
        if (beneath(m, work)) return true;
        for (const auto& root : hidden_roots)
            if (beneath(m, root)) return false;
        return true;
    };
    auto mask = [&](const fs::path& m) {
        std::error_code ec;
        auto st = fs::status(m, ec);
        // A missing path is skipped, as its mount point would have to be created first, possibly
        // in a read-only tree.
        if (ec || !fs::exists(st)) return;
        if (fs::is_directory(st))
            a.insert(a.end(), {"--size", size, "--tmpfs", m.string()});
        else
            a.insert(a.end(), {"--ro-bind", "/dev/null", m.string()});
    };

    std::vector<fs::path> masks;
    for (const auto& m : layout.masked)
        if (!m.empty()) masks.push_back(resolved(m));
    // A mask that holds the work folder goes first, so the bind below punches
    // the work folder back through it; masks inside go after the bind.
    for (const auto& m : masks)
        if (beneath(work, m) && m != work && visible(m)) mask(m);
    // With work folder /data/w and a mask on /data, the tmpfs has just covered /data and this bind
    // brings /data/w back.
    a.insert(a.end(), {"--bind", work.string(), work.string()});
    // A mask equal to the work folder fails the tests of both loops and is dropped, so the work
    // folder itself stays usable.
    for (const auto& m : masks)
        if (!beneath(work, m) && visible(m)) mask(m);

    // The "--" ends bwrap's options, so an inner command starting with a dash is not read as one.
    a.insert(a.end(), {"--chdir", work.string(), "--"});
    a.insert(a.end(), inner.begin(), inner.end());
    return a;
}

std::vector<std::string> cgroup_scope_prefix(uint64_t memory_max_bytes, uint32_t tasks_max) {
    static std::once_flag once;
    static std::vector<std::string> prefix;
    std::call_once(once, [&] {
        auto run = util::find_program("systemd-run");
        if (!run) return;
        std::vector<std::string> p = {run->string(),
                                      "--user",
                                      "--scope",
                                      "--quiet",
                                      "--collect",
                                      "-p",
                                      fmt::format("MemoryMax={}", memory_max_bytes),
                                      "-p",
                                      fmt::format("TasksMax={}", tasks_max),
                                      "--"};
        // The probe runs the complete prefix, limits included, so a missing user session or a
        // refused property leaves the prefix empty.
        auto test = p;
        test.push_back("/bin/true");
        if (probe(test)) prefix = std::move(p);
    });
    return prefix;
}

}  // namespace tq::platform
