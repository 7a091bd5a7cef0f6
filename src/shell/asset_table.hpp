#pragma once
// The page files compiled into the program (generated at build time).
#include <cstddef>
#include <span>

namespace tq::shell {

struct AssetEntry {
    const char* key;         // "/index.html", "/vendor/katex/katex.min.js" ...
    size_t offset;           // into asset_blob()
    size_t packed_size;      // brotli-compressed bytes
    size_t size;             // bytes once decompressed
    const char* script_sha;  // Base64 SHA-256 of a script, else ""
};

// Sorted by key.
std::span<const AssetEntry> asset_entries();
const unsigned char* asset_blob();

}  // namespace tq::shell
