/*
 * Runs a gateway inside the bench's own process, on a port the system picks, and hands back the
 * hub and that port. The device is put into the hub before the gateway starts, so a client can
 * present the token from its first request. The hub returned is the one the gateway runs on, and
 * the benches pass it to stop_companion_gateway and then wait_for_connections to end a run.
 */
#pragma once
// A companion gateway on 127.0.0.1 for the benches: one paired device with
// the given token and a backend that does nothing, so only the gateway's own
// path is measured.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "companion/backend.hpp"
#include "companion/gateway.hpp"
#include "companion/hub.hpp"
#include "util/crypto.hpp"

namespace tq::companion::bench {

class IdleBackend final : public CompanionBackend {
  public:
    std::vector<chat::ChatSession> companion_list_sessions() override { return {}; }
    std::optional<chat::ChatSession> companion_get_session(std::string_view) override { return std::nullopt; }
    Result<chat::ChatSession> companion_create_session(std::string_view) override { return fail("-"); }
    Result<chat::ChatSession> create_session_record(std::string_view, std::string_view) override { return fail("-"); }
    json::Json companion_list_bots() override { return json::Json::array(); }
    approvals::TicketList companion_list_confirms() override { return {}; }
    Result<json::Json> companion_send_chat(std::string, std::string) override { return fail("-"); }
    bool companion_stop_chat(std::string_view) override { return false; }
    Result<json::Json> companion_resolve_confirm(std::string, bool) override { return fail("-"); }
};

struct BenchGateway {
    std::shared_ptr<CompanionHub> hub;
    uint16_t port = 0;
};

inline Result<BenchGateway> start_bench_gateway(const std::string& token) {
    auto hub = std::make_shared<CompanionHub>();
    // The device record carries the token's SHA-256 in hex, while clients send the token itself.
    hub->state.lock()->devices.push_back({"dev_bench", "Bench", util::sha256_hex(token), "", "", ""});
    auto started = TRY(start_companion_gateway("127.0.0.1:0", hub, std::make_shared<IdleBackend>()));
    const auto port = static_cast<uint16_t>(std::stoi(started.substr(started.rfind(':') + 1)));
    return BenchGateway{std::move(hub), port};
}

}  // namespace tq::companion::bench
