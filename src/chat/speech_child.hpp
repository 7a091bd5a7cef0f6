#pragma once
// A speech helper process (player, recorder) that the program owns while it
// runs: its own process group, so stopping it also stops anything it
// started; stdio on /dev/null unless stderr goes to a file; always reaped.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace tq::chat {

class SpeechChild {
  public:
    // argv[0] is a path. `stderr_file`, when given, receives the error output.
    static Result<SpeechChild> start(const std::vector<std::string>& argv,
                                     const std::filesystem::path& stderr_file = {});

    SpeechChild(SpeechChild&& o) noexcept;
    SpeechChild& operator=(SpeechChild&& o) noexcept;
    SpeechChild(const SpeechChild&) = delete;
    SpeechChild& operator=(const SpeechChild&) = delete;
    // A child still running is killed: nothing is left behind unowned.
    ~SpeechChild();

    // Looks without waiting; an exited child is reaped here.
    bool running();
    // Waits up to `limit` for the child to end; answers its wait status then.
    std::optional<int> wait_for(std::chrono::milliseconds limit);
    void signal_group(int sig);
    void kill_and_wait();
    // The wait status once reaped.
    std::optional<int> status() const { return status_; }

  private:
    explicit SpeechChild(pid_t pid) : pid_(pid) {}
    pid_t pid_ = -1;
    std::optional<int> status_;
};

}  // namespace tq::chat
