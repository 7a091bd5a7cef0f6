/*
 * Starts child processes from one permanent thread and later polls or kills them.
 * spawn_owned_child queues a task for the Launcher thread and blocks until fork_child has seen the
 * exec succeed or fail, so a returned pid already runs the new program. That pid stays a zombie
 * after its end until end_owned_child reaps it; peek_exit_code only looks, so it has to come
 * before that call.
 */
#include "platform/owned_child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace tq::platform {

namespace {

Result<pid_t> fork_child(const std::vector<std::string>& argv, const std::vector<int>& extra_fds) {
    if (argv.empty()) return fail("empty argument vector");
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Taken before the fork so the child can compare it with getppid().
    const pid_t parent = ::getpid();
    // Allocated before the fork: the child of a threaded process must not.
    std::vector<int> moved(extra_fds.size(), -1);
    // Reports an exec failure to the parent through a close-on-exec pipe.
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return fail(std::strerror(errno));
    pid_t pid = ::fork();
    if (pid < 0) {
        // Saved first, as the close calls may change errno.
        int e = errno;
        ::close(pipefd[0]);
        ::close(pipefd[1]);
        return fail(std::strerror(e));
    }
    // Parent and child both call setpgid, so the group exists whichever of them runs first.
    if (pid == 0) {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A parent that died before prctl took effect would never trigger the death signal; a
        // changed parent pid reveals that.
        if (::getppid() != parent) ::_exit(127);
        // Exec keeps the signal mask and ignored signals, so the new program would otherwise
        // inherit the launcher thread's.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        int devnull = ::open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            ::dup2(devnull, 0);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
        }
        // Nothing but stdio, the extra descriptors at 3.. and the error pipe
        // crosses exec. Everything is first moved above the target slots, so
        // no source is overwritten before it is copied.
        const int first_free = 3 + static_cast<int>(extra_fds.size());
        int keep = ::fcntl(pipefd[1], F_DUPFD_CLOEXEC, first_free);
        if (keep < 0) keep = pipefd[1];
        auto report_and_exit = [keep] {
            int e = errno;
            (void)!::write(keep, &e, sizeof e);
            ::_exit(127);
        };
        if (keep == pipefd[1] && !extra_fds.empty()) report_and_exit();
        for (size_t i = 0; i < extra_fds.size(); ++i) moved[i] = ::fcntl(extra_fds[i], F_DUPFD_CLOEXEC, first_free);
        // dup2 clears close-on-exec on the target, so slots 3 and up survive exec while the moved
        // copies do not.
        for (size_t i = 0; i < moved.size(); ++i)
            if (moved[i] < 0 || ::dup2(moved[i], 3 + static_cast<int>(i)) < 0) report_and_exit();
        for (int fd = first_free; fd < 1024; ++fd)
            if (fd != keep) ::close(fd);
        // The error pipe must stay open until exec. Below 1024 the loop has already spared it; at
        // 1500, say, the two ranges close 1024 to 1499 and 1501 upward.
        if (keep < 1024) {
            ::syscall(SYS_close_range, 1024U, ~0U, 0U);
        } else {
            ::syscall(SYS_close_range, 1024U, static_cast<unsigned>(keep - 1), 0U);
            ::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0U, 0U);
        }
        ::execve(args[0], args.data(), environ);
        report_and_exit();
    }
    ::setpgid(pid, pid);
    ::close(pipefd[1]);
    // A successful exec closes the child's pipe end and the read returns 0; a full int is the
    // errno of a failed step. The parent's own write end has to be closed first, or the end of
    // file would never come.
    int child_errno = 0;
    ssize_t n;
    do n = ::read(pipefd[0], &child_errno, sizeof child_errno);
    while (n < 0 && errno == EINTR);
    ::close(pipefd[0]);
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
        // The failed child is reaped here, since the caller gets no pid to wait for.
        int status = 0;
        ::waitpid(pid, &status, 0);
        return fail(std::strerror(child_errno));
    }
    return pid;
}

class Launcher {
public:
    Result<pid_t> run(std::vector<std::string> argv, std::vector<int> extra_fds) {
        std::packaged_task<Result<pid_t>()> task(
            [argv = std::move(argv), fds = std::move(extra_fds)] { return fork_child(argv, fds); });
        auto result = task.get_future();
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(task));
        }
        cv_.notify_one();
        // Blocks until loop() has run the task, so launches are handled one at a time in queue
        // order.
        return result.get();
    }

    static Launcher& instance() {
        // Never destroyed: its thread must live until the process ends.
        static Launcher* launcher = [] {
            auto* l = new Launcher;
            std::thread([l] { l->loop(); }).detach();
            return l;
        }();
        return *launcher;
    }

private:
    void loop() {
        for (;;) {
            std::packaged_task<Result<pid_t>()> task;
            {
                std::unique_lock lock(mutex_);
                // The predicate covers spurious wakeups and a task queued before the wait began.
                cv_.wait(lock, [&] { return !queue_.empty(); });
                task = std::move(queue_.front());
                queue_.pop_front();
            }
            // Run without the lock, so other threads can queue work during a fork.
            task();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::packaged_task<Result<pid_t>()>> queue_;
};

}  // namespace

Result<pid_t> spawn_owned_child(const std::vector<std::string>& argv, const std::vector<int>& extra_fds) {
    return Launcher::instance().run(argv, extra_fds);
}

std::optional<int> peek_exit_code(pid_t pid) {
    siginfo_t info{};
    // WNOWAIT leaves the child waitable, which keeps its pid from being reused before
    // end_owned_child. A failed waitid also gives -1.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return -1;
    // With WNOHANG a child still running leaves si_pid at the zero set above.
    if (info.si_pid == 0) return std::nullopt;
    return info.si_code == CLD_EXITED ? info.si_status : -1;
}

void end_owned_child(pid_t pid) {
    // kill(0) would hit our own group and kill(-1) nearly every process we may signal.
    if (pid <= 0) return;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace tq::platform
