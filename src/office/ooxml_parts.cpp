/*
 * Finds the worksheets of a workbook package and drives their reading. read_workbook_parts lists
 * sheet names with relationship ids, resolve_workbook_parts joins those ids with the targets that
 * read_relationships took from the .rels entry, and read_listed_sheets then calls the given reader
 * sheet by sheet. One ReadBudget is handed through all steps, and its cut flag ends up in the
 * book. An error in a package part ends the read, while a sheet's own error is normally kept with
 * that sheet.
 */
#include "office/ooxml_parts.hpp"

#include <fmt/format.h>

#include <pugixml.hpp>
#include <unordered_map>

#include "util/text.hpp"

namespace tq::office::detail {

namespace {

// Small parts go through a DOM; a DOCTYPE is refused here as in the stream.
Result<pugi::xml_document> parse_small_part(const std::string& text, std::string_view name) {
    pugi::xml_document doc;
    // pugixml drops a DOCTYPE silently by default; parse_doctype keeps it as a node so that the
    // loop below can find it.
    const auto parsed = doc.load_buffer(text.data(), text.size(), pugi::parse_default | pugi::parse_doctype);
    if (!parsed) return fail(fmt::format("工作簿部件 {} 不是有效的 XML: {}", name, parsed.description()));
    for (auto node : doc.children())
        if (node.type() == pugi::node_doctype)
            return fail(fmt::format("{}: XML 含有 DOCTYPE 声明，已拒绝读取", name));
    return doc;
}

std::string_view local(std::string_view name) { return xml_local_name(name); }

// Gives the first match in document order, or an empty attribute whose as_string() is "". For a
// sheet, "id" matches r:id but not sheetId.
pugi::xml_attribute attribute_by_local(pugi::xml_node node, std::string_view name) {
    for (auto a : node.attributes())
        if (local(a.name()) == name) return a;
    return {};
}

// "worksheets/sheet1.xml" against "xl/workbook.xml" gives "xl/worksheets/sheet1.xml";
// a leading "/" is from the package root; ".." steps up.
std::string resolve_target(std::string_view source_part, std::string_view target) {
    // From xl/worksheets/sheet1.xml, "../media/a.png" starts with xl and worksheets, drops
    // worksheets and ends as xl/media/a.png. A ".." with nothing left to drop is ignored, so a
    // result never climbs above the root.
    std::vector<std::string> segments;
    if (!target.starts_with('/')) {
        const auto slash = source_part.rfind('/');
        if (slash != std::string_view::npos)
            for (auto& s : util::split(source_part.substr(0, slash), "/")) segments.push_back(s);
    }
    for (auto& s : util::split(target, "/")) {
        if (s.empty() || s == ".") continue;
        if (s == "..") {
            if (!segments.empty()) segments.pop_back();
            continue;
        }
        segments.push_back(s);
    }
    return util::join(segments, "/");
}

}  // namespace

Result<std::vector<Relationship>> read_relationships(const ZipReader& zip, std::string_view part,
                                                     ReadBudget& budget) {
    // xl/workbook.xml is split into "xl/" and "workbook.xml" and gives xl/_rels/workbook.xml.rels.
    const auto slash = part.rfind('/');
    const std::string dir(slash == std::string_view::npos ? "" : part.substr(0, slash + 1));
    const std::string file(slash == std::string_view::npos ? part : part.substr(slash + 1));
    const std::string rels_name = dir + "_rels/" + file + ".rels";
    std::vector<Relationship> out;
    if (!zip.find(rels_name)) return out;
    const auto text = TRY(read_small_entry(zip, rels_name, budget));
    const auto doc = TRY(parse_small_part(text, rels_name));
    for (auto rel : doc.document_element().children()) {
        if (local(rel.name()) != "Relationship") continue;
        // External targets are addresses outside the package, not entry names.
        if (std::string_view(rel.attribute("TargetMode").as_string()) == "External") continue;
        out.push_back({rel.attribute("Id").as_string(), rel.attribute("Type").as_string(),
                       resolve_target(part, rel.attribute("Target").as_string())});
    }
    return out;
}

Result<WorkbookParts> resolve_workbook_parts(const ZipReader& zip, std::string_view workbook,
                                             const std::vector<std::pair<std::string, std::string>>& name_and_rid,
                                             std::string_view default_shared_strings, ReadBudget& budget) {
    const auto rels = TRY(read_relationships(zip, workbook, budget));
    WorkbookParts parts;
    parts.shared_strings = default_shared_strings;
    // The views borrow from `rels`, which has to stay alive and unchanged while the map is used.
    std::unordered_map<std::string_view, std::string_view> target_of;
    for (const auto& r : rels) {
        // Matched by its ending, as the transitional and strict forms of the URI differ in front.
        if (r.type.ends_with("/sharedStrings")) parts.shared_strings = r.target;
        target_of[r.id] = r.target;  // a later relationship of the same id wins
    }
    // Sheets past the read's cap are never read: one more tells that the
    // workbook goes on.
    for (const auto& [name, rid] : name_and_rid) {
        // With sheets_left = 3 the loop stops at size 4, so four sheets are listed.
        if (parts.sheets.size() > budget.sheets_left) break;
        const auto at = target_of.find(rid);
        // An id without a relationship keeps its sheet, with an empty part name, so the workbook's
        // order holds.
        parts.sheets.push_back(
            {name, at == target_of.end() ? std::string() : std::string(at->second)});
    }
    return parts;
}

Status read_listed_sheets(const WorkbookParts& parts, ReadBudget& budget, Workbook& book,
                          const std::function<Result<SheetRange>(const WorkbookSheet&)>& read_one) {
    for (const auto& sheet : parts.sheets) {
        if (!budget.take_sheet()) break;
        SheetRange range;
        range.name = sheet.name;
        if (!budget.cut) {
            if (auto got = read_one(sheet)) {
                // Replaces the whole range, name included, so read_one has to fill in the name
                // itself.
                range = std::move(*got);
            } else {
                if (got.error() == kInflateTooLarge) return fail(got.error());
                range.error = got.error();
            }
        }
        book.sheets.push_back(std::move(range));
    }
    // Taken after the loop so that a cut made during the last sheet counts too.
    book.cut = budget.cut;
    return ok();
}

Result<WorkbookParts> read_workbook_parts(const ZipReader& zip, std::string_view workbook, ReadBudget& budget) {
    const auto text = TRY(read_small_entry(zip, workbook, budget));
    const auto doc = TRY(parse_small_part(text, workbook));
    std::vector<std::pair<std::string, std::string>> listed;
    for (auto child : doc.document_element().children()) {
        if (local(child.name()) != "sheets") continue;
        for (auto sheet : child.children())
            if (local(sheet.name()) == "sheet")
                listed.emplace_back(sheet.attribute("name").as_string(), attribute_by_local(sheet, "id").as_string());
    }
    return resolve_workbook_parts(zip, workbook, listed, "xl/sharedStrings.xml", budget);
}

}  // namespace tq::office::detail
