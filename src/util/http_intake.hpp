#pragma once
// One admission policy for the program's own listeners (the phone gateway,
// the IM webhook, the OAuth callback): connections are read on the
// listener's io_context, so holding one costs a buffer and no thread, and
// the cap can be large. Each request must be whole within its deadline.
//
// When the cap is reached the oldest connection that has not shown itself
// worth keeping is dropped to make room, so a crowd of slow clients cannot
// keep a real request out. A remote address may hold only its share;
// loopback has none, because through a local tunnel or relay it carries
// everyone. Refusals are written whole and the connection is closed
// gracefully, so the client reads the answer instead of a reset.
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "util/http_request_reader.hpp"

namespace tq::util {

struct HttpAdmission {
    size_t max_connections = 256;  // requests being read at once
    size_t per_address = 32;       // of one remote address; loopback has no share
    HttpRequestLimits limits;      // sizes and the whole request's deadline
    std::chrono::milliseconds write_timeout{5'000};
    std::chrono::milliseconds drain{1'000};  // reading the peer's tail before the close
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
        // to drop; `why` is null for these two).
        std::function<HttpAnswer(int status, const HttpReadError* why)> refusal;
        // Asked once the head is whole; true keeps the connection from being
        // dropped to make room. Unset: any connection may be dropped.
        std::function<bool(const HttpIncomingRequest& head, const std::string& peer)> keep;
        // A whole request; the socket is the handler's from here on.
        std::function<void(Socket socket, HttpIncomingRequest request, const std::string& peer)>
            request;
    };

    static std::shared_ptr<HttpIntake> create(HttpAdmission admission, Handlers handlers);

    // On the io_context's thread: takes an accepted connection in or refuses it.
    void admit(Socket socket);
    // Connections whose request is still being read.
    size_t reading() const { return open_.size(); }
    // Drops every connection still being read (the listener stopped).
    void close_all();

    // Writes `bytes`, then closes gracefully; `after` runs once the write has
    // ended, whether it went out or not. Runs on the socket's executor.
    static void answer_and_close(Socket socket, std::string bytes, const HttpAdmission& admission,
                                 std::function<void()> after = {});

  private:
    struct Reader;
    HttpIntake(HttpAdmission admission, Handlers handlers);
    void finished(std::list<std::shared_ptr<Reader>>::iterator it);
    bool make_room();

    HttpAdmission admission_;
    Handlers handlers_;
    std::list<std::shared_ptr<Reader>> open_;  // oldest first
    std::map<std::string, size_t> per_address_;
};

// Loopback addresses (127.0.0.0/8, ::1, v4-mapped loopback).
bool is_loopback_address(std::string_view address);

}  // namespace tq::util
