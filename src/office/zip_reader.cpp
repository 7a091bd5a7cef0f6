/*
 * Opens a ZIP archive over memory the caller owns and inflates its entries in bounded chunks. open
 * builds the libzip handle that Impl then owns, and the other methods work through that handle by
 * entry index, taken from find or counted up to entry_count. stream holds the inflation loop and
 * read gathers its chunks into a string. read_package_entries runs open, entry, the caller's
 * filter and read across the archive, adding up sizes as it goes.
 */
#include "office/zip_reader.hpp"

#include <fmt/format.h>
#include <zip.h>

#include <algorithm>

namespace tq::office {

namespace {

constexpr size_t kChunkBytes = 64 * 1024;

std::string archive_error(zip_t* archive) { return zip_error_strerror(zip_get_error(archive)); }

}  // namespace

struct ZipReader::Impl {
    zip_t* archive = nullptr;
    ~Impl() {
        // Discarding releases the handle and its source without trying to write an archive back.
        if (archive) zip_discard(archive);
    }
};

ZipReader::ZipReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipReader::ZipReader(ZipReader&&) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&&) noexcept = default;
ZipReader::~ZipReader() = default;

Result<ZipReader> ZipReader::open(std::string_view bytes) {
    zip_error_t error;
    zip_error_init(&error);
    // The 0 keeps the buffer the caller's: libzip reads the bytes in place and does not free them,
    // so they must stay put while the archive is open.
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (!source) {
        std::string reason = zip_error_strerror(&error);
        zip_error_fini(&error);
        return fail(reason);
    }
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (!archive) {
        // A failed open leaves the source with us, so it is freed here. After a successful open
        // the archive owns it and a free would be a second one.
        zip_source_free(source);
        std::string reason = zip_error_strerror(&error);
        zip_error_fini(&error);
        return fail(reason);
    }
    zip_error_fini(&error);
    auto impl = std::make_unique<Impl>();
    impl->archive = archive;
    return ZipReader(std::move(impl));
}

uint64_t ZipReader::entry_count() const {
    const zip_int64_t n = zip_get_num_entries(impl_->archive, 0);
    return n < 0 ? 0 : static_cast<uint64_t>(n);
}

Result<ZipEntryInfo> ZipReader::entry(uint64_t index) const {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(impl_->archive, index, 0, &st) != 0) return fail(archive_error(impl_->archive));
    ZipEntryInfo info;
    info.index = index;
    // libzip flags the fields it could fill; an unflagged one keeps its default, an empty name or
    // size 0.
    if (st.valid & ZIP_STAT_NAME) info.name = st.name;
    if (st.valid & ZIP_STAT_SIZE) info.size = st.size;
    return info;
}

std::optional<uint64_t> ZipReader::find(std::string_view name) const {
    // The lookup needs a terminated string, which a string_view does not promise.
    const std::string key(name);
    const zip_int64_t at = zip_name_locate(impl_->archive, key.c_str(), 0);
    if (at < 0) return std::nullopt;
    return static_cast<uint64_t>(at);
}

Result<uint64_t> ZipReader::stream(uint64_t index, uint64_t max_bytes, const ZipChunkSink& sink) const {
    zip_file_t* file = zip_fopen_index(impl_->archive, index, 0);
    if (!file) return fail(archive_error(impl_->archive));
    std::string buffer(kChunkBytes, '\0');
    uint64_t total = 0;
    // With max_bytes 100,000 the rounds ask for 65,536 and then 34,464 bytes. A cap of 0 delivers
    // nothing and never calls the sink.
    while (total < max_bytes) {
        // Whole chunks: a reader fed short pieces may scan a long token
        // again with each of them.
        const uint64_t want = std::min<uint64_t>(kChunkBytes, max_bytes - total);
        uint64_t got = 0;
        while (got < want) {
            const zip_int64_t n = zip_fread(file, buffer.data() + got, want - got);
            if (n < 0) {
                std::string reason = zip_error_strerror(zip_file_get_error(file));
                zip_fclose(file);
                return fail(reason);
            }
            // End of the entry: a partly filled chunk still goes to the sink, and the next round
            // gets 0 bytes and ends the outer loop.
            if (n == 0) break;
            got += static_cast<uint64_t>(n);
        }
        if (got == 0) break;
        // Counted before the sink answers, so the chunk on which it stops is part of the total.
        total += static_cast<uint64_t>(got);
        if (!sink(std::string_view(buffer.data(), static_cast<size_t>(got)))) break;
    }
    zip_fclose(file);
    return total;
}

Result<std::string> ZipReader::read(uint64_t index, uint64_t max_bytes) const {
    std::string out;
    TRY(stream(index, max_bytes, [&](std::string_view chunk) {
        out.append(chunk);
        return true;
    }));
    return out;
}

Result<std::vector<PackageEntry>> read_package_entries(
    std::string_view zip_bytes, const std::function<bool(std::string_view name)>& select) {
    auto zip = ZipReader::open(zip_bytes);
    if (!zip) return fail(fmt::format("文档 ZIP 容器损坏或格式无效: {}", zip.error()));
    std::vector<PackageEntry> parts;
    uint64_t total = 0;
    // Every entry of the central directory is looked at: its length is
    // bounded by the archive's, and a part may stand after any number of
    // others.
    const uint64_t count = zip->entry_count();
    for (uint64_t i = 0; i < count; ++i) {
        auto info = zip->entry(i);
        if (!info) return fail(fmt::format("读取压缩条目失败: {}", info.error()));
        if (!select(info->name)) continue;
        // The declared size can refuse a part before any inflation: with 20 MiB kept, a part
        // declaring 13 MiB would make 33 and fails. The first test bounds the size, so the sum
        // cannot overflow.
        if (info->size > kPackageMaxEntryBytes || total + info->size > kPackageMaxTotalBytes)
            return fail(std::string(kPackageTooLarge));
        auto bytes = zip->read(i, kPackageMaxEntryBytes);
        if (!bytes) return fail(fmt::format("解压文档条目 {} 失败: {}", info->name, bytes.error()));
        // The running total uses the inflated length, since the declared size is only what the
        // archive states, and it is tested again before the part is kept.
        total += bytes->size();
        if (total > kPackageMaxTotalBytes) return fail(std::string(kPackageTooLarge));
        parts.push_back({std::move(info->name), std::move(*bytes)});
    }
    return parts;
}

}  // namespace tq::office
