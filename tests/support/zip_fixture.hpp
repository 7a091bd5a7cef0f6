#pragma once
// ZIP archives built in memory for reader tests. An entry's bytes may be a
// pattern repeated many times, generated while compressing, so a zip bomb
// costs the test no memory.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tq::test {

struct ZipFixtureEntry {
    std::string name;
    std::string bytes;    // the content, or the pattern when repeat > 1
    uint64_t repeat = 1;  // copies of `bytes`
    bool store = false;   // no compression
};

std::string make_zip(const std::vector<ZipFixtureEntry>& entries);

// Stored (uncompressed) entries written directly, with ZIP64 counts, for
// archives of very many entries that the general writer builds too slowly.
std::string make_stored_zip(const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace tq::test
