#pragma once
// An event-based XML reader over expat, fed in chunks: start, end,
// empty-element and text events with attributes and names split at the
// prefix. Office parts never carry a DOCTYPE, so one is refused as an error
// and no entity beyond the predefined ones is ever expanded.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tq::office {

enum class XmlEventKind { Start, End, Empty, Text };

struct XmlAttribute {
    std::string_view name;   // as written, prefix included
    std::string_view local;  // after the prefix
    std::string_view value;  // entities resolved
};

struct XmlEvent {
    XmlEventKind kind;
    std::string_view name;   // Start, End, Empty
    std::string_view local;
    std::span<const XmlAttribute> attributes;  // Start, Empty
    std::string_view text;   // Text: one piece; a run of text may come in several

    std::string_view attribute(std::string_view local_name) const;  // "" when absent
    bool has_attribute(std::string_view local_name) const;
};

// Answers false to stop reading early (not an error).
using XmlHandler = std::function<bool(const XmlEvent&)>;

inline constexpr size_t kXmlMaxDepth = 256;
// The longest stretch of streamed input that may pass without an event.
inline constexpr uint64_t kXmlMaxTokenBytes = 1'048'576;
inline constexpr std::string_view kXmlTokenTooLong = "XML 单个标记超过 1MB，已拒绝读取";

class XmlEventReader {
  public:
    explicit XmlEventReader(XmlHandler handler);
    ~XmlEventReader();
    XmlEventReader(const XmlEventReader&) = delete;
    XmlEventReader& operator=(const XmlEventReader&) = delete;

    // Errors: malformed XML ("XML 格式错误: {} (第 {} 行)"), a DOCTYPE, nesting
    // deeper than kXmlMaxDepth, more than kXmlMaxTokenBytes fed in chunks
    // without an event (one token that long). Once stopped or failed,
    // further input is ignored.
    Status feed(std::string_view chunk);
    Status finish();
    // The whole remaining input in one piece, then the end: a text held whole
    // is scanned once, so its tokens may be of any length.
    Status feed_last(std::string_view text);
    bool stopped() const;
    // Whether the reading ended on a refusal (a DOCTYPE, too deep nesting)
    // rather than on malformed text.
    bool refused() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Reads a whole text in one go.
Status read_xml(std::string_view text, const XmlHandler& handler);
// As read_xml for readers that keep what came before malformed XML: only a
// refusal is an error.
Status read_xml_keeping(std::string_view text, const XmlHandler& handler);

std::string_view xml_local_name(std::string_view name);

}  // namespace tq::office
