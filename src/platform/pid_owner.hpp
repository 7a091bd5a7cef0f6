#pragma once
// Who left something in a folder other runs of this program share (sandbox
// groups, read work folders): the pid it is named after and the pid
// namespace that pid is counted in. A host in a container or a private pid
// namespace may share the folder, and its pids mean nothing here.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace tq::platform {

// The pid namespace this process counts pids in (the inode of
// /proc/self/ns/pid); 0 when it cannot be told.
uint64_t own_pid_namespace();

struct PidOwner {
    pid_t pid = 0;
    // 0 in names made before they carried one.
    uint64_t pid_namespace = 0;
};

// "<pid>" or "<pid>-<namespace>", as `owner_suffix` writes it.
std::optional<PidOwner> parse_pid_owner(std::string_view text);
// This process as an owner: "<pid>-<namespace>".
std::string owner_suffix();

// True when what `owner` made at `made` is left behind and may go. An
// owner counted in this namespace (or named before namespaces were) is
// asked directly: never this process, only one that has ended. One of
// another namespace cannot be asked from here: only when nothing runs in it
// (`in_use` false) and it has not changed for an hour.
bool left_behind(const PidOwner& owner, const std::filesystem::path& made, bool in_use);

}  // namespace tq::platform
