#pragma once
// Reading ZIP archives held in memory: entries by index and by name, the
// declared size, and inflation in chunks that stops at a byte cap, so no
// entry is ever inflated whole before its size is known to be sane.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace tq::office {

struct ZipEntryInfo {
    uint64_t index = 0;
    std::string name;
    uint64_t size = 0;  // declared uncompressed size
};

// Called with each inflated chunk; answering false stops the read early
// without an error.
using ZipChunkSink = std::function<bool(std::string_view chunk)>;

class ZipReader {
  public:
    // Opens the archive read-only over `bytes`, which must outlive the reader.
    // The error is libzip's reason ("Not a zip archive" ...).
    static Result<ZipReader> open(std::string_view bytes);

    ZipReader(ZipReader&&) noexcept;
    ZipReader& operator=(ZipReader&&) noexcept;
    ~ZipReader();

    uint64_t entry_count() const;
    Result<ZipEntryInfo> entry(uint64_t index) const;
    std::optional<uint64_t> find(std::string_view name) const;

    // Inflates entry `index` in chunks into `sink`, at most `max_bytes` bytes
    // (a longer entry is cut there). Answers the bytes delivered.
    Result<uint64_t> stream(uint64_t index, uint64_t max_bytes, const ZipChunkSink& sink) const;
    // The first `max_bytes` inflated bytes of an entry.
    Result<std::string> read(uint64_t index, uint64_t max_bytes) const;

  private:
    struct Impl;
    explicit ZipReader(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Bounds of reading the parts of a document package.
inline constexpr uint64_t kPackageMaxEntryBytes = 16'777'216;
inline constexpr uint64_t kPackageMaxTotalBytes = 33'554'432;
inline constexpr std::string_view kPackageTooLarge = "文档解压体积超出 32MB 安全上限";

struct PackageEntry {
    std::string name;
    std::string bytes;
};

// Reads the selected parts among the first 4,096 entries of a package, in
// archive order, within 16 MiB per part and 32 MiB in all. Parts that are
// not selected are never inflated. Errors carry the document texts:
// "文档 ZIP 容器损坏或格式无效: {}", "读取压缩条目失败: {}", the size text,
// "解压文档条目 {} 失败: {}".
Result<std::vector<PackageEntry>> read_package_entries(
    std::string_view zip_bytes, const std::function<bool(std::string_view name)>& select);

}  // namespace tq::office
