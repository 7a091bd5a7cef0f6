#pragma once
// The namespace sandbox of one-shot commands: bubblewrap with no network,
// a read-only system, the work folder bound read-write, private /tmp, /run and
// home, chosen paths masked, a new pid namespace and session; plus the
// per-user cgroup scope that caps memory and tasks where systemd allows it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tq::platform {

struct BwrapLayout {
    // Bound read-write at its own path; the command starts there.
    std::filesystem::path workdir;
    // The user's home folder, replaced by an empty one (skipped when empty or "/").
    std::filesystem::path real_home;
    // Masked even inside the work folder: folders get an empty tmpfs, files
    // /dev/null. Paths that do not exist are skipped.
    std::vector<std::filesystem::path> masked;
    // Bound read-only at their own paths over the emptied roots (a program
    // installed under the home folder). Paths that do not exist are skipped.
    std::vector<std::filesystem::path> read_only;
    // Size of each private tmpfs (/tmp, /run, the home and folder masks).
    uint64_t tmpfs_bytes = 128ull * 1024 * 1024;
    // Ends the command with the thread that started bwrap; a long-lived
    // server that ends when its own socket closes goes without.
    bool die_with_parent = true;
};

// HOME and TMPDIR as the command sees them inside.
inline constexpr const char* kBwrapHome = "/tmp/home";
inline constexpr const char* kBwrapTmp = "/tmp";

// The bwrap program when it is installed and the kernel lets it create its
// namespaces, the user namespace included (probed once per process by running
// `true` inside): process limits set inside then count only the sandbox.
std::optional<std::filesystem::path> usable_bwrap();

// The argument vector: bwrap, its options, "--", then `inner`.
std::vector<std::string> bwrap_argv(const std::filesystem::path& bwrap, const BwrapLayout& layout,
                                    const std::vector<std::string>& inner);

// "systemd-run --user --scope ..." with MemoryMax and TasksMax, to put in
// front of a command, when the user's systemd accepts transient scopes
// (probed once); empty otherwise.
std::vector<std::string> cgroup_scope_prefix(uint64_t memory_max_bytes, uint32_t tasks_max);

}  // namespace tq::platform
