/*
 * Encrypts values with AES-256-GCM under a key derived on each call from a random per-user key
 * file, the machine id and the user id. protect creates the key file when it is missing, while
 * unprotect and why_unopened only read it. Sealing and opening build the same associated data from
 * a fixed text, the optional context and, for marked values, the header, so a value opens only
 * with the inputs it was sealed with. The first byte picks the layout, and is_sealed_shape must
 * accept a value before open_with cuts it up.
 */
#include "platform/data_protection.hpp"
#include "util/unique_fd.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <system_error>

#include "platform/known_folders.hpp"
#include "platform/random.hpp"
#include "util/crypto.hpp"
#include "util/encoding.hpp"
#include "util/text.hpp"

namespace tq::platform {
namespace {

constexpr size_t kUserKeySize = 32;
// Sealed without a context: this byte, then the encrypted body.
constexpr char kSealVersion = '\x01';
// Sealed for one use: the use's text is part of the associated data, so the
// bytes open for that use alone.
constexpr char kBoundSealVersion = '\x02';
// Bound, and carrying a short id of the key and a short keyed digest of the
// use, so a value that does not open can say why: sealed under another key
// (another machine, user or key file), for another use, or altered.
constexpr char kMarkedSealVersion = '\x03';
constexpr size_t kMarkSize = 8;
// 1 + 2 * 8 = 17 bytes: the version at offset 0, the key mark at 1 to 8, the context mark at 9 to
// 16, and the body from 17 on.
constexpr size_t kMarkedHeaderSize = 1 + 2 * kMarkSize;
// Goes into both the key derivation and the associated data, so changing the text would leave
// every value sealed before unopenable.
constexpr std::string_view kSealAad = "tavro-qenta data protection v1";
constexpr std::string_view kNoMachineId = "tavro-qenta-no-machine-id";
constexpr const char* kMachineIdFiles[] = {"/etc/machine-id", "/var/lib/dbus/machine-id"};

std::string protection_errno_text(int e) { return std::generic_category().message(e); }

using Fd = util::UniqueFd;

// Takes the first line that is not blank from the files in order. The id feeds the sealing key, so
// a changed id makes earlier values unopenable; the fixed fallback lets sealing work where neither
// file gives one.
std::string machine_id() {
    for (const char* file : kMachineIdFiles) {
        std::ifstream in(file);
        std::string line;
        if (in && std::getline(in, line)) {
            std::string id = util::trim(line);
            if (!id.empty()) return id;
        }
    }
    return std::string(kNoMachineId);
}

Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(protection_errno_text(errno));
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return ok();
}

// The key folder holds nothing but the key; keep it private even when the
// umask is generous.
Status ensure_key_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    // The error is not looked at here: if the parent is still missing, the mkdir below fails and
    // reports it.
    std::filesystem::create_directories(dir.parent_path(), ec);
    // mkdir's own result tells whether this call made the folder, and the mode is set only then.
    // The chmod restores owner bits that a strict umask may have taken away.
    if (::mkdir(dir.c_str(), 0700) == 0) {
        if (::chmod(dir.c_str(), 0700) != 0)
            return fail(
                fmt::format("cannot set the mode of {}: {}", dir.string(), protection_errno_text(errno)));
    } else if (errno != EEXIST) {
        return fail(fmt::format("cannot create {}: {}", dir.string(), protection_errno_text(errno)));
    }
    return ok();
}

// Missing key file: an empty result, not an error.
Result<std::string> read_key(const std::filesystem::path& file) {
    // O_NOFOLLOW makes the open fail when the key file's name is a symbolic link.
    Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) return std::string();
        return fail(
            fmt::format("cannot open the key file {}: {}", file.string(), protection_errno_text(errno)));
    }
    // Checked on the open descriptor, not by name, so the file examined is the file read.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail(fmt::format("the key file {} is not a regular file", file.string()));
    // Any length but 32 is an error, an empty file included. An empty result therefore means only
    // that the file is missing, and a damaged key is not taken for an absent one and replaced.
    if (st.st_size != static_cast<off_t>(kUserKeySize))
        return fail(fmt::format("the key file {} is damaged (wrong size)", file.string()));
    std::string key(kUserKeySize, '\0');
    size_t got = 0;
    while (got < key.size()) {
        ssize_t n = ::read(fd.get(), key.data() + got, key.size() - got);
        if (n < 0 && errno == EINTR) continue;
        // A read of 0 means the file became shorter after the size check; a partial key is not
        // returned.
        if (n <= 0) return fail(fmt::format("cannot read the key file {}", file.string()));
        got += static_cast<size_t>(n);
    }
    return key;
}

// The new key is written whole to a private temporary file and then linked
// into place. link(2) never replaces an existing name, so of two first starts
// exactly one key wins, and the loser never sees a half-written file.
Status create_key(const std::filesystem::path& file) {
    TRY_VOID(ensure_key_dir(file.parent_path()));
    // In the key's own folder because a hard link cannot cross filesystems; the process id and
    // random bytes keep concurrent creators apart.
    std::filesystem::path tmp =
        file.parent_path() / fmt::format(".{}.tavro-tmp.{}.{}", file.filename().string(), ::getpid(),
                                         util::hex_encode(random_bytes(8)));
    {
        Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() < 0)
            return fail(
                fmt::format("cannot create the key file {}: {}", tmp.string(), protection_errno_text(errno)));
        std::string key = random_bytes(kUserKeySize);
        Status written = write_all(fd.get(), key);
        // The key must reach the disk before it gets its final name, or a crash could leave that
        // name on an incomplete file.
        if (written && ::fsync(fd.get()) != 0) written = fail(protection_errno_text(errno));
        if (!written) {
            ::unlink(tmp.c_str());
            return fail(
                fmt::format("cannot write the key file {}: {}", tmp.string(), written.error()));
        }
    }
    int linked = ::link(tmp.c_str(), file.c_str());
    // Saved at once, since the unlink that follows may overwrite errno.
    int link_errno = errno;
    ::unlink(tmp.c_str());
    // EEXIST counts as success: another process put its key in place first, and the caller reads
    // that one.
    if (linked != 0 && link_errno != EEXIST)
        return fail(fmt::format("cannot create the key file {}: {}", file.string(),
                                protection_errno_text(link_errno)));
    // Syncing the folder makes the new name itself durable. It is best effort, and a failure here
    // does not undo the key.
    Fd dir(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
    return ok();
}

Result<std::string> user_key(const std::filesystem::path& file, bool create) {
    if (file.empty()) return fail("no configuration folder for the data protection key");
    std::string key = TRY(read_key(file));
    if (!key.empty()) return key;
    if (!create) return fail("no data protection key yet");
    TRY_VOID(create_key(file));
    // Read back from the file and not passed on from create_key, since the key that won may be
    // another process's.
    key = TRY(read_key(file));
    if (key.empty()) return fail(fmt::format("the key file {} vanished", file.string()));
    return key;
}

// The key file alone does not fix the result: copied to a machine with another id, or used under
// another uid, the same 32 bytes give a different sealing key.
Result<std::string> derive_sealing_key(std::string_view user) {
    return util::hkdf_sha256(user, machine_id(), fmt::format("{}|uid={}", kSealAad, ::getuid()),
                             util::kAesGcmKeySize);
}

Result<std::string> sealing_key(const std::filesystem::path& file, bool create) {
    std::string key = TRY(user_key(file, create));
    return derive_sealing_key(key);
}

// Depends on the sealing key alone, so all marked values under one key share it and it can be
// compared without decrypting.
std::string key_mark(std::string_view key) {
    return util::hmac_sha256(key, "key id").substr(0, kMarkSize);
}

// The "context\n" prefix keeps this input distinct from the "key id" text above, whatever the
// context holds.
std::string context_mark(std::string_view key, std::string_view context) {
    return util::hmac_sha256(key, fmt::format("context\n{}", context)).substr(0, kMarkSize);
}

}  // namespace

std::filesystem::path default_user_key_path() {
    auto config = config_dir();
    // user_key turns the empty path into an error, and why_unopened reports it as key_unreadable.
    if (!config) return {};
    return *config / "tavro-qenta" / "user.key";
}

DataProtection::DataProtection(std::filesystem::path key_file) : key_file_(std::move(key_file)) {}

DataProtection DataProtection::for_current_user() {
    return DataProtection(default_user_key_path());
}

namespace {

std::string bound_aad(std::string_view context) { return fmt::format("{}\n{}", kSealAad, context); }

}  // namespace

Result<std::string> DataProtection::protect(std::string_view plaintext,
                                            std::string_view context) const {
    // true lets the first protect on a machine create the key file.
    std::string key = TRY(sealing_key(key_file_, true));
    if (context.empty()) {
        std::string sealed = TRY(util::aes_256_gcm_seal(key, plaintext, kSealAad));
        return std::string(1, kSealVersion) + sealed;
    }
    // The header is stored in the clear and also joins the associated data, so a changed version
    // byte or mark makes the opening fail.
    const std::string header =
        std::string(1, kMarkedSealVersion) + key_mark(key) + context_mark(key, context);
    std::string sealed = TRY(util::aes_256_gcm_seal(key, plaintext, bound_aad(context) + header));
    return header + sealed;
}

Result<std::string> DataProtection::unprotect(std::string_view sealed,
                                              std::string_view context) const {
    // Tested before the key is read, because open_with cuts at fixed offsets without checking
    // lengths.
    if (!is_sealed_shape(sealed, context)) return fail("not sealed data");
    // false, since a key created now could not open anything sealed earlier.
    std::string key = TRY(sealing_key(key_file_, false));
    return open_with(key, sealed, context);
}

// Narrows the cause step by step: the key file, the shape, a real attempt to open, and then the
// marks. Only a failed attempt reaches the marks, which hint at the cause and never decide whether
// a value opens.
SealFault DataProtection::why_unopened(std::string_view sealed, std::string_view context) const {
    if (key_file_.empty()) return SealFault::key_unreadable;
    auto user = read_key(key_file_);
    if (!user) return SealFault::key_unreadable;
    // No key here at all: whatever sealed the value is elsewhere.
    if (user->empty()) return SealFault::other_key;
    if (!is_sealed_shape(sealed, context)) return SealFault::altered;
    auto key = derive_sealing_key(*user);
    if (!key) return SealFault::key_unreadable;
    if (open_with(*key, sealed, context)) return SealFault::none;
    // The other two layouts carry no marks, so nothing tells the causes apart.
    if (sealed.front() != kMarkedSealVersion) return SealFault::unknown;
    // The key mark has to come first. The context mark is keyed as well, so under another key it
    // would normally differ too and the context would be blamed.
    if (sealed.substr(1, kMarkSize) != key_mark(*key)) return SealFault::other_key;
    if (sealed.substr(1 + kMarkSize, kMarkSize) != context_mark(*key, context))
        return SealFault::other_context;
    // Both marks fit this key and context, yet authentication failed, which leaves the body.
    return SealFault::altered;
}

// Looks at the first byte only; it says nothing about whether the value is long enough or would
// open.
bool DataProtection::is_bound(std::string_view sealed) {
    return !sealed.empty() &&
           (sealed.front() == kBoundSealVersion || sealed.front() == kMarkedSealVersion);
}

bool DataProtection::is_sealed_shape(std::string_view sealed, std::string_view context) {
    // The shortest body is a nonce and a tag around an empty plaintext.
    constexpr size_t kBody = util::kAesGcmNonceSize + util::kAesGcmTagSize;
    if (sealed.empty()) return false;
    // Version and context must agree: a value sealed without a context is refused when one is
    // given, and a bound value is refused when none is.
    if (context.empty()) return sealed.front() == kSealVersion && sealed.size() >= 1 + kBody;
    if (sealed.front() == kBoundSealVersion) return sealed.size() >= 1 + kBody;
    return sealed.front() == kMarkedSealVersion && sealed.size() >= kMarkedHeaderSize + kBody;
}

// Precondition: is_sealed_shape holds for the same value and context. Otherwise front() or
// substr() could reach past the end of a short value.
Result<std::string> DataProtection::open_with(std::string_view key, std::string_view sealed,
                                              std::string_view context) {
    if (context.empty()) return util::aes_256_gcm_open(key, sealed.substr(1), kSealAad);
    // protect does not write this layout, but values that have it still open; their associated
    // data has no header.
    if (sealed.front() == kBoundSealVersion)
        return util::aes_256_gcm_open(key, sealed.substr(1), bound_aad(context));
    // Takes the header bytes as they stand in the value instead of recomputing the marks, so the
    // tag covers exactly what was stored.
    const std::string_view header = sealed.substr(0, kMarkedHeaderSize);
    return util::aes_256_gcm_open(key, sealed.substr(kMarkedHeaderSize),
                                  bound_aad(context) + std::string(header));
}

}  // namespace tq::platform
