/*
 * Turns launch at login on or off by writing or unlinking one desktop-entry file. The one-argument
 * set_launch_at_login finds the running program and the default entry path, then passes both to
 * the three-argument form, which does the file work. For enabling, autostart_entry_text builds the
 * text through two layers of escaping and write_entry renames a finished temporary file over the
 * entry.
 */
#include "platform/autostart.hpp"
#include "util/unique_fd.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/known_folders.hpp"

namespace tq::platform {
namespace {

constexpr std::string_view kEntryName = "tavro-qenta.desktop";

using Fd = util::UniqueFd;

Result<std::filesystem::path> running_program() {
    std::error_code ec;
    // The kernel's link names the executable itself, whatever argv[0] or the working folder say.
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(fmt::format("获取当前程序路径失败: {}", ec.message()));
    return path;
}

// Quoted argument of an Exec key: inside double quotes, '"', '`', '$' and
// '\' take a backslash; '%' is doubled so it is not read as a field code.
std::string quote_exec_argument(std::string_view arg) {
    // The path /opt/a$b 5% becomes "/opt/a\$b 5%%", surrounding quotes included.
    std::string out = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        if (c == '%') out += '%';
        out += c;
    }
    out += '"';
    return out;
}

// A desktop-entry string value is unescaped before the Exec quoting is read,
// so its own escapes go on top.
std::string escape_string_value(std::string_view value) {
    // Runs on text that is already quoted, so the backslash in a\$b is doubled and the file holds
    // a\\$b; reading the value back as a string restores a\$b for the Exec parser.
    std::string out;
    for (char c : value) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    return out;
}

int write_entry(const std::filesystem::path& entry_file, std::string_view text) {
    // Placed beside the entry so the rename stays within one filesystem; the process id keeps two
    // running programs off the same name.
    std::filesystem::path tmp =
        entry_file.parent_path() /
        fmt::format(".{}.tmp.{}", entry_file.filename().string(), ::getpid());
    // O_EXCL refuses a name that already exists, so nothing is written into a file this call did
    // not create.
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return errno;
    int err = 0;
    while (!text.empty()) {
        ssize_t n = ::write(fd.get(), text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        // A write may take only part of the text; the rest goes round again.
        text.remove_prefix(static_cast<size_t>(n));
    }
    // Synced before the rename, so the final name does not come to stand for unwritten content
    // after a crash. Each step runs only while err is 0, which keeps the first error.
    if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
    if (err == 0 && ::rename(tmp.c_str(), entry_file.c_str()) != 0) err = errno;
    if (err != 0) ::unlink(tmp.c_str());
    return err;
}

}  // namespace

std::filesystem::path default_autostart_entry_path() {
    auto config = config_dir();
    if (!config) return {};
    return *config / "autostart" / kEntryName;
}

std::string autostart_entry_text(const std::filesystem::path& program) {
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Tavro Qenta\n"
        "Exec={}\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n",
        escape_string_value(quote_exec_argument(program.string())));
}

Status set_launch_at_login(bool enabled) {
    auto program = TRY(running_program());
    std::filesystem::path entry = default_autostart_entry_path();
    if (entry.empty()) return fail(fmt::format("打开开机自启项失败 (code={})", ENOENT));
    return set_launch_at_login(enabled, entry, program);
}

Status set_launch_at_login(bool enabled, const std::filesystem::path& entry_file,
                           const std::filesystem::path& program) {
    if (!enabled) {
        if (::unlink(entry_file.c_str()) != 0 && errno != ENOENT)
            return fail(fmt::format("移除开机自启项失败 (code={})", errno));
        return ok();
    }
    std::error_code ec;
    std::filesystem::create_directories(entry_file.parent_path(), ec);
    if (ec) return fail(fmt::format("打开开机自启项失败 (code={})", ec.value()));
    // stat follows links, so a link to a folder is accepted as the autostart folder.
    struct stat st {};
    if (::stat(entry_file.parent_path().c_str(), &st) != 0)
        return fail(fmt::format("打开开机自启项失败 (code={})", errno));
    if (!S_ISDIR(st.st_mode)) return fail(fmt::format("打开开机自启项失败 (code={})", ENOTDIR));
    if (int err = write_entry(entry_file, autostart_entry_text(program)); err != 0)
        return fail(fmt::format("写入开机自启项失败 (code={})", err));
    return ok();
}

}  // namespace tq::platform
