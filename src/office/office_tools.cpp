/*
 * Describes the office tools as function schemas and runs one call at a time. execute_office_tool
 * picks a branch by name, reads the arguments through small typed getters, hands them with the
 * workspace root to a reader, summariser or writer, and wraps what comes back with success or
 * tool_failure. The schemas carry underscore names while the executor compares dotted ones, so the
 * caller has to translate between them. A text argument of the wrong type is treated as absent,
 * not reported here.
 */
#include "office/office_tools.hpp"

#include <fmt/format.h>

#include "office/document_review.hpp"
#include "office/docx_writer.hpp"
#include "office/office_summary.hpp"
#include "office/pptx_writer.hpp"
#include "office/xlsx_writer.hpp"
#include "workspace/zip_writer.hpp"

namespace tq::office {

namespace fs = std::filesystem;
using json::Json;

namespace {

Json prop(std::string_view type, std::string_view description = {}) {
    Json p{{"type", type}};
    if (!description.empty()) p["description"] = description;
    return p;
}

Json string_list(std::string_view description = {}) {
    auto p = prop("array", description);
    p["items"] = prop("string");
    return p;
}

Json object_items(Json properties) {
    return Json{{"type", "object"}, {"properties", std::move(properties)}};
}

// Wraps the properties twice: as an object schema under "parameters", inside a "function" entry.
// Each name in `required` has to be a key of `properties`, which is not checked here.
Json schema(std::string_view name, std::string_view description, Json properties,
            std::vector<std::string> required) {
    Json parameters{{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
    return json::sorted(Json{
        {"type", "function"},
        {"function", Json{{"name", name}, {"description", description}, {"parameters", std::move(parameters)}}}});
}

// Arguments count only with the expected JSON type.
const Json* member(const Json& args, const char* key) {
    // Arguments that are no object at all, such as null or an array, read as having no members, so
    // the defaults apply throughout.
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}

std::optional<std::string> text_arg(const Json& args, const char* key) {
    const auto* v = member(args, key);
    // An empty string is still a string and is returned as such; only absence or another type
    // gives nullopt. So text_or keeps "" and does not put its fallback there.
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::string text_or(const Json& args, const char* key, std::string_view fallback) {
    return text_arg(args, key).value_or(std::string(fallback));
}

std::vector<std::string> text_list(const Json& args, const char* key) {
    const auto* v = member(args, key);
    return v ? collect_json_strings(*v) : std::vector<std::string>{};
}

Json success(Json result) { return json::sorted(Json{{"ok", true}, {"result", std::move(result)}}); }

// Shared by the four writers, which answer the same result type: an error text becomes the tool's
// failure, a result is converted to JSON.
Json export_answer(const Result<workspace::OfficeExportResult>& written) {
    if (!written) return tool_failure(written.error());
    return success(Json(*written));
}

std::vector<SheetSpec> spreadsheet_sheets(const Json& args) {
    const auto* sheets = member(args, "sheets");
    // A non-empty sheets array wins over headers and rows, which are then ignored; an empty or
    // non-array one falls back to the single sheet below.
    if (sheets && sheets->is_array() && !sheets->empty()) return read_sheet_specs(*sheets);
    // One sheet, its rows read as the sheets array reads them.
    Json one{{"name", text_or(args, "sheetName", "数据表")}};
    // Copied unchecked and only when present, so read_sheet_specs judges them just as it would
    // inside the array.
    if (const auto* h = member(args, "headers")) one["headers"] = *h;
    if (const auto* r = member(args, "rows")) one["rows"] = *r;
    return read_sheet_specs(Json::array({std::move(one)}));
}

}  // namespace

json::Json tool_failure(std::string_view error) {
    return json::Json{{"error", error}, {"ok", false}};
}

Json office_tool_schemas() {
    Json list = Json::array();
    list.push_back(schema(
        "office_read_document",
        "离线解析工作区内的办公文档（支持 .docx/.xlsx/.xls/.csv/.pdf/.pptx/.md/.txt/.rtf/.eml），抽取正文、标题大纲、元信息、"
        "结构化表格与待填/异常体检项（office.read_document）",
        Json{{"path", prop("string", "工作区相对路径，如 exports/安全生产会议记录-11月.md 或 docs/台账.xlsx")}},
        {"path"}));
    list.push_back(schema(
        "office_summarize_docs",
        "对单个或多个办公文档/整个目录执行确定性办公汇总：跨文件合表、按责任人/部门/状态精确分组计数与占比、检出待填项/重复项/"
        "模糊描述，并可一步导出多 Sheet 专业 Excel 台账与公文级 Word 报告（office.summarize_docs）",
        Json{{"paths", string_list("工作区相对文件或目录路径列表，如 [\"exports/安全生产会议记录-11月.md\"] 或 [\"exports\"]")},
             {"groupBy", prop("string", "可选分组统计列名（如 责任人 / 部门 / 状态），留空自动识别")},
             {"title", prop("string", "汇总报告标题（可选）")},
             {"exportXlsx", prop("string", "可选：同时导出多 Sheet Excel 汇总台账的工作区路径，如 exports/办公汇总台账.xlsx")},
             {"exportDocx", prop("string", "可选：同时导出公文级 Word 汇总报告的工作区路径，如 exports/办公汇总报告.docx")}},
        {"paths"}));
    list.push_back(schema("office_export_docx",
                          "将 Markdown 文档直接生成标准 Word (.docx) 交付文件保存至工作区（office.export_docx，纯 Qenta 离线）",
                          Json{{"path", prop("string", "工作区相对路径，如 exports/report.docx")},
                               {"title", prop("string", "文档标题")},
                               {"markdown", prop("string", "Markdown 正文内容")}},
                          {"path", "title", "markdown"}));
    // Rows are arrays of string arrays. The value is used twice below, for the single sheet and
    // for the items of `sheets`, hence copied and not moved.
    auto rows = prop("array");
    rows["items"] = string_list();
    list.push_back(schema(
        "office_export_xlsx",
        "将表格数据生成标准单表或多 Sheet 专业样式 Excel (.xlsx) 电子表格保存至工作区（office.export_xlsx，纯 Qenta 离线）",
        Json{{"path", prop("string", "工作区相对路径，如 exports/data.xlsx")},
             {"sheetName", prop("string", "单表模式工作表名称")},
             {"headers", string_list()},
             {"rows", rows},
             {"sheets", [&] {
                  // Built in a lambda because `items` has to be added after prop has made the
                  // array.
                  auto p = prop("array", "可选：多 Sheet 模式工作表数组，每项含 name / headers / rows");
                  p["items"] = object_items(Json{{"name", prop("string")}, {"headers", string_list()}, {"rows", rows}});
                  return p;
              }()}},
        {"path"}));
    auto slides = prop("array");
    slides["items"] = object_items(Json{{"title", prop("string")}, {"bullets", string_list()}});
    list.push_back(schema("office_export_pptx",
                          "按页生成标准 PowerPoint (.pptx) 演示文稿保存至工作区（office.export_pptx，纯 Qenta 离线）",
                          Json{{"path", prop("string", "工作区相对路径，如 exports/deck.pptx")},
                               {"title", prop("string", "演示文稿标题")},
                               {"slides", std::move(slides)}},
                          {"path", "title", "slides"}));
    list.push_back(schema("office_pack_zip", "将工作区内多个交付文件打包为标准 ZIP 压缩包（office.pack_zip）",
                          Json{{"archivePath", prop("string", "输出 ZIP 相对路径，如 exports/bundle.zip")},
                               {"files", string_list("待打包的工作区文件相对路径列表")}},
                          {"archivePath", "files"}));
    return list;
}

Json execute_office_tool(std::string_view name, const Json& args, const fs::path& root) {
    if (name == "office.read_document") {
        // The schema marks path as required, but a call without it still goes on with an empty
        // path and gets the reader's answer.
        auto review = read_office_document(root, text_or(args, "path", ""));
        if (!review) return tool_failure(review.error());
        return success(review_to_json(*review));
    }
    if (name == "office.summarize_docs") {
        // The optional fields stay nullopt when not given, so the summariser can tell an argument
        // left out from an empty one.
        auto summary = summarize_office_documents(
            root, {.paths = text_list(args, "paths"),
                   .groupBy = text_arg(args, "groupBy"),
                   .title = text_arg(args, "title"),
                   .exportXlsx = text_arg(args, "exportXlsx"),
                   .exportDocx = text_arg(args, "exportDocx")});
        if (!summary) return tool_failure(summary.error());
        return success(std::move(*summary));
    }
    // Fallbacks cover arguments the schema calls required: {"markdown": "# A"} alone is aimed at
    // exports/doc.docx under the default title.
    if (name == "office.export_docx")
        return export_answer(export_docx(root, text_or(args, "path", "exports/doc.docx"),
                                         text_or(args, "title", "Tavro导出文档"), text_or(args, "markdown", "")));
    if (name == "office.export_xlsx")
        return export_answer(
            write_xlsx_workbook(root, text_or(args, "path", "exports/sheet.xlsx"), spreadsheet_sheets(args)));
    if (name == "office.export_pptx") {
        // Anything but an array asks for a deck with no slides; what comes of that is up to
        // write_pptx_deck.
        const auto* slides = member(args, "slides");
        return export_answer(write_pptx_deck(root, text_or(args, "path", "exports/deck.pptx"),
                                             text_or(args, "title", "Tavro演示文稿"),
                                             slides && slides->is_array() ? read_slide_specs(*slides)
                                                                          : std::vector<SlideSpec>{}));
    }
    if (name == "office.pack_zip")
        return export_answer(workspace::pack_zip_deliverable(
            root, text_or(args, "archivePath", "exports/deliverable.zip"), text_list(args, "files")));
    // Underscore names end here too: "office_export_docx" matches none of the comparisons above.
    return tool_failure(fmt::format("未知 Office 导出工具: {}", name));
}

}  // namespace tq::office
