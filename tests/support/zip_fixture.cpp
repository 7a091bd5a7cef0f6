/*
 * Builds ZIP archives in memory by two separate routes. The general one hands entries to libzip,
 * which pulls their content while the archive is being closed, and then reads the finished bytes
 * back out of a buffer source. The other lays out local headers, central directory and end records
 * by hand, with its own checksum and little-endian writer. Both stamp a fixed date, so the same
 * entries give the same bytes.
 */
#include "support/zip_fixture.hpp"

#include <zip.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <cstring>
#include <stdexcept>

namespace tq::test {

namespace {

// The earliest date a ZIP timestamp can hold: 3652 days of 86,400 seconds after 1970-01-01.
constexpr time_t kFixedTime = 315'532'800;  // 1980-01-01

// State behind one generated entry. make_zip allocates it, and the callback deletes it on
// ZIP_SOURCE_FREE, so nothing else may free it.
struct RepeatSource {
    std::string pattern;
    uint64_t repeat = 0;
    uint64_t offset = 0;  // bytes handed out since open
    zip_error_t error;
};

// Plays the part of a file for libzip. An empty pattern gives a total of 0, so the read loop never
// reaches the modulo by the pattern's size.
zip_int64_t repeat_callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* src = static_cast<RepeatSource*>(state);
    const uint64_t total = src->pattern.size() * src->repeat;
    switch (cmd) {
    case ZIP_SOURCE_OPEN: src->offset = 0; return 0;
    case ZIP_SOURCE_READ: {
        auto* out = static_cast<char*>(data);
        const uint64_t n = std::min<uint64_t>(len, total - src->offset);
        // With pattern "abc", repeat 2 and offset 2, a read of 3 yields "cab" and moves the offset
        // to 5. The next read yields the final "c", and the one after returns 0, which libzip
        // takes as the end.
        for (uint64_t i = 0; i < n; ++i) out[i] = src->pattern[(src->offset + i) % src->pattern.size()];
        src->offset += n;
        return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE: return 0;
    case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->size = total;
        st->mtime = kFixedTime;
        st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
        return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR: return zip_error_to_data(&src->error, data, len);
    case ZIP_SOURCE_FREE: delete src; return 0;
    // Seeking is not listed, so libzip has to read the content front to back.
    case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default: return -1;
    }
}

uint32_t crc32(std::string_view data) {
    // Built once, on the first call, from the reflected CRC-32 polynomial that ZIP uses.
    static const auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char b : data) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

// Writes the low byte first, and T alone sets the width: 20 as uint16_t becomes 14 00 in hex.
template <class T>
void put(std::string& out, T value) {
    for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((static_cast<uint64_t>(value) >> (8 * i)) & 0xFF));
}

}  // namespace

std::string make_stored_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string out, central;
    for (const auto& [name, data] : entries) {
        const uint32_t crc = crc32(data);
        // Taken before the local header is appended, because the central record must point at the
        // header's first byte. It is stored in 32 bits, so the archive has to stay below 4 GiB.
        const auto offset = static_cast<uint32_t>(out.size());
        // The run of fields that the local header and the central record share, in the same order.
        // Both sizes are equal because nothing is compressed.
        auto common = [&](std::string& s) {
            put<uint16_t>(s, 20);                 // version needed
            put<uint16_t>(s, 0);                  // flags
            put<uint16_t>(s, 0);                  // stored
            put<uint16_t>(s, 0);                  // time
            // DOS date packing: year 1980 is 0, month 1 shifted by 5 is 32, plus day 1 makes 33,
            // or 0x21.
            put<uint16_t>(s, 0x21);               // 1980-01-01
            put<uint32_t>(s, crc);
            put<uint32_t>(s, static_cast<uint32_t>(data.size()));
            put<uint32_t>(s, static_cast<uint32_t>(data.size()));
            put<uint16_t>(s, static_cast<uint16_t>(name.size()));
            put<uint16_t>(s, 0);                  // extra length
        };
        put<uint32_t>(out, 0x04034b50);
        common(out);
        out += name;
        out += data;
        put<uint32_t>(central, 0x02014b50);
        put<uint16_t>(central, 20);               // version made by
        common(central);
        put<uint16_t>(central, 0);                // comment length
        put<uint16_t>(central, 0);                // disk
        put<uint16_t>(central, 0);                // internal attributes
        put<uint32_t>(central, 0);                // external attributes
        put<uint32_t>(central, offset);
        central += name;
    }
    // Measured before the central directory is appended, since out grows with it.
    const uint64_t cd_offset = out.size(), cd_size = central.size(), count = entries.size();
    out += central;
    const uint64_t zip64_at = out.size();
    put<uint32_t>(out, 0x06064b50);
    // The record's length without its signature and this field: 2+2+4+4 and four times 8 make 44.
    put<uint64_t>(out, 44);
    put<uint16_t>(out, 45);
    put<uint16_t>(out, 45);
    put<uint32_t>(out, 0);
    put<uint32_t>(out, 0);
    put<uint64_t>(out, count);
    put<uint64_t>(out, count);
    put<uint64_t>(out, cd_size);
    put<uint64_t>(out, cd_offset);
    // The locator, which lets a reader step back from the end record to the ZIP64 record at
    // zip64_at.
    put<uint32_t>(out, 0x07064b50);
    put<uint32_t>(out, 0);
    put<uint64_t>(out, zip64_at);
    put<uint32_t>(out, 1);
    put<uint32_t>(out, 0x06054b50);
    put<uint16_t>(out, 0);
    put<uint16_t>(out, 0);
    // With 70,000 entries this holds 0xFFFF, which sends a reader to the ZIP64 record for the real
    // count.
    put<uint16_t>(out, static_cast<uint16_t>(std::min<uint64_t>(count, 0xFFFF)));
    put<uint16_t>(out, static_cast<uint16_t>(std::min<uint64_t>(count, 0xFFFF)));
    put<uint32_t>(out, static_cast<uint32_t>(cd_size));
    put<uint32_t>(out, static_cast<uint32_t>(cd_offset));
    put<uint16_t>(out, 0);
    return out;
}

std::string make_zip(const std::vector<ZipFixtureEntry>& entries) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (!out) throw std::runtime_error("zip buffer");
    // Closing the archive drops one reference to the buffer. This second one keeps it alive for
    // reading afterwards.
    zip_source_keep(out);
    zip_t* archive = zip_open_from_source(out, ZIP_TRUNCATE, &error);
    if (!archive) throw std::runtime_error(std::string("zip open: ") + zip_error_strerror(&error));
    for (const auto& e : entries) {
        zip_source_t* src = nullptr;
        if (e.repeat > 1) {
            auto* state = new RepeatSource{e.bytes, e.repeat, 0, {}};
            zip_error_init(&state->error);
            src = zip_source_function(archive, repeat_callback, state);
        } else {
            // Must come from malloc, because the last argument below makes libzip release it with
            // free. At least one byte is requested, so an empty entry does not depend on what
            // malloc(0) returns.
            auto* copy = static_cast<char*>(std::malloc(std::max<size_t>(e.bytes.size(), 1)));
            std::memcpy(copy, e.bytes.data(), e.bytes.size());
            src = zip_source_buffer(archive, copy, e.bytes.size(), 1);
        }
        // No overwrite flag is given, so a second entry with the same name fails here and throws.
        const zip_int64_t at = zip_file_add(archive, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
        if (at < 0) throw std::runtime_error(std::string("zip add: ") + zip_strerror(archive));
        // A fixed time keeps the bytes, and so the conversion cache key, stable.
        zip_file_set_mtime(archive, static_cast<zip_uint64_t>(at), kFixedTime, 0);
        zip_set_file_compression(archive, static_cast<zip_uint64_t>(at), e.store ? ZIP_CM_STORE : ZIP_CM_DEFLATE,
                                 e.repeat > 1 ? 1 : 6);
    }
    // The sources are read and compressed only now, so a fault in a generated entry shows up here
    // and not when it was added.
    if (zip_close(archive) != 0) throw std::runtime_error(std::string("zip close: ") + zip_strerror(archive));
    std::string bytes;
    if (zip_source_open(out) == 0) {
        // The size is found by seeking to the end, and the position must go back to 0 before the
        // read.
        zip_source_seek(out, 0, SEEK_END);
        bytes.resize(static_cast<size_t>(zip_source_tell(out)));
        zip_source_seek(out, 0, SEEK_SET);
        zip_source_read(out, bytes.data(), bytes.size());
        zip_source_close(out);
    }
    zip_source_free(out);
    return bytes;
}

}  // namespace tq::test
