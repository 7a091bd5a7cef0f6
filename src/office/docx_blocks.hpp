#pragma once
// Markdown read into the flat block list both DOCX writers render: one
// line-oriented grammar (headings, paragraphs, bullets, numbered items,
// quotes, fenced code, rules and pipe tables) and the inline bold and code
// marks.
#include <string>
#include <string_view>
#include <vector>

namespace tq::office {

struct DocxBlock {
    enum class Kind { Heading, Paragraph, Bullet, Numbered, Quote, CodeLine, Rule, Table };
    Kind kind = Kind::Paragraph;
    std::string text;
    int level = 0;                               // Heading: 1, 2 or 3
    std::string marker;                          // Numbered: the digits as written and ". "
    std::vector<std::vector<std::string>> rows;  // Table: the header row first
};

// The title becomes a level-1 heading unless the Markdown starts with it.
std::vector<DocxBlock> parse_docx_blocks(std::string_view title, std::string_view markdown);

// The cells of one table line; "\|" is a bar inside a cell.
std::vector<std::string> split_table_row(std::string_view line);

struct InlineSegment {
    std::string text;
    bool bold = false;
    bool code = false;
};
// "**" toggles bold outside code spans, "`" toggles a code span; an
// unclosed mark lasts to the end. Never empty: marks alone give one empty
// segment.
std::vector<InlineSegment> inline_segments(std::string_view text);

// The text with every "**" removed.
std::string strip_bold_marks(std::string_view text);

}  // namespace tq::office
