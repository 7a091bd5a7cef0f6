/*
 * Turns expat's callbacks into a stream of events for one handler, which can end the reading by
 * returning false. Input enters in chunks or as one text, and both ways lead to the same parse
 * loop. A start tag is held back until the next element or text callback shows whether it is
 * empty, so a handler sees events slightly later than expat does. Names, values and texts in an
 * event are views meant for the duration of the handler call. Refusals by this code are kept apart
 * from malformed XML, so that a caller may keep what was read before a syntax error.
 */
#include "office/xml_events.hpp"

#include <expat.h>
#include <fmt/format.h>

#include <climits>
#include <optional>
#include <vector>

namespace tq::office {

// "x:row" gives "row", and a name without a colon comes back whole. The result is a view into the
// argument and lives no longer than it.
std::string_view xml_local_name(std::string_view name) {
    const size_t colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Prefixes are ignored and the first match wins. An absent attribute and an empty one both give an
// empty view; has_attribute tells them apart.
std::string_view XmlEvent::attribute(std::string_view local_name) const {
    for (const auto& a : attributes)
        if (a.local == local_name) return a.value;
    return {};
}

bool XmlEvent::has_attribute(std::string_view local_name) const {
    for (const auto& a : attributes)
        if (a.local == local_name) return true;
    return false;
}

// expat keeps a raw pointer to this object as its user data, so it must not move while the parser
// exists; the reader holds it on the heap.
struct XmlEventReader::Impl {
    XML_Parser parser = nullptr;
    XmlHandler handler;
    // Set when the handler ends the reading, on a refusal and on malformed XML. With no error
    // beside it, the stop was the handler's wish and counts as success.
    bool stopped = false;
    std::optional<std::string> error;
    bool refused = false;
    size_t depth = 0;
    // Where the last event began, and how far the input reaches: expat
    // scans a token cut by a chunk's end again with each further chunk, so
    // one long token (a comment, an attribute) fed in pieces costs its
    // length times the pieces. Past kXmlMaxTokenBytes without an event the
    // reading is refused.
    uint64_t fed = 0;
    // A byte offset in the whole input, as fed is, so their difference is the length read since
    // the last event began.
    uint64_t last_event_at = 0;

    void note_event() {
        // expat gives a negative index when it has no position; the earlier offset is then kept.
        const XML_Index at = XML_GetCurrentByteIndex(parser);
        if (at >= 0) last_event_at = static_cast<uint64_t>(at);
    }

    // A start is held back until the next callback: expat reports <x/> as a
    // start and an end with no bytes of its own, which is one empty element.
    bool pending = false;
    // Copied because expat's own strings are valid only during the callback, while the start is
    // delivered in a later one.
    std::string pending_name;
    std::vector<std::string> pending_attr_text;  // name, value, name, value ...
    std::vector<XmlAttribute> pending_attrs;

    // Callbacks may still arrive after a stop is requested, which is why they check stopped first.
    // The parser is stopped once and cannot be resumed.
    void halt() {
        if (!stopped) XML_StopParser(parser, XML_FALSE);
        stopped = true;
    }
    // Only the refusals come this way; malformed text is expat's own error.
    void fail_with(std::string message) {
        // The first error stays; a later one does not replace it.
        if (!error) {
            error = std::move(message);
            refused = true;
        }
        halt();
    }
    void deliver(const XmlEvent& event) {
        if (stopped) return;
        if (!handler(event)) halt();
    }
    void flush_pending(XmlEventKind kind) {
        if (!pending) return;
        pending = false;
        pending_attrs.clear();
        // The views are made only once all the attribute texts are stored. Growing that vector
        // moves its strings and would leave earlier views dangling.
        for (size_t i = 0; i + 1 < pending_attr_text.size(); i += 2)
            pending_attrs.push_back({pending_attr_text[i], xml_local_name(pending_attr_text[i]),
                                     pending_attr_text[i + 1]});
        deliver({kind, pending_name, xml_local_name(pending_name), pending_attrs, {}});
    }

    static void on_start(void* data, const XML_Char* name, const XML_Char** attrs) {
        auto* self = static_cast<Impl*>(data);
        if (self->stopped) return;
        self->note_event();
        // The parent's start has to reach the handler before its child is recorded over it. The
        // handler may stop there, hence the second check.
        self->flush_pending(XmlEventKind::Start);
        if (self->stopped) return;
        // The limit is tested before the element is stored, so the one that goes too deep is not
        // delivered.
        if (++self->depth > kXmlMaxDepth) {
            self->fail_with(fmt::format("XML 嵌套超过 {} 层", kXmlMaxDepth));
            return;
        }
        self->pending = true;
        self->pending_name = name;
        self->pending_attr_text.clear();
        for (size_t i = 0; attrs[i]; ++i) self->pending_attr_text.emplace_back(attrs[i]);
    }
    static void on_end(void* data, const XML_Char* name) {
        auto* self = static_cast<Impl*>(data);
        if (self->stopped) return;
        self->note_event();
        if (self->depth > 0) --self->depth;
        // The end of <x/> has no bytes of its own, which makes it one Empty event. In <x></x> the
        // end tag has bytes, so Start and End are delivered.
        if (self->pending && XML_GetCurrentByteCount(self->parser) == 0) {
            self->flush_pending(XmlEventKind::Empty);
            return;
        }
        self->flush_pending(XmlEventKind::Start);
        const std::string_view n = name;
        self->deliver({XmlEventKind::End, n, xml_local_name(n), {}, {}});
    }
    // expat may report one run of text in several pieces, for example around a line break or an
    // entity, so a handler has to append them.
    static void on_text(void* data, const XML_Char* text, int len) {
        auto* self = static_cast<Impl*>(data);
        if (self->stopped) return;
        self->note_event();
        self->flush_pending(XmlEventKind::Start);
        self->deliver({XmlEventKind::Text, {}, {}, {}, std::string_view(text, static_cast<size_t>(len))});
    }
    // Comments and processing instructions deliver nothing, but end a token.
    static void on_comment(void* data, const XML_Char*) { static_cast<Impl*>(data)->note_event(); }
    static void on_instruction(void* data, const XML_Char*, const XML_Char*) {
        static_cast<Impl*>(data)->note_event();
    }
    // The reading ends as the declaration begins, before entities declared in it could be
    // expanded.
    static void on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
        static_cast<Impl*>(data)->fail_with("XML 含有 DOCTYPE 声明，已拒绝读取");
    }

    Status parse(const char* bytes, size_t size, bool final) {
        // Once stopped, further calls give the same answer again: the recorded error, or success
        // after a handler's stop.
        if (stopped) return error ? Status(fail(*error)) : ok();
        // expat takes an int length; feed very large pieces in slices.
        constexpr size_t kSlice = INT_MAX / 2;
        // Runs once even for size 0, because finish passes no bytes and still has to tell expat
        // that the input is over.
        do {
            const size_t n = std::min(size, kSlice);
            const bool last = final && n == size;
            const auto status = XML_Parse(parser, bytes, static_cast<int>(n), last ? XML_TRUE : XML_FALSE);
            // Checked before the status, since expat also reports an error status when a callback
            // stopped it; a handler's stop would otherwise look like malformed XML.
            if (error) return fail(*error);
            if (stopped) return ok();
            if (status == XML_STATUS_ERROR) {
                error = fmt::format("XML 格式错误: {} (第 {} 行)", XML_ErrorString(XML_GetErrorCode(parser)),
                                    XML_GetCurrentLineNumber(parser));
                stopped = true;
                return fail(*error);
            }
            bytes += n;
            size -= n;
            fed += n;
            // Not applied to the final piece, after which nothing is scanned again. A text given
            // whole to feed_last is therefore not held to this limit.
            if (!final && fed - last_event_at > kXmlMaxTokenBytes) {
                fail_with(std::string(kXmlTokenTooLong));
                return fail(*error);
            }
        } while (size > 0);
        return ok();
    }
};

XmlEventReader::XmlEventReader(XmlHandler handler) : impl_(std::make_unique<Impl>()) {
    impl_->handler = std::move(handler);
    // With no encoding given, expat takes it from the document itself.
    impl_->parser = XML_ParserCreate(nullptr);
    XML_SetUserData(impl_->parser, impl_.get());
    XML_SetElementHandler(impl_->parser, &Impl::on_start, &Impl::on_end);
    XML_SetCharacterDataHandler(impl_->parser, &Impl::on_text);
    XML_SetCommentHandler(impl_->parser, &Impl::on_comment);
    XML_SetProcessingInstructionHandler(impl_->parser, &Impl::on_instruction);
    XML_SetStartDoctypeDeclHandler(impl_->parser, &Impl::on_doctype);
    XML_SetParamEntityParsing(impl_->parser, XML_PARAM_ENTITY_PARSING_NEVER);
}

XmlEventReader::~XmlEventReader() {
    if (impl_ && impl_->parser) XML_ParserFree(impl_->parser);
}

Status XmlEventReader::feed(std::string_view chunk) { return impl_->parse(chunk.data(), chunk.size(), false); }

// An element left open is reported only here, when expat learns that no more input follows.
Status XmlEventReader::finish() { return impl_->parse("", 0, true); }

Status XmlEventReader::feed_last(std::string_view text) {
    return impl_->parse(text.data(), text.size(), true);
}

bool XmlEventReader::stopped() const { return impl_->stopped; }

bool XmlEventReader::refused() const { return impl_->refused; }

Status read_xml(std::string_view text, const XmlHandler& handler) {
    XmlEventReader reader(handler);
    return reader.feed_last(text);
}

Status read_xml_keeping(std::string_view text, const XmlHandler& handler) {
    XmlEventReader reader(handler);
    Status st = reader.feed_last(text);
    // Malformed XML counts as success here: the events before the fault were already delivered and
    // the caller keeps what it made of them. A refusal is still returned.
    if (!st && !reader.refused()) return ok();
    return st;
}

}  // namespace tq::office
