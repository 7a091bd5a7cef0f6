/*
 * Passes paths to the desktop through GLib and judges beforehand whether opening one could start a
 * program. Both ways of opening turn the path into a file URI first; revealing then tries a D-Bus
 * call to the file manager and falls back to launching the parent folder. could_run_when_opened
 * stands apart: neither opening function calls it, so a caller that cares has to ask first.
 */
#include "platform/opener.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <string>

#include "util/text.hpp"

namespace tq::platform {
namespace {

constexpr const char* kFileManagerName = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";
constexpr const char* kFileManagerInterface = "org.freedesktop.FileManager1";
constexpr int kBusCallTimeoutMs = 5000;
constexpr size_t kSniffBytes = 4096;

// Content types that start a program when handed to their default handler.
// Plain text is left out on purpose: every text file "can be executable" to
// GLib, which would keep documents from opening at all.
constexpr std::array<const char*, 8> kProgramTypes = {
    "application/x-executable",   "application/x-sharedlib",
    "application/x-desktop",      "application/x-ms-dos-executable",
    "application/x-msdownload",   "application/vnd.microsoft.portable-executable",
    "application/x-java-archive", "application/x-msi",
};

// unique_ptr skips its deleter for null, so the pointers built on these deleters can wrap a GLib
// result whether or not the call succeeded.
struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GObjectUnref {
    void operator()(void* o) const { g_object_unref(o); }
};
template <class T>
using ObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFree {
    void operator()(void* p) const { g_free(p); }
};
using CharPtr = std::unique_ptr<char, GFree>;

std::string error_text(GError* e) { return e && e->message ? e->message : "unknown error"; }

Result<std::string> file_uri(const std::filesystem::path& p) {
    GError* raw = nullptr;
    CharPtr uri(g_filename_to_uri(p.c_str(), nullptr, &raw));
    ErrorPtr err(raw);
    if (!uri) return fail(error_text(err.get()));
    return std::string(uri.get());
}

Status launch_default(const std::filesystem::path& p) {
    auto uri = TRY(file_uri(p));
    GError* raw = nullptr;
    gboolean ok = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw);
    ErrorPtr err(raw);
    if (!ok) return fail(error_text(err.get()));
    return tq::ok();
}

// A private connection per call: nothing is cached between calls, and a
// missing bus is just a missing file manager.
Status show_items(const std::string& uri) {
    GError* raw = nullptr;
    CharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    ErrorPtr addr_err(raw);
    if (!address) return fail(error_text(addr_err.get()));
    // GLib wants the error slot null before each call, and the previous error now belongs to its
    // ErrorPtr.
    raw = nullptr;
    // The message bus flag makes GLib send the Hello the bus expects before other calls; the
    // client flag makes this side authenticate as the client.
    ObjectPtr<GDBusConnection> bus(g_dbus_connection_new_for_address_sync(
        address.get(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw));
    ErrorPtr conn_err(raw);
    if (!bus) return fail(error_text(conn_err.get()));

    // The "^as" format reads a C array up to its null entry.
    const char* uris[] = {uri.c_str(), nullptr};
    raw = nullptr;
    // The call takes over the floating GVariant, so only the reply needs an unref. It blocks for
    // at most 5000 ms.
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), kFileManagerName, kFileManagerPath, kFileManagerInterface, "ShowItems",
        g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs,
        nullptr, &raw);
    ErrorPtr call_err(raw);
    g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
    if (!reply) return fail(error_text(call_err.get()));
    g_variant_unref(reply);
    return tq::ok();
}

std::string first_bytes(const std::filesystem::path& p) {
    // O_NONBLOCK keeps the open from waiting for a writer should the path be a FIFO.
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return {};
    std::string buf(kSniffBytes, '\0');
    ssize_t n = ::read(fd, buf.data(), buf.size());
    ::close(fd);
    // Cut to what was read: a 10-byte file gives 10 bytes, an empty file or a failed read gives an
    // empty string.
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
}

bool is_program_type(const char* type) {
    // Subtypes count as well, so a type derived from a listed one matches.
    for (const char* program : kProgramTypes)
        if (g_content_type_is_a(type, program)) return true;
    return false;
}

}  // namespace

Status open_with_default_app(const std::filesystem::path& p) { return launch_default(p); }

Status reveal_in_file_manager(const std::filesystem::path& p) {
    auto uri = TRY(file_uri(p));
    // The bus error is dropped here; the caller sees only the result of the fallback. For
    // "/home/u/a.txt" that opens "/home/u".
    if (show_items(uri)) return ok();
    auto parent = p.parent_path();
    return launch_default(parent.empty() ? p : parent);
}

bool could_run_when_opened(const std::filesystem::path& p) {
    struct stat st {};
    // Follows symbolic links, so the mode tested below is the target's.
    if (::stat(p.c_str(), &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) return false;
    if (!S_ISREG(st.st_mode)) return true;  // devices, sockets, fifos: nothing to open
    // One bit is enough: 0744 counts, 0644 does not.
    if (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) return true;
    if (util::ends_with_ci(p.filename().string(), ".desktop")) return true;
    const std::string head = first_bytes(p);
    if (head.starts_with("#!")) return true;
    gboolean uncertain = FALSE;
    // The guess weighs both the name and the leading bytes, so a program without a telling
    // extension can still be recognised.
    CharPtr type(g_content_type_guess(p.filename().c_str(),
                                      reinterpret_cast<const guchar*>(head.data()), head.size(),
                                      &uncertain));
    return type && is_program_type(type.get());
}

}  // namespace tq::platform
