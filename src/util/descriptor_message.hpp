#pragma once
// One message of a SOCK_SEQPACKET socket carrying bytes and descriptors, as
// the launcher hands a read to the pre-started reader and the reader hands
// it on to the process that reads it.
#include <sys/socket.h>

#include <cstring>
#include <span>
#include <string_view>

namespace tq::util {

// Sends `bytes` with copies of `fds` (at most 8); true when it all went.
inline bool send_with_descriptors(int socket, std::string_view bytes, std::span<const int> fds) {
    constexpr size_t kMost = 8;
    if (fds.size() > kMost) return false;
    iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
    alignas(cmsghdr) char space[CMSG_SPACE(kMost * sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (!fds.empty()) {
        msg.msg_control = space;
        msg.msg_controllen = CMSG_SPACE(fds.size() * sizeof(int));
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
        std::memcpy(CMSG_DATA(c), fds.data(), fds.size() * sizeof(int));
    }
    return ::sendmsg(socket, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

}  // namespace tq::util
