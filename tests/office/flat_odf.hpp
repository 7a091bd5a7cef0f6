/*
 * Builds each document by plain string concatenation, with no XML library. The text, spreadsheet
 * and presentation builders produce only the content of the body and hand it to one shared
 * wrapper, which adds the XML declaration, namespaces and MIME type. Tables and slides share one
 * helper that escapes text and splits it into paragraphs.
 */
#pragma once
// Flat ODF documents written as text, for LibreOffice to turn into DOCX,
// XLSX and PPTX fixtures.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "util/text.hpp"

namespace tq::test {

using OdfRows = std::vector<std::vector<std::string>>;

// Splits before escaping, so each piece is escaped by itself and the paragraph tags stay markup:
// "a\nb" becomes two paragraphs, a and b.
inline std::string odf_cell_paragraphs(const std::string& cell) {
    std::string out;
    for (const auto& p : util::split(cell, "\n")) out += "<text:p>" + util::html_escape(p) + "</text:p>";
    return out;
}

// A table of string cells; a cell's line breaks become paragraphs.
inline std::string odf_table(const OdfRows& rows, const std::string& name = "") {
    // The widest row sets the declared column count, so rows of 2 and 3 cells give 3. Starting at
    // 1 keeps the repeat count positive for a table without rows.
    size_t columns = 1;
    for (const auto& row : rows) columns = std::max(columns, row.size());
    std::string out = "<table:table" + (name.empty() ? std::string() : " table:name=\"" + name + "\"") +
                      "><table:table-column table:number-columns-repeated=\"" + std::to_string(columns) + "\"/>";
    for (const auto& row : rows) {
        out += "<table:table-row>";
        // An empty cell is still written, because a cell's column follows from its position in the
        // row. Short rows are not padded.
        for (const auto& cell : row)
            out += cell.empty() ? "<table:table-cell/>"
                                : "<table:table-cell office:value-type=\"string\">" + odf_cell_paragraphs(cell) +
                                      "</table:table-cell>";
        out += "</table:table-row>";
    }
    return out + "</table:table>";
}

// `mimetype` is only the ending after "application/vnd.oasis.opendocument.", and `body` is
// inserted unescaped, so it must already be well-formed XML.
inline std::string flat_odf(const std::string& mimetype, const std::string& body_tag, const std::string& body) {
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.)" +
           mimetype + R"("><office:body><office:)" + body_tag + ">" + body + "</office:" + body_tag +
           "></office:body></office:document>\n";
}

inline std::string flat_text_document(const std::string& body) { return flat_odf("text", "text", body); }

inline std::string flat_spreadsheet(const std::vector<std::pair<std::string, OdfRows>>& sheets) {
    std::string body;
    for (const auto& [name, rows] : sheets) body += odf_table(rows, name);
    return flat_odf("spreadsheet", "spreadsheet", body);
}

// One text box per slide.
inline std::string flat_presentation(const std::vector<std::string>& slides) {
    std::string body;
    for (size_t i = 0; i < slides.size(); ++i)
        body += "<draw:page draw:name=\"p" + std::to_string(i + 1) +
                "\"><draw:frame svg:x=\"1cm\" svg:y=\"1cm\" svg:width=\"20cm\" svg:height=\"3cm\"><draw:text-box>" +
                odf_cell_paragraphs(slides[i]) + "</draw:text-box></draw:frame></draw:page>";
    return flat_odf("presentation", "presentation", body);
}

}  // namespace tq::test
