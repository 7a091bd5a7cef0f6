/*
 * Feeds server-sent event streams to SseReader and compares the events that come out. A table of
 * streams is run twice, once in the given chunks and once byte by byte, so the result may not
 * depend on where the input is cut. Separate tests cover retry values and the limits on line and
 * event size, including that an error stays in force for later feeds.
 */
#include "util/sse.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tq::util::SseEvent;
using tq::util::SseReader;

// The event fields that the table compares; retry is checked in its own test.
struct Expect {
    std::string event;
    std::string data;
    std::string id;
};

// Each chunk becomes one feed call, or one call per byte in the second run, and the events are
// those expected from the whole stream.
struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<Expect> events;
};

// Collects events from feed only. finish marks the end of the stream, and a line or event still
// open at that point adds nothing to the list.
std::vector<Expect> read_all(const std::vector<std::string>& chunks, bool byte_by_byte) {
    SseReader reader;
    std::vector<Expect> out;
    auto take = [&](std::string_view bytes) {
        auto events = reader.feed(bytes);
        EXPECT_TRUE(events.has_value());
        if (!events) return;
        for (auto& e : *events) out.push_back({e.event, e.data, e.id});
    };
    for (const auto& c : chunks) {
        if (byte_by_byte) {
            // The view points at the loop variable, so the reader has to copy any byte it needs
            // after the call.
            for (char ch : c) take(std::string_view(&ch, 1));
        } else {
            take(c);
        }
    }
    reader.finish();
    return out;
}

// Some rows turn on small details. A bare "data" line adds an empty value, so two of them join to
// a single newline. A bare "id" line clears the stored id. In not_a_bom the stray byte becomes
// part of the field name, so the first block has no data and yields no event. The explicit length
// 8 keeps the NUL inside the id line.
const std::vector<Case> kCases = {
    {"lf", {"data: x\n\n"}, {{"message", "x", ""}}},
    {"crlf_joins_data_lines", {"data: a\r\ndata: b\r\n\r\n"}, {{"message", "a\nb", ""}}},
    {"cr_only", {"data: a\rdata: b\r\r"}, {{"message", "a\nb", ""}}},
    // The LF after a CR at a chunk border belongs to the same line end.
    {"crlf_split_across_chunks",
     {"data: a\r", "\ndata: b\r", "\n\r", "\n"},
     {{"message", "a\nb", ""}}},
    {"space_after_colon",
     {"data:x\n\ndata: x\n\ndata:  x\n\n"},
     {{"message", "x", ""}, {"message", "x", ""}, {"message", " x", ""}}},
    {"comments_ignored", {": ping\n\n:\ndata: a\n: mid\n\n"}, {{"message", "a", ""}}},
    {"event_type",
     {"event: delta\ndata: 1\n\ndata: 2\n\n"},
     {{"delta", "1", ""}, {"message", "2", ""}}},
    {"event_without_data_is_dropped_and_resets_type",
     {"event: x\n\ndata: y\n\n"},
     {{"message", "y", ""}}},
    {"field_without_colon",
     {"data\n\ndata\ndata\n\n"},
     {{"message", "", ""}, {"message", "\n", ""}}},
    {"unknown_field_ignored", {"foo: bar\ndata: a\n\n"}, {{"message", "a", ""}}},
    {"bom_at_start",
     {"\xEF\xBB\xBF"
      "data: a\n\n"},
     {{"message", "a", ""}}},
    {"bom_split",
     {"\xEF", "\xBB",
      "\xBF"
      "data: a\n\n"},
     {{"message", "a", ""}}},
    // Only the first BOM of the stream is skipped; later it is part of a field name.
    {"bom_later_is_not_skipped",
     {"data: a\n\n\xEF\xBB\xBF"
      "data: b\n\n"},
     {{"message", "a", ""}}},
    {"not_a_bom",
     {"\xEF"
      "data: a\n\n",
      "data: b\n\n"},
     {{"message", "b", ""}}},
    {"id_persists_and_resets",
     {"id: 7\ndata: a\n\ndata: b\n\nid\ndata: c\n\n"},
     {{"message", "a", "7"}, {"message", "b", "7"}, {"message", "c", ""}}},
    {"id_with_nul_ignored",
     {"id: 1\ndata: a\n\n", std::string("id: 2\0x\n", 8), "data: b\n\n"},
     {{"message", "a", "1"}, {"message", "b", "1"}}},
    {"unterminated_last_line_dropped", {"data: a\n\ndata: b"}, {{"message", "a", ""}}},
    {"event_without_blank_line_dropped", {"data: a\n\ndata: b\n"}, {{"message", "a", ""}}},
    {"empty_stream", {""}, {}},
    {"utf8_passes_through", {"data: 你好\n\n"}, {{"message", "你好", ""}}},
};

TEST(SseReader, Framing) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        for (bool bytewise : {false, true}) {
            SCOPED_TRACE(bytewise ? "byte by byte" : "whole chunks");
            auto got = read_all(c.chunks, bytewise);
            // The sizes must agree before the loop indexes the expected events.
            ASSERT_EQ(got.size(), c.events.size());
            for (size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(got[i].event, c.events[i].event);
                EXPECT_EQ(got[i].data, c.events[i].data);
                EXPECT_EQ(got[i].id, c.events[i].id);
            }
        }
    }
}

TEST(SseReader, Retry) {
    SseReader reader;
    // Only all-digit values count: 1.5 and x are ignored and the reader keeps 1500. The last block
    // has no data line, so three blocks give two events.
    auto events = reader.feed("retry: 1500\ndata: a\n\nretry: 1.5\ndata: b\n\nretry: x\n\n");
    ASSERT_TRUE(events);
    ASSERT_EQ(events->size(), 2u);
    EXPECT_EQ((*events)[0].retry, 1500);
    EXPECT_FALSE((*events)[1].retry.has_value());
    EXPECT_EQ(reader.retry(), 1500);
}

TEST(SseReader, OverlongLineIsAnErrorAndSticks) {
    SseReader reader(SseReader::Limits{.max_line_bytes = 16, .max_event_bytes = 1024});
    // The limit is inclusive and leaves out the line end: "data: " is 6 bytes and the digits are
    // 10.
    ASSERT_TRUE(reader.feed("data: 0123456789\n\n"));  // exactly 16 bytes
    ASSERT_TRUE(reader.feed("data: 0123"));
    // 10 bytes are already waiting and 7 more make 17.
    auto r = reader.feed("456789X");  // the line grows past the limit across chunks
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("16"), std::string::npos);
    // Even a harmless blank line is refused once the reader has failed.
    EXPECT_FALSE(reader.feed("\n\n"));
}

TEST(SseReader, OversizedEventIsAnError) {
    SseReader reader(SseReader::Limits{.max_line_bytes = 64, .max_event_bytes = 20});
    // Each line is 16 bytes and fits the line limit, but the two values joined by a newline make
    // 21 bytes, over the event limit of 20, before a blank line ends the event.
    auto r = reader.feed("data: 0123456789\ndata: 0123456789\n");
    EXPECT_FALSE(r);
}

}  // namespace
