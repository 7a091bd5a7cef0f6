#pragma once
// The media tool: ffprobe and ffmpeg on audio and video files of the
// workspace. Inputs and outputs are workspace-relative; a job never writes
// over its input or outside the workspace.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tq::tools {

// media.ffmpeg; never fails as a call.
json::Json run_media_ffmpeg(const json::Json& args, const std::filesystem::path& workspace_root);

// The plain components joined with "/", or why the path is refused. "/" and
// "\" both separate; a leading "/" and drive or UNC forms are absolute.
Result<std::string> validate_media_relative_path(std::string_view path);

// "clips/talk.mp4" with "_trimmed" gives "clips/talk_trimmed.mp4".
std::string default_media_output_path(std::string_view input, std::string_view suffix,
                                      std::optional<std::string_view> extension);

bool is_allowed_media_extension(std::string_view ext);

// The ffmpeg arguments of a job, or why the arguments are refused.
Result<std::vector<std::string>> build_ffmpeg_args(std::string_view action, const std::string& input,
                                                   const std::string& output, const json::Json& args);

bool is_valid_trim_timestamp(std::string_view text);

}  // namespace tq::tools
