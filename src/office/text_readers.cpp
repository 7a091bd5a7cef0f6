/*
 * Extracts readable text from mail, calendar, EPUB and RTF bytes by plain scanning, without a full
 * parser for any of these formats. The readers are independent of each other and keep no state
 * between calls; mail and EPUB share the tag stripper. Mail, calendar and RTF input is first made
 * valid UTF-8, while an EPUB chapter that is not valid is skipped. A calendar, EPUB or RTF file
 * that yields no text is a failure, whereas mail is answered with whatever was found.
 */
#include "office/text_readers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "office/zip_reader.hpp"
#include "util/encoding.hpp"
#include "util/text.hpp"
#include "util/white_space.hpp"
#include "util/utf8.hpp"

namespace tq::office {

namespace {

// Lines split at line feeds, a carriage return before each removed.
std::vector<std::string> text_lines(std::string_view text) {
    auto lines = util::split(text, "\n");
    for (auto& line : lines)
        if (line.ends_with('\r')) line.pop_back();
    return lines;
}

bool is_ascii_letter_digit_or_dash(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// Lower case, since they are compared with the lowered line.
constexpr std::array kMailHeaders{"from:", "to:", "subject:", "date:"};
constexpr std::array kHtmlMarkers{"<html", "<body", "<div"};
// Matched as the start of a line, so a property with parameters is found too. An event's fields
// keep the order of its lines, not the order here.
constexpr std::array kEventProperties{"SUMMARY", "DTSTART", "DTEND", "LOCATION", "ORGANIZER", "DESCRIPTION"};

}  // namespace

// Copies what stands outside "<" and ">". The closing ">" leaves a space so that words on both
// sides of a tag stay apart: "a<br>b" gives "a b".
std::string html_to_text(std::string_view html) {
    std::string out;
    out.reserve(html.size());
    bool in_tag = false;
    for (char c : html) {
        if (c == '<') {
            in_tag = true;
        } else if (c == '>') {
            in_tag = false;
            out.push_back(' ');
        } else if (!in_tag) {
            out.push_back(c);
        }
    }
    // Entities are decoded after the scan, so a "<" written as "&lt;" is kept as text and does not
    // open a tag.
    out = util::replace_all(out, "&nbsp;", " ");
    out = util::replace_all(out, "&amp;", "&");
    out = util::replace_all(out, "&lt;", "<");
    out = util::replace_all(out, "&gt;", ">");
    return util::replace_all(out, "&quot;", "\"");
}

std::string read_eml_text(std::string_view bytes) {
    const std::string text = util::sanitize_utf8(bytes);
    // Without a blank line the whole text counts as head and the body stays empty. Both are views
    // into `text`, which must not change while they are used.
    std::string_view head = text, body;
    if (const auto at = text.find("\r\n\r\n"); at != std::string::npos) {
        head = std::string_view(text).substr(0, at);
        body = std::string_view(text).substr(at + 4);
    } else if (const auto lf = text.find("\n\n"); lf != std::string::npos) {
        head = std::string_view(text).substr(0, lf);
        body = std::string_view(text).substr(lf + 2);
    }
    std::vector<std::string> headers;
    bool base64 = false;
    for (const auto& line : text_lines(head)) {
        // Lowered for the comparison alone; the header is kept in its own case.
        const std::string lower = util::to_lower_unicode(line);
        if (std::any_of(kMailHeaders.begin(), kMailHeaders.end(), [&](auto h) { return lower.starts_with(h); }))
            headers.push_back(util::trim(line));
        if (lower.find("content-transfer-encoding:") != std::string::npos && lower.find("base64") != std::string::npos)
            base64 = true;
    }
    // A copy, because the steps below replace the body.
    std::string body_text(body);
    if (base64) {
        // Mail wraps base64 into lines, so white space is taken out before decoding: "SGVs", a
        // line break and "bG8=" become "SGVsbG8=", which decodes to "Hello".
        std::string packed;
        for (size_t i = 0; i < body_text.size();) {
            const auto step = util::decode_utf8(body_text, i);
            if (!util::is_white_space(step.code_point)) packed.append(body_text, i, step.length);
            i += step.length;
        }
        // A body that does not decode is kept as it was. Decoded bytes are new input and may not
        // be UTF-8, so they are sanitized again.
        if (auto decoded = util::base64_decode(packed)) body_text = util::sanitize_utf8(*decoded);
    }
    // Looked for after decoding, so that HTML sent as base64 is stripped too.
    if (std::any_of(kHtmlMarkers.begin(), kHtmlMarkers.end(),
                    [&](auto m) { return body_text.find(m) != std::string::npos; }))
        body_text = html_to_text(body_text);
    return fmt::format("### 电子邮件 (.eml)\n{}\n\n{}", util::join(headers, "\n"), util::trim(body_text));
}

Result<std::string> read_ics_events(std::string_view bytes) {
    const std::string text = util::sanitize_utf8(bytes);
    std::vector<std::string> events, fields;
    bool in_event = false;
    for (const auto& raw : text_lines(text)) {
        const std::string line = util::trim(raw);
        // Prefix and length together mean equality in any letter case; "BEGIN:VEVENT" has 12
        // characters and "END:VEVENT" 10.
        if (util::starts_with_ci(line, "BEGIN:VEVENT") && line.size() == 12) {
            in_event = true;
            fields.clear();
            continue;
        }
        if (util::starts_with_ci(line, "END:VEVENT") && line.size() == 10) {
            // An event with none of the listed properties is not counted. One that is never closed
            // does not get here and is left out.
            if (!fields.empty()) events.push_back(util::join(fields, " | "));
            fields.clear();
            in_event = false;
            continue;
        }
        if (!in_event) continue;
        for (std::string_view property : kEventProperties) {
            const auto colon = line.find(':');
            if (!line.starts_with(property) || colon == std::string::npos) continue;
            // The value starts after the first colon, so "LOCATION;LANGUAGE=en:Room 1" gives
            // "LOCATION: Room 1". The escape for a line break, a backslash and an "n", becomes a
            // space, which keeps an event on one line.
            const std::string value = util::trim(util::replace_all(line.substr(colon + 1), "\\n", " "));
            fields.push_back(fmt::format("{}: {}", property, value));
        }
    }
    if (events.empty()) return fail("ICS 文件中未找到日程事件 (VEVENT)");
    std::vector<std::string> lines;
    for (const auto& e : events) lines.push_back("- " + e);
    return fmt::format("### 日程安排 (.ics · 共 {} 项)\n{}", events.size(), util::join(lines, "\n"));
}

Result<std::string> read_epub_text(std::string_view bytes) {
    auto zip = ZipReader::open(bytes);
    if (!zip) return fail(fmt::format("EPUB 容器解析失败: {}", zip.error()));
    std::vector<std::string> candidates;
    // Caps the entries looked at, however many the archive lists.
    const uint64_t count = std::min<uint64_t>(zip->entry_count(), kEpubMaxEntries);
    for (uint64_t i = 0; i < count; ++i) {
        auto info = zip->entry(i);
        if (!info) continue;
        const std::string lower = util::to_lower_ascii(info->name);
        if (lower.ends_with(".xhtml") || lower.ends_with(".html") || lower.ends_with(".htm"))
            candidates.push_back(std::move(info->name));
    }
    // Sorted before the cut, so names decide which chapters stay and in what order they are read,
    // not their place in the archive.
    std::sort(candidates.begin(), candidates.end());
    if (candidates.size() > kEpubMaxChapters) candidates.resize(kEpubMaxChapters);

    std::vector<std::string> chapters;
    size_t total_chars = 0;
    for (const auto& name : candidates) {
        const auto index = zip->find(name);
        if (!index) continue;
        // One byte past the cap is asked for, so a chapter of exactly the cap is not treated as
        // cut.
        auto raw = zip->read(*index, kEpubMaxChapterBytes + 1);
        if (!raw) continue;
        // A chapter cut at the byte cap may end inside a character; only that
        // character is lost.
        if (raw->size() > kEpubMaxChapterBytes) {
            raw->resize(kEpubMaxChapterBytes);
            // Without this the broken last character would fail the UTF-8 check below, and the
            // whole chapter would be lost.
            raw->resize(raw->size() - util::incomplete_utf8_tail(*raw));
        }
        if (!util::is_valid_utf8(*raw)) continue;
        std::string chapter = util::collapse_white_space(html_to_text(*raw));
        if (chapter.empty()) continue;
        total_chars += util::char_count(chapter);
        chapters.push_back(std::move(chapter));
        // Tested after the chapter is added, so the one that crosses the mark is kept whole. The
        // count is in characters, not bytes.
        if (total_chars > kEpubEnoughChars) break;
    }
    if (chapters.empty()) return fail("EPUB 未提取到有效章节文本");
    return util::join(chapters, "\n\n");
}

// Walks the text once: braces are dropped, a backslash starts an escape or a control word, and
// other characters are copied.
Result<std::string> read_rtf_text(std::string_view bytes) {
    const std::string text = util::sanitize_utf8(bytes);
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '{' || c == '}') {
            ++i;
            continue;
        }
        if (c != '\\') {
            out.push_back(c);
            ++i;
            continue;
        }
        // A lone backslash at the end has nothing to escape and ends the walk.
        if (i + 1 >= text.size()) break;
        const char next = text[i + 1];
        if (next == '\\' || next == '{' || next == '}') {
            out.push_back(next);
            i += 2;
            continue;
        }
        if (next == '\'') {
            // The hex code of a code-page character: two characters dropped.
            i += 2;
            // Steps by whole characters, so that damaged input cannot leave `i` inside a
            // multi-byte one.
            for (int k = 0; k < 2 && i < text.size(); ++k) i += util::decode_utf8(text, i).length;
            continue;
        }
        // The word is taken with its number: "\fs24 Hi" gives the word "fs24" and leaves "Hi" as
        // text.
        size_t end = i + 1;
        while (end < text.size() && is_ascii_letter_digit_or_dash(text[end])) ++end;
        const std::string_view word(text.data() + i + 1, end - i - 1);
        // Compared whole, so "\pard" makes no line break.
        if (word == "par" || word == "line") out.push_back('\n');
        // One space after a control word ends it and is not text; a second space is copied.
        if (end < text.size() && text[end] == ' ') ++end;
        i = end;
    }
    std::string result = util::trim(out);
    if (result.empty()) return fail("RTF 未提取到有效正文");
    return result;
}

}  // namespace tq::office
