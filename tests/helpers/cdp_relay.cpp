// Started in a browser's place, it starts the real browser on DevTools
// pipes of its own and relays the program's pipe to it unchanged, while a
// test connected to a Unix socket drives the same browser with sessions of
// its own: the test's command ids are moved out of the program's range on
// the way in and back on the way out, and events go to both. So a test acts
// in a tab the program controls without the program offering it a road.
//
// TQ_CDP_RELAY_SOCKET: where the test connects (one connection at a time).
// TQ_CDP_RELAY_BROWSER: the real browser (default /usr/bin/chromium).
// TQ_CDP_RELAY_PROGRAM_LATENCY_MS: holds every message to the program back
// this long, in order, as a slow machine would.
// The arguments are the browser's, passed on as they are.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// The browser takes ids that fit a signed 32-bit integer; the program's own
// stay far below this.
constexpr uint64_t kHandIdBase = uint64_t{1} << 30;
constexpr int kProgramReads = 3, kProgramWrites = 4;

// Splits a descriptor's bytes into NUL-ended messages.
class FrameReader {
public:
    explicit FrameReader(int fd) : fd_(fd) {}
    bool next(std::string& frame) {
        for (;;) {
            if (const size_t end = pending_.find('\0'); end != std::string::npos) {
                frame.assign(pending_, 0, end);
                pending_.erase(0, end + 1);
                return true;
            }
            char buf[65536];
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            pending_.append(buf, static_cast<size_t>(n));
        }
    }

private:
    int fd_;
    std::string pending_;
};

bool write_frame(int fd, std::string_view frame) {
    std::string data(frame);
    data.push_back('\0');
    size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::write(fd, data.data() + sent, data.size() - sent);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "tq_cdp_relay: %s: %s\n", what, std::strerror(errno));
    ::kill(0, SIGKILL);
    ::_exit(1);
}

std::mutex g_browser_mu;  // the program's and the test's commands share the browser's input
int g_to_browser = -1;
std::mutex g_hand_mu;
int g_hand = -1;

void send_to_browser(std::string_view frame) {
    std::lock_guard lock(g_browser_mu);
    (void)write_frame(g_to_browser, frame);
}

void send_to_hand(std::string_view frame) {
    std::lock_guard lock(g_hand_mu);
    if (g_hand >= 0 && !write_frame(g_hand, frame)) {
        ::close(g_hand);
        g_hand = -1;
    }
}

// The line to the program: with a latency, a thread writes each message
// once its time has come, in the order they arrived.
class ProgramLine {
public:
    explicit ProgramLine(std::chrono::milliseconds latency) : latency_(latency) {
        if (latency_.count() > 0) std::thread([this] { drain(); }).detach();
    }
    void send(std::string_view frame) {
        if (latency_.count() == 0) {
            if (!write_frame(kProgramWrites, frame)) ::kill(0, SIGKILL);
            return;
        }
        std::lock_guard lock(mu_);
        queue_.emplace_back(std::chrono::steady_clock::now() + latency_, std::string(frame));
        cv_.notify_one();
    }

private:
    void drain() {
        for (;;) {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return !queue_.empty(); });
            auto [due, frame] = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            std::this_thread::sleep_until(due);
            if (!write_frame(kProgramWrites, frame)) ::kill(0, SIGKILL);
        }
    }

    std::chrono::milliseconds latency_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> queue_;
};

void serve_hands(int listener) {
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return;
        }
        {
            std::lock_guard lock(g_hand_mu);
            if (g_hand >= 0) ::close(g_hand);
            g_hand = fd;
        }
        FrameReader hand(fd);
        for (std::string frame; hand.next(frame);) {
            json message = json::parse(frame, nullptr, false);
            if (!message.is_object() || !message.contains("id") || !message["id"].is_number_unsigned()) continue;
            message["id"] = message["id"].get<uint64_t>() + kHandIdBase;
            send_to_browser(message.dump());
        }
        std::lock_guard lock(g_hand_mu);
        if (g_hand == fd) {
            ::close(fd);
            g_hand = -1;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    const char* socket_path = std::getenv("TQ_CDP_RELAY_SOCKET");
    const char* real = std::getenv("TQ_CDP_RELAY_BROWSER");
    if (!real || !*real) real = "/usr/bin/chromium";
    if (!socket_path) {
        errno = EINVAL;
        die("TQ_CDP_RELAY_SOCKET is not set");
    }

    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (listener < 0 || std::strlen(socket_path) >= sizeof addr.sun_path) die("socket");
    std::strcpy(addr.sun_path, socket_path);
    ::unlink(socket_path);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 1) != 0)
        die("bind");

    int commands[2], replies[2];
    if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(replies, O_CLOEXEC) != 0) die("pipe");
    std::vector<char*> args(argv, argv + argc);
    args[0] = const_cast<char*>(real);
    args.push_back(nullptr);
    const pid_t browser = ::fork();
    if (browser < 0) die("fork");
    if (browser == 0) {
        // Stays in the relay's process group, so ending the program's
        // "browser" ends the real one with it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::dup2(commands[0], kProgramReads) < 0 || ::dup2(replies[1], kProgramWrites) < 0) ::_exit(127);
        ::execv(real, args.data());
        ::_exit(127);
    }
    ::close(commands[0]);
    ::close(replies[1]);
    g_to_browser = commands[1];

    std::thread(serve_hands, listener).detach();
    std::thread([] {
        FrameReader program(kProgramReads);
        for (std::string frame; program.next(frame);) send_to_browser(frame);
        // The program has let go of the browser.
        ::kill(0, SIGKILL);
    }).detach();

    const char* latency = std::getenv("TQ_CDP_RELAY_PROGRAM_LATENCY_MS");
    ProgramLine program(std::chrono::milliseconds(latency ? std::atol(latency) : 0));
    FrameReader from_browser(replies[0]);
    for (std::string frame; from_browser.next(frame);) {
        const json message = json::parse(frame, nullptr, false);
        const bool reply = message.is_object() && message.contains("id") && message["id"].is_number_unsigned();
        if (reply && message["id"].get<uint64_t>() >= kHandIdBase) {
            json back = message;
            back["id"] = message["id"].get<uint64_t>() - kHandIdBase;
            send_to_hand(back.dump());
            continue;
        }
        program.send(frame);
        if (!reply) send_to_hand(frame);
    }
    ::unlink(socket_path);
    ::kill(0, SIGKILL);
    return 0;
}
