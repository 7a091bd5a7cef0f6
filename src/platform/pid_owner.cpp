/*
 * Writes and reads owner names made of a pid and its namespace, and decides from them whether a
 * leftover may be removed. left_behind probes the pid only if it is counted in this namespace;
 * otherwise it goes by use and age.
 */
#include "platform/pid_owner.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "util/text.hpp"

namespace tq::platform {
namespace {

// No run of the program keeps a thing of its own unchanged this long while
// it is in use.
constexpr auto kForeignAge = std::chrono::hours(1);

std::optional<uint64_t> decimal(std::string_view digits) {
    // 19 digits stay below 2^64, so the sum cannot overflow.
    if (digits.empty() || digits.size() > 19) return std::nullopt;
    uint64_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v;
}

}  // namespace

uint64_t own_pid_namespace() {
    struct stat st {};
    return ::stat("/proc/self/ns/pid", &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}

std::optional<PidOwner> parse_pid_owner(std::string_view text) {
    const auto parts = util::split(text, "-");
    // Nine digits fit a 32-bit pid_t. "123-45" gives pid 123 in namespace 45; "123" leaves the
    // namespace 0.
    if (parts.empty() || parts.size() > 2 || parts[0].size() > 9) return std::nullopt;
    const auto pid = decimal(parts[0]);
    if (!pid || *pid == 0) return std::nullopt;
    PidOwner owner{static_cast<pid_t>(*pid), 0};
    if (parts.size() == 2) {
        const auto ns = decimal(parts[1]);
        if (!ns) return std::nullopt;
        owner.pid_namespace = *ns;
    }
    return owner;
}

std::string owner_suffix() { return fmt::format("{}-{}", ::getpid(), own_pid_namespace()); }

bool left_behind(const PidOwner& owner, const std::filesystem::path& made, bool in_use) {
    if (owner.pid_namespace != 0 && owner.pid_namespace != own_pid_namespace()) {
        if (in_use) return false;
        std::error_code ec;
        const auto changed = std::filesystem::last_write_time(made, ec);
        // An unreadable time counts as not left behind.
        return !ec && std::filesystem::file_time_type::clock::now() - changed >= kForeignAge;
    }
    if (owner.pid == ::getpid()) return false;
    // Signal 0 only probes. EPERM means the process exists under another user, so ESRCH alone
    // counts as ended.
    return ::kill(owner.pid, 0) != 0 && errno == ESRCH;
}

}  // namespace tq::platform
