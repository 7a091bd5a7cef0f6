#pragma once
// The IM webhook listener: one small HTTP/1.1 server on 127.0.0.1 that takes
// one request per connection at /webhook/<channel_id>, checks it, answers at
// once and hands accepted messages to the IM turn in the background.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "im/channels.hpp"
#include "im/im_session.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tq::core {
struct AppState;
}

namespace tq::im {

inline constexpr uint16_t kDefaultWebhookPort = 9928;
// Requests being read at once. They cost no thread, so the cap is large;
// when it is reached the oldest makes room.
inline constexpr size_t kMaxConnections = 256;
inline constexpr size_t kMaxRequestBytes = 262'144;

struct ImWebhookStatus {
    bool running = false;
    uint16_t port = kDefaultWebhookPort;
    std::string endpoint_hint;
    uint64_t received_count = 0;
};
const json::Record<ImWebhookStatus>& json_record(const ImWebhookStatus*);

// How the listener reaches the application.
class ImHubHost {
  public:
    virtual ~ImHubHost() = default;
    virtual ImChannelList list_im_channels() = 0;
    virtual std::optional<std::string> im_channel_secret(const ImChannelConfig& channel) = 0;
    // Runs the turn to its end on the calling thread.
    virtual Result<std::string> run_im_turn(const ImInboundMessage& message) = 0;
    virtual Result<std::string> resolve_im_approval(const std::string& ticket_id, bool approve) = 0;
    virtual void report_im_async_failure(const std::string& channel_id, const std::string& text) = 0;
};
std::shared_ptr<ImHubHost> app_hub_host(core::AppState& state);

// Port rules: below 1024 means 9928.
uint16_t effective_port(std::optional<uint64_t> requested);

Result<ImWebhookStatus> start_im_webhook_hub(core::AppState& state, std::shared_ptr<ImHubHost> host,
                                             uint16_t port);
ImWebhookStatus stop_im_webhook_hub(core::AppState& state);
ImWebhookStatus im_webhook_hub_status(core::AppState& state);

// Background start on the settings port when some channel is enabled and the
// listener is stopped (after a channel save; at start-up it also logs).
void start_listener_if_stopped(core::AppState& state, bool log_outcome = false);

// Queues a message behind the turns of its IM session; sessions run in
// parallel, turns of one session one after another.
void dispatch_im_message(std::shared_ptr<ImHubHost> host, ImInboundMessage message);
// Sessions with a turn running or waiting, and decisions under way (tests
// wait for none).
size_t busy_im_work();

}  // namespace tq::im
