#pragma once
// A private X display (Xvfb on a free display number, with a window manager)
// and child processes driven line by line over pipes, for the window and desktop tests.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tq::test {

class Child {
public:
    // Starts `argv` with the current environment plus `env`; stdin and stdout
    // are pipes, stderr is kept in a file.
    Child(std::vector<std::string> argv, const std::map<std::string, std::string>& env);
    ~Child();  // kills and reaps a child still running
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    void send(const std::string& line);
    // The next line starting with `prefix`, skipping others; nullopt on
    // time-out or end of output.
    std::optional<std::string> expect(const std::string& prefix,
                                      std::chrono::milliseconds limit = std::chrono::seconds(30));
    // The exit status (-signal when killed by one), nullopt on time-out.
    std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(30));
    std::string error_output() const;
    int pid() const { return pid_; }

private:
    int pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffer_;
    std::string err_path_;
    std::optional<int> status_;
};

// The environment of the desktop's own programs (window manager, session
// bus, test windows). Some test programs point the XDG folders at a private
// tree for the whole process; the window manager then finds no theme and
// exits, and GLib aborts on missing schemas, so these get the system's.
std::map<std::string, std::string> desktop_env(const std::string& display);

class XSession {
public:
    // Null, with the reason, when Xvfb or the window manager is missing.
    static std::unique_ptr<XSession> start(std::string& why);
    ~XSession();
    const std::string& display() const { return display_; }
    // Runs a small X tool (xdotool, xprop …) on this display; its output.
    std::string run(const std::vector<std::string>& argv) const;

private:
    std::string display_;
    int xvfb_ = -1;
    int wm_ = -1;
};

}  // namespace tq::test
