/*
 * Splits a message's attachments into image URLs and text blocks, and joins the blocks with the
 * typed text into one prompt. For a file, the path of an upload already in the workspace is reused
 * if it passes the checks; otherwise the text is stored under a filtered name, numbered when that
 * name is taken. Storing may fail without stopping the message: the block then goes out without a
 * path. The skill is activated after the attachments, and its block ends the prompt.
 */
#include "chat/attachments.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "agents/tool_results.hpp"
#include "chat/skills_use.hpp"
#include "core/workspace_path.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tq::chat {

namespace fs = std::filesystem;

namespace {

// Compared with a lower-cased extension, so entries have to be lower case and without the dot.
constexpr std::array<std::string_view, 10> kOfficeExtensions = {
    "pdf", "docx", "xlsx", "xls", "xlsb", "ods", "pptx", "rtf", "eml", "epub"};
constexpr int kMaxNameTries = 1000;

// Matches exactly one character, so callers test a name character by character. The static is
// compiled on first use and then shared.
const util::Regex& kept_char_regex() {
    static const util::Regex re =
        util::Regex::must(R"(^[\p{Alphabetic}\p{N} ._\-\x{4E00}-\x{9FFF}]$)", "attachment name char");
    return re;
}

std::string lower_extension(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    return util::to_lower_ascii(name.substr(dot + 1));
}

bool is_office_name(std::string_view name) {
    std::string ext = lower_extension(name);
    for (auto e : kOfficeExtensions)
        if (ext == e) return true;
    return false;
}

// "{stem}-{n}.{ext}", or "{name}-{n}" without an extension.
std::string numbered_name(std::string_view name, int n) {
    // A leading dot does not start an extension: ".env" with 1 becomes ".env-1", while
    // "report.pdf.txt" becomes "report.pdf-1.txt".
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return fmt::format("{}-{}", name, n);
    return fmt::format("{}-{}{}", name.substr(0, dot), n, name.substr(dot));
}

// taken lets the caller try another name; failed ends the attempt, since a new number would not
// help.
enum class CreateResult { written, taken, failed };

// Claims the name beneath the root; a name already there is left alone.
CreateResult create_exclusive(const core::WorkspaceRoot& ws, const std::string& rel,
                              std::string_view bytes) {
    auto created = ws.create_new(rel, 0644);
    if (!created) return created.error().code == EEXIST ? CreateResult::taken : CreateResult::failed;
    const int fd = created->release();
    size_t done = 0;
    bool ok = true;
    while (done < bytes.size()) {
        // write may take fewer bytes than asked, so the loop goes on from done; an interrupted
        // call is simply repeated.
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // close stands first in the condition so that the descriptor is released even after a failed
    // write. A close error counts as a failed write too.
    ok = ::close(fd) == 0 && ok;
    // A partial file is removed, or it would keep the name and look like a complete attachment.
    if (!ok) {
        (void)ws.remove_file(rel);
        return CreateResult::failed;
    }
    return CreateResult::written;
}

}  // namespace

std::string stored_attachment_name(std::string_view name) {
    std::string out;
    size_t kept = 0;
    // The limit counts kept characters, not bytes, and dropped ones do not use it up. Trimming
    // comes after the cut, so the result can be shorter than the limit.
    for (size_t i = 0; i < name.size() && kept < kStoredNameChars;) {
        auto step = util::decode_utf8(name, i);
        std::string_view ch = name.substr(i, step.length);
        i += step.length;
        if (!step.valid || !kept_char_regex().test(ch)) continue;
        out.append(ch);
        ++kept;
    }
    return util::trim(out);
}

std::optional<std::string> store_attachment_file(const fs::path& workspace_root, std::string_view name,
                                                 std::string_view content) {
    std::string stored = stored_attachment_name(name);
    // Slashes are already filtered out, but dots stay: "../../x.txt" turns into "....x.txt" and is
    // refused here.
    if (stored.empty() || stored.find("..") != std::string::npos) return std::nullopt;
    // Office documents arrive as extracted text: never write that text under
    // the document's own name, and never reuse a file already there.
    std::string target = is_office_name(stored) ? stored + ".txt" : stored;

    auto ws = core::WorkspaceRoot::open(workspace_root);
    if (!ws) return std::nullopt;

    // Try 0 is the plain name, then come the numbers 1 to 1000. Creating the file is itself the
    // test for a free name, so two turns storing the same name cannot overwrite each other.
    for (int n = 0; n <= kMaxNameTries; ++n) {
        std::string file = n == 0 ? target : numbered_name(target, n);
        std::string rel = "uploads/" + file;
        switch (create_exclusive(*ws, rel, content)) {
            case CreateResult::written: return rel;
            case CreateResult::taken: continue;
            case CreateResult::failed: return std::nullopt;
        }
    }
    return std::nullopt;
}

std::optional<std::string> kept_upload_path(const fs::path& workspace_root, std::string_view path) {
    constexpr std::string_view kFolder = "uploads/";
    if (!path.starts_with(kFolder)) return std::nullopt;
    const std::string_view name = path.substr(kFolder.size());
    // The name must pass through the filter unchanged. "uploads/a/b.txt" fails because its slash
    // would be dropped, so a path into a subfolder is not accepted.
    if (name.empty() || name.find("..") != std::string_view::npos || stored_attachment_name(name) != name)
        return std::nullopt;
    auto ws = core::WorkspaceRoot::open(workspace_root);
    if (!ws) return std::nullopt;
    auto st = ws->stat(path);
    if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
    return std::string(path);
}

std::string attachment_block(std::string_view name, const std::optional<std::string>& path,
                             std::string_view content) {
    std::string header =
        path ? fmt::format("【附件：{}（已同步至工作区 `{}`，可直接调用 office_read_document / "
                           "office_summarize_docs 处理）】",
                           name, *path)
             : fmt::format("【附件：{}】", name);
    return fmt::format("{}\n```\n{}\n```", header, util::take_chars(content, kAttachmentPreviewChars));
}

PreparedMessage prepare_message(core::AppState& state, std::string_view text,
                                const std::vector<ChatAttachmentInput>& attachments,
                                const std::optional<std::string>& skill_id,
                                const fs::path& workspace_root) {
    PreparedMessage out;
    // Set for images as well, not just for files with text.
    out.outside_text = !attachments.empty();
    for (const auto& a : attachments) {
        // Both the kind and the data URL prefix must match; an "image" with other content is
        // handled as a file below.
        if (a.kind == "image" && a.content.starts_with("data:image/")) {
            out.labels.push_back(fmt::format("[图片] {}", a.name));
            out.image_urls.push_back(a.content);
            continue;
        }
        out.labels.push_back(fmt::format("[文件] {}", a.name));
        auto path = kept_upload_path(workspace_root, a.path);
        if (!path) path = store_attachment_file(workspace_root, a.name, a.content);
        // A document's text is data the user brought, not words they typed.
        out.blocks.push_back(agents::wrap_outside_data(attachment_block(a.name, path, a.content), "attachment"));
    }
    out.skill_block = activate_skill(state, skill_id, text);
    if (!out.blocks.empty()) {
        std::string joined = util::join(out.blocks, "\n\n");
        out.prompt_text = text.empty() ? joined : fmt::format("{}\n\n{}", text, joined);
    } else {
        out.prompt_text = std::string(text);
    }
    out.prompt_text += out.skill_block;
    return out;
}

}  // namespace tq::chat
