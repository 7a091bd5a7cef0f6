#pragma once
// Running outside programs: an argument vector (never a shell string), an
// exact or inherited environment, a working folder, stdin bytes, a time
// limit, output caps that keep draining, a stop flag, and a process group
// that is killed as a whole. Every child is reaped.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"
#include "util/unique_fd.hpp"

namespace tq::util {

// Exact environment of a child: NAME, value pairs in the order given.
using Environment = std::vector<std::pair<std::string, std::string>>;

// This process's environment in its order, with only the names `keep`
// accepts (every name when `keep` is empty). Entries without a name or an
// "=" are never passed on: no program could be given them.
Environment inherited_environment(const std::function<bool(std::string_view name)>& keep = {});
// This process's environment with `name` set to `value` (added last).
Environment inherited_environment_with(const std::string& name, std::string value);

struct ProcessSpec {
    // argv[0] is an absolute or explicit ("./x") path; nothing is looked up here.
    std::vector<std::string> argv;
    // nullopt inherits this process's environment; a value is the whole of it.
    std::optional<Environment> env;
    // Empty keeps this process's working folder.
    std::filesystem::path cwd;
    // nullopt connects stdin to /dev/null.
    std::optional<std::string> stdin_data;
    // Zero means no limit.
    std::chrono::milliseconds time_limit{0};
    // Bytes kept per stream; the rest is read and dropped so the child never blocks.
    std::size_t stdout_cap = std::numeric_limits<std::size_t>::max();
    std::size_t stderr_cap = std::numeric_limits<std::size_t>::max();
    // Bytes kept from the end of stderr as well (ProcessResult::err_tail):
    // a program's closing complaint comes last, past any cap.
    std::size_t stderr_tail = 0;
    // Polled at least every 50 ms; true ends the run like a time-out.
    std::function<bool()> should_stop;
    const std::atomic<bool>* stop_flag = nullptr;
    // The child leads a new session instead of only a new process group.
    bool new_session = false;
    // When the main child exits, whatever it left running in its group is
    // killed, so a background grandchild holding the output pipes cannot
    // keep the run open.
    bool kill_group_on_exit = true;
    // After the main child has ended, how long to keep reading output that a
    // descendant outside the group still holds open.
    std::chrono::milliseconds drain_after_exit{500};
    // A keeper process stands between us and the child and ends every
    // descendant when the child ends (or the run is stopped), including those
    // that left the group with setsid: orphans come to the keeper, not to init.
    bool end_descendants = false;
    // A Landlock ruleset (see platform/landlock) the child restricts itself to,
    // with no_new_privs, right before exec; -1 for none.
    int landlock_ruleset_fd = -1;
    // RLIMIT_NPROC set in the child before exec; 0 leaves it as it is.
    uint64_t task_limit = 0;
    // An open cgroup.procs file the child moves itself into first, so all it
    // starts is counted there; -1 for none.
    int cgroup_procs_fd = -1;
    // A second one, for a controller kept in a hierarchy of its own (the v1
    // memory groups); -1 for none.
    int memory_cgroup_procs_fd = -1;
    // RLIMIT_AS in bytes set in the child before exec, so a parser of
    // untrusted input fails its allocations instead of eating the machine;
    // 0 leaves it as it is.
    uint64_t address_space_limit = 0;
    // RLIMIT_CPU in seconds set in the child before exec: the soft limit
    // signals SIGXCPU, the hard one a second later kills. Never above a
    // hard limit this process already has (only lowered there); 0 leaves
    // it as it is.
    uint64_t cpu_seconds_limit = 0;
};

struct ProcessResult {
    int exit_code = -1;   // the exit status; -1 when ended by a signal
    int term_signal = 0;  // the signal that ended it; 0 when it exited
    bool timed_out = false;
    bool stopped = false;
    std::string out;
    std::string err;
    bool out_truncated = false;
    bool err_truncated = false;
    std::string err_tail;  // the last ProcessSpec::stderr_tail bytes of stderr
    std::uint64_t duration_ms = 0;

    bool exited() const { return term_signal == 0; }
    bool success() const { return term_signal == 0 && exit_code == 0 && !timed_out && !stopped; }
};

// Runs a child to its end (or its time limit or stop) and collects its output.
// An error means the child could not be started; anything after that is in
// the result.
Result<ProcessResult> run_process(const ProcessSpec& spec);

// Starts a long-lived helper this program does not own: double-forked into its
// own session, stdio on /dev/null, no inherited descriptors, signals reset.
// Answers the helper's pid; the intermediate child is reaped before returning.
Result<pid_t> spawn_detached(const std::vector<std::string>& argv,
                             const std::optional<Environment>& env = std::nullopt,
                             const std::filesystem::path& cwd = {});

// A long-lived child talking over pipes: it leads its own process group,
// its stdin and stdout are our pipe ends (close-on-exec), stderr is /dev/null.
struct PipedChild {
    pid_t pid = -1;
    UniqueFd stdin_fd;   // we write
    UniqueFd stdout_fd;  // we read
};

// Starts `argv` (argv[0] a path) with exactly `env`, in this process's
// working folder. An error means the child could not be started.
Result<PipedChild> spawn_piped(const std::vector<std::string>& argv, const Environment& env);

// A long-lived child whose stdin is our end of a SOCK_SEQPACKET socket pair
// (so descriptors can be handed to it), leading its own process group, with
// stdout and stderr on /dev/null.
struct SocketChild {
    pid_t pid = -1;
    UniqueFd socket;
};
Result<SocketChild> spawn_with_socket(const std::vector<std::string>& argv, const Environment& env);

// The output of a child started by someone else (a pre-started helper's
// fork): both pipes read until they end, `deadline` passes, or stdout goes
// past `stdout_cap`, which stops the reading there (the caller then stops
// the child).
struct PipeOutput {
    std::string out;
    std::string err_tail;  // the last `stderr_tail` bytes of stderr
    bool out_truncated = false;
    bool timed_out = false;
};
PipeOutput read_child_pipes(UniqueFd out, UniqueFd err, std::size_t stdout_cap, std::size_t stderr_tail,
                            std::chrono::steady_clock::time_point deadline);

// Writes all of `data` to a descriptor that does not stay full (a file, a
// memfd); false when a write fails.
bool write_whole(int fd, std::string_view data);

// From now on the children this process starts stay in its own process
// group (and a keeper in its session) instead of leading groups of their
// own, so whoever kills this process's group ends them too. For a process
// that is itself one disposable unit of work.
void keep_children_in_group();

// Closes every descriptor from `lowest` up: close_range where the kernel has
// it, else one by one up to the descriptor limit. Async-signal-safe.
void close_descriptors_from(int lowest);

// Whether the child has ended, without reaping it (so its group id stays ours
// until kill_and_reap). A child someone else reaped counts as ended.
bool child_has_ended(pid_t pid);

// SIGKILL to the child's whole process group, then waits for the child.
void kill_and_reap(pid_t pid);

// Makes this process not dumpable: no other process of the user (a reader
// taken over by its file, a helper gone wrong) may trace it, read its memory
// or environment or open its descriptors through /proc, and a crash leaves
// no core file with its keys. Programs it starts are dumpable again once
// they exec.
void refuse_inspection();

// Tasks (threads included) whose real uid is ours, as far as this pid
// namespace shows them: what RLIMIT_NPROC counts outside a user namespace
// of our own, so a bound on what a child may start sits that far above.
// A task the kernel counts but this namespace hides makes the bound
// tighter, never looser.
uint64_t user_task_count();

// Ignores SIGPIPE for the whole process, so a closed pipe or socket is an
// EPIPE error rather than death; children get the default back.
void ignore_sigpipe();

// Raises the soft limit on open descriptors to the hard one, so many
// connections at once do not make file saves fail; children get the soft
// limit back, since some still use select(). Answers the new soft limit.
uint64_t raise_descriptor_limit();

}  // namespace tq::util
