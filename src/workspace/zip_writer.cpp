/*
 * Builds ZIP archives with libzip and packs listed workspace files into one. A ZipWriter goes
 * through create or create_at, any number of add calls, then seal and commit, or finish for both;
 * its Impl records how far it has come and refuses calls out of order. Entry bytes wait in memory
 * until seal compresses them into a memory buffer and copies that to a temporary file, which
 * commit renames over the target. Leaving early at any point before the rename lets the Impl
 * destructor remove the temporary file, and pack_zip_deliverable relies on this for its error
 * returns.
 */
#include "workspace/zip_writer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <cerrno>
#include <deque>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/workspace_path.hpp"
#include "util/unique_fd.hpp"
#include "util/text.hpp"

namespace tq::workspace {

namespace fs = std::filesystem;

namespace {

// 1980-01-01 00:00:00 in MS-DOS form: the lowest date the format holds, so
// the same files always make the same archive.
constexpr zip_uint16_t kDosTime = 0;
// The year counts from 1980 in the bits from 9 up, the month sits in bits 5 to 8 and the day in
// bits 0 to 4: 0 + 32 + 1 = 33, or 0x21.
constexpr zip_uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;
// ZIP keeps the Unix mode in the upper 16 bits: octal 100644 is 0x81A4, giving 0x81A40000. The `u`
// suffix makes the shift unsigned, as the result does not fit a signed 32-bit int.
constexpr zip_uint32_t kUnixFileAttributes = (S_IFREG | 0644u) << 16;
constexpr zip_uint32_t kDeflateLevel = 6;
constexpr uint64_t kMaxEntryBytes = 0xFFFFFFFFull;  // no ZIP64 entries

std::string zip_errno_text(int err) { return std::system_category().message(err); }

// Twelve hex digits from six bytes. If getrandom fails, the bytes not yet filled stay zero; the
// name is then less random, but O_EXCL in create_at still keeps an existing file from being
// opened.
std::string random_suffix() {
    std::array<unsigned char, 6> raw{};
    size_t got = 0;
    while (got < raw.size()) {
        const ssize_t n = ::getrandom(raw.data() + got, raw.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        got += static_cast<size_t>(n);
    }
    std::string out;
    for (unsigned char c : raw) out += fmt::format("{:02x}", c);
    return out;
}

// write may take only part of the data, so the loop moves on by what was accepted and repeats a
// call that a signal interrupted.
Status write_all(int fd, const char* data, size_t len) {
    while (len > 0) {
        const ssize_t n = ::write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(zip_errno_text(errno));
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return ok();
}

}  // namespace

struct ZipWriter::Impl {
    // Only reported by target(); opening, renaming and removing go by `dir` with `name` or `temp`.
    fs::path target;
    util::UniqueFd dir;  // the folder the archive is made in
    std::string name;    // the archive's name in it
    std::string temp;    // the temporary name in it
    // -1 when no file is open, which tells the destructor there is nothing to close.
    int fd = -1;
    zip_source_t* archive_source = nullptr;
    zip_t* archive = nullptr;
    std::deque<std::string> payloads;  // libzip reads them only when finishing
    size_t entries = 0;
    // Set once the temporary file is complete, synced and closed; commit() requires it.
    bool sealed = false;
    // Set once the rename has succeeded. From then on the temporary name is gone and must not be
    // unlinked.
    bool done = false;

    // The archive goes before our own reference to its source. The payloads and `dir` are members,
    // destroyed after this body, so they are still there for zip_discard and unlinkat.
    ~Impl() {
        if (archive) zip_discard(archive);
        if (archive_source) zip_source_free(archive_source);
        if (fd >= 0) ::close(fd);
        if (!done && !temp.empty()) ::unlinkat(dir.get(), temp.c_str(), 0);
    }

    // Reads back the finished archive from the memory buffer in pieces of 64 KiB. It must run
    // after a successful zip_close, which is what puts the archive into that buffer.
    Status copy_out() {
        if (zip_source_open(archive_source) < 0)
            return fail(zip_error_strerror(zip_source_error(archive_source)));
        std::array<char, 65536> buf;
        Status status = ok();
        while (true) {
            const zip_int64_t n = zip_source_read(archive_source, buf.data(), buf.size());
            if (n < 0) {
                status = fail(zip_error_strerror(zip_source_error(archive_source)));
                break;
            }
            if (n == 0) break;
            status = write_all(fd, buf.data(), static_cast<size_t>(n));
            if (!status) break;
        }
        // Reached after a failed read or write too, so an opened source is closed again on each
        // path.
        zip_source_close(archive_source);
        return status;
    }
};

// These are defined here because unique_ptr needs the complete Impl to destroy it, and the header
// only declares it. A moved-from writer has no Impl, so it may only be assigned to or destroyed.
ZipWriter::ZipWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;
ZipWriter& ZipWriter::operator=(ZipWriter&&) noexcept = default;
ZipWriter::~ZipWriter() = default;

Result<ZipWriter> ZipWriter::create(const fs::path& target) {
    // A bare file name such as "out.zip" has no parent path and is made in the current folder.
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    util::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd.open()) return fail(zip_errno_text(errno));
    return create_at(std::move(dir_fd), target.filename().string(), target);
}

Result<ZipWriter> ZipWriter::create_at(util::UniqueFd dir_fd, std::string name,
                                       const fs::path& shown) {
    auto impl = std::make_unique<Impl>();
    impl->target = shown;
    impl->dir = std::move(dir_fd);
    impl->name = std::move(name);
    // Only a name already taken is worth another suffix, up to eight tries; other errors end the
    // loop at once.
    for (int attempt = 0; attempt < 8 && impl->fd < 0; ++attempt) {
        impl->temp = fmt::format(".{}.tmp-{}", impl->name, random_suffix());
        impl->fd = ::openat(impl->dir.get(), impl->temp.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (impl->fd < 0 && errno != EEXIST) break;
    }
    if (impl->fd < 0) {
        // errno is saved before other calls can change it. The temporary name is cleared because
        // no file was made under it, and the destructor would otherwise unlink one that belongs to
        // someone else.
        const int err = errno;
        impl->temp.clear();
        return fail(zip_errno_text(err));
    }

    zip_error_t error;
    zip_error_init(&error);
    impl->archive_source = zip_source_buffer_create(nullptr, 0, 0, &error);
    // If opening the archive fails, the source still has just our one reference, which the
    // destructor frees. If it succeeds, the archive takes that reference and the extra one becomes
    // ours.
    if (impl->archive_source) {
        impl->archive = zip_open_from_source(impl->archive_source, ZIP_TRUNCATE, &error);
        if (impl->archive) zip_source_keep(impl->archive_source);  // still ours after zip_close
    }
    if (!impl->archive) {
        // Copied out before zip_error_fini, which may free the text.
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        return fail(std::move(text));
    }
    zip_error_fini(&error);
    return ZipWriter(std::move(impl));
}

Status ZipWriter::add(std::string_view name, std::string bytes) {
    Impl& w = *impl_;
    if (!w.archive) return fail("archive already finished");
    if (bytes.size() > kMaxEntryBytes) return fail("entry larger than 4 GiB");
    // libzip gets a pointer to these bytes, not a copy, so they must not move until seal() is
    // through. Growing a deque at its end leaves existing elements in place; a vector could move
    // them, and short strings hold their bytes inside the object.
    const std::string& data = w.payloads.emplace_back(std::move(bytes));
    zip_source_t* src = zip_source_buffer(w.archive, data.data(), data.size(), 0);
    if (!src) {
        w.payloads.pop_back();
        return fail(zip_strerror(w.archive));
    }
    const std::string cname(name);
    const zip_int64_t index = zip_file_add(w.archive, cname.c_str(), src, ZIP_FL_ENC_GUESS);
    if (index < 0) {
        // A failed zip_file_add leaves the source with the caller. It is freed before the payload
        // it points to.
        zip_source_free(src);
        w.payloads.pop_back();
        return fail(zip_strerror(w.archive));
    }
    const auto idx = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(w.archive, idx, ZIP_CM_DEFLATE, kDeflateLevel) < 0 ||
        zip_file_set_dostime(w.archive, idx, kDosTime, kDosDate, 0) < 0 ||
        zip_file_set_external_attributes(w.archive, idx, 0, ZIP_OPSYS_UNIX, kUnixFileAttributes) <
            0) {
        // The text is copied before zip_delete can replace the archive's error. The payload stays,
        // since the archive now owns a source pointing at it, and the entry is not counted.
        std::string text = zip_strerror(w.archive);
        zip_delete(w.archive, idx);
        return fail(std::move(text));
    }
    ++w.entries;
    return ok();
}

Status ZipWriter::finish() {
    // A failure in seal() returns here, so an incomplete archive is not renamed over the target.
    TRY_VOID(seal());
    return commit();
}

Status ZipWriter::seal() {
    Impl& w = *impl_;
    if (!w.archive) return fail("archive already finished");
    if (w.entries == 0) {
        // libzip writes nothing for an empty archive; an empty one is just
        // its end record.
        zip_discard(w.archive);
        // Null marks the writer as finished: later add() and seal() calls are refused and the
        // destructor does not discard twice.
        w.archive = nullptr;
        // The end record's signature followed by 18 zero bytes, that is zero entries, zero sizes
        // and no comment.
        static constexpr char kEmpty[22] = {'P', 'K', 5, 6};
        TRY_VOID(write_all(w.fd, kEmpty, sizeof kEmpty));
    } else {
        // A failed zip_close leaves the archive open, so it has to be discarded, after its error
        // text is copied. A successful one frees it, hence only the pointer is cleared.
        if (zip_close(w.archive) < 0) {
            std::string text = zip_strerror(w.archive);
            zip_discard(w.archive);
            w.archive = nullptr;
            return fail(std::move(text));
        }
        w.archive = nullptr;
        TRY_VOID(w.copy_out());
    }
    // The compressed archive is written out by now, so nothing reads the payloads any more.
    w.payloads.clear();
    // Synced before the rename, so that after a crash the target's name does not stand for
    // contents that never reached the disk.
    if (::fsync(w.fd) != 0) return fail(zip_errno_text(errno));
    const int fd = w.fd;
    // Cleared before close, because the descriptor must not be closed a second time by the
    // destructor even when close reports an error.
    w.fd = -1;
    if (::close(fd) != 0) return fail(zip_errno_text(errno));
    w.sealed = true;
    return ok();
}

Status ZipWriter::commit() {
    Impl& w = *impl_;
    if (!w.sealed || w.done) return fail("archive not sealed");
    // Both names lie in the one open folder, so the rename stays within a file system and replaces
    // an earlier file in one step.
    if (::renameat(w.dir.get(), w.temp.c_str(), w.dir.get(), w.name.c_str()) != 0)
        return fail(zip_errno_text(errno));
    // The archive is in place from here on. Syncing the folder makes the rename itself lasting,
    // but its failure is not reported.
    w.done = true;
    (void)::fsync(w.dir.get());
    return ok();
}

size_t ZipWriter::entry_count() const { return impl_->entries; }
const fs::path& ZipWriter::target() const { return impl_->target; }

Status write_zip_entry(ZipWriter& writer, std::string_view name, std::string bytes) {
    if (auto added = writer.add(name, std::move(bytes)); !added)
        return fail(fmt::format("创建压缩条目 {} 失败: {}", name, added.error()));
    return ok();
}

std::string escape_xml_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Works byte by byte; in the switch, `continue` goes on to the next byte and `break` leads to
    // the control checks below.
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '&':
                out += "&amp;";
                continue;
            case '<':
                out += "&lt;";
                continue;
            case '>':
                out += "&gt;";
                continue;
            case '"':
                out += "&quot;";
                continue;
            case '\'':
                out += "&apos;";
                continue;
            case '\t':
            case '\n':
            case '\r':
                out += static_cast<char>(c);
                continue;
            default:
                break;
        }
        if (c < 0x20 || c == 0x7f) continue;
        // U+0080..U+009F are the C1 controls, 0xC2 0x80..0x9F in UTF-8.
        if (c == 0xC2 && i + 1 < text.size()) {
            // The bytes C2 85 (U+0085) are dropped together, while C2 A0 (U+00A0) is kept: C2 is
            // appended below and A0 in the next round.
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                ++i;
                continue;
            }
        }
        out += static_cast<char>(c);
    }
    return out;
}

void to_json(nlohmann::ordered_json& j, const OfficeExportResult& r) {
    j = nlohmann::ordered_json{{"format", r.format},
                               {"relPath", r.relPath},
                               {"fullPath", r.fullPath},
                               {"bytes", r.bytes},
                               {"note", r.note}};
}

namespace {

// Archive names use forward slashes and are relative, so "\docs\a.txt" becomes "docs/a.txt". A
// name of slashes alone becomes empty.
std::string entry_name_for(std::string_view listed) {
    std::string name = util::trim(listed);
    std::replace(name.begin(), name.end(), '\\', '/');
    const size_t first = name.find_first_not_of('/');
    return first == std::string::npos ? std::string{} : name.substr(first);
}

// Reads a listed file whole, refusing before the read when its size would
// take the running total past the cap, so one huge file is never loaded.
Result<std::string> read_for_pack(const util::UniqueFd& fd, std::string_view listed,
                                  uint64_t& total) {
    constexpr auto kOverCap = "待打包文件总大小超过 50MB 安全上限";
    auto read_error = [&](int err) {
        return fail(
            fmt::format("读取待打包文件 {} 失败: {}", listed, std::system_category().message(err)));
    };
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return read_error(errno);
    // With 50,000,000 bytes taken, a file of 3,000,000 would make 53,000,000 and is refused
    // against the cap of 52,428,800. The cap counts uncompressed bytes.
    if (total + static_cast<uint64_t>(st.st_size) > kPackMaxTotalBytes) return fail(kOverCap);
    // Cannot go below zero, because `total` grows only by reads that stayed within the room left.
    const uint64_t room = kPackMaxTotalBytes - total;
    auto read = core::read_fd_capped(fd.get(), room);
    if (!read) return read_error(read.error());
    if (read->over_cap) return fail(kOverCap);  // grew since it was measured
    total += read->bytes.size();
    return std::move(read->bytes);
}

}  // namespace

Result<OfficeExportResult> pack_zip_deliverable(const fs::path& root, std::string_view archive_rel,
                                                const std::vector<std::string>& paths) {
    if (paths.empty()) return fail("请至少提供一个待打包的工作区相对路径");
    const core::WorkspaceRoot ws = TRY(core::WorkspaceRoot::open(root));
    const fs::path archive = TRY(core::confine_workspace_path(root, archive_rel));
    // The archive is made in the folder opened beneath the root, by name in
    // that folder only.
    auto folder = ws.parent(archive_rel, true, true);
    // An error while making folders is worded apart from one in opening the place for the archive.
    if (!folder) {
        if (folder.error().making_dirs)
            return fail(core::fs_error_text(folder.error(), "创建打包目录失败: {}"));
        return fail(core::fs_error_text(folder.error(), "创建 ZIP 归档失败: {}"));
    }
    auto writer = ZipWriter::create_at(std::move(folder->dir), folder->name, archive);
    if (!writer) return fail(fmt::format("创建 ZIP 归档失败: {}", writer.error()));

    uint64_t total = 0;
    // The limit counts listed paths, not packed files, so a folder or missing path among the first
    // 100 uses up a place.
    const size_t looked_at = std::min(paths.size(), kPackMaxPaths);
    for (size_t i = 0; i < looked_at; ++i) {
        const std::string& listed = paths[i];
        auto fd = ws.open_file(listed);
        if (!fd) {
            // Folders, missing paths and special files are passed over; a
            // refused path fails the whole call.
            const core::FsError& e = fd.error();
            if (core::names_no_file(e)) continue;
            if (!e.refusal.empty()) return fail(e.refusal);
            return fail(fmt::format("读取待打包文件 {} 失败: {}", listed,
                                    std::system_category().message(e.code)));
        }
        std::string bytes = TRY(read_for_pack(*fd, listed, total));
        // A path listed twice fails the whole call, since add() refuses a name the archive already
        // has.
        TRY_VOID(write_zip_entry(*writer, entry_name_for(listed), std::move(bytes)));
    }
    // The writer could produce an empty archive, but a bundle without files is refused; returning
    // here drops the writer and its temporary file.
    if (writer->entry_count() == 0) return fail("未找到任何有效可打包的文件");
    if (auto done = writer->finish(); !done)
        return fail(fmt::format("完成 ZIP 交付打包失败: {}", done.error()));

    // Measured after the rename. If this fails the archive still exists, so the call succeeds and
    // reports 0 bytes.
    const auto written = ws.stat(archive_rel);
    OfficeExportResult result;
    result.format = "zip";
    std::string rel(archive_rel);
    std::replace(rel.begin(), rel.end(), '\\', '/');
    result.relPath = std::move(rel);
    result.fullPath = archive.string();
    result.bytes = written ? static_cast<uint64_t>(written->st_size) : 0;
    result.note = fmt::format("已安全打包 {} 个文件", writer->entry_count());
    return result;
}

}  // namespace tq::workspace
