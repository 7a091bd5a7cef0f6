/*
 * Starts a helper program in its own process group and follows it until its wait status is
 * collected. A positive pid_ with an empty status_ stands for a child not yet reaped; running,
 * wait_for and kill_and_wait fill status_, and from then on the pid is neither signalled nor
 * waited for, as the system may reuse it. Moves hand this state over, and the destructor kills and
 * reaps a child that still has no status.
 */
#include "chat/speech_child.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace tq::chat {
namespace {

// wait_for polls at this step, so it can overrun its limit by about one tick.
constexpr auto kWaitTick = std::chrono::milliseconds(20);

// Ties both spawn objects to a scope, so each return from start releases them.
struct SpawnAttr {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    SpawnAttr() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnAttr() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

}  // namespace

Result<SpeechChild> SpeechChild::start(const std::vector<std::string>& argv,
                                       const std::filesystem::path& stderr_file) {
    // posix_spawn does not search PATH, so a bare program name is refused here.
    if (argv.empty() || argv[0].find('/') == std::string::npos)
        return fail("no program path given");
    SpawnAttr s;
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    // Own process group, default signal handling and an empty mask, as a
    // freshly started program expects.
    posix_spawnattr_setflags(
        &s.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    // Group 0 makes the child's pid its group id, which signal_group relies on when it negates the
    // pid.
    posix_spawnattr_setpgroup(&s.attr, 0);
    // Signals this program ignores would stay ignored in the child without this.
    posix_spawnattr_setsigdefault(&s.attr, &all);
    posix_spawnattr_setsigmask(&s.attr, &none);
    posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0);
    // A given file is emptied at each start, and a symbolic link as its last component makes the
    // start fail.
    if (stderr_file.empty())
        posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0);
    else
        posix_spawn_file_actions_addopen(&s.actions, 2, stderr_file.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    // File actions run in the order added, so this closes inherited descriptors after 0 to 2 are
    // set up.
    posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, argv[0].c_str(), &s.actions, &s.attr, args.data(), environ);
    // posix_spawn returns the error number itself, so errno is not read.
    if (rc != 0) return fail(fmt::format("{}: {}", argv[0], std::generic_category().message(rc)));
    return SpeechChild(pid);
}

// The source is left with pid -1, so its destructor has nothing to kill.
SpeechChild::SpeechChild(SpeechChild&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), status_(std::exchange(o.status_, std::nullopt)) {}

SpeechChild& SpeechChild::operator=(SpeechChild&& o) noexcept {
    if (this != &o) {
        if (pid_ > 0 && !status_) kill_and_wait();
        pid_ = std::exchange(o.pid_, -1);
        status_ = std::exchange(o.status_, std::nullopt);
    }
    return *this;
}

SpeechChild::~SpeechChild() {
    if (pid_ > 0 && !status_) kill_and_wait();
}

bool SpeechChild::running() {
    if (pid_ <= 0 || status_) return false;
    int st = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    // With WNOHANG, 0 means the child exists but has not changed state.
    if (r == 0) return true;
    // Reaped now, or gone (reaped elsewhere): either way it runs no more.
    status_ = r == pid_ ? st : -1;
    return false;
}

// A zero limit still looks once. The answer is the raw wait status, so on Linux exit code 3 reads
// as 768, and -1 means the status could not be collected.
std::optional<int> SpeechChild::wait_for(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (running()) {
        if (std::chrono::steady_clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(kWaitTick);
    }
    return status_;
}

void SpeechChild::signal_group(int sig) {
    // The child is not reaped yet, so its group id still names its group.
    if (pid_ > 0 && !status_) ::kill(-pid_, sig);
}

// SIGKILL cannot be caught or ignored, so the blocking wait below is not left to the child's
// cooperation.
void SpeechChild::kill_and_wait() {
    if (pid_ <= 0 || status_) return;
    signal_group(SIGKILL);
    int st = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &st, 0);
    } while (r < 0 && errno == EINTR);
    status_ = r == pid_ ? st : -1;
}

}  // namespace tq::chat
