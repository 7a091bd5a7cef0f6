#pragma once
// A small WordprocessingML document builder: document defaults, paragraph
// styles, paragraphs of runs and simple tables, packaged with the settings,
// font table and section properties Word expects.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tq::office::docx {

inline constexpr std::string_view kBuilderEngine = "qenta-wordml";

struct RunProps {
    std::optional<std::string> ascii_font, hansi_font, east_asia_font;
    bool bold = false;
    std::optional<std::string> color;  // six hex digits
    std::optional<int> size;           // half-points
};

struct Run {
    std::string text;
    RunProps props;
};

struct Paragraph {
    std::optional<std::string> style;
    std::optional<int> left_indent;  // twips
    std::vector<Run> runs;
};

struct TableCell {
    int width = 0;  // twips
    std::optional<std::string> fill;
    Paragraph paragraph;
};

struct Table {
    int width = 0;  // twips
    std::string border_color;
    int border_size = 4;  // eighths of a point
    std::vector<std::vector<TableCell>> rows;
};

struct Style {
    std::string id;
    std::string name;
    std::optional<std::string> based_on;
    RunProps run;
};

class Document {
  public:
    RunProps defaults;
    std::vector<Style> styles;

    Paragraph& add_paragraph() { return std::get<Paragraph>(body_.emplace_back(Paragraph{})); }
    Table& add_table() { return std::get<Table>(body_.emplace_back(Table{})); }

    // The package entries in order, names and bytes.
    std::vector<std::pair<std::string, std::string>> package() const;

  private:
    std::vector<std::variant<Paragraph, Table>> body_;
};

}  // namespace tq::office::docx
