/*
 * Extracts one named stream from a compound file held in memory. `open` checks the header and
 * builds the allocation table, which must exist before `stream` can follow any chain. `stream`
 * then reads the directory, finds the wanted entry and collects its bytes from ordinary sectors
 * or, for small streams, from 64-byte pieces of the mini stream. Sector numbers are checked
 * against the file before use and chains are limited in steps, so a damaged file ends in an error
 * and not in a bad read or an endless loop.
 */
#include "office/compound_file.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "util/text.hpp"

namespace tq::office {

namespace {

constexpr std::string_view kSignature = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr size_t kHeaderFatSlots = 109;
constexpr size_t kDirEntryBytes = 128;
constexpr size_t kMiniSectorBytes = 64;
constexpr uint8_t kStreamEntry = 2;

// Holds a view of the file, so the bytes must outlive the object.
class CompoundFile {
  public:
    explicit CompoundFile(std::string_view file) : file_(file) {}

    Status open() {
        // 512 bytes cover all fixed header reads below: the last of the 109 table slots ends at 76
        // + 4 * 109 = 512.
        if (file_.size() < 512 || !file_.starts_with(kSignature)) return fail("不是复合文档");
        const uint16_t shift = le16(file_, 30);
        // The size is stored as a power of two: 9 means 512 bytes, 12 means 4096.
        if (shift != 9 && shift != 12) return fail("扇区大小无效");
        sector_bytes_ = size_t{1} << shift;
        if (file_.size() < sector_bytes_) return fail("文件过短");
        // The header takes up the first sector, and a partial sector at the end is not counted:
        // 2000 bytes with 512-byte sectors give 2.
        sectors_ = (file_.size() - sector_bytes_) / sector_bytes_;
        directory_start_ = le32(file_, 48);
        mini_cutoff_ = le32(file_, 56);
        mini_fat_start_ = le32(file_, 60);
        large_sizes_ = shift == 12;

        // The allocation table's own sectors: 109 in the header, the rest in
        // a chain of further sectors, each ending with the next one's number.
        const uint64_t fat_count = std::min<uint64_t>(le32(file_, 44), sectors_);
        // The count was capped by the sectors present, so an oversized header value cannot inflate
        // this list.
        std::vector<uint32_t> fat_sectors;
        for (size_t i = 0; i < kHeaderFatSlots && fat_sectors.size() < fat_count; ++i)
            fat_sectors.push_back(le32(file_, 76 + 4 * i));
        const size_t per_sector = sector_bytes_ / 4;
        uint32_t next = le32(file_, 68);
        for (uint64_t steps = 0; fat_sectors.size() < fat_count && next < sectors_; ++steps) {
            if (steps >= sectors_) return fail("分配表链成环");
            const auto s = sector(next);
            for (size_t i = 0; i + 1 < per_sector && fat_sectors.size() < fat_count; ++i)
                fat_sectors.push_back(le32(s, 4 * i));
            next = le32(s, sector_bytes_ - 4);
        }
        for (const uint32_t id : fat_sectors) {
            if (id >= sectors_) return fail("分配表扇区越界");
            const auto s = sector(id);
            // Appended in list order, because the position is the meaning: `fat_[n]` is the sector
            // that follows sector n.
            for (size_t i = 0; i < per_sector; ++i) fat_.push_back(le32(s, 4 * i));
        }
        return ok();
    }

    Result<std::string> stream(std::initializer_list<std::string_view> names) {
        const auto directory = TRY(chain(directory_start_, UINT64_MAX));
        // The order of `names` is the preference: a later name is tried only when no entry has an
        // earlier one.
        for (const std::string_view wanted : names) {
            for (size_t at = 0; at + kDirEntryBytes <= directory.size(); at += kDirEntryBytes) {
                const std::string_view entry(directory.data() + at, kDirEntryBytes);
                if (static_cast<uint8_t>(entry[66]) != kStreamEntry ||
                    util::to_lower_ascii(entry_name(entry)) != util::to_lower_ascii(wanted))
                    continue;
                const uint64_t size = entry_size(entry);
                // Refused before any chain is followed, since a stream cannot be longer than the
                // file around it.
                if (size > file_.size()) return fail("流长度超出文件");
                // The cutoff comes from the header; at 4096, a stream of 4096 bytes lies in
                // ordinary sectors and one of 4095 in the mini stream.
                if (size >= mini_cutoff_) return chain(le32(entry, 116), size);
                return mini_chain(directory, le32(entry, 116), size);
            }
        }
        return fail("复合文档中没有工作簿流");
    }

  private:
    std::string_view sector(uint32_t n) const {
        // One is added to skip the header: with 512-byte sectors, sector 0 starts at byte 512.
        // Callers check the number first.
        return file_.substr((uint64_t{n} + 1) * sector_bytes_, sector_bytes_);
    }

    static std::string entry_name(std::string_view entry) {
        // The stored length is in bytes and includes the final zero, so "Workbook" has 18; the
        // name field itself holds 64.
        const size_t bytes = std::min<size_t>(le16(entry, 64), 64);
        std::string name;
        for (size_t i = 0; i + 1 < bytes; i += 2) {
            const uint16_t c = le16(entry, i);
            if (c == 0) break;
            // Other characters become '?', which is enough for comparing with plain ASCII names.
            name.push_back(c < 0x80 ? static_cast<char>(c) : '?');
        }
        return name;
    }

    uint64_t entry_size(std::string_view entry) const {
        // Version 3 files may leave junk in the high half.
        return large_sizes_ ? uint64_t{le32(entry, 120)} | uint64_t{le32(entry, 124)} << 32
                            : le32(entry, 120);
    }

    // `size` bytes along the chain from `start`, or the whole chain when
    // `size` is UINT64_MAX.
    Result<std::string> chain(uint32_t start, uint64_t size) const {
        std::string out;
        uint32_t at = start;
        for (uint64_t steps = 0; out.size() < size; ++steps) {
            // The end marker is accepted only when the whole chain is wanted. With a given size it
            // falls to the range check below, so a chain that ends too early is an error.
            if (at == kEndOfChain && size == UINT64_MAX) break;
            if (at >= sectors_ || at >= fat_.size()) return fail("扇区链越界");
            // A chain without a loop cannot visit more sectors than exist.
            if (steps >= sectors_) return fail("扇区链成环");
            const auto s = sector(at);
            // The last sector is cut to the size: 1000 bytes take 512 and then 488.
            out.append(s.substr(0, std::min<uint64_t>(s.size(), size - out.size())));
            at = fat_[at];
        }
        return out;
    }

    Result<std::string> mini_chain(std::string_view directory, uint32_t start,
                                   uint64_t size) const {
        // An empty stream has no piece to start from, so its start number is not looked at.
        if (size == 0) return std::string();
        // The first directory entry describes the mini stream as a whole. It is present, since the
        // caller has already matched an entry in this directory.
        const std::string_view root = directory.substr(0, kDirEntryBytes);
        const auto mini_stream =
            TRY(chain(le32(root, 116), std::min<uint64_t>(entry_size(root), file_.size())));
        const auto mini_fat = TRY(chain(mini_fat_start_, UINT64_MAX));
        const uint64_t mini_sectors = mini_stream.size() / kMiniSectorBytes;
        std::string out;
        uint32_t at = start;
        for (uint64_t steps = 0; out.size() < size; ++steps) {
            // The mini table is kept as raw bytes, four for each piece, so both the piece and its
            // table slot must exist.
            if (at >= mini_sectors || uint64_t{at} * 4 + 4 > mini_fat.size())
                return fail("短扇区链越界");
            if (steps >= mini_sectors) return fail("短扇区链成环");
            // Piece 3 starts at byte 192 of the mini stream, not of the file.
            out.append(mini_stream, uint64_t{at} * kMiniSectorBytes,
                       std::min<uint64_t>(kMiniSectorBytes, size - out.size()));
            at = le32(mini_fat, uint64_t{at} * 4);
        }
        return out;
    }

    std::string_view file_;
    size_t sector_bytes_ = 512;
    uint64_t sectors_ = 0;
    uint32_t directory_start_ = 0, mini_cutoff_ = 4096, mini_fat_start_ = kEndOfChain;
    bool large_sizes_ = false;
    std::vector<uint32_t> fat_;
};

}  // namespace

// The result is a copy, so it stays valid after `file` is gone.
Result<std::string> read_compound_stream(std::string_view file,
                                         std::initializer_list<std::string_view> names) {
    CompoundFile compound(file);
    TRY_VOID(compound.open());
    return compound.stream(names);
}

}  // namespace tq::office
