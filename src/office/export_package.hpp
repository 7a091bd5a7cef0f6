#pragma once
// The road every office writer takes to its file in the workspace: the path
// is confined, its folder opened beneath the root (created when missing),
// and the package built in a temporary file there that replaces the target
// only once it is whole. A failed write leaves the earlier file untouched.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/workspace_path.hpp"
#include "util/result.hpp"
#include "workspace/zip_writer.hpp"

namespace tq::office {

// The failure texts of one writer; "{}" takes the cause.
struct PackageTexts {
    std::string_view format;   // "xlsx", "pptx", "docx"
    std::string_view create;   // e.g. "创建 XLSX 文件失败: {}"
    std::string_view package;  // e.g. "封装 XLSX 失败: {}"
};

inline constexpr std::string_view kExportDirFailed = "创建导出目录失败: {}";

class ExportTarget {
  public:
    // Confines `rel` under `root` and opens (creating) the folder it names.
    static Result<ExportTarget> open(const std::filesystem::path& root, std::string_view rel,
                                     const PackageTexts& texts);

    // Reserves a fresh temporary file beside the target.
    Result<workspace::ZipWriter> start() const;
    // Adds the entries in order; the first failure is the text of
    // write_zip_entry.
    template <class Parts>
    static Status add_all(workspace::ZipWriter& zip, Parts&& parts) {
        for (auto& [name, bytes] : parts)
            TRY_VOID(workspace::write_zip_entry(zip, name, std::move(bytes)));
        return ok();
    }
    // Seals the archive and puts it in place, worded with the writer's texts.
    Status finish(workspace::ZipWriter& zip) const;
    // The written file as the writers answer it.
    workspace::OfficeExportResult result(std::string note) const;

    const std::filesystem::path& full_path() const { return full_; }

  private:
    ExportTarget(std::string rel, std::filesystem::path full, core::ParentDir folder,
                 PackageTexts texts)
        : rel_(std::move(rel)), full_(std::move(full)), folder_(std::move(folder)), texts_(texts) {}

    std::string rel_;
    std::filesystem::path full_;
    core::ParentDir folder_;
    PackageTexts texts_;
};

// Replaces the first "{}" of `text` with `cause`.
std::string with_cause(std::string_view text, std::string_view cause);

}  // namespace tq::office
