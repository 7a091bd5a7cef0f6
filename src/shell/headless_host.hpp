#pragma once
// The test host: the embedded page and the page bridge on 127.0.0.1, so a
// browser driven by a test meets the real native side. Commands arrive by
// POST, events leave by server-sent events; the invoke key is handed to the
// test out of band and is needed for the event stream too.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "shell/bridge.hpp"
#include "util/result.hpp"

namespace tq::shell {

class HeadlessHost {
public:
    struct Options {
        std::string invoke_key;
        std::filesystem::path log_dir;  // WARN lines for refused calls
        uint16_t port = 0;              // 0: any free port
        std::function<std::string()> saved_theme;  // as AppContext::saved_theme
        // Connections served at once (one thread each); further ones are closed.
        size_t max_connections = 128;
    };

    static Result<std::unique_ptr<HeadlessHost>> start(Options options, CommandRouter::Dispatch dispatch);
    ~HeadlessHost();

    uint16_t port() const;
    std::string origin() const;  // "http://127.0.0.1:{port}"
    // Pushes one event to every open event stream (also installed as the
    // process-wide event sink while the host runs).
    void emit(std::string_view name, const std::string& payload_json);

    struct Impl;

private:
    explicit HeadlessHost(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace tq::shell
