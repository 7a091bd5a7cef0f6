#include "util/http_intake.hpp"

#include <array>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

namespace tq::util {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kIntakeReadChunk = 8192;
// What a graceful close reads of the peer's tail at most.
constexpr size_t kIntakeDrainCap = 4u << 20;

// A connection on its way out: the answer, then the drain, then the close.
struct IntakeClosing : std::enable_shared_from_this<IntakeClosing> {
    explicit IntakeClosing(HttpIntake::Socket s)
        : socket(std::move(s)), timer(socket.get_executor()) {}
    HttpIntake::Socket socket;
    asio::steady_timer timer;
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
    void drain() {
        socket.async_read_some(asio::buffer(buf),
                               [self = shared_from_this()](boost::system::error_code ec, size_t n) {
                                   self->drained += n;
                                   if (ec || self->drained > kIntakeDrainCap) return self->shut();
                                   self->drain();
                               });
    }
};

}  // namespace

bool is_loopback_address(std::string_view address) {
    return address.starts_with("127.") || address == "::1" || address.starts_with("::ffff:127.");
}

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
    bool keep = false;
    bool head_seen = false;
    bool ended = false;

    void start(Clock::time_point deadline) {
        timer.expires_at(deadline);
        timer.async_wait([r = shared_from_this()](boost::system::error_code ec) {
            if (ec || r->ended) return;
            r->refuse(HttpReadError{HttpReadErrorKind::Timeout, "request read timed out"});
        });
        read();
    }

    void read() {
        socket.async_read_some(
            asio::buffer(chunk), [r = shared_from_this()](boost::system::error_code ec, size_t n) {
                if (r->ended) return;
                if (ec == asio::error::eof) return r->refuse(r->parser.closed());
                if (ec) return r->refuse(HttpReadError{HttpReadErrorKind::Io, ec.message()});
                auto done = r->parser.feed(std::string_view(r->chunk.data(), n));
                if (!done) return r->refuse(done.error());
                auto intake = r->intake.lock();
                if (!intake)
                    return r->refuse(HttpReadError{HttpReadErrorKind::Io, "listener gone"});
                if (!r->head_seen && r->parser.head()) {
                    r->head_seen = true;
                    r->keep = intake->handlers_.keep &&
                              intake->handlers_.keep(*r->parser.head(), r->peer);
                }
                if (!*done) return r->read();
                r->end(*intake);
                r->timer.cancel();
                intake->handlers_.request(std::move(r->socket), r->parser.take(), r->peer);
            });
    }

    // Leaves the intake's books; false when it had left them already.
    bool end(HttpIntake& intake) {
        if (ended) return false;
        ended = true;
        intake.finished(self);
        return true;
    }

    // Answers the failure when the peer can hear it, and closes.
    void refuse(const HttpReadError& why) {
        const int status = why.status();
        auto intake = this->intake.lock();
        if (ended) return;
        if (intake)
            end(*intake);
        else
            ended = true;
        timer.cancel();
        // A read still pending ends now, not inside the answer's drain.
        boost::system::error_code cancelled;
        socket.cancel(cancelled);
        HttpAnswer answer;
        if (status != 0 && intake && intake->handlers_.refusal)
            answer = intake->handlers_.refusal(status, &why);
        if (answer.bytes.empty()) {
            boost::system::error_code ignored;
            socket.close(ignored);
            return;
        }
        answer_and_close(std::move(socket), std::move(answer.bytes), intake->admission_);
    }
};

HttpIntake::HttpIntake(HttpAdmission admission, Handlers handlers)
    : admission_(admission), handlers_(std::move(handlers)) {}

std::shared_ptr<HttpIntake> HttpIntake::create(HttpAdmission admission, Handlers handlers) {
    return std::shared_ptr<HttpIntake>(new HttpIntake(admission, std::move(handlers)));
}

void HttpIntake::finished(std::list<std::shared_ptr<Reader>>::iterator it) {
    const std::string& peer = (*it)->peer;
    if (auto held = per_address_.find(peer); held != per_address_.end() && --held->second == 0)
        per_address_.erase(held);
    open_.erase(it);
}

bool HttpIntake::make_room() {
    for (auto it = open_.begin(); it != open_.end(); ++it) {
        if ((*it)->keep) continue;
        auto victim = *it;
        victim->end(*this);
        victim->timer.cancel();
        boost::system::error_code ignored;
        victim->socket.close(ignored);
        return true;
    }
    return false;
}

void HttpIntake::admit(Socket socket) {
    boost::system::error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    std::string peer = ec ? std::string() : remote.address().to_string();
    auto refuse = [&](int status) {
        HttpAnswer answer = handlers_.refusal ? handlers_.refusal(status, nullptr) : HttpAnswer{};
        if (answer.bytes.empty()) {
            socket.close(ec);
            return;
        }
        answer_and_close(std::move(socket), std::move(answer.bytes), admission_);
    };
    const auto held = per_address_.find(peer);
    if (!is_loopback_address(peer) && admission_.per_address != 0 && held != per_address_.end() &&
        held->second >= admission_.per_address)
        return refuse(429);
    if (open_.size() >= admission_.max_connections && !make_room()) return refuse(503);
    auto reader = std::make_shared<Reader>(std::move(socket), std::move(peer), admission_.limits);
    reader->intake = weak_from_this();
    ++per_address_[reader->peer];
    reader->self = open_.insert(open_.end(), reader);
    reader->start(Clock::now() + admission_.limits.timeout);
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

void HttpIntake::answer_and_close(Socket socket, std::string bytes, const HttpAdmission& admission,
                                  std::function<void()> after) {
    auto c = std::make_shared<IntakeClosing>(std::move(socket));
    c->bytes = std::move(bytes);
    c->after = std::move(after);
    c->arm(admission.write_timeout);
    asio::async_write(c->socket, asio::buffer(c->bytes),
                      [c, drain = admission.drain](boost::system::error_code ec, size_t) {
                          if (auto after = std::exchange(c->after, nullptr)) after();
                          if (ec) return c->shut();
                          boost::system::error_code ignored;
                          c->socket.shutdown(Socket::shutdown_send, ignored);
                          c->arm(drain);
                          c->drain();
                      });
}

}  // namespace tq::util
