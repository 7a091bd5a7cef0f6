// Runs a measurement in a forked child and hands its plain figures back
// through a pipe, so no run's memory or threads count in another's.
#pragma once
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <type_traits>

namespace tq::bench {

// False when the child died or sent nothing whole.
template <class Figures, class Fn>
bool in_child(Fn&& fn, Figures& out) {
    static_assert(std::is_trivially_copyable_v<Figures>);
    int fds[2];
    if (::pipe(fds) != 0) return false;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const Figures f = fn();
        (void)!::write(fds[1], &f, sizeof f);
        std::_Exit(0);
    }
    ::close(fds[1]);
    const bool got = ::read(fds[0], &out, sizeof out) == static_cast<ssize_t>(sizeof out);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return got && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace tq::bench
