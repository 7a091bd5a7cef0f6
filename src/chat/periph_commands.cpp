/*
 * Turns named commands with loosely typed arguments into calls of the file and voice functions,
 * and their results into JSON replies. register_periph_commands puts one lambda per command into
 * the table; the lambda passes the arguments on, with the workspace root for the two file
 * commands. A handler leaves through TRY at the first bad argument or failed call, so a reply is
 * built only after success.
 */
#include "chat/periph_commands.hpp"

#include <fmt/format.h>

#include <exception>
#include <limits>

#include "chat/file_open.hpp"
#include "chat/voice.hpp"
#include "chat/voice_listen.hpp"
#include "core/app_state.hpp"

namespace tq::chat {

Result<Json> open_workspace_file_cmd(const std::filesystem::path& workspace_root,
                                     const core::Args& args) {
    auto rel = TRY(args.text("relPath"));
    bool reveal = TRY(args.opt_bool("reveal")).value_or(false);
    // The reply reports opened.revealed and not the request: a file that could run when opened is
    // shown in the file manager even if reveal was false.
    auto opened = TRY(open_workspace_file(workspace_root, rel, reveal));
    return Json{{"ok", true}, {"path", opened.path}, {"revealed", opened.revealed}};
}

Result<Json> download_workspace_file_cmd(const std::filesystem::path& workspace_root,
                                         const core::Args& args) {
    auto rel = TRY(args.text("relPath"));
    // With no folder passed, the copy goes to the user's download folder. fileName can differ from
    // the source name when that name was already taken.
    auto saved = TRY(download_workspace_file(workspace_root, rel));
    return Json{{"ok", true},
                {"savedPath", saved.saved_path},
                {"fileName", saved.file_name},
                {"bytes", saved.bytes}};
}

Result<Json> voice_status_cmd(const core::Args&) {
    VoiceStatus s = voice_status();
    return Json{{"ttsAvailable", s.tts_available},
                {"ttsEngine", s.tts_engine},
                {"sttAvailable", s.stt_available},
                {"sttEngine", s.stt_engine},
                {"whisperCliPath", s.whisper_cli_path ? Json(*s.whisper_cli_path) : Json(nullptr)},
                {"speaking", s.speaking}};
}

// A missing rate counts as 0. The value is read as 64 bits and checked before the cast, so
// 2147483648 gives an error on rate instead of wrapping to a negative number.
Result<Json> voice_speak_cmd(const core::Args& args) {
    auto text = TRY(args.text("text"));
    auto rate = TRY(args.opt_i64("rate")).value_or(0);
    if (rate < std::numeric_limits<int32_t>::min() || rate > std::numeric_limits<int32_t>::max())
        return fail(
            args.error("rate", fmt::format("invalid value: integer `{}`, expected i32", rate)));
    auto message = TRY(voice_speak(text, static_cast<int32_t>(rate)));
    return Json(message);
}

Result<Json> voice_stop_cmd(const core::Args&) { return Json(stop_speech()); }

Result<Json> voice_listen_cmd(const core::Args& args) {
    // An absent timeout is passed on as absent; voice_listen decides what that means.
    auto secs = TRY(args.opt_u64("timeoutSecs"));
    try {
        auto r = TRY(voice_listen(secs));
        return Json{{"ok", r.ok}, {"engine", r.engine}, {"text", r.text}, {"note", r.note}};
    } catch (const std::exception& e) {
        // Standard exceptions end here as a failed Result, the same form in which TRY returns
        // ordinary errors.
        return fail(fmt::format("语音监听线程异常：{}", e.what()));
    }
}

namespace {

// The settings' lock is held only while the root is copied.
std::filesystem::path workspace_root(core::AppState& state) {
    return std::filesystem::path(state.settings.lock()->workspace_root);
}

}  // namespace

// The root is read from the settings on each call, so a changed workspace applies from the next
// command without registering again.
void register_periph_commands(core::CommandTable& table) {
    table.add("open_workspace_file", [](core::AppState& state, const core::Args& args) {
        return open_workspace_file_cmd(workspace_root(state), args);
    });
    table.add("download_workspace_file", [](core::AppState& state, const core::Args& args) {
        return download_workspace_file_cmd(workspace_root(state), args);
    });
    table.add("voice_status_cmd",
              [](core::AppState&, const core::Args& args) { return voice_status_cmd(args); });
    table.add("voice_speak_cmd",
              [](core::AppState&, const core::Args& args) { return voice_speak_cmd(args); });
    table.add("voice_stop_cmd",
              [](core::AppState&, const core::Args& args) { return voice_stop_cmd(args); });
    table.add("voice_listen_cmd",
              [](core::AppState&, const core::Args& args) { return voice_listen_cmd(args); });
}

}  // namespace tq::chat
