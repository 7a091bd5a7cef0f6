#pragma once
// One stream out of a compound file (the container of XLS workbooks) held in
// memory: the header, the sector allocation table and the directory, then
// the stream's sector chain, in regular or mini sectors. Every chain is
// followed at most as many steps as the file has sectors, so a looping or
// overlong table ends the read instead of the process.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tq::office {

// Little-endian fields, as the compound file and the workbook records in it
// store them; the caller has checked that `at` leaves room.
inline uint16_t le16(std::string_view b, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1])
                                                                   << 8);
}
inline uint32_t le32(std::string_view b, size_t at) {
    return static_cast<uint32_t>(le16(b, at)) | static_cast<uint32_t>(le16(b, at + 2)) << 16;
}

// The bytes of the first stream whose name equals one of `names` (ASCII,
// case-insensitive), in the order given. Fails with the reason the file
// cannot be walked, or "no such stream".
Result<std::string> read_compound_stream(std::string_view file,
                                         std::initializer_list<std::string_view> names);

}  // namespace tq::office
