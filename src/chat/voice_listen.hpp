#pragma once
// Dictation: a few seconds from the default microphone, recorded at 16 kHz
// mono by the first of pw-record, parecord and arecord, then recognised
// offline by whisper-cli with the model named by $TAVRO_WHISPER_MODEL.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace tq::chat {

struct DictationResult {
    bool ok = false;
    std::string engine;
    std::string text;
    std::string note;
};

struct DictationOptions {
    // Added to the listening time to give the whole recognition its limit.
    std::chrono::milliseconds grace = std::chrono::seconds(30);
};

// The listening time: 6 s when absent, within 2..12 s.
uint32_t listening_seconds(std::optional<uint64_t> timeout_secs);

// One recognition. Errors only when a program cannot be started; everything
// else, a missing recogniser included, is a reply with `ok` false.
Result<DictationResult> voice_listen(std::optional<uint64_t> timeout_secs,
                                     const DictationOptions& options = {});

}  // namespace tq::chat
