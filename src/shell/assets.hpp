#pragma once
// The application context the shell is built from, and answers for the
// page's asset requests out of the embedded table.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"
#include "util/url.hpp"

namespace tq::shell {

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kMainWindowTitle = "Tavro · Qenta 极简工作站";
inline constexpr std::string_view kProductName = "Tavro";
inline constexpr std::string_view kProductVersion = "2.0.0";
inline constexpr std::string_view kIdentifier = "dev.pelko.tavro.qenta";
inline constexpr std::string_view kAppScheme = "tavro";
inline constexpr std::string_view kAppOrigin = "tavro://localhost";
inline constexpr int kDefaultWidth = 1240;
inline constexpr int kDefaultHeight = 820;
inline constexpr int kMinWidth = 960;
inline constexpr int kMinHeight = 640;

// The policy before the script hashes and the command-channel origin.
inline constexpr std::string_view kBasePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; media-src 'self' data: blob:; font-src 'self' data:; "
    "frame-src 'self' blob: data:; connect-src 'self' ipc:";

// The artifact preview frame runs model-written scripts: inline only, no
// network, no page origin (the sandbox makes it opaque). No hash or nonce may
// join script-src, as either would switch 'unsafe-inline' off.
inline constexpr std::string_view kArtifactFramePath = "/artifact-frame.html";
inline constexpr std::string_view kArtifactFramePolicy =
    "sandbox allow-scripts; default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "img-src data: blob:; font-src data:";

struct AssetAnswer {
    std::string path;          // the key that answered
    std::string content_type;
    std::string body;          // decompressed
    std::string policy;        // Content-Security-Policy for HTML, else empty
};

struct AppContext {
    std::string label{kMainWindowLabel};
    std::string title{kMainWindowTitle};
    int width = kDefaultWidth;
    int height = kDefaultHeight;
    int min_width = kMinWidth;
    int min_height = kMinHeight;
    // The command channel's origin, appended to connect-src ("" for none:
    // the window's channel is the view's own message handler).
    std::string channel_origin;
    // "'sha256-…'" per embedded script, in key order.
    std::vector<std::string> script_hashes;
    // The saved theme ("dark" or "light"), read at every page load so the
    // page paints in it from its first frame; unset means dark.
    std::function<std::string()> saved_theme;

    // The policy of every HTML answer.
    std::string content_security_policy() const;
    // Resolves `request_path` ("/", "/app.js", "/x%20y", "/docs/") as the
    // page expects: as given, + ".html", + "/index.html", else index.html.
    // Fails only when the table holds no index.html or a body is damaged.
    Result<AssetAnswer> serve(std::string_view request_path) const;
};

// Builds the context; run once on the context thread.
AppContext build_app_context(std::string channel_origin = {});

// The page as served: its root element carries `theme` ("light" or
// "dark"; anything else leaves the page as written).
std::string with_page_theme(std::string html, std::string_view theme);
// The page's background colour in a theme, for the window behind it.
std::string_view page_background_colour(std::string_view theme);

// Content type by signature, else by extension.
std::string asset_content_type(std::string_view key, std::string_view body);

// Decoded %XX escapes; a malformed escape is kept as written.
using util::percent_decode;

}  // namespace tq::shell
