/*
 * Parses patch text into file operations and carries them out under a workspace root. parse_patch
 * groups lines under their file headers, apply_workspace_patch checks the number of operations
 * against the checkpoint limit, and one Applier then runs them in text order while g_patch_mutex
 * is held. Each operation takes its checkpoint before it touches the file and is recorded through
 * done only once it has succeeded. Updates are edited in memory, with locate_block finding each
 * hunk, so a hunk that isn't found fails before that file has a checkpoint or a write.
 */
#include "workspace/patch.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <system_error>

#include "core/workspace_path.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "workspace/checkpoints.hpp"
#include "workspace/file_io.hpp"
#include "workspace/line_diff.hpp"

namespace tq::workspace {

namespace fs = std::filesystem;

// The pointer parameter has no name and is never read; its type alone picks this overload. The
// record is built on the first call and shared by later ones.
const json::Record<PatchOutcome>& json_record(const PatchOutcome*) {
    using P = PatchOutcome;
    static const json::Record<P> r("PatchOutcome", {
        json::defaulted("ok", &P::ok),
        json::defaulted("filesTouched", &P::files_touched),
        json::defaulted("checkpointsCreated", &P::checkpoints_created),
        json::defaulted("summary", &P::summary),
        json::defaulted("diffPreview", &P::diff_preview),
    });
    return r;
}

namespace {

// Markers are matched as prefixes at the very start of a line, so an indented marker is not
// recognised.
constexpr std::string_view kBeginPatch = "*** Begin Patch";
constexpr std::string_view kEndPatch = "*** End Patch";
constexpr std::string_view kAddFile = "*** Add File:";
constexpr std::string_view kDeleteFile = "*** Delete File:";
constexpr std::string_view kUpdateFile = "*** Update File:";
constexpr std::string_view kHunkStart = "@@";

// Caps the content lines one added file puts in the preview: a new file of 100 lines gives its
// header and 40 lines. kPreviewLines then caps the preview of the whole patch.
constexpr size_t kAddPreviewLines = 40;
constexpr size_t kPreviewLines = 160;

constexpr std::string_view kNoOperation =
    "补丁文本未包含任何有效文件操作（需使用 *** Update File: / *** Add File: / *** Delete File:）";
// Formatted through fmt::runtime, which skips the compile-time check. The number and order of the
// placeholders must therefore agree with the arguments at the call, here the operation count and
// then the limit.
constexpr std::string_view kTooManyOperations =
    "补丁包含 {} 个文件操作，超过检查点上限 {} 个，已拒绝执行（未修改任何文件）";
constexpr std::string_view kPatchMkdirFailed = "创建目录失败: {}";
constexpr std::string_view kWriteNewFailed = "写入新文件失败: {}";
constexpr std::string_view kDeleteFailed = "删除文件失败: {}";
constexpr std::string_view kReadFailed = "读取待修补文件 {} 失败: {}";
constexpr std::string_view kNotUtf8 = "文件不是有效的 UTF-8 文本";
constexpr std::string_view kHunkNotFound = "文件 {} 第 {} 处 Hunk 上下文未匹配，已中止补丁保护原文件";
constexpr std::string_view kWriteBackFailed = "写回修补文件失败: {}";
constexpr std::string_view kSummary = "已局部修补 {} 个文件，生成 {} 个可回滚检查点";

// Patches from the page and from agent runs take turns, so one patch's
// checkpoints and files are never interleaved with another's.
std::mutex g_patch_mutex;

// Puts breaks between lines only, none after the last, which is why update adds a final break
// itself.
std::string join_lines(const std::vector<std::string>& lines) { return util::join(lines, "\n"); }

std::string normalise_line_breaks(std::string_view text) {
    return util::replace_all(text, "\r\n", "\n");
}

// Files one body line under the operation opened by the last header; what the line means depends
// on the kind of operation. Body lines of a deletion are ignored.
void append_line(PatchFileOp& op, std::string_view line) {
    switch (op.kind) {
        case PatchOpKind::Delete:
            return;
        case PatchOpKind::Add:
            // The plus sign is optional here, and only one is removed: "++x" becomes "+x", and "x"
            // stays as it is.
            if (line.starts_with('+')) line.remove_prefix(1);
            op.content.emplace_back(line);
            return;
        case PatchOpKind::Update:
            // An empty line has no tag and is dropped. A blank context line has to be written as a
            // single space to count.
            if (line.empty()) return;
            if (line.starts_with(kHunkStart)) {
                op.hunks.emplace_back();
                return;
            }
            if (line[0] != ' ' && line[0] != '-' && line[0] != '+') return;
            // Lines that come before any "@@" still need a hunk to go into, and back() on an empty
            // vector would be undefined.
            if (op.hunks.empty()) op.hunks.emplace_back();
            op.hunks.back().lines.push_back({line[0], std::string(line.substr(1))});
            return;
    }
}

struct Blocks {
    std::vector<std::string> old_block;
    std::vector<std::string> new_block;
};

// Context lines go to both sides. The lines " a", "-b", "+c" give the old block {a, b} and the new
// block {a, c}.
Blocks blocks_of(const PatchHunk& hunk) {
    Blocks b;
    for (const auto& line : hunk.lines) {
        if (line.tag != '+') b.old_block.push_back(line.text);
        if (line.tag != '-') b.new_block.push_back(line.text);
    }
    return b;
}

// Returns the lowest position where each line of the block satisfies `same`. The bound is written
// as a sum because lines.size() - block.size() would wrap around for a block longer than the text.
// An empty block matches at 0.
template <class Same>
std::optional<size_t> first_match(const std::vector<std::string>& lines,
                                  const std::vector<std::string>& block, Same same) {
    for (size_t pos = 0; pos + block.size() <= lines.size(); ++pos) {
        bool all = true;
        for (size_t i = 0; i < block.size() && all; ++i) all = same(lines[pos + i], block[i]);
        if (all) return pos;
    }
    return std::nullopt;
}

// Serves one patch: it gathers the outcome and the preview over successive run calls, and finish
// hands them over. The folders are held by reference, so they must outlive it.
class Applier {
  public:
    Applier(const fs::path& data_dir, const fs::path& root) : data_dir_(data_dir), root_(root) {}

    // The path check comes first, so an operation with a refused path ends before any checkpoint
    // or file access.
    Status run(const PatchFileOp& op) {
        (void)TRY(core::confine_workspace_path(root_, op.path));
        const core::WorkspaceRoot ws = TRY(core::WorkspaceRoot::open(root_));
        switch (op.kind) {
            case PatchOpKind::Add:
                return add(op);
            case PatchOpKind::Delete:
                return remove(op, ws);
            case PatchOpKind::Update:
                return update(op, ws);
        }
        return ok();
    }

    // Callable only on an rvalue because it moves the outcome out; the Applier is spent
    // afterwards.
    PatchOutcome finish() && {
        outcome_.summary = fmt::format(fmt::runtime(kSummary), outcome_.files_touched.size(),
                                       outcome_.checkpoints_created.size());
        if (preview_.size() > kPreviewLines) preview_.resize(kPreviewLines);
        outcome_.diff_preview = join_lines(preview_);
        outcome_.ok = true;
        return std::move(outcome_);
    }

  private:
    Status add(const PatchFileOp& op) {
        // A failed checkpoint returns here, before the write, so no file changes without a way
        // back.
        const auto cp = TRY(create_checkpoint(data_dir_, root_, op.path, "patch:add"));
        TRY_VOID(write_confined_file(root_, op.path, join_lines(op.content), kPatchMkdirFailed,
                                     kWriteNewFailed));
        preview_.push_back(fmt::format("+++ b/{}", op.path));
        for (size_t i = 0; i < op.content.size() && i < kAddPreviewLines; ++i)
            preview_.push_back("+" + op.content[i]);
        done(op, cp);
        return ok();
    }

    Status remove(const PatchFileOp& op, const core::WorkspaceRoot& ws) {
        const auto cp = TRY(create_checkpoint(data_dir_, root_, op.path, "patch:delete"));
        // A missing target, or a folder, leaves nothing to delete.
        if (auto removed = ws.remove_file(op.path); !removed)
            return fail(core::fs_error_text(removed.error(), kDeleteFailed));
        preview_.push_back(fmt::format("--- a/{} (deleted)", op.path));
        done(op, cp);
        return ok();
    }

    // Works on a copy of the lines and writes once at the end. An unreadable file, invalid UTF-8
    // or an unmatched hunk returns with the file as it was.
    Status update(const PatchFileOp& op, const core::WorkspaceRoot& ws) {
        auto bytes = read_workspace_bytes(ws, op.path);
        if (!bytes) return fail(fmt::format(fmt::runtime(kReadFailed), op.path, bytes.error()));
        if (!util::is_valid_utf8(*bytes))
            return fail(fmt::format(fmt::runtime(kReadFailed), op.path, kNotUtf8));
        // Patch lines were cut from LF text too, so without this a CR at the end of file lines
        // would spoil exact matches.
        const std::string before = normalise_line_breaks(*bytes);
        std::vector<std::string> lines = split_lines(before);

        // Each hunk searches from the top of the lines as earlier hunks left them. A hunk without
        // lines is skipped but still counts in the number shown by the error.
        for (size_t h = 0; h < op.hunks.size(); ++h) {
            if (op.hunks[h].lines.empty()) continue;
            Blocks b = blocks_of(op.hunks[h]);
            size_t at = 0, replaced = 0;
            // A hunk of added lines only has nothing to search for; position 0 and a count of 0
            // then put its lines at the top of the file.
            if (!b.old_block.empty()) {
                auto found = locate_block(lines, b.old_block);
                if (!found)
                    return fail(fmt::format(fmt::runtime(kHunkNotFound), op.path, h + 1));
                at = *found;
                replaced = b.old_block.size();
            }
            // With lines {a, b, c}, old block {b} and new block {x, y}, at is 1 and replaced is 1,
            // giving {a, x, y, c}. The insert position is worked out anew because erase
            // invalidates `first`.
            const auto first = lines.begin() + static_cast<std::ptrdiff_t>(at);
            lines.erase(first, first + static_cast<std::ptrdiff_t>(replaced));
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at),
                         std::make_move_iterator(b.new_block.begin()),
                         std::make_move_iterator(b.new_block.end()));
        }

        const auto cp = TRY(create_checkpoint(data_dir_, root_, op.path, "patch:update"));
        std::string after = join_lines(lines);
        // A file whose every line was removed becomes empty, not one blank line.
        if (!lines.empty() && before.ends_with('\n')) after += '\n';
        auto diff = unified_diff_lines(before, after, "a/" + op.path, "b/" + op.path);
        preview_.insert(preview_.end(), std::make_move_iterator(diff.begin()),
                        std::make_move_iterator(diff.end()));
        TRY_VOID(write_confined_file(root_, op.path, after, kPatchMkdirFailed, kWriteBackFailed));
        done(op, cp);
        return ok();
    }

    // Called last in each operation, so both lists hold finished work only and entry i of one
    // belongs to entry i of the other.
    void done(const PatchFileOp& op, const WorkspaceCheckpoint& cp) {
        outcome_.files_touched.push_back(op.path);
        outcome_.checkpoints_created.push_back(cp.id);
    }

    const fs::path& data_dir_;
    const fs::path& root_;
    PatchOutcome outcome_;
    std::vector<std::string> preview_;
};

}  // namespace

std::vector<std::string> split_lines(std::string_view text) {
    const std::string normal = normalise_line_breaks(text);
    std::vector<std::string> out;
    size_t pos = 0;
    // Ends when pos reaches the size, so "a\n\nb\n" gives {"a", "", "b"} and empty text gives no
    // lines.
    while (pos < normal.size()) {
        const size_t lf = normal.find('\n', pos);
        if (lf == std::string::npos) {
            out.push_back(normal.substr(pos));
            break;
        }
        out.push_back(normal.substr(pos, lf - pos));
        pos = lf + 1;
    }
    return out;
}

Result<std::vector<PatchFileOp>> parse_patch(std::string_view text) {
    std::vector<PatchFileOp> ops;
    std::optional<PatchFileOp> current;
    // A header closes the operation before it, so that one is stored before `current` is replaced.
    auto open = [&](PatchOpKind kind, std::string_view line, std::string_view header) {
        if (current) ops.push_back(std::move(*current));
        current = PatchFileOp{kind, util::trim(line.substr(header.size())), {}, {}};
    };
    for (const std::string& line : split_lines(text)) {
        if (line.starts_with(kBeginPatch) || line.starts_with(kEndPatch)) continue;
        // Headers are tested before body lines. Added text that itself looks like a header stays
        // content only when it has its leading plus sign.
        if (line.starts_with(kAddFile)) open(PatchOpKind::Add, line, kAddFile);
        else if (line.starts_with(kDeleteFile)) open(PatchOpKind::Delete, line, kDeleteFile);
        else if (line.starts_with(kUpdateFile)) open(PatchOpKind::Update, line, kUpdateFile);
        else if (current) append_line(*current, line);
    }
    if (current) ops.push_back(std::move(*current));
    if (ops.empty()) return fail(std::string(kNoOperation));
    return ops;
}

// Gives "a b" for "  a \t b ". A space is written only once the next visible character arrives, so
// trailing white space adds nothing, and leading white space is ignored while `out` is empty.
std::string collapse_whitespace(std::string_view line) {
    std::string out;
    bool pending_space = false;
    for (size_t i = 0; i < line.size();) {
        const util::Utf8Step step = util::decode_utf8(line, i);
        // A step of at least one byte keeps the loop moving even if the decoder reports a length
        // of 0.
        const size_t len = std::max<size_t>(step.length, 1);
        const std::string_view ch = line.substr(i, len);
        // A character that trims away entirely is white space.
        if (util::trim_view(ch).empty()) {
            pending_space = !out.empty();
        } else {
            if (pending_space) out += ' ';
            pending_space = false;
            out += ch;
        }
        i += len;
    }
    return out;
}

// Each pass covers the whole text before a looser one starts, so an exact match further down beats
// a trimmed one higher up: for lines {" x", "x"} and block {"x"} the result is 1.
std::optional<size_t> locate_block(const std::vector<std::string>& lines,
                                   const std::vector<std::string>& block) {
    if (block.size() > lines.size()) return std::nullopt;
    auto same = [](const auto& a, const auto& b) { return a == b; };
    if (auto at = first_match(lines, block, same)) return at;
    // The looser passes compare normalised copies made once per call.
    auto normalised = [](const std::vector<std::string>& in, auto fn) {
        std::vector<std::string> out;
        out.reserve(in.size());
        for (const auto& line : in) out.push_back(fn(line));
        return out;
    };
    auto trimmed = [](const std::string& s) { return util::trim(s); };
    auto collapsed = [](const std::string& s) { return collapse_whitespace(s); };
    if (auto at = first_match(normalised(lines, trimmed), normalised(block, trimmed), same))
        return at;
    return first_match(normalised(lines, collapsed), normalised(block, collapsed), same);
}

Result<PatchOutcome> apply_workspace_patch(const fs::path& data_dir, const fs::path& workspace_root,
                                           std::string_view patch_text) {
    const std::vector<PatchFileOp> ops = TRY(parse_patch(patch_text));
    // Each operation takes one checkpoint; a longer patch would evict its
    // own first checkpoints and could no longer be undone whole.
    if (ops.size() > kMaxCheckpoints)
        return fail(fmt::format(fmt::runtime(kTooManyOperations), ops.size(), kMaxCheckpoints));

    // Taken after parsing and the count check, which touch no shared state, and held until the
    // outcome is built.
    std::lock_guard lock(g_patch_mutex);
    Applier applier(data_dir, workspace_root);
    for (const PatchFileOp& op : ops) TRY_VOID(applier.run(op));
    return std::move(applier).finish();
}

}  // namespace tq::workspace
