/*
 * Starts child programs in process groups of their own, talks to them through pipes and makes sure
 * they are reaped. Child and XSession share the same spawn, reap and stop helpers. XSession::start
 * brings up Xvfb first, because the window manager needs the display number that Xvfb reports, and
 * returns a session only when openbox answers on that display.
 */
#include "support/x_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "util/program_lookup.hpp"

namespace tq::test {
namespace {

using Clock = std::chrono::steady_clock;

// A negative descriptor leaves that stream as inherited. The parent's other descriptors opened
// with O_CLOEXEC close at exec, while the dup2 copies stay open; keep_fd is the one extra
// descriptor passed on under its own number. Returns the child's pid, or -1 when fork fails.
int spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, int in_fd,
          int out_fd, int err_fd, int keep_fd = -1) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid != 0) return pid;
    // The child leads its own group, so stop() can reach its descendants too.
    setpgid(0, 0);
    // A blocked signal mask and an ignored SIGPIPE both survive exec. Without this reset the child
    // would inherit them from the test program.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    if (in_fd >= 0) dup2(in_fd, 0);
    if (out_fd >= 0) dup2(out_fd, 1);
    if (err_fd >= 0) dup2(err_fd, 2);
    if (keep_fd >= 0) fcntl(keep_fd, F_SETFD, 0);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    execvp(args[0], args.data());
    // Reached only when exec fails. _exit skips the exit handlers and stream buffers copied from
    // the parent.
    _exit(127);
}

// Polls every 20 ms up to the limit. An exit code of 3 gives 3 and a death by SIGKILL gives -9; -1
// also stands for a failed waitpid, as for a pid already reaped. Nullopt means the child is still
// running.
std::optional<int> reap(int pid, std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    for (;;) {
        int status = 0;
        int r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        if (r < 0) return -1;
        if (Clock::now() > end) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void stop(int pid) {
    // A pid of -1 from a failed start must stop here: kill(-1) would signal every process the user
    // may signal.
    if (pid <= 0) return;
    kill(-pid, SIGKILL);
    // The group may not exist yet if the child has not reached setpgid, so the pid is signalled
    // directly as well.
    kill(pid, SIGKILL);
    reap(pid, std::chrono::seconds(5));
}

}  // namespace

Child::Child(std::vector<std::string> argv, const std::map<std::string, std::string>& env) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    char tmpl[] = "/tmp/tq-child-err-XXXXXX";
    int err = mkstemp(tmpl);
    err_path_ = tmpl;
    pid_ = spawn(argv, env, in[0], out[1], err);
    // The parent drops its copies of the child's ends; while it held out[1], reading out_ would
    // never reach end of output.
    close(in[0]);
    close(out[1]);
    close(err);
    in_ = in[1];
    out_ = out[0];
}

Child::~Child() {
    // A known status means the pid is reaped and its number may already belong to another process,
    // so it must not be signalled.
    if (!status_) stop(pid_);
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
    if (!err_path_.empty()) unlink(err_path_.c_str());
}

void Child::send(const std::string& line) {
    std::string l = line + "\n";
    (void)!write(in_, l.data(), l.size());
}

// Skipped lines are gone for good, so ask for lines in the order the child prints them. With
// "a\nready 1\nb" buffered, the prefix "ready" returns "ready 1" and keeps "b" as the start of the
// next line.
std::optional<std::string> Child::expect(const std::string& prefix, std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    for (;;) {
        size_t nl;
        while ((nl = buffer_.find('\n')) != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            if (line.starts_with(prefix)) return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[4096];
        ssize_t n = read(out_, buf, sizeof buf);
        if (n <= 0) return std::nullopt;
        buffer_.append(buf, static_cast<size_t>(n));
    }
}

std::optional<int> Child::wait_exit(std::chrono::milliseconds limit) {
    // A child can be reaped only once, so the status is kept for later calls and for the
    // destructor.
    if (!status_) status_ = reap(pid_, limit);
    return status_;
}

std::string Child::error_output() const {
    std::ifstream f(err_path_);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::map<std::string, std::string> desktop_env(const std::string& display) {
    return {{"DISPLAY", display}, {"XDG_DATA_DIRS", "/usr/local/share:/usr/share"}, {"XDG_CONFIG_DIRS", "/etc/xdg"}};
}

std::unique_ptr<XSession> XSession::start(std::string& why) {
    if (!util::find_program("Xvfb")) {
        why = "Xvfb is not installed";
        return nullptr;
    }
    if (!util::find_program("openbox")) {
        why = "openbox is not installed";
        return nullptr;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        why = "pipe failed";
        return nullptr;
    }
    // From here on an early return destroys the session, and its destructor stops whatever was
    // already started.
    auto s = std::unique_ptr<XSession>(new XSession());
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    // Xvfb picks a free display and writes its number to this descriptor, which is why it has to
    // stay open across exec.
    s->xvfb_ = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1600x1000x24", "-nolisten", "tcp"},
                     {}, null, null, null, fds[1]);
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    auto end = Clock::now() + std::chrono::seconds(15);
    // The number may arrive in pieces, so only the newline marks it complete: "99\n" becomes
    // ":99". If Xvfb exits early, the read sees end of file and the loop ends before its 15
    // seconds.
    while (Clock::now() < end && number.find('\n') == std::string::npos) {
        if (poll(&p, 1, 500) <= 0) continue;
        char c[16];
        ssize_t n = read(fds[0], c, sizeof c);
        if (n <= 0) break;
        number.append(c, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (number.find('\n') == std::string::npos) {
        close(null);
        why = "Xvfb did not start";
        return nullptr;
    }
    s->display_ = ":" + number.substr(0, number.find('\n'));
    s->wm_ = spawn({"openbox", "--sm-disable"}, desktop_env(s->display_), null, null, null);
    close(null);
    // The window manager owns the screen once it answers for
    // _NET_SUPPORTING_WM_CHECK. Its start takes what a busy machine gives it,
    // so the wait ends on that answer or its exit; no desktop is handed out
    // with nothing managing its windows.
    const auto wm_end = Clock::now() + std::chrono::seconds(120);
    while (s->run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") == std::string::npos) {
        int status = 0;
        if (waitpid(s->wm_, &status, WNOHANG) == s->wm_) {
            // Already reaped by the waitpid above, so the destructor must not signal this pid.
            s->wm_ = -1;
            why = "openbox exited while starting";
            return nullptr;
        }
        if (Clock::now() >= wm_end) {
            why = "openbox did not take the screen in 120 s";
            return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return s;
}

XSession::~XSession() {
    stop(wm_);
    stop(xvfb_);
}

// Reads to end of output before reaping, since a tool that fills the pipe would block with nobody
// reading. The exit status is dropped, so a tool that cannot start looks like one that printed
// nothing.
std::string XSession::run(const std::vector<std::string>& argv) const {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return {};
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    int pid = spawn(argv, {{"DISPLAY", display_}}, null, out[1], null);
    close(out[1]);
    close(null);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    reap(pid, std::chrono::seconds(10));
    return text;
}

}  // namespace tq::test
