/*
 * Keeps a named lock for one process and lets a later start wake that process over a Unix-domain
 * socket. object_path turns a name into the lock file and the socket file, so both sides must use
 * the same name and folder to meet. The functions without an _in suffix look up the private
 * runtime folder and pass it to their _in counterparts. Hold the guard before starting a listener,
 * because start_in removes an existing socket file before it binds. One thread then polls the
 * socket and a stop pipe until the listener is destroyed.
 */
#include "platform/instance_guard.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/runtime_dir.hpp"

namespace tq::platform {
namespace {

constexpr std::string_view kLocalPrefix = "Local\\";
// Linux thread names hold at most 15 bytes.
constexpr const char* kListenerThreadName = "tavro-wake-list";

std::string guard_errno_text(int e) { return std::generic_category().message(e); }

// Refuses a path that would not fit with its terminating null, which the copy below includes. On
// Linux sun_path has 108 bytes, so a 107-byte path passes and a 108-byte one fails.
Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& s = path.native();
    if (s.size() >= sizeof(addr.sun_path))
        return fail(fmt::format("the wake socket path {} is too long", s));
    std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
    return addr;
}

// Asks the kernel who is at the other end instead of believing anything the peer sends. A failed
// lookup counts as a stranger, so the connection wakes nobody.
bool same_user_peer(int fd) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == ::getuid();
}

}  // namespace

// With extension "lock", the name "Local\a/b" loses its prefix and has its slash replaced, giving
// "a_b.lock". The prefix must go first, or its backslash would become an underscore and stay in
// the file name.
std::filesystem::path object_path(const std::filesystem::path& runtime_dir,
                                  std::string_view object_name, std::string_view extension) {
    if (object_name.starts_with(kLocalPrefix)) object_name.remove_prefix(kLocalPrefix.size());
    std::string file(object_name);
    // A name is ours, but keep it a single file name whatever it holds.
    for (char& c : file)
        if (c == '/' || c == '\\') c = '_';
    return runtime_dir / fmt::format("{}.{}", file, extension);
}

// ---------------------------------------------------------------- guard

InstanceGuard InstanceGuard::acquire(std::string_view name) {
    auto dir = private_runtime_dir();
    if (!dir) return InstanceGuard(State::unavailable, -1, dir.error());
    return acquire_in(*dir, name);
}

InstanceGuard InstanceGuard::acquire_in(const std::filesystem::path& runtime_dir,
                                        std::string_view name) {
    auto path = object_path(runtime_dir, name, "lock");
    // O_NOFOLLOW makes the open fail if the last path component is a symbolic link, which ends as
    // unavailable. O_CLOEXEC matters because an flock lasts until every copy of the descriptor is
    // closed, so a program started with exec would otherwise keep the lock alive.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return InstanceGuard(State::unavailable, -1,
                             fmt::format("cannot open {}: {}", path.string(), guard_errno_text(errno)));
    // LOCK_NB returns at once when another holder exists, so a second start learns it is second
    // instead of waiting. On success the descriptor moves into the guard and stays open as long as
    // the lock is needed.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return InstanceGuard(State::held, fd, {});
    // Saved before close, which may overwrite errno.
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return InstanceGuard(State::taken, -1, {});
    return InstanceGuard(State::unavailable, -1,
                         fmt::format("cannot lock {}: {}", path.string(), guard_errno_text(e)));
}

InstanceGuard::InstanceGuard(InstanceGuard&& other) noexcept
    : state_(other.state_), fd_(other.fd_), reason_(std::move(other.reason_)) {
    // Ownership of the descriptor moves too; left in place, the source's destructor would close it
    // and end the lock.
    other.fd_ = -1;
}

InstanceGuard& InstanceGuard::operator=(InstanceGuard&& other) noexcept {
    if (this != &other) {
        // Drops the lock this object already holds before fd_ is overwritten, since otherwise that
        // descriptor would leak and its lock would last until the process ends.
        release();
        state_ = other.state_;
        fd_ = other.fd_;
        reason_ = std::move(other.reason_);
        other.fd_ = -1;
    }
    return *this;
}

InstanceGuard::~InstanceGuard() { release(); }

void InstanceGuard::release() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the descriptor as gone, so a second release or the destructor does not close a number
    // that may since have been reused.
    fd_ = -1;
}

// ---------------------------------------------------------------- wake signal

bool signal_wake(std::string_view name) {
    auto dir = private_runtime_dir();
    return dir && signal_wake_in(*dir, name);
}

// The connection itself is the wake: the listener closes it without reading, so the byte sent is a
// courtesy and its result is ignored. MSG_NOSIGNAL keeps a peer that has already closed from
// raising SIGPIPE here.
bool signal_wake_in(const std::filesystem::path& runtime_dir, std::string_view name) {
    auto addr = socket_address(object_path(runtime_dir, name, "sock"));
    if (!addr) return false;
    // Non-blocking: a full backlog means wakes are already pending, and a
    // second start must never hang on a busy instance.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    bool sent = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) == 0) {
        sent = true;
        char byte = 'w';
        (void)::send(fd, &byte, 1, MSG_NOSIGNAL);
    } else if (errno == EAGAIN) {
        sent = true;
    }
    ::close(fd);
    return sent;
}

// ---------------------------------------------------------------- listener

struct WakeListener::Impl {
    std::filesystem::path socket_path;
    // Set only once bind and listen have both succeeded, so the destructor leaves the socket path
    // alone after an earlier failure.
    int listen_fd = -1;
    int stop_pipe[2] = {-1, -1};
    std::function<void()> on_wake;
    std::thread thread;

    // Stops the thread first, then removes what it was using. The join waits for a running on_wake
    // to return, so the callback must not destroy its own listener.
    ~Impl() {
        if (thread.joinable()) {
            char b = 's';
            (void)!::write(stop_pipe[1], &b, 1);
            thread.join();
        }
        if (listen_fd >= 0) {
            ::close(listen_fd);
            std::error_code ec;
            std::filesystem::remove(socket_path, ec);
        }
        // Closed last because the thread polls the read end until it has been joined.
        for (int fd : stop_pipe)
            if (fd >= 0) ::close(fd);
    }

    // Accepts every pending connection; true when one came from this user.
    bool drain_pending() {
        bool woken = false;
        for (;;) {
            // The listening socket is non-blocking, so once the queue is empty accept4 fails with
            // EAGAIN and ends the loop instead of holding up the thread.
            int conn = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (conn < 0) {
                // An interrupted call or a client that gave up early says nothing about the rest
                // of the queue, so go on accepting.
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return woken;
            }
            if (same_user_peer(conn)) woken = true;
            ::close(conn);
        }
    }

    void run() {
        pollfd fds[2] = {{listen_fd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
        for (;;) {
            int n = ::poll(fds, 2, -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Checked before the socket, so a stop request wins over wakes that arrived in the
            // same poll.
            if (fds[1].revents != 0) return;
            if (fds[0].revents & (POLLERR | POLLNVAL)) return;
            // Connections drained together share one call: three clients queued before this point
            // give a single on_wake. One that connects during the callback stays in the backlog
            // and makes the next poll return.
            if ((fds[0].revents & POLLIN) && drain_pending()) on_wake();
        }
    }
};

WakeListener::WakeListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WakeListener::~WakeListener() = default;

Result<std::unique_ptr<WakeListener>> WakeListener::start(std::string_view name,
                                                          std::function<void()> on_wake) {
    auto dir = private_runtime_dir();
    if (!dir) return fail(dir.error());
    return start_in(*dir, name, std::move(on_wake));
}

Result<std::unique_ptr<WakeListener>> WakeListener::start_in(
    const std::filesystem::path& runtime_dir, std::string_view name,
    std::function<void()> on_wake) {
    // Owned from the start, so each early return below runs the Impl destructor, which closes
    // whatever has been stored in it so far.
    auto impl = std::make_unique<Impl>();
    impl->socket_path = object_path(runtime_dir, name, "sock");
    impl->on_wake = std::move(on_wake);
    auto addr = TRY(socket_address(impl->socket_path));

    if (::pipe2(impl->stop_pipe, O_CLOEXEC) != 0)
        return fail(fmt::format("cannot make the wake listener's pipe: {}", guard_errno_text(errno)));
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail(fmt::format("cannot make the wake socket: {}", guard_errno_text(errno)));
    // A socket left by an instance that died is stale: the caller holds the
    // instance guard, so no live listener owns it.
    ::unlink(impl->socket_path.c_str());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(fd, 16) != 0) {
        int e = errno;
        ::close(fd);
        return fail(
            fmt::format("cannot listen on {}: {}", impl->socket_path.string(), guard_errno_text(e)));
    }
    impl->listen_fd = fd;
    try {
        // The thread keeps a raw pointer, which stays valid when the unique_ptr moves into the
        // WakeListener because the Impl itself does not move. The Impl destructor joins before
        // that memory goes away.
        impl->thread = std::thread([raw = impl.get()] { raw->run(); });
    } catch (const std::system_error& e) {
        return fail(fmt::format("cannot start the wake listener: {}", e.what()));
    }
    ::pthread_setname_np(impl->thread.native_handle(), kListenerThreadName);
    return std::unique_ptr<WakeListener>(new WakeListener(std::move(impl)));
}

void spawn_wake_listener(std::string_view name, std::function<void()> on_wake) {
    auto listener = WakeListener::start(name, std::move(on_wake));
    if (!listener) return;
    // Kept until the process ends; nothing stops it before then.
    static std::mutex mutex;
    static std::vector<std::unique_ptr<WakeListener>> kept;
    // Callers on different threads may add listeners at the same time, and the vector needs one
    // writer at a time.
    std::lock_guard lock(mutex);
    kept.push_back(std::move(*listener));
}

}  // namespace tq::platform
