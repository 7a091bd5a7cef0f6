#pragma once
// A pids cgroup of its own for one child tree. The process limit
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
    // at most `max_tasks` tasks. Fails when neither can be made (no rights,
    // no controller).
    static Result<PidsCgroup> make(uint32_t max_tasks);

    PidsCgroup(PidsCgroup&& other) noexcept;
    PidsCgroup& operator=(PidsCgroup&&) = delete;
    PidsCgroup(const PidsCgroup&) = delete;
    PidsCgroup& operator=(const PidsCgroup&) = delete;
    // Removes the group; its tasks must have ended by then.
    ~PidsCgroup();

    const std::filesystem::path& dir() const { return dir_; }

    // The group's cgroup.procs, open for writing: a child writes "0" to it
    // before exec (ProcessSpec::cgroup_procs_fd), so all it starts counts.
    Result<util::UniqueFd> open_procs() const;

  private:
    explicit PidsCgroup(std::filesystem::path dir) : dir_(std::move(dir)) {}
    std::filesystem::path dir_;
};

}  // namespace tq::platform
