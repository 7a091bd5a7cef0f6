/*
 * Takes a process from nothing to a running shell: run_process_entry() picks and creates the data
 * folder, claims it for one process, checks its format marker, starts loading the state and hands
 * over. The folder path is the thread through it all, since the mutex name and the wake event name
 * are both hashed from it and the marker lives inside it. The order matters: the folder exists
 * before it is hashed, the claim comes before the marker is touched, and the marker is judged
 * before any state is loaded.
 */
#include "core/entry.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "core/load_state.hpp"
#include "core/log.hpp"
#include "core/store_files.hpp"
#include "platform/instance_guard.hpp"
#include "platform/known_folders.hpp"
#include "platform/message_box.hpp"
#include "platform/random.hpp"
#include "util/crypto.hpp"
#include "util/encoding.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace tq::core {

const json::Record<DataFormatMarker>& json_record(const DataFormatMarker*) {
    // Built once, on first use. The pointer parameter only selects the overload and is never read,
    // so callers may pass null.
    static const json::Record<DataFormatMarker> r(
        "DataFormatMarker", {
                                json::required("format", &DataFormatMarker::format),
                                json::required("writtenBy", &DataFormatMarker::written_by),
                                json::required("writtenAt", &DataFormatMarker::written_at),
                            });
    return r;
}

namespace {

namespace fs = std::filesystem;

constexpr const char* kDataDirVar = "TAVRO_QENTA_DATA_DIR";
constexpr std::string_view kAppFolder = "tavro-qenta";
// Both instance names carry this many digits of the hash, so a build with another length would not
// notice one already running on the same folder.
constexpr size_t kInstanceKeyDigits = 16;
// Keep this a multiple of 4: Z85 turns each 4 bytes into 5 characters, so 16 bytes give 20.
constexpr size_t kInvokeKeyBytes = 16;

std::string errno_text(int e) { return std::generic_category().message(e); }

// mkdir -p where every folder made here is private to the user; folders that
// already exist keep their mode.
void make_private_dirs(const fs::path& dir) {
    if (dir.empty()) return;
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) return;
    fs::path parent = dir.parent_path();
    // Parents come first: with only /a present, /a/b/c makes /a/b and then itself. The root is its
    // own parent, so the comparison with `dir` ends the recursion there.
    if (!parent.empty() && parent != dir) make_private_dirs(parent);
    ::mkdir(dir.c_str(), 0700);
}

Status write_fresh_marker(const fs::path& marker_path) {
    DataFormatMarker marker{kDataFormat, std::string(kAppVersion), util::now_rfc3339()};
    auto text = json::write_checked(json::write_value(marker), json::Style::pretty);
    if (!text) return fail(fmt::format("序列化失败: {}", text.error()));
    return write_file_atomic(marker_path, *text);
}

enum class ReadState { ok, missing, failed };

// Appends to `out`, so the caller passes it empty; `err` is set only when the answer is `failed`,
// and `out` may then hold part of the file.
ReadState read_whole_file(const fs::path& path, std::string& out, int& err) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return ReadState::missing;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        err = errno;
        return ReadState::failed;
    }
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n < 0) {
            // A signal arrived before any byte was read, so nothing is lost by reading again.
            if (errno == EINTR) continue;
            // Saved before the close below, which may change errno.
            err = errno;
            ::close(fd);
            return ReadState::failed;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return ReadState::ok;
}

}  // namespace

fs::path resolve_data_dir() {
    fs::path dir;
    const char* value = std::getenv(kDataDirVar);
    if (value && util::is_valid_utf8(value) && !util::trim(value).empty()) {
        dir = value;
    } else if (auto roaming = platform::roaming_app_data_dir()) {
        dir = *roaming / kAppFolder;
    } else if (auto profile = platform::profile_dir()) {
        dir = *profile / kAppFolder;
    } else {
        dir = fs::path(".") / kAppFolder;
    }
    // Needed before instance_key() runs, because fs::canonical fails on a path that does not
    // exist.
    make_private_dirs(dir);
    return dir;
}

std::string instance_key(const fs::path& data_dir) {
    std::error_code ec;
    fs::path canonical = fs::canonical(data_dir, ec);
    if (ec) {
        // Without a canonical path the key rests on the spelling alone: "." and ".." are folded,
        // but links are not followed.
        canonical = fs::absolute(data_dir, ec);
        canonical = canonical.lexically_normal();
    }
    std::string text = canonical.native();
    // "/d/A/" and "/d/A" are one folder.
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return util::sha256_hex(text).substr(0, kInstanceKeyDigits);
}

std::string instance_mutex_name(const fs::path& data_dir) {
    return fmt::format("Local\\TavroQenta2_{}", instance_key(data_dir));
}

std::string wake_event_name(const fs::path& data_dir) {
    return fmt::format("Local\\TavroQenta2_Wake_{}", instance_key(data_dir));
}

Status check_data_format(const fs::path& data_dir) {
    const fs::path marker_path = data_dir / kDataFormatFile;
    std::string text;
    int err = 0;
    switch (read_whole_file(marker_path, text, err)) {
        case ReadState::missing:
            return write_fresh_marker(marker_path);
        case ReadState::failed:
            // An existing marker that cannot be read stops the start instead of being replaced,
            // since overwriting it could hide a newer format.
            return fail(
                fmt::format("无法读取数据格式标记 {}: {}", marker_path.string(), errno_text(err)));
        case ReadState::ok:
            break;
    }
    auto marker = json::read_text<DataFormatMarker>(text);
    if (!marker) return write_fresh_marker(marker_path);
    if (marker->format > kDataFormat) {
        const std::string writer = marker->written_by.empty() ? "更新版本" : marker->written_by;
        return fail(
            fmt::format("Tavro启动终止：目录 {} 的数据格式为 v{}（由 {} 写入），当前程序仅支持 <= "
                        "v{}。请升级至对应版本或还原备份后再启动。",
                        data_dir.string(), marker->format, writer, kDataFormat));
    }
    // A matching marker is left alone, so writtenAt keeps the time this version wrote it. Format 1
    // written by "1.9.0", or format 0, falls through and is stamped anew.
    if (marker->format == kDataFormat && marker->written_by == kAppVersion) return ok();
    return write_fresh_marker(marker_path);
}

std::string make_invoke_key() {
    // 16 bytes always encode; Z85 only refuses lengths that are not a multiple of 4.
    return util::z85_encode(platform::random_bytes(kInvokeKeyBytes)).value_or(std::string());
}

int run_process_entry(const ShellHandover& shell) {
    const fs::path data_dir = resolve_data_dir();
    // Held until the process ends; when it cannot be made we start unguarded.
    platform::InstanceGuard guard = platform::InstanceGuard::acquire(instance_mutex_name(data_dir));
    if (guard.state() == platform::InstanceGuard::State::taken) {
        // No window of ours exists to raise from here: the running instance
        // shows its own window when its wake listener hears us.
        platform::signal_wake(wake_event_name(data_dir));
        guard.release();
        write_log_line(data_dir, "INFO", kDuplicateInstanceLine);
        return 0;
    }

    // A second start has already returned above, so it never rewrites the marker under the running
    // instance.
    if (auto format = check_data_format(data_dir); !format) {
        write_log_line(data_dir, "ERROR", format.error());
        platform::show_error_box(kDataGuardCaption, format.error());
        guard.release();
        return 0;
    }

    StateLoading state = start_loading_state(data_dir);
    EntryContext context{data_dir, wake_event_name(data_dir), make_invoke_key()};
    // `guard` is a local of this function, so the folder stays claimed for as long as the shell
    // runs.
    return shell(std::move(state), context);
}

}  // namespace tq::core
