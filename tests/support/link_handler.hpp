#pragma once
// Makes a script of the test the desktop's handler for http and https links,
// so the real link opener never reaches a real browser. The desktop library
// reads these folders once per process: call this before any test runs
// (from a global test environment).
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/uri_launch.hpp"
#include "support/temp_dir.hpp"

namespace tq::test {

// `script` runs with the link as its first argument. Every XDG folder the
// lookup reads is set below `root`.
inline void install_link_handler(const std::filesystem::path& root, const std::string& script) {
    namespace fs = std::filesystem;
    const fs::path data = root / "data", config = root / "config", system = root / "system";
    fs::create_directories(data / "applications");
    fs::create_directories(config);
    fs::create_directories(system);
    const fs::path handler = root / "link-handler.sh";
    write_file(handler, script);
    fs::permissions(handler, fs::perms::owner_all);
    write_file(data / "applications" / "tq-link-handler.desktop",
               "[Desktop Entry]\nType=Application\nName=Link handler\nExec=" + handler.string() +
                   " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n");
    const std::string defaults =
        "[Default Applications]\nx-scheme-handler/http=tq-link-handler.desktop\n"
        "x-scheme-handler/https=tq-link-handler.desktop\n";
    write_file(config / "mimeapps.list", defaults);
    write_file(data / "applications" / "mimeapps.list", defaults);
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ::setenv("XDG_DATA_DIRS", system.c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", system.c_str(), 1);
    // A scheme nobody handles: fails, but fixes the folders for the process.
    (void)platform::launch_default_for_uri("tq-nothing:warm-up");
}

}  // namespace tq::test
