/*
 * Answers UDP probes so that a phone on the local network can find the desktop. The socket is
 * bound by the caller's thread, then handed to a task that sleeps in poll on two descriptors: that
 * socket, and an eventfd the shutdown signal writes to. For each datagram the sender is checked
 * first and the text second, and a reply goes out only when both pass. The hub is held weakly and
 * locked for one datagram at a time, so the task does not keep it alive while waiting.
 */
#include "companion/discovery.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>

#include "companion/status.hpp"
#include "util/outbound_guard.hpp"
#include "util/unique_fd.hpp"

namespace tq::companion {

namespace {

util::IpAddress source_address(const sockaddr_storage& from) {
    util::IpAddress ip;
    if (from.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(from);
        ip.v6 = true;
        std::memcpy(ip.bytes.data(), &in6.sin6_addr, 16);
    } else {
        const auto& in4 = reinterpret_cast<const sockaddr_in&>(from);
        std::memcpy(ip.bytes.data(), &in4.sin_addr, 4);
    }
    return ip;
}

// Guards g_source_check, which may be replaced while the responder thread is reading it.
std::mutex g_check_mu;
std::function<bool(const util::IpAddress&)> g_source_check;

bool source_allowed(const util::IpAddress& ip) {
    // Copied under the lock and called outside it, so a slow check blocks nobody and a check may
    // even replace itself without deadlock.
    std::function<bool(const util::IpAddress&)> check;
    {
        std::lock_guard lock(g_check_mu);
        check = g_source_check;
    }
    return check ? check(ip) : util::is_private_ip(ip);
}

util::UniqueFd bind_discovery_socket() {
    // Close-on-exec keeps a child process from inheriting the socket and holding the port after
    // this one closes it.
    util::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return {};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kDiscoveryPort);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return {};
    return fd;
}

void respond(CompanionHub& hub, int fd, const char* data, size_t size, const sockaddr_storage& from,
             socklen_t from_len) {
    // A refused sender gets silence, not an error reply, and its text is not looked at.
    if (!source_allowed(source_address(from))) return;
    if (!is_discovery_probe(std::string_view(data, size))) return;
    const std::string answer = discovery_answer(hub);
    (void)::sendto(fd, answer.data(), answer.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&from),
                   from_len);
}

void run_discovery(util::UniqueFd sock, const std::weak_ptr<CompanionHub>& weak_hub,
                   const std::shared_ptr<ShutdownSignal>& signal) {
    util::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // Without the eventfd nothing could interrupt the endless poll and a join would hang, so the
    // task ends here and the socket closes with it.
    if (wake.get() < 0) return;
    const int wake_fd = wake.get();
    // Nothing reads the eventfd, so once written it stays readable: a notification that arrives
    // just before poll still wakes it.
    const uint64_t waker = signal->on_notify([wake_fd] {
        const uint64_t one = 1;
        (void)!::write(wake_fd, &one, sizeof one);
    });
    {
        util::UniqueFd owned = std::move(sock);
        char buf[kDiscoveryBufferBytes];
        while (!signal->fired()) {
            pollfd fds[2] = {{wake_fd, POLLIN, 0}, {owned.get(), POLLIN, 0}};
            // No timeout is needed, since shutdown arrives through the eventfd. An interrupted
            // call is retried; another error ends discovery for this run.
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[0].revents) break;  // shutdown comes first
            if (!fds[1].revents) continue;
            sockaddr_storage from{};
            iovec iov{buf, sizeof buf};
            msghdr msg{};
            msg.msg_name = &from;
            msg.msg_namelen = sizeof from;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            // Poll can report a datagram that the kernel then discards, for example on a bad
            // checksum. A blocking read would sleep there, out of the eventfd's reach.
            const ssize_t n = ::recvmsg(owned.get(), &msg, MSG_DONTWAIT);
            // Linux cuts an oversize datagram silently; it is not a probe.
            if (n < 0 || (msg.msg_flags & MSG_TRUNC)) continue;
            auto hub = weak_hub.lock();
            // The hub is gone, so there is nothing left to answer for, even if no shutdown was
            // signalled.
            if (!hub) break;
            // One datagram's failure is that datagram's: the loop goes on.
            try {
                respond(*hub, owned.get(), buf, static_cast<size_t>(n), from, msg.msg_namelen);
            } catch (const std::exception& e) {
                log_companion_fault(*hub,
                                    std::string("Companion discovery answer failed: ") + e.what());
            }
        }
    }
    // Removed while the eventfd is still open, so the callback is gone before its descriptor
    // number can be closed and reused.
    signal->remove(waker);
}

}  // namespace

bool is_discovery_probe(std::string_view datagram) {
    // The markers differ in their separator as well as in case: "Tavro-Discover" matches the
    // second one, while "tavro_discover" matches neither.
    if (datagram.find("TAVRO_DISCOVER") != std::string_view::npos) return true;
    // The markers are ASCII, so lower-casing ASCII letters alone decides the match.
    std::string lower(datagram);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower.find("tavro-discover") != std::string::npos;
}

std::string discovery_answer(CompanionHub& hub) {
    // Asked for again on every probe, so the answer carries the port and URLs of that moment.
    const json::Json status = companion_urls(hub);
    const json::Json answer = {{"desktop", "Tavro Qenta 2.0"},
                               {"lanUrls", status["lanUrls"]},
                               {"ok", true},
                               {"port", status["port"]},
                               {"version", "2.0.0"}};
    return json::write_canonical(answer);
}

void set_discovery_source_check(std::function<bool(const util::IpAddress&)> check) {
    std::lock_guard lock(g_check_mu);
    g_source_check = std::move(check);
}

std::thread start_discovery_task(std::weak_ptr<CompanionHub> hub, std::shared_ptr<ShutdownSignal> signal) {
    // Bound here, so the port answers once the start returns; the previous
    // run's task has closed its socket by then (its run was joined first).
    util::UniqueFd sock = bind_discovery_socket();
    if (sock.get() < 0) return {};  // port taken or no network: no discovery until the next start
    // The thread owns the socket from here on. The lambda is mutable because its body moves the
    // socket out of the capture.
    return std::thread([sock = std::move(sock), hub = std::move(hub), signal = std::move(signal)]() mutable {
        run_discovery(std::move(sock), hub, signal);
    });
}

}  // namespace tq::companion
