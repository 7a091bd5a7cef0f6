#include "companion/gateway.hpp"

#include <sys/socket.h>

#include <chrono>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <poll.h>

#include "companion/discovery.hpp"
#include "companion/relay.hpp"
#include "companion/routes.hpp"
#include "companion/status.hpp"
#include "util/http_request_reader.hpp"
#include "util/unique_fd.hpp"

namespace tq::companion {

namespace asio = boost::asio;
using asio::ip::tcp;

struct GatewayRun {
    std::shared_ptr<ShutdownSignal> signal = std::make_shared<ShutdownSignal>();
    asio::io_context io;
    tcp::acceptor acceptor{io};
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
constexpr std::string_view kPerAddressReply = R"({"error":"来自此地址的连接过多，请稍后重试","ok":false})";
constexpr std::string_view kBusyReply = R"({"error":"手机伴侣繁忙，请稍后重试","ok":false})";
constexpr size_t kDrainBytes = 4u << 20;

// Ends our side, then reads what the peer still sends for a moment, so an
// unread request tail does not turn the close into a reset that loses the reply.
void close_gracefully(int fd) {
    ::shutdown(fd, SHUT_WR);
    const auto deadline = std::chrono::steady_clock::now() + kDrainTime;
    size_t drained = 0;
    char buf[4096];
    while (drained < kDrainBytes) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) break;
        drained += static_cast<size_t>(n);
    }
}

// Holds a permit of the limiter and a slot of the peer's address.
void serve_connection(std::shared_ptr<CompanionHub> hub, std::shared_ptr<CompanionBackend> backend,
                      std::shared_ptr<ShutdownSignal> signal, int fd, std::string peer) {
    {
        std::lock_guard lock(hub->connections_mu);
        ++hub->connections;
    }
    auto run = [hub, backend, signal, fd, peer]() mutable {
        {
            util::UniqueFd owned(fd);
            handle_companion_request(fd, peer, *hub, *backend, *signal);
            close_gracefully(fd);
        }
        hub->per_address.give_back(peer);
        hub->limiter.release();
        {
            std::lock_guard lock(hub->connections_mu);
            --hub->connections;
        }
        hub->connections_cv.notify_all();
    };
    try {
        std::thread(std::move(run)).detach();
    } catch (const std::system_error&) {
        util::refuse_connection_now(fd, 503, "Service Unavailable", kBusyReply);
        ::close(fd);
        hub->per_address.give_back(peer);
        hub->limiter.release();
        std::lock_guard lock(hub->connections_mu);
        --hub->connections;
        hub->connections_cv.notify_all();
    }
}

void accept_next(GatewayRun& run, std::weak_ptr<CompanionHub> weak_hub, std::shared_ptr<CompanionBackend> backend) {
    run.acceptor.async_accept([&run, weak_hub, backend](boost::system::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !run.acceptor.is_open()) return;
        if (!ec) {
            auto hub = weak_hub.lock();
            // Admitted without waiting: over the limit the connection is closed unanswered.
            if (hub && hub->limiter.try_acquire()) {
                boost::system::error_code peer_ec;
                auto peer = socket.remote_endpoint(peer_ec);
                const std::string address = peer_ec ? std::string() : peer.address().to_string();
                if (!hub->per_address.try_take(address)) {
                    // One host holding its share: told so, and the slot stays for others.
                    util::refuse_connection_now(socket.native_handle(), 429, "Too Many Requests", kPerAddressReply);
                    socket.close(peer_ec);
                    hub->limiter.release();
                    accept_next(run, weak_hub, backend);
                    return;
                }
                const int fd = socket.release(peer_ec);
                if (peer_ec || fd < 0) {
                    hub->per_address.give_back(address);
                    hub->limiter.release();
                } else {
                    serve_connection(hub, backend, run.signal, fd, address);
                }
            } else {
                socket.close(ec);
            }
        }
        accept_next(run, weak_hub, backend);
    });
}

std::thread start_relay_client(const CompanionHub& hub, const std::shared_ptr<ShutdownSignal>& signal,
                               uint16_t port) {
    util::CancelHandle stop;
    // Latched: the loop sees a stop raised at any moment, waiting or not.
    signal->on_notify([stop]() mutable { stop.cancel(); });
    RelayConfig config{hub.relay_link_id, hub.relay_secret, hub.relay_origin, port, hub.relay_mark};
    return start_relay_task(std::move(config), std::move(stop), hub.relay_online);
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

    run->signal->on_notify([r = run.get()] {
        asio::post(r->io, [r] {
            boost::system::error_code ignored;
            r->acceptor.close(ignored);
        });
    });
    accept_next(*run, hub, std::move(backend));
    run->accept_task = std::thread([r = run.get(), weak = std::weak_ptr<CompanionHub>(hub)] {
        r->io.run();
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
