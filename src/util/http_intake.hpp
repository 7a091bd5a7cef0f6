#pragma once
// One admission policy for the program's own listeners (the phone gateway,
// the IM webhook, the OAuth callback): connections are read on the
// listener's io_context, so holding one costs a buffer and no thread, and
// the cap can be large. Each request must be whole within its deadline.
//
// When the cap is reached the oldest connection that has not shown itself
// worth keeping is answered 503 and dropped to make room, so a crowd of slow
// clients cannot keep a real request out. What a newcomer sent with its
// connection is read when it is taken in, and one nothing has been read
// from yet ranks as a newcomer: it yields only to connections kept harder. A remote address may hold only its
// share; loopback has none, because through a local tunnel or relay it
// carries everyone. Connections being answered count against the cap too:
// a refusal is written and closed at once (a plain close once many are
// closing), and only the answer to a whole request waits for the peer's
// tail, so the client reads it instead of a reset.
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "util/http_request_reader.hpp"

namespace tq::util {

struct HttpAdmission {
    size_t max_connections = 256;  // requests being read or answered at once
    size_t per_address = 32;       // of one remote address; loopback has no share
    // Of `max_connections`, the room only connections kept as verified take.
    size_t reserved_for_verified = 0;
    // Answers being written or drained beyond which a refusal is a plain
    // close and an answer is not drained.
    size_t max_closing = 32;
    HttpRequestLimits limits;  // sizes and the whole request's deadline
    std::chrono::milliseconds write_timeout{5'000};
    std::chrono::milliseconds drain{1'000};  // reading the peer's tail before the close
};

// How hard a connection whose head has arrived is kept when room is made.
enum class HttpKeep {
    drop,             // dropped first (before anything is read, as a newcomer)
    prefer,           // dropped once nothing else is left to drop
    // One per address (further ones are `drop`), kept from everything but a
    // newcomer when nothing else is left to drop: unfinished, it must not
    // hold room a newcomer that may show a credential needs.
    one_per_address,
    verified,         // kept: it showed a checked credential
};

struct HttpAnswer {
    std::string bytes;  // a whole response; empty: close without one
};

class HttpIntake : public std::enable_shared_from_this<HttpIntake> {
  public:
    using Socket = boost::asio::ip::tcp::socket;
    struct Handlers {
        // The answer for a refusal: 400, 408, 413, 431 (with the read's
        // failure), 429 (the address's share is held) or 503 (full, nothing
        // to drop; `why` is null for these two, and their answers are kept).
        std::function<HttpAnswer(int status, const HttpReadError* why)> refusal;
        // Asked once the head is whole. Unset: any connection may be dropped.
        std::function<HttpKeep(const HttpIncomingRequest& head, const std::string& peer)> keep;
        // A whole request; the socket is the handler's from here on.
        std::function<void(Socket socket, HttpIncomingRequest request, const std::string& peer)>
            request;
        // Told why a connection was closed when one of the handlers above (or
        // an answer's `after`) threw: the exception ends that connection only.
        std::function<void(const std::string& what)> fault;
    };

    static std::shared_ptr<HttpIntake> create(HttpAdmission admission, Handlers handlers);

    // On the io_context's thread: takes an accepted connection in or refuses it.
    void admit(Socket socket);
    // On the io_context's thread: accepts up to `batch` connections waiting
    // on a non-blocking listener. One refused by its address or a full
    // intake is answered and closed at once, never registered for reading,
    // so a flood costs little per connection and the queue keeps moving.
    void accept_waiting(boost::asio::ip::tcp::acceptor& listener, size_t batch);
    // Connections whose request is still being read.
    size_t reading() const { return open_.size(); }
    // Drops every connection still being read (the listener stopped).
    void close_all();

    // Connections being answered and closed.
    size_t closing() const { return closing_; }

    // The answer to a whole request: writes `bytes`, then closes gracefully;
    // `after` runs once the write has ended, whether it went out or not. On
    // the io_context's thread; counted against the cap until closed.
    void answer_and_close(Socket socket, std::string bytes, std::function<void()> after = {});
    // A connection whose answer another thread has written: its peer's tail
    // is drained and it is closed, within the closing budget like any answer.
    void drain_and_close(Socket socket);

  private:
    struct Reader;
    struct Closing;
    HttpIntake(HttpAdmission admission, Handlers handlers);
    void admit_one(Socket& socket);
    // 0: a newcomer from `peer` is read; else the status it is refused with.
    int admission_for(const std::string& peer);
    void start_reading(Socket socket, std::string peer);
    // A refusal's answer, asked of the handler once per status.
    const std::string& refusal_bytes(int status);
    void report_fault(const std::string& what) noexcept;
    void finished(std::list<std::shared_ptr<Reader>>::iterator it);
    void head_seen(Reader& reader);
    bool make_room();
    // A refusal: the answer without the drain. `counted`: the connection was
    // being read; a newcomer gets a plain close past `max_closing`.
    void refuse(Socket socket, int status, const HttpReadError* why, bool counted);
    void close_after_write(Socket socket, std::string bytes, bool drain,
                           std::function<void()> after);

    HttpAdmission admission_;
    Handlers handlers_;
    std::list<std::shared_ptr<Reader>> open_;  // oldest first
    std::map<std::string, size_t> per_address_;
    std::set<std::string> claimed_;  // addresses holding a `one_per_address` connection
    size_t verified_ = 0;            // of open_
    size_t closing_ = 0;
    std::map<int, std::string> refusals_;  // answers without a read failure, by status
};

// Loopback addresses (127.0.0.0/8, ::1, v4-mapped loopback).
bool is_loopback_address(std::string_view address);

}  // namespace tq::util
