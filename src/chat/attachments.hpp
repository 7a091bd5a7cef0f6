#pragma once
// Turning a message's attachments and an optional skill into what the turn
// needs: labels for the user turn, image URLs, prompt blocks carrying file
// text (the files themselves land in the workspace's uploads folder) and the
// activated skill's block.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/records.hpp"

namespace tq::core {
struct AppState;
}

namespace tq::chat {

inline constexpr size_t kAttachmentPreviewChars = 16000;
inline constexpr size_t kStoredNameChars = 80;

struct PreparedMessage {
    std::vector<std::string> labels;
    std::vector<std::string> image_urls;
    std::vector<std::string> blocks;
    std::string skill_block;
    std::string prompt_text;
    // An attachment came with the message: its text is not the user's word.
    bool outside_text = false;
};

// Letters, digits, space, "-", ".", "_" and CJK ideographs, at most 80 of
// them, trimmed.
std::string stored_attachment_name(std::string_view name);

// Writes one file attachment under <root>/uploads without ever replacing a
// file already there: office-named text goes to "{stored}.txt", a taken name
// becomes "{stem}-{n}.{ext}". Answers the workspace path written, or nothing.
std::optional<std::string> store_attachment_file(const std::filesystem::path& workspace_root,
                                                 std::string_view name, std::string_view content);

// `path` when it names a regular file the document reader kept under
// uploads/ by its stored name: the text then needs no copy of its own, and
// the model is told where the document itself is.
std::optional<std::string> kept_upload_path(const std::filesystem::path& workspace_root, std::string_view path);

// The block of one file attachment as the model reads it.
std::string attachment_block(std::string_view name, const std::optional<std::string>& path,
                             std::string_view content);

// Runs the whole preparation: files, blocks, skill activation (with the use
// count written back) and the prompt text.
PreparedMessage prepare_message(core::AppState& state, std::string_view text,
                                const std::vector<ChatAttachmentInput>& attachments,
                                const std::optional<std::string>& skill_id,
                                const std::filesystem::path& workspace_root);

}  // namespace tq::chat
