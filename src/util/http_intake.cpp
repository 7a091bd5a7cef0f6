#include "util/http_intake.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>

#include "util/unique_fd.hpp"

namespace tq::util {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kIntakeReadChunk = 8192;
// What a graceful close reads of the peer's tail at most.
constexpr size_t kIntakeDrainCap = 4u << 20;

// Without a drain: what the peer sent is taken if it is already here, so a
// short request's close is a FIN rather than a reset that could beat the
// answer to it.
void close_at_once(asio::ip::tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    socket.non_blocking(true, ignored);
    std::array<char, 4096> buf{};
    (void)socket.read_some(asio::buffer(buf), ignored);
    socket.close(ignored);
}

void run_after(std::function<void()>& after) noexcept {
    // What an answer starts is the caller's; its failure must not reach the
    // io thread.
    if (auto f = std::exchange(after, nullptr)) {
        try {
            f();
        } catch (...) {
        }
    }
}

}  // namespace

bool is_loopback_address(std::string_view address) {
    return address.starts_with("127.") || address == "::1" || address.starts_with("::ffff:127.");
}

// A connection on its way out: the answer, then maybe the drain, then the
// close. It stays on the intake's books until closed.
struct HttpIntake::Closing : std::enable_shared_from_this<Closing> {
    Closing(Socket s, const std::shared_ptr<HttpIntake>& in)
        : socket(std::move(s)), timer(socket.get_executor()), intake(in) {
        ++in->closing_;
    }
    ~Closing() {
        if (auto in = intake.lock()) --in->closing_;
    }
    Socket socket;
    asio::steady_timer timer;
    std::weak_ptr<HttpIntake> intake;
    std::string bytes;
    std::function<void()> after;
    std::array<char, 4096> buf{};
    size_t drained = 0;

    void arm(std::chrono::milliseconds limit) {
        timer.expires_after(limit);
        timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (ec) return;  // re-armed or done
            self->shut();
        });
    }
    void shut() {
        boost::system::error_code ignored;
        timer.cancel();
        socket.close(ignored);
    }
    void close_now() {
        timer.cancel();
        close_at_once(socket);
    }
    // After the whole answer: the write side is shut and the peer's tail
    // read for at most `limit`.
    void start_drain(std::chrono::milliseconds limit) {
        boost::system::error_code ignored;
        socket.shutdown(Socket::shutdown_send, ignored);
        arm(limit);
        drain();
    }
    void drain() {
        socket.async_read_some(asio::buffer(buf),
                               [self = shared_from_this()](boost::system::error_code ec, size_t n) {
                                   self->drained += n;
                                   if (ec || self->drained > kIntakeDrainCap) return self->shut();
                                   self->drain();
                               });
    }
};

struct HttpIntake::Reader : std::enable_shared_from_this<Reader> {
    Reader(Socket s, std::string p, const HttpRequestLimits& limits)
        : socket(std::move(s)), timer(socket.get_executor()), parser(limits), peer(std::move(p)) {}
    Socket socket;
    asio::steady_timer timer;
    HttpRequestParser parser;
    std::string peer;
    std::weak_ptr<HttpIntake> intake;
    std::list<std::shared_ptr<Reader>>::iterator self;
    std::array<char, kIntakeReadChunk> chunk{};
    HttpKeep keep = HttpKeep::drop;
    bool heard = false;  // some of its request has been read
    bool head_seen = false;
    bool ended = false;

    void start(Clock::time_point deadline) {
        timer.expires_at(deadline);
        timer.async_wait([r = shared_from_this()](boost::system::error_code ec) {
            if (ec || r->ended) return;
            r->guarded([&] {
                r->refuse(HttpReadError{HttpReadErrorKind::Timeout, "request read timed out"});
            });
        });
        guarded([&] { read_waiting(); });
    }

    // What came with the connection is read at once, so a head that shows a
    // credential is judged before the next newcomer can ask for room.
    void read_waiting() {
        boost::system::error_code ec;
        size_t n = 0;
        socket.non_blocking(true, ec);
        if (!ec) n = socket.read_some(asio::buffer(chunk), ec);
        boost::system::error_code ignored;
        socket.non_blocking(false, ignored);
        if (ec == asio::error::would_block || ec == asio::error::try_again) return read();
        on_read(ec, n);
    }

    void read() {
        socket.async_read_some(asio::buffer(chunk),
                               [r = shared_from_this()](boost::system::error_code ec, size_t n) {
                                   r->guarded([&] { r->on_read(ec, n); });
                               });
    }

    void on_read(boost::system::error_code ec, size_t n) {
        if (ended) return;
        if (ec == asio::error::eof) return refuse(parser.closed());
        if (ec) return refuse(HttpReadError{HttpReadErrorKind::Io, ec.message()});
        heard = true;
        auto done = parser.feed(std::string_view(chunk.data(), n));
        if (!done) return refuse(done.error());
        auto owner = intake.lock();
        if (!owner) return refuse(HttpReadError{HttpReadErrorKind::Io, "listener gone"});
        if (!head_seen && parser.head()) owner->head_seen(*this);
        if (!*done) return read();
        end(*owner);
        timer.cancel();
        owner->handlers_.request(std::move(socket), parser.take(), peer);
    }

    // The edge of every handler this connection runs: an exception closes
    // this connection, is reported, and goes no further (past here it would
    // end the listener's thread and the program with it).
    template <class F>
    void guarded(F&& f) {
        try {
            f();
        } catch (const std::exception& e) {
            failed(e.what());
        } catch (...) {
            failed("unknown exception");
        }
    }

    void failed(std::string_view what) noexcept {
        try {
            auto owner = intake.lock();
            if (owner && !ended) end(*owner);
            ended = true;
            timer.cancel();
            boost::system::error_code ignored;
            socket.close(ignored);  // a socket already handed on was moved out and is closed
            if (owner) owner->report_fault(std::string(what));
        } catch (...) {
        }
    }

    // Leaves the intake's books; false when it had left them already.
    bool end(HttpIntake& intake) {
        if (ended) return false;
        ended = true;
        intake.finished(self);
        return true;
    }

    // Answers the failure when the peer can hear it, and closes.
    void refuse(const HttpReadError& why) { refuse(why.status(), &why); }
    void refuse(int status, const HttpReadError* why) {
        if (ended) return;
        auto intake = this->intake.lock();
        if (intake)
            end(*intake);
        else
            ended = true;
        timer.cancel();
        // A read still pending ends now, not inside the answer's write.
        boost::system::error_code ec;
        socket.cancel(ec);
        if (!intake) {
            socket.close(ec);
            return;
        }
        intake->refuse(std::move(socket), status, why, true);
    }
};

HttpIntake::HttpIntake(HttpAdmission admission, Handlers handlers)
    : admission_(admission), handlers_(std::move(handlers)) {}

std::shared_ptr<HttpIntake> HttpIntake::create(HttpAdmission admission, Handlers handlers) {
    return std::shared_ptr<HttpIntake>(new HttpIntake(admission, std::move(handlers)));
}

void HttpIntake::finished(std::list<std::shared_ptr<Reader>>::iterator it) {
    const Reader& r = **it;
    if (auto held = per_address_.find(r.peer); held != per_address_.end() && --held->second == 0)
        per_address_.erase(held);
    if (r.keep == HttpKeep::one_per_address) claimed_.erase(r.peer);
    if (r.keep == HttpKeep::verified) --verified_;
    open_.erase(it);
}

void HttpIntake::head_seen(Reader& r) {
    r.head_seen = true;
    HttpKeep keep = handlers_.keep ? handlers_.keep(*r.parser.head(), r.peer) : HttpKeep::drop;
    if (keep == HttpKeep::one_per_address && !claimed_.insert(r.peer).second) keep = HttpKeep::drop;
    if (keep == HttpKeep::verified) ++verified_;
    r.keep = keep;
}

bool HttpIntake::make_room() {
    // Oldest first within a rank. A connection nothing has been read from
    // yet is a newcomer like the one asking for room: it may be the one that
    // shows a credential, so it goes only after those that yield to newcomers
    // (else a crowd that reopens its connections as fast as they are dropped
    // would drop every fresh one before its head is read).
    enum class Rank { heard_drop, yields_to_newcomers, unheard, prefer };
    const auto rank_of = [](const Reader& r) {
        if (r.keep == HttpKeep::prefer) return Rank::prefer;
        if (r.keep == HttpKeep::one_per_address) return Rank::yields_to_newcomers;
        return r.heard ? Rank::heard_drop : Rank::unheard;
    };
    for (Rank rank : {Rank::heard_drop, Rank::yields_to_newcomers, Rank::unheard, Rank::prefer}) {
        for (auto it = open_.begin(); it != open_.end(); ++it) {
            if ((*it)->keep == HttpKeep::verified || rank_of(**it) != rank) continue;
            // Told it was dropped, so a client that waited learns to retry.
            auto victim = *it;
            victim->refuse(503, nullptr);
            return true;
        }
    }
    return false;
}

const std::string& HttpIntake::refusal_bytes(int status) {
    if (auto it = refusals_.find(status); it != refusals_.end()) return it->second;
    std::string bytes = handlers_.refusal ? handlers_.refusal(status, nullptr).bytes : std::string();
    return refusals_.emplace(status, std::move(bytes)).first->second;
}

void HttpIntake::refuse(Socket socket, int status, const HttpReadError* why, bool counted) {
    std::string answer;
    // A connection already on the books only changes from read to answered,
    // so it is always told why (a burst of deadlines must not go silent);
    // a newcomer past `max_closing` would add a descriptor and is just closed.
    if (status != 0 && (counted || closing_ < admission_.max_closing) && handlers_.refusal)
        answer = why ? handlers_.refusal(status, why).bytes : refusal_bytes(status);
    // The request was not read whole: its tail is not waited for.
    close_after_write(std::move(socket), std::move(answer), false, {});
}

void HttpIntake::report_fault(const std::string& what) noexcept {
    try {
        if (handlers_.fault) handlers_.fault(what);
    } catch (...) {
    }
}

void HttpIntake::admit(Socket socket) {
    try {
        admit_one(socket);
    } catch (const std::exception& e) {
        boost::system::error_code ignored;
        socket.close(ignored);
        report_fault(e.what());
    }
}

void HttpIntake::admit_one(Socket& socket) {
    boost::system::error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    std::string peer = ec ? std::string() : remote.address().to_string();
    if (const int status = admission_for(peer))
        return refuse(std::move(socket), status, nullptr, false);
    start_reading(std::move(socket), std::move(peer));
}

int HttpIntake::admission_for(const std::string& peer) {
    const auto held = per_address_.find(peer);
    if (!is_loopback_address(peer) && admission_.per_address != 0 && held != per_address_.end() &&
        held->second >= admission_.per_address)
        return 429;
    // A newcomer has shown nothing yet, so it may not take the reserved room.
    const size_t unverified_room =
        admission_.max_connections -
        std::min(admission_.reserved_for_verified, admission_.max_connections);
    const bool full = open_.size() + closing_ >= admission_.max_connections ||
                      open_.size() - verified_ >= unverified_room;
    if (full && !make_room()) return 503;
    return 0;
}

void HttpIntake::start_reading(Socket socket, std::string peer) {
    auto reader = std::make_shared<Reader>(std::move(socket), std::move(peer), admission_.limits);
    reader->intake = weak_from_this();
    ++per_address_[reader->peer];
    reader->self = open_.insert(open_.end(), reader);
    reader->start(Clock::now() + admission_.limits.timeout);
}

void HttpIntake::accept_waiting(asio::ip::tcp::acceptor& listener, size_t batch) {
    for (size_t i = 0; i < batch && listener.is_open(); ++i) {
        asio::ip::tcp::endpoint from;
        socklen_t len = static_cast<socklen_t>(from.capacity());
        const int fd = ::accept4(listener.native_handle(), from.data(), &len, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;  // nothing waiting, or the listener's trouble: the next wake-up tries again
        }
        UniqueFd owned(fd);
        try {
            from.resize(len);
            std::string peer = from.address().to_string();
            if (const int status = admission_for(peer)) {
                // Written at once into a fresh socket's empty buffer, then a
                // plain close: what refusing an asio socket does, less its
                // registration with the reactor.
                if (closing_ < admission_.max_closing) {
                    const std::string& answer = refusal_bytes(status);
                    (void)::send(fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                }
                ::shutdown(fd, SHUT_WR);
                char buf[4096];
                (void)::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
                continue;
            }
            Socket socket(listener.get_executor());
            boost::system::error_code ec;
            socket.assign(from.protocol(), fd, ec);
            if (ec) continue;
            owned.release();
            start_reading(std::move(socket), std::move(peer));
        } catch (const std::exception& e) {
            report_fault(e.what());
        }
    }
}

void HttpIntake::close_all() {
    while (!open_.empty()) {
        auto r = open_.front();
        r->end(*this);
        r->timer.cancel();
        boost::system::error_code ignored;
        r->socket.close(ignored);
    }
}

void HttpIntake::answer_and_close(Socket socket, std::string bytes, std::function<void()> after) {
    close_after_write(std::move(socket), std::move(bytes), closing_ < admission_.max_closing,
                      std::move(after));
}

void HttpIntake::drain_and_close(Socket socket) {
    if (closing_ >= admission_.max_closing) return close_at_once(socket);
    std::make_shared<Closing>(std::move(socket), shared_from_this())->start_drain(admission_.drain);
}

void HttpIntake::close_after_write(Socket socket, std::string bytes, bool drain,
                                   std::function<void()> after) {
    boost::system::error_code ec;
    size_t sent = 0;
    if (!bytes.empty()) {
        // An answer nearly always fits the socket's buffer: written here, a
        // refusal holds no descriptor past this call, however many come at once.
        socket.non_blocking(true, ec);
        if (!ec) sent = socket.write_some(asio::buffer(bytes), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
    }
    if (ec || sent == bytes.size()) {
        run_after(after);
        if (ec || bytes.empty()) {
            socket.close(ec);
            return;
        }
        if (!drain) return close_at_once(socket);
    }
    auto c = std::make_shared<Closing>(std::move(socket), shared_from_this());
    c->after = std::move(after);
    if (sent == bytes.size()) return c->start_drain(admission_.drain);
    c->bytes = std::move(bytes);
    c->arm(admission_.write_timeout);
    asio::async_write(c->socket, asio::buffer(c->bytes.data() + sent, c->bytes.size() - sent),
                      [c, drain, limit = admission_.drain](boost::system::error_code ec, size_t) {
                          run_after(c->after);
                          if (ec) return c->shut();
                          if (!drain) return c->close_now();
                          c->start_drain(limit);
                      });
}

}  // namespace tq::util
