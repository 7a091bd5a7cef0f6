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

// Keeps a copy of the attachment in the workspace's uploads folder. Every
// failure here only means no copy. The copy replaces whatever holds the
// name, a planted link included, and never writes through a link.
void store_upload_copy(const std::filesystem::path& workspace_root, std::string_view file_name,
                       const Result<std::string>& bytes) {
    const std::string stored = chat::stored_attachment_name(file_name);
    if (stored.empty() || stored.find("..") != std::string::npos) return;
    if (!bytes || bytes->empty()) return;
    (void)core::write_workspace_file(workspace_root, "uploads/" + stored, *bytes, /*follow_final=*/false);
}

Result<Json> parse_document_attachment_cmd(AppState& state, const Args& args) {
    const std::string file_name = TRY(args.text("fileName"));
    const std::string base64 = TRY(args.text("base64Data"));
    // Decoded once for the copy and the reading; the copy comes first and
    // stays when reading fails.
    const Result<std::string> bytes = decode_document_base64(base64);
    store_upload_copy(workspace::workspace_root(state), file_name, bytes);
    if (!bytes) return fail(bytes.error());
    return document_text_json(TRY(read_document_text(file_name, *bytes, state.data_dir, ReadSource::attachment)));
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
