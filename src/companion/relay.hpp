#pragma once
// The relay client: lets a paired phone reach the gateway from outside the
// LAN without the desktop accepting any outside connection. It long-polls
// the relay for the phone's requests, replays each against the gateway on
// 127.0.0.1 and pushes the answer back frame by frame ("head", "data",
// "end", "err"), so an event stream flows through as it is produced.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/bounded_workers.hpp"
#include "util/cancel.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tq::companion {

inline constexpr size_t kRelayPullMaxBytes = 16u << 20;
// Relayed requests run on a fixed set of workers with a short queue behind
// them. Beyond that the relay is answered 503 at once.
inline constexpr size_t kRelayWorkers = 16;
inline constexpr size_t kRelayQueue = 32;
// Event streams stay open for as long as a phone watches, so they run apart
// from the request workers: a few per device, a fixed number in all.
inline constexpr size_t kRelayStreams = 16;
inline constexpr size_t kRelayStreamsPerDevice = 2;
inline constexpr std::string_view kRelayBusy = "手机伴侣繁忙，请稍后重试";
// Frames replayed from one pull reply; the rest are answered 503.
inline constexpr size_t kRelayFramesPerPull = 64;
// Refusals waiting to be pushed before the loop holds off its next pull, so
// a relay that floods us is slowed by its own answers, not by our memory.
// Counted in bytes (each rid with its bookkeeping), since rids vary in length.
inline constexpr size_t kRelayRefusalBacklogBytes = 256u << 10;
// A longer rid is no request id the relay would choose: the frame is ignored,
// like one without a rid.
inline constexpr size_t kRelayMaxRidBytes = 128;

struct RelayConfig {
    std::string link_id;
    std::string secret;
    std::string origin;  // trailing slashes are dropped
    uint16_t port = 0;   // the gateway's own
    // Sent with every replayed request, so the gateway tells relayed phones
    // from local processes on the same loopback address. Empty: not sent.
    std::string mark;
};

struct RelayHooks {
    // Waits out a back-off; true when `stop` was raised meanwhile. Tests
    // put a clock of their own here.
    std::function<bool(std::chrono::milliseconds, const util::CancelHandle& stop)> wait;
    // Told why a pull or a frame failed with an exception; the loop goes on.
    std::function<void(const std::string& what)> fault;
};

// The pull loop: runs until `stop` is raised, then cancels every request in
// flight and waits for their tasks. `online` reads whether the last pull
// reached the relay.
void relay_loop(const RelayConfig& config, util::CancelHandle stop, std::shared_ptr<std::atomic<bool>> online,
                RelayHooks hooks = {});

// What a "req" frame asks of the gateway: its method (an HTTP token, else
// an error), its path (always from "/"), its headers but Host and
// Content-Length, and its body when that is Base64.
struct RelayRequest {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};
Result<RelayRequest> read_relay_request(const json::Json& frame);

// One push of one answer frame; the rids the relay names as gone. `stop`
// cuts a push short, so a relay that holds its answers cannot hold a stop.
std::vector<std::string> push_relay_answers(const RelayConfig& config, const json::Json& frame,
                                            const util::CancelHandle& stop);

// Starts relay_loop on a thread of its own; a thread that cannot be started
// leaves the relay off (the answer is not joinable).
std::thread start_relay_task(RelayConfig config, util::CancelHandle stop,
                             std::shared_ptr<std::atomic<bool>> online, RelayHooks hooks = {});

}  // namespace tq::companion
