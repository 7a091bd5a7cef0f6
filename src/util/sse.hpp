#pragma once
// Incremental reader of a text/event-stream body: bytes in, events out.
// Line ends may be CRLF, LF or CR and may fall across chunk borders. At the
// end of the body an event without its closing blank line is dropped, and
// so is a last line without a line end.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace tq::util {

struct SseEvent {
    std::string event = "message";  // the "event" field, "message" when absent
    std::string data;               // "data" lines joined with "\n"
    std::string id;                 // the last event id seen so far in the stream
    std::optional<long> retry;      // a valid "retry" given inside this event's block
};

class SseReader {
  public:
    struct Limits {
        size_t max_line_bytes = 8u << 20;
        size_t max_event_bytes = 32u << 20;  // the data of one event
    };

    SseReader() = default;
    explicit SseReader(Limits limits) : limits_(limits) {}

    // Reads the next bytes; returns the events completed by them. After an
    // error (a line or event over its limit) the reader stays failed.
    Result<std::vector<SseEvent>> feed(std::string_view bytes);
    // Ends the body: whatever has not been dispatched is discarded.
    void finish();

    const std::string& last_event_id() const { return last_id_; }
    // The reconnection time the stream asked for, in milliseconds.
    std::optional<long> retry() const { return retry_; }

  private:
    Status take_line(std::string_view line, std::vector<SseEvent>& out);

    Limits limits_;
    std::string line_;
    std::string data_;
    std::string event_;
    std::string last_id_;
    std::optional<long> retry_;
    std::optional<long> block_retry_;
    bool has_data_ = false;
    bool bom_checked_ = false;
    bool after_cr_ = false;
    std::string failed_;
};

}  // namespace tq::util
