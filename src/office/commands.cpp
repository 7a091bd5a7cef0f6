#include "office/commands.hpp"

#include "chat/attachments.hpp"
#include "core/app_state.hpp"
#include "core/workspace_path.hpp"
#include "knowledge/commands.hpp"
#include "office/document_text.hpp"
#include "office/reader_child.hpp"
#include "workspace/register.hpp"

namespace tq::office {
namespace {

using core::AppState;
using core::Args;
using Json = nlohmann::ordered_json;

// Keeps a copy of a document the reader took in the workspace's uploads
// folder and answers its workspace path. Every failure here only means no
// copy. The copy replaces whatever holds the name, a planted link included,
// and never writes through a link.
std::optional<std::string> store_upload_copy(const std::filesystem::path& workspace_root,
                                             std::string_view file_name, std::string_view bytes) {
    const std::string stored = chat::stored_attachment_name(file_name);
    if (stored.empty() || stored.find("..") != std::string::npos || bytes.empty()) return std::nullopt;
    std::string rel = "uploads/" + stored;
    if (!core::write_workspace_file(workspace_root, rel, bytes, /*follow_final=*/false)) return std::nullopt;
    return rel;
}

Result<Json> parse_document_attachment_cmd(AppState& state, const Args& args) {
    const std::string file_name = TRY(args.text("fileName"));
    const std::string base64 = TRY(args.text("base64Data"));
    // Decoded once for the reading and the copy. A file the reader refused
    // is not attached, so nothing of it lands in the workspace either.
    const std::string bytes = TRY(decode_document_base64(base64));
    DocumentText doc = TRY(read_document_text(file_name, bytes, state.data_dir, ReadSource::attachment));
    Json answer = document_text_json(doc);
    // The page hands this back with the attachment, so the model is told
    // where the document itself lies.
    if (auto path = store_upload_copy(workspace::workspace_root(state), file_name, bytes)) answer["path"] = *path;
    return answer;
}

}  // namespace

void register_commands(core::CommandTable& table) {
    table.add("parse_document_attachment", parse_document_attachment_cmd);
    // The section-tree inspection reads office files and PDFs here, never
    // loading anything into the analysis store.
    knowledge::set_document_reader([](std::string_view name, std::string_view base64) -> Result<std::string> {
        const std::string bytes = TRY(decode_document_base64(base64));
        DocumentText doc = TRY(read_document_text(name, bytes, std::nullopt, ReadSource::indexing));
        return std::move(doc.text);
    });
}

}  // namespace tq::office
