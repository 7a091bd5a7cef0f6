#pragma once
// A cgroup of its own for one child tree, capping its tasks and, where the
// memory controller is ours to use, its memory. The process limit
// (RLIMIT_NPROC) never binds uid 0, inside a user namespace or not, so a
// program running as root caps a child's tasks this way instead.
#include <cstdint>
#include <filesystem>

#include "util/result.hpp"
#include "util/unique_fd.hpp"

namespace tq::platform {

class PidsCgroup {
  public:
    // A fresh group under this process's own one (cgroup v2 when its pids
    // controller is delegated there, else the v1 pids hierarchy), holding
    // at most `max_tasks` tasks and, where the memory controller can be
    // used (the same v2 group, or a v1 memory group beside it), at most
    // `max_memory` bytes. Fails when no pids group can be made (no rights,
    // no controller).
    static Result<PidsCgroup> make(uint32_t max_tasks, uint64_t max_memory);

    // Removes the groups that earlier runs of this program left behind
    // (named after a process that is gone), ending any task still in them.
    // Answers how many were removed.
    static size_t remove_stale();

    PidsCgroup(PidsCgroup&& other) noexcept;
    PidsCgroup& operator=(PidsCgroup&&) = delete;
    PidsCgroup(const PidsCgroup&) = delete;
    PidsCgroup& operator=(const PidsCgroup&) = delete;
    // Ends whatever is still in the group, then removes it.
    ~PidsCgroup();

    const std::filesystem::path& dir() const { return dir_; }
    // True when the child's memory is capped too.
    bool caps_memory() const { return memory_capped_; }
    // Sets the memory cap anew, for a group made before its child's cap was
    // known; nothing to do where the group caps no memory.
    Status set_max_memory(uint64_t max_memory);

    // The group's cgroup.procs, open for writing: a child writes "0" to it
    // before exec (ProcessSpec::cgroup_procs_fd), so all it starts counts.
    Result<util::UniqueFd> open_procs() const;
    // The v1 memory group's cgroup.procs, when the memory cap lives apart.
    Result<util::UniqueFd> open_memory_procs() const;
    bool has_memory_group() const { return !memory_dir_.empty(); }
    const std::filesystem::path& memory_dir() const { return memory_dir_; }

  private:
    explicit PidsCgroup(std::filesystem::path dir) : dir_(std::move(dir)) {}
    std::filesystem::path dir_;
    std::filesystem::path memory_dir_;  // v1 only
    bool memory_capped_ = false;
};

}  // namespace tq::platform
