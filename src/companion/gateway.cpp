#include "companion/gateway.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <thread>

#include "companion/discovery.hpp"
#include "companion/http.hpp"
#include "companion/relay.hpp"
#include "companion/routes.hpp"
#include "companion/status.hpp"
#include "core/log.hpp"
#include "util/http_intake.hpp"
#include "util/time.hpp"
#include "util/unique_fd.hpp"

namespace tq::companion {

namespace asio = boost::asio;
using asio::ip::tcp;

struct GatewayRun {
    std::shared_ptr<ShutdownSignal> signal = std::make_shared<ShutdownSignal>();
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::shared_ptr<util::HttpIntake> intake;  // used on the io thread only
    std::thread accept_task;
    std::thread discovery_task;
    std::thread relay_task;

    ~GatewayRun() {
        signal->notify_all();
        // Either task may itself drop the hub's last reference.
        for (std::thread* task : {&relay_task, &discovery_task, &accept_task}) {
            if (!task->joinable()) continue;
            if (task->get_id() == std::this_thread::get_id())
                task->detach();
            else
                task->join();
        }
    }
};

namespace {

constexpr auto kDrainTime = std::chrono::seconds(1);
constexpr std::string_view kPerAddressReply = "来自此地址的连接过多，请稍后重试";
constexpr std::string_view kBusyReply = "手机伴侣繁忙，请稍后重试";

util::HttpAdmission gateway_admission() {
    util::HttpAdmission a;
    a.max_connections = kMaxConnections;
    a.per_address = kMaxConnectionsPerAddress;
    a.reserved_for_verified = kReservedForDevices;
    a.limits.max_head_bytes = kMaxHeadBytes;
    a.limits.max_body_bytes = kMaxBodyBytes;
    a.limits.timeout = kRequestTimeout;
    a.write_timeout = kWriteTimeout;
    a.drain = kDrainTime;
    return a;
}

util::HttpAnswer refusal_answer(int status, const util::HttpReadError* = nullptr) {
    std::string_view message = kBadRequest;
    switch (status) {
        case 408:
            message = kRequestTimedOut;
            break;
        case 413:
            message = kBodyTooLarge;
            break;
        case 429:
            message = kPerAddressReply;
            break;
        case 431:
            message = kHeadTooLarge;
            break;
        case 501:
            message = kUnsupportedCoding;
            break;
        case 503:
            message = kBusyReply;
            break;
        default:
            break;
    }
    return {companion_json_response(status, error_reply(message))};
}

bool pair_code_shown(CompanionHub& hub) {
    auto s = hub.state.lock();
    return s->pair_code && s->pair_code->expires_at_unix >= util::now_unix_seconds();
}

// What a request shows that earns it room others cannot take.
enum class Standing { none, pairing, verified };

// The relay client and a paired phone once their credential checks out; a
// pairing request while a code is shown.
Standing standing_of(CompanionHub& hub, const GatewayRequest& req) {
    if (carries_relay_mark(req, hub) || holds_device_token(hub, request_token(req)))
        return Standing::verified;
    if (req.method == "POST" && (req.path == "/api/pair" || req.path == "/api/v1/pair") &&
        pair_code_shown(hub))
        return Standing::pairing;
    return Standing::none;
}

// Kept when room is made for newcomers: verified requests, and while a code
// is shown one pairing request per address, whatever unauthenticated clients
// are doing. A pairing request still unfinished yields last of all, since
// the newcomer may be the paired phone: a crowd of them holds no room it needs.
util::HttpKeep worth_keeping(CompanionHub& hub, const util::HttpIncomingRequest& head,
                             const std::string& peer) {
    switch (standing_of(hub, to_gateway_request(head, peer))) {
        case Standing::verified:
            return util::HttpKeep::verified;
        case Standing::pairing:
            return util::HttpKeep::one_per_address;
        case Standing::none:
            break;
    }
    return util::HttpKeep::drop;
}

// Who a handler is counted against: the relay's budget, or the local one;
// within it a LAN address's share, and the reserved room for those who
// showed a credential (who need no share).
struct HandlerSeat {
    bool relayed = false;
    bool reserved = false;  // may take the reserved room
    std::string address;    // empty: no share
};

// Takes a seat, or answers false when its budget or share is spent.
bool take_handler(CompanionHub& hub, const HandlerSeat& seat) {
    std::lock_guard lock(hub.connections_mu);
    const size_t held =
        seat.relayed ? hub.relayed_connections : hub.connections - hub.relayed_connections;
    const size_t budget = seat.relayed    ? kMaxRelayedHandlers
                          : seat.reserved ? kMaxHandlers
                                          : kMaxHandlers - kReservedHandlers;
    if (held >= budget) return false;
    if (!seat.address.empty()) {
        size_t& mine = hub.handlers_by_address[seat.address];
        if (mine >= kMaxHandlersPerAddress) return false;
        ++mine;
    }
    ++hub.connections;
    if (seat.relayed) ++hub.relayed_connections;
    return true;
}

void end_handler(CompanionHub& hub, const HandlerSeat& seat) {
    {
        std::lock_guard lock(hub.connections_mu);
        --hub.connections;
        if (seat.relayed) --hub.relayed_connections;
        if (auto it = hub.handlers_by_address.find(seat.address);
            it != hub.handlers_by_address.end() && --it->second == 0)
            hub.handlers_by_address.erase(it);
    }
    hub.connections_cv.notify_all();
}

// The connection after its answer, handed back to the io thread: the peer's
// tail is drained there within the intake's closing budget, so the handler's
// seat is free again at once.
void drain_on_io(const std::weak_ptr<GatewayRun>& weak_run, util::UniqueFd fd) {
    auto run = weak_run.lock();
    if (!run || run->signal->fired()) return;
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return;
    const tcp protocol = local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
    // Not run once the io thread has stopped: the descriptor closes with the handler.
    asio::post(run->io,
               [r = run.get(), protocol, owned = std::make_shared<util::UniqueFd>(std::move(fd))] {
                   tcp::socket socket(r->io);
                   boost::system::error_code ec;
                   socket.assign(protocol, owned->get(), ec);
                   if (ec) return;
                   owned->release();
                   r->intake->drain_and_close(std::move(socket));
               });
}

// A whole request: answered on a thread of its own within the handler budget.
void serve_request(const std::shared_ptr<CompanionHub>& hub,
                   const std::shared_ptr<CompanionBackend>& backend,
                   const std::weak_ptr<GatewayRun>& weak_run, GatewayRun& run, tcp::socket socket,
                   GatewayRequest req) {
    req.via_relay = carries_relay_mark(req, *hub);
    HandlerSeat seat{req.via_relay, standing_of(*hub, req) != Standing::none, {}};
    if (!seat.relayed && !seat.reserved && !util::is_loopback_address(req.client_address))
        seat.address = req.client_address;
    if (!take_handler(*hub, seat))
        return run.intake->answer_and_close(std::move(socket), refusal_answer(503).bytes);
    boost::system::error_code ec;
    const int fd = socket.release(ec);
    if (ec || fd < 0) return end_handler(*hub, seat);
    auto serve = [hub, backend, signal = run.signal, weak_run, fd, seat,
                  req = std::move(req)]() mutable {
        util::UniqueFd owned(fd);
        // The thread's edge: a failure ends this connection, not the program.
        try {
            handle_companion_request(fd, std::move(req), *hub, *backend, *signal);
        } catch (const std::exception& e) {
            log_companion_fault(*hub, fmt::format("Companion request failed: {}", e.what()));
            owned.reset();
        } catch (...) {
            log_companion_fault(*hub, "Companion request failed");
            owned.reset();
        }
        end_handler(*hub, seat);
        if (owned.open()) drain_on_io(weak_run, std::move(owned));
    };
    try {
        std::thread(std::move(serve)).detach();
    } catch (const std::system_error&) {
        (void)util::write_all_before(fd, refusal_answer(503).bytes, kWriteTimeout);
        ::close(fd);
        end_handler(*hub, seat);
    }
}

// Every connection waiting is taken in one turn, up to a batch, so a flood
// costs one wake-up per batch rather than per connection and the queue a
// phone's connection waits in keeps moving.
constexpr size_t kAcceptBatch = 256;

void accept_next(GatewayRun& run) {
    run.acceptor.async_wait(tcp::acceptor::wait_read, [&run](boost::system::error_code ec) {
        if (ec == asio::error::operation_aborted || !run.acceptor.is_open()) return;
        run.intake->accept_waiting(run.acceptor, kAcceptBatch);
        accept_next(run);
    });
}

std::thread start_relay_client(const CompanionHub& hub, const std::shared_ptr<ShutdownSignal>& signal,
                               uint16_t port) {
    util::CancelHandle stop;
    // Latched: the loop sees a stop raised at any moment, waiting or not.
    signal->on_notify([stop]() mutable { stop.cancel(); });
    RelayConfig config{hub.relay_link_id, hub.relay_secret, hub.relay_origin, port, hub.relay_mark};
    RelayHooks hooks;
    hooks.fault = [dir = hub.log_dir](const std::string& what) {
        if (!dir.empty())
            core::write_log_line(dir, "WARN", fmt::format("Companion relay failed: {}", what));
    };
    return start_relay_task(std::move(config), std::move(stop), hub.relay_online, std::move(hooks));
}

}  // namespace

Result<std::string> start_companion_gateway(std::string_view bind_address, const std::shared_ptr<CompanionHub>& hub,
                                            std::shared_ptr<CompanionBackend> backend) {
    (void)stop_companion_gateway(*hub);  // joins the old listener, so the port is free again

    auto bind_failed = [&](const std::string& why) {
        return fail(fmt::format("启动手机伴侣网关失败 ({}): {}", bind_address, why));
    };
    const auto colon = bind_address.rfind(':');
    if (colon == std::string_view::npos) return bind_failed("invalid socket address syntax");
    boost::system::error_code ec;
    auto address = asio::ip::make_address(std::string(bind_address.substr(0, colon)), ec);
    unsigned port = 0;
    const auto port_text = bind_address.substr(colon + 1);
    bool port_ok = !port_text.empty() && port_text.size() <= 5;
    for (char c : port_text) port_ok = port_ok && c >= '0' && c <= '9';
    if (port_ok) port = static_cast<unsigned>(std::stoul(std::string(port_text)));
    if (ec || !port_ok || port > 65535) return bind_failed("invalid socket address syntax");

    auto run = std::make_shared<GatewayRun>();
    const tcp::endpoint endpoint(address, static_cast<uint16_t>(port));
    run->acceptor.open(endpoint.protocol(), ec);
    if (!ec) run->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) run->acceptor.bind(endpoint, ec);
    if (!ec) run->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) run->acceptor.non_blocking(true, ec);
    if (ec) return bind_failed(ec.message());
    const auto local = run->acceptor.local_endpoint(ec);
    if (ec) return fail(fmt::format("获取监听地址失败: {}", ec.message()));

    *hub->slot.lock() = run;
    {
        auto s = hub->state.lock();
        s->running = true;
        s->port = local.port();
    }
    if (!bind_address.ends_with(":0")) {
        run->relay_task = start_relay_client(*hub, run->signal, local.port());
        run->discovery_task = start_discovery_task(hub, run->signal);
    }

    std::weak_ptr<CompanionHub> weak_hub = hub;
    util::HttpIntake::Handlers handlers;
    handlers.refusal = refusal_answer;
    handlers.keep = [weak_hub](const util::HttpIncomingRequest& head, const std::string& peer) {
        auto h = weak_hub.lock();
        return h ? worth_keeping(*h, head, peer) : util::HttpKeep::drop;
    };
    // The intake lives in the run and holds these handlers.
    handlers.request =
        [weak_hub, backend, r = run.get(), weak_run = std::weak_ptr<GatewayRun>(run)](
            tcp::socket socket, util::HttpIncomingRequest in, const std::string& peer) {
            // Without the hub the socket just closes.
            if (auto h = weak_hub.lock())
                serve_request(h, backend, weak_run, *r, std::move(socket),
                              to_gateway_request(std::move(in), peer));
        };
    handlers.fault = [weak_hub](const std::string& what) {
        if (auto h = weak_hub.lock())
            log_companion_fault(*h, fmt::format("Companion connection failed: {}", what));
    };
    run->intake = util::HttpIntake::create(gateway_admission(), std::move(handlers));
    run->signal->on_notify([r = run.get()] {
        asio::post(r->io, [r] {
            boost::system::error_code ignored;
            r->acceptor.close(ignored);
            r->intake->close_all();
            // Answers still draining are dropped with the run.
            r->io.stop();
        });
    });
    accept_next(*run);
    run->accept_task = std::thread([r = run.get(), weak = std::weak_ptr<CompanionHub>(hub)] {
        // The thread's edge: a handler that throws loses its own connection,
        // and the listener goes on serving the rest.
        for (;;) {
            try {
                r->io.run();
                break;
            } catch (const std::exception& e) {
                if (auto h = weak.lock())
                    log_companion_fault(*h, fmt::format("Companion listener failed: {}", e.what()));
            } catch (...) {
                if (auto h = weak.lock()) log_companion_fault(*h, "Companion listener failed");
            }
        }
        if (auto h = weak.lock()) h->state.lock()->running = false;
    });
    return fmt::format("{}:{}", local.address().to_string(), local.port());
}

json::Json stop_companion_gateway(CompanionHub& hub) {
    std::shared_ptr<GatewayRun> run;
    {
        auto slot = hub.slot.lock();
        run = std::move(*slot);
    }
    if (run) run->signal->notify_all();
    hub.state.lock()->running = false;
    run.reset();  // the accept task has closed the listener when this returns
    return companion_urls(hub);
}

void wait_for_connections(CompanionHub& hub) {
    std::unique_lock lock(hub.connections_mu);
    hub.connections_cv.wait(lock, [&] { return hub.connections == 0; });
}

}  // namespace tq::companion
