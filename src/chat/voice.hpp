#pragma once
// Read-aloud without any network service: piper with a local voice model
// when one is installed, else espeak-ng; the WAV either produces is played
// by the first of pw-play, paplay and aplay. One utterance plays at a time.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace tq::chat {

struct VoiceStatus {
    bool tts_available = true;
    std::string tts_engine;
    bool stt_available = true;
    std::string stt_engine;
    std::optional<std::string> whisper_cli_path;
    bool speaking = false;
};

struct PiperEngine {
    std::filesystem::path program;
    std::filesystem::path model;
};

// The program's tool folders: tavro-qenta/bin under the roaming, then the
// local application-data folder.
std::vector<std::filesystem::path> local_bin_dirs();

// A speech program by name: next to this executable (its bin folder, then
// its own folder), in the tool folders, then on PATH. Never the working
// folder.
std::optional<std::filesystem::path> find_speech_program(std::string_view name);

// $TAVRO_PIPER or the piper program found as above, with $TAVRO_PIPER_MODEL
// or the first *.onnx voice of the voice folders; both or nothing.
std::optional<PiperEngine> find_piper_engine();

// The first .onnx entry (any case) of a folder, by path order.
std::optional<std::filesystem::path> scan_voice_models(const std::filesystem::path& dir);

// Markdown marks blanked, white space collapsed, the first 1,200 characters.
std::string prepare_speech_text(std::string_view text);

// piper's --length_scale for a rate: 1 - 0.06 * rate within 0.60..1.60.
std::string piper_length_scale(int32_t rate);
// espeak-ng's words per minute for a rate clamped to -5..6: 175 * 3^(rate/10).
int espeak_words_per_minute(int32_t rate);

// The private folder for speech files (0700, under the runtime folder).
Result<std::filesystem::path> speech_dir();

VoiceStatus voice_status();
// Starts speaking and answers the message the page shows.
Result<std::string> voice_speak(std::string_view text, int32_t rate);
// Stops what is playing; true when a player was stopped. Any utterance still
// being synthesised is dropped.
bool stop_speech();
// Orderly shutdown: stops speech and removes the speech folder.
void shutdown_speech();

}  // namespace tq::chat
