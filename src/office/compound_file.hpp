#pragma once
// One stream out of a compound file (the container of XLS workbooks) held in
// memory: the header, the sector allocation table and the directory, then
// the stream's sector chain, in regular or mini sectors. Every chain is
// followed at most as many steps as the file has sectors, so a looping or
// overlong table ends the read instead of the process.
#include <initializer_list>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tq::office {

// The bytes of the first stream whose name equals one of `names` (ASCII,
// case-insensitive), in the order given. Fails with the reason the file
// cannot be walked, or "no such stream".
Result<std::string> read_compound_stream(std::string_view file,
                                         std::initializer_list<std::string_view> names);

}  // namespace tq::office
