#pragma once
// ZIP packages: the writer every package writer shares, with fixed entry
// settings (deflate level 6, 1980-01-01 00:00:00, Unix 0644, no comments),
// the XML text escape of the package writers, and the deliverable packer.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"
#include "util/unique_fd.hpp"

namespace tq::workspace {

// Builds one archive in memory and puts it in place atomically: the file is
// written beside the target under a temporary name and renamed over the
// target only when finish() succeeds, so a failed write never destroys an
// earlier file of that name. A writer dropped unfinished leaves no file.
class ZipWriter {
  public:
    // Reserves the temporary file beside `target`; fails with the system's
    // error text when it cannot be created.
    static Result<ZipWriter> create(const std::filesystem::path& target);
    // The same in the open folder `dir`, under `name`; `shown` is the path
    // target() answers.
    static Result<ZipWriter> create_at(util::UniqueFd dir, std::string name,
                                       const std::filesystem::path& shown);

    ZipWriter(ZipWriter&&) noexcept;
    ZipWriter& operator=(ZipWriter&&) noexcept;
    ~ZipWriter();

    // Adds one entry under `name` as given; entries keep their order. Fails
    // with the writer's error text, e.g. for a name already in the archive.
    Status add(std::string_view name, std::string bytes);
    // Writes the central directory, syncs and renames the archive into place.
    Status finish();
    // finish() in its two halves, for callers that word the failures apart:
    // seal() writes and syncs the archive, commit() renames it over the target.
    Status seal();
    Status commit();

    size_t entry_count() const;
    const std::filesystem::path& target() const;

  private:
    struct Impl;
    explicit ZipWriter(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Adds one entry, worded for the user: "创建压缩条目 {} 失败: {}".
Status write_zip_entry(ZipWriter& writer, std::string_view name, std::string bytes);

// Escapes a text for XML element content; control characters other than tab,
// line feed and carriage return, and U+007F to U+009F, are dropped.
std::string escape_xml_text(std::string_view text);

// One file written into the workspace by a package writer or the packer.
struct OfficeExportResult {
    std::string format;
    std::string relPath;
    std::string fullPath;
    uint64_t bytes = 0;
    std::string note;
};
void to_json(nlohmann::ordered_json& j, const OfficeExportResult& r);

inline constexpr size_t kPackMaxPaths = 100;
inline constexpr uint64_t kPackMaxTotalBytes = 52'428'800;

// Packs the first 100 listed workspace files (relative paths) into the
// archive at `archive_rel`. Folders and missing paths are passed over; a path
// the confinement refuses fails the whole call.
Result<OfficeExportResult> pack_zip_deliverable(const std::filesystem::path& root,
                                                std::string_view archive_rel,
                                                const std::vector<std::string>& paths);

}  // namespace tq::workspace
