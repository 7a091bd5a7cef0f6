#include "core/store_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/quick_replace.hpp"
#include "util/utf8.hpp"

namespace tq::core {

namespace fs = std::filesystem;

namespace {

std::atomic<uint64_t> g_write_number{0};

constexpr int kReplaceAttempts = 4;
// A killed workspace write can leave its temporary file at any depth; the
// walk is bounded so a huge tree (dependencies, build output) costs little.
constexpr int kWorkspaceSweepDepth = 24;
constexpr size_t kWorkspaceSweepFolders = 50000;
// A writer in another pid namespace, or on another host sharing the folder,
// may look dead; no write of ours takes this long.
constexpr int64_t kWorkspaceSweepMinAgeSeconds = 300;
constexpr int kReplaceWaitStepMs = 8;

std::string sys_error(int err) { return std::system_category().message(err); }

// Creates `dir` and every missing folder above it; folders made here are
// private to the user. Returns 0 or an errno value.
int make_folders(const fs::path& dir) {
    if (dir.empty()) return 0;
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    const fs::path parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
        if (const int err = make_folders(parent)) return err;
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    return 0;
}

// Creates the temporary file exclusively, never through a link. A leftover
// of the same name (an earlier process with this pid) is removed first.
int create_temp(const fs::path& temp) {
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(temp.c_str(), kFlags, 0600);
    if (fd < 0 && errno == EEXIST && ::unlink(temp.c_str()) == 0)
        fd = ::open(temp.c_str(), kFlags, 0600);
    return fd;
}

// Returns 0 or an errno value; the temporary file is removed on failure so
// a full disk is not filled further by leftovers.
int write_temp(const fs::path& temp, std::string_view bytes, bool sync) {
    const int fd = create_temp(temp);
    if (fd < 0) return errno;
    // Without an fsync, blocks reserved up front keep the replacing rename
    // from forcing the new content out to disk first (ext4 does that for
    // delayed allocations), which would cost the wait the caller skipped.
    if (!sync && !bytes.empty()) (void)::fallocate(fd, 0, 0, static_cast<off_t>(bytes.size()));
    int err = write_all(fd, bytes);
    if (!err && ::fchmod(fd, 0600) != 0) err = errno;
    if (!err && sync && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && !err) err = errno;
    if (err) ::unlink(temp.c_str());
    return err;
}

void sync_folder(const fs::path& dir) {
    const fs::path d = dir.empty() ? fs::path(".") : dir;
    const int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    // Some file systems refuse fsync on folders; the rename itself stands.
    (void)::fsync(fd);
    ::close(fd);
}

int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool all_of_set(std::string_view s, std::string_view set) {
    return !s.empty() && s.find_first_not_of(set) == std::string_view::npos;
}

struct TempName {
    pid_t pid = 0;
    bool old_form = false;  // ".{name}.tmp.{pid}.{n}"
};

// The writer's pid when `name` is a temporary file of the atomic writes:
// ".{name}.tavro-tmp.{pid}.{n}", or with `old_form` also the ".tmp." form of
// earlier versions.
std::optional<TempName> temp_file_name(std::string_view name, bool old_form) {
    if (!name.starts_with('.')) return std::nullopt;
    std::string_view marker = kTempMarker;
    size_t at = name.rfind(marker);
    if (at == std::string_view::npos && old_form) {
        marker = ".tmp.";
        at = name.rfind(marker);
    }
    if (at == std::string_view::npos || at < 1) return std::nullopt;
    const std::string_view rest = name.substr(at + marker.size());
    const size_t dot = rest.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view pid = rest.substr(0, dot);
    if (!all_of_set(pid, "0123456789") || pid.size() > 9 ||
        !all_of_set(rest.substr(dot + 1), "0123456789abcdef"))
        return std::nullopt;
    return TempName{static_cast<pid_t>(std::stol(std::string(pid))), marker != kTempMarker};
}

bool process_gone(pid_t pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

// The mount a folder entry lies on, where the kernel tells it: a bind mount
// of the same file system has the same device number but its own mount.
// An empty `name` asks about `dir_fd` itself.
std::optional<uint64_t> mount_id_at(int dir_fd, const char* name) {
#ifdef STATX_MNT_ID
    struct statx sx {};
    const int flags = AT_SYMLINK_NOFOLLOW | (name[0] == '\0' ? AT_EMPTY_PATH : 0);
    if (::statx(dir_fd, name, flags, STATX_MNT_ID, &sx) == 0 && (sx.stx_mask & STATX_MNT_ID))
        return sx.stx_mnt_id;
#else
    (void)dir_fd;
    (void)name;
#endif
    return std::nullopt;
}

struct SweepRules {
    bool skip_workspace = false;  // the data folder's "workspace" is swept on its own road
    // The old form is a name a person might give a file: it is taken only in
    // the folders earlier versions wrote their stores to (the root and these
    // folders right below it), and only once unchanged for some minutes.
    bool old_form_at_root = false;
    std::vector<std::string_view> old_form_folders;
    int64_t old_form_changed_before = 0;
    // Only the root's own mount is walked.
    dev_t device = 0;
    std::optional<uint64_t> mount;
    // Files changed after this are left alone (0: any age).
    int64_t changed_before = 0;
};

bool same_mount(int dir_fd, const char* name, const struct stat& st, const SweepRules& rules) {
    if (st.st_dev != rules.device) return false;
    if (!rules.mount) return true;
    const auto id = mount_id_at(dir_fd, name);
    return !id || *id == *rules.mount;
}

// `folders_left` bounds a walk of a large tree.
size_t sweep_folder(int fd, int depth, const SweepRules& rules, bool top, bool old_form,
                    size_t& folders_left) {
    DIR* d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return 0;
    }
    size_t removed = 0;
    std::vector<std::string> folders;
    std::vector<std::string> leftovers;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            if (!(top && rules.skip_workspace && name == "workspace") && same_mount(fd, e->d_name, st, rules))
                folders.emplace_back(name);
        } else if (S_ISREG(st.st_mode)) {
            const auto temp = temp_file_name(name, old_form);
            const int64_t before =
                temp && temp->old_form ? rules.old_form_changed_before : rules.changed_before;
            if (temp && temp->pid != ::getpid() && process_gone(temp->pid) &&
                (before == 0 || st.st_mtime < before))
                leftovers.emplace_back(name);
        }
    }
    for (const auto& name : leftovers)
        if (::unlinkat(fd, name.c_str(), 0) == 0) ++removed;
    if (depth > 1)
        for (const auto& name : folders) {
            if (folders_left == 0) break;
            --folders_left;
            const int child =
                ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            const bool old_below = top && std::ranges::find(rules.old_form_folders, name) !=
                                              rules.old_form_folders.end();
            if (child >= 0)
                removed += sweep_folder(child, depth - 1, rules, false, old_below, folders_left);
        }
    ::closedir(d);
    return removed;
}

// Walks from an open root on the root's own mount.
size_t sweep_from(int fd, int depth, SweepRules rules, size_t folders_left) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return 0;
    }
    rules.device = st.st_dev;
    rules.mount = mount_id_at(fd, "");
    return sweep_folder(fd, depth, rules, true, rules.old_form_at_root, folders_left);
}

}  // namespace

int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

size_t sweep_dead_temp_files(const fs::path& dir, int max_depth) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || max_depth < 1) {
        if (fd >= 0) ::close(fd);
        return 0;
    }
    SweepRules rules;
    rules.skip_workspace = true;
    rules.old_form_at_root = true;
    rules.old_form_folders = {"sessions"};
    rules.old_form_changed_before = unix_now() - kWorkspaceSweepMinAgeSeconds;
    return sweep_from(fd, max_depth, rules, SIZE_MAX);
}

size_t sweep_dead_workspace_temp_files(const fs::path& root) {
    // The root is the user's own choice and may be reached through a link;
    // nothing below it is.
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    SweepRules rules;
    rules.changed_before = unix_now() - kWorkspaceSweepMinAgeSeconds;
    return sweep_from(fd, kWorkspaceSweepDepth, rules, kWorkspaceSweepFolders);
}

fs::path temp_path_for(const fs::path& target, uint64_t n) {
    std::string name = util::sanitize_utf8(target.filename().native());
    if (name.empty()) name = "data";
    return target.parent_path() / fmt::format(".{}{}{}.{}", name, kTempMarker, ::getpid(), n);
}

uint64_t write_count() { return g_write_number.load(); }

namespace {

Status replace_file(const fs::path& target, std::string_view bytes, bool sync) {
    const fs::path folder = target.parent_path();
    if (const int err = make_folders(folder))
        return fail(fmt::format("创建目录失败: {}", sys_error(err)));

    const uint64_t n = g_write_number.fetch_add(1);
    const fs::path temp = temp_path_for(target, n);
    if (const int err = write_temp(temp, bytes, sync))
        return fail(fmt::format("写入临时文件失败: {}", sys_error(err)));

    // rename(2) replaces the target in one step; it is never deleted first,
    // so a failed replace leaves the old content in place.
    int last_err = 0;
    for (int attempt = 1; attempt <= kReplaceAttempts; ++attempt) {
        if (::rename(temp.c_str(), target.c_str()) == 0) {
            if (sync) sync_folder(folder);
            return ok();
        }
        last_err = errno;
        std::this_thread::sleep_for(std::chrono::milliseconds(kReplaceWaitStepMs * attempt));
    }
    ::unlink(temp.c_str());
    return fail(fmt::format("原子替换文件失败: {}", sys_error(last_err)));
}

}  // namespace

Status write_file_atomic(const fs::path& target, std::string_view bytes) {
    return replace_file(target, bytes, true);
}

Status replace_file_unsynced(const fs::path& target, std::string_view bytes) {
    return replace_file(target, bytes, false);
}

Status overwrite_file_unsynced(const fs::path& target, std::string_view bytes) {
    const int fd = ::open(target.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        struct stat st {};
        bool written = false;
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) == bytes.size()) {
            size_t done = 0;
            while (done < bytes.size()) {
                const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                done += static_cast<size_t>(n);
            }
            written = done == bytes.size();
        }
        ::close(fd);
        if (written) return ok();
    }
    return replace_file(target, bytes, false);
}

Status append_file(const fs::path& target, std::string_view bytes, AppendWrite how) {
    // Non-blocking so a fifo in its place cannot hold the save; only a plain file is written.
    const int flags =
        O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (how.create ? O_CREAT | O_EXCL : 0);
    const int fd = ::open(target.c_str(), flags, 0600);
    if (fd < 0) return fail(fmt::format("追加写入文件失败: {}", sys_error(errno)));
    struct stat st {};
    int err = ::fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
    if (!err) err = write_all(fd, bytes);
    if (!err && how.sync && ::fdatasync(fd) != 0) err = errno;
    if (::close(fd) != 0 && !err) err = errno;
    if (err) return fail(fmt::format("追加写入文件失败: {}", sys_error(err)));
    if (how.sync_folder) sync_folder(target.parent_path());
    return ok();
}

Status write_json_atomic(const fs::path& target, const json::Json& value) {
    auto text = json::write_checked(value, json::Style::pretty);
    if (!text) return fail(fmt::format("序列化失败: {}", text.error()));
    return write_file_atomic(target, *text);
}

fs::path backup_path_for(const fs::path& store, int64_t unix_seconds) {
    std::string name = store.filename().native();
    if (name.empty()) name = "data.json";
    return store.parent_path() / fmt::format("{}.corrupt.{}.bak", name, unix_seconds);
}

namespace {

// Whether a backup beside the store already holds exactly these bytes: a
// store left damaged is read again at every start, and each start must not
// add another copy of the same damage.
bool damage_already_kept(const fs::path& store, std::string_view bytes) {
    const std::string prefix = store.filename().native() + ".corrupt.";
    std::error_code ec;
    for (fs::directory_iterator it(store.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().native();
        if (!name.starts_with(prefix) || !name.ends_with(".bak")) continue;
        std::error_code size_ec;
        if (it->symlink_status(size_ec).type() != fs::file_type::regular ||
            it->file_size(size_ec) != bytes.size() || size_ec)
            continue;
        if (auto kept = read_store_bytes(it->path()); kept && *kept == bytes) return true;
    }
    return false;
}

}  // namespace

void back_up_damaged_store(const fs::path& store, std::string_view bytes) {
    if (damage_already_kept(store, bytes)) return;
    const fs::path backup = backup_path_for(store, unix_now());
    const int fd =
        ::open(backup.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (write_all(fd, bytes) == 0) {
        (void)::fchmod(fd, 0600);
        (void)::fsync(fd);
    }
    ::close(fd);
}

std::optional<std::string> read_store_bytes(const fs::path& store, bool* too_large) {
    if (too_large) *too_large = false;
    // Non-blocking, so a pipe planted under a store's name is never waited on.
    const int fd = ::open(store.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;  // unreadable (a folder, a pipe, a device)
    }
    auto over = [&] {
        ::close(fd);
        if (too_large) *too_large = true;
        return std::nullopt;
    };
    if (static_cast<uint64_t>(st.st_size) > kMaxStoreBytes) return over();
    std::string bytes;
    bytes.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;  // an I/O error
        }
        if (n == 0) break;
        // A file still growing is read no further than the cap either.
        if (bytes.size() + static_cast<size_t>(n) > kMaxStoreBytes) return over();
        bytes.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return bytes;
}

namespace {

struct MovedAside {
    fs::path store;
    std::string text;
};

std::mutex g_moved_mu;
std::vector<MovedAside> g_moved_aside;

}  // namespace

std::vector<std::string> take_stores_moved_aside(const fs::path& data_dir) {
    std::lock_guard lock(g_moved_mu);
    std::vector<std::string> texts;
    std::erase_if(g_moved_aside, [&](MovedAside& m) {
        const auto rel = m.store.lexically_relative(data_dir);
        if (rel.empty() || rel.native().starts_with("..")) return false;
        texts.push_back(fmt::format("数据文件 {} 超过 {} MiB 上限，已移到同目录的 {}，本次按空白内容启动",
                                    rel.string(), kMaxStoreBytes >> 20, m.text));
        return true;
    });
    return texts;
}

StoreText read_store_text(const fs::path& store) {
    StoreText out;
    bool too_large = false;
    auto read = read_store_bytes(store, &too_large);
    if (too_large) {
        // No store this program wrote; moved aside whole (a copy could fill
        // the disk), so the next write does not destroy it.
        const fs::path aside = backup_path_for(store, unix_now());
        std::error_code ec;
        fs::rename(store, aside, ec);
        if (ec) {
            out.error = fmt::format("文件超过 {} MiB 上限，无法读取", kMaxStoreBytes >> 20);
            return out;
        }
        out.state = StoreLoad::backed_up;
        out.error = fmt::format("文件超过 {} MiB 上限，已移到 {}", kMaxStoreBytes >> 20,
                                aside.filename().string());
        // Said to the user and logged once the start has loaded every store.
        std::lock_guard lock(g_moved_mu);
        g_moved_aside.push_back({store, aside.filename().string()});
        return out;
    }
    if (!read) return out;  // left alone
    std::string bytes = std::move(*read);
    if (!util::is_valid_utf8(bytes)) {
        back_up_damaged_store(store, bytes);
        out.state = StoreLoad::backed_up;
        out.error = "stream did not contain valid UTF-8";
        return out;
    }
    out.state = StoreLoad::loaded;
    out.text = std::move(bytes);
    return out;
}

}  // namespace tq::core
