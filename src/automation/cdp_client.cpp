/*
 * Exchanges NUL-ended JSON messages with a browser over two pipes and builds blocking calls on
 * them. A caller files an id, writes its command and sleeps on a condition variable; a reader
 * thread splits the incoming bytes, puts a reply in the slot filed for its id or an event in its
 * session's queue, and wakes the sleepers. The free functions are thin handles on the shared pipe
 * that differ by session id. One mutex covers slots, queues and the closed flag, another the
 * writing. Once the flag is set new commands fail, but what has already arrived can still be read.
 */
#include "automation/cdp_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tq::automation {

namespace fs = std::filesystem;
using json::Json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kFrameWriteLimit = std::chrono::seconds(15);
constexpr std::string_view kFrameWaitTimeout = "等待 CDP 帧超时";

enum class IoFail { timeout, error, eof };
struct IoError {
    IoFail kind;
    std::string reason;
};
using Io = std::expected<void, IoError>;

// Rounds down to whole milliseconds, with 0 once the deadline has passed, so poll then checks
// without blocking. The cap of 1 << 30 ms (about 12 days) keeps the narrowing to int from
// overflowing.
int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Waits until `fd` is ready for `events` or the deadline passes.
Io wait_ready(int fd, short events, Clock::time_point deadline) {
    // An interrupted poll starts over with the time recomputed from the fixed deadline, so signals
    // cannot stretch the wait. A hang-up or error on the descriptor also counts as ready; the
    // caller's next write reports it.
    for (;;) {
        pollfd p{fd, events, 0};
        int ms = remaining_ms(deadline);
        int n = ::poll(&p, 1, ms);
        if (n > 0) return {};
        if (n == 0) return std::unexpected(IoError{IoFail::timeout, "timed out"});
        if (errno != EINTR) return std::unexpected(IoError{IoFail::error, std::strerror(errno)});
    }
}

std::string io_reason(const IoError& e) { return e.reason; }

// stat follows symbolic links, so a link to a regular file counts, while a directory or a dangling
// link does not.
bool regular_file_exists(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

constexpr std::string_view kPipeClosedText = "CDP 浏览器调试连接已关闭";
constexpr size_t kPipeReadChunk = 64 * 1024;
// Events are kept only for sessions someone listens to, and a listener that
// falls behind loses the oldest first beyond this many bytes.
constexpr size_t kPipeEventBytesPerSession = 16 * 1024 * 1024;

// A write to a pipe whose reader died must fail with EPIPE, not end the
// process: SIGPIPE is held for this thread and a pending one swallowed.
Io write_pipe(int fd, std::string_view data, Clock::time_point deadline) {
    sigset_t pipe_signal, old;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
    Io result;
    size_t sent = 0;
    // The descriptor is non-blocking, so one write may take part of the data. `sent` marks where
    // to go on, and the deadline matters only while the pipe is full.
    while (sent < data.size()) {
        ssize_t r = ::write(fd, data.data() + sent, data.size() - sent);
        if (r >= 0) {
            sent += static_cast<size_t>(r);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (auto w = wait_ready(fd, POLLOUT, deadline); !w) {
                result = w;
                break;
            }
            continue;
        }
        // The reason is taken before sigtimedwait below, which may overwrite errno.
        result = std::unexpected(IoError{IoFail::error, std::strerror(errno)});
        if (errno == EPIPE) {
            // A zero timeout makes sigtimedwait return at once. The pending SIGPIPE must be
            // consumed before the old mask comes back, or it would be delivered at that moment.
            const timespec none{};
            (void)::sigtimedwait(&pipe_signal, nullptr, &none);
        }
        break;
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return result;
}

}  // namespace

// One browser's pipes. A reader thread splits what the browser writes at
// NUL bytes and files replies by id and events by session; callers write
// their own commands under a lock and wait for their reply.
class CdpPipe {
  public:
    static Result<std::shared_ptr<CdpPipe>> open(util::UniqueFd out, util::UniqueFd in) {
        util::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!wake.open()) return fail(fmt::format("创建 CDP 管道失败: {}", std::strerror(errno)));
        if (::fcntl(out.get(), F_SETFL, ::fcntl(out.get(), F_GETFL) | O_NONBLOCK) != 0 ||
            ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) | O_NONBLOCK) != 0)
            return fail(fmt::format("创建 CDP 管道失败: {}", std::strerror(errno)));
        auto pipe = std::shared_ptr<CdpPipe>(new CdpPipe(std::move(out), std::move(in), std::move(wake)));
        try {
            // The thread starts after the object is fully built and holds a plain pointer. A
            // shared_ptr here would keep the pipe alive from its own thread, and the destructor
            // that stops the thread could not run.
            pipe->reader_ = std::jthread([raw = pipe.get()] {
                ::pthread_setname_np(::pthread_self(), "cdp-pipe");
                raw->read_loop();
            });
        } catch (const std::system_error& e) {
            return fail(fmt::format("创建 CDP 管道失败: {}", e.what()));
        }
        return pipe;
    }

    ~CdpPipe() {
        // Without a started thread (open failed) there is nothing to join. Otherwise the eventfd
        // write ends the reader's endless poll, and the join keeps the members alive until the
        // thread has left them.
        if (reader_.joinable()) {
            const uint64_t one = 1;
            (void)!::write(wake_.get(), &one, sizeof one);
            reader_.join();
        }
    }
    CdpPipe(const CdpPipe&) = delete;
    CdpPipe& operator=(const CdpPipe&) = delete;

    Result<Json> call(const std::string& session, std::string_view method, const Json& params,
                      std::chrono::seconds limit) {
        const uint64_t id = TRY(send(session, method, params));
        auto reply = await(id, method, limit);
        if (!reply) {
            // With the slot gone, a reply that comes after the timeout finds no taker and is
            // thrown away instead of staying in the map.
            drop(id);
            return fail(std::string(kFrameWaitTimeout));
        }
        return std::move(*reply);
    }

    // Writes a command and files its id, so its reply is kept until read
    // or dropped, however late it comes.
    Result<uint64_t> send(const std::string& session, std::string_view method, const Json& params) {
        // Ids are unique across all sessions of the pipe, so a reply is matched by id alone,
        // without looking at its session.
        const uint64_t id = next_id_++;
        Json request = Json::object({{"id", id}, {"method", method}, {"params", params}});
        if (!session.empty()) request["sessionId"] = session;
        std::string message = json::write_compact(request);
        message.push_back('\0');
        {
            std::lock_guard lock(mutex_);
            if (closed_) return fail(std::string(kPipeClosedText));
            // The empty slot must exist before the first byte is written: the browser may answer
            // before write_pipe returns, and the reader discards replies whose id is not filed.
            replies_.emplace(id, std::nullopt);
        }
        // A long message may need several writes, so this lock keeps two callers' bytes from
        // mixing. mutex_ is already released here: the reader needs it to file what comes in, and
        // a browser blocked on its own output might stop reading ours.
        std::lock_guard lock(write_mutex_);
        if (auto w = write_pipe(out_.get(), message, Clock::now() + kFrameWriteLimit); !w) {
            drop(id);
            return fail(fmt::format("发送 CDP 帧失败: {}", io_reason(w.error())));
        }
        return id;
    }

    // The reply to a sent command, or nothing while it has not come within
    // `limit`; the command stays filed then.
    std::optional<Result<Json>> await(uint64_t id, std::string_view method, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        auto filed = replies_.find(id);
        if (filed == replies_.end()) return fail(std::string(kPipeClosedText));
        // Other callers file their ids while this one waits: a rehash moves
        // iterators, never the element itself.
        std::optional<Json>& slot = filed->second;
        // A reply that came before this call satisfies the condition at once, so a limit of 0
        // merely asks whether it is there.
        const bool answered = cv_.wait_for(lock, limit, [&] { return closed_ || slot.has_value(); });
        if (!answered) return std::nullopt;
        std::optional<Json> reply = std::move(slot);
        replies_.erase(id);
        // An empty slot after the wait means the pipe closed first. A reply filed before the
        // closing is still handed out.
        if (!reply) return fail(std::string(kPipeClosedText));
        if (auto e = reply->find("error"); e != reply->end())
            return fail(fmt::format("CDP {} 报错: {}", method, json::write_compact(*e)));
        auto result = reply->find("result");
        // A reply with neither `error` nor `result` counts as success with a null value.
        return result == reply->end() ? Result<Json>(Json()) : Result<Json>(*result);
    }

    void drop(uint64_t id) {
        std::lock_guard lock(mutex_);
        replies_.erase(id);
    }

    void listen(const std::string& session) {
        std::lock_guard lock(mutex_);
        events_.try_emplace(session);
    }

    void forget(const std::string& session) {
        std::lock_guard lock(mutex_);
        events_.erase(session);
    }

    Result<std::string> next_event(const std::string& session, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        // Reading also starts listening, so the queue exists from here on even without an earlier
        // listen().
        events_.try_emplace(session);
        const bool ready = cv_.wait_for(lock, limit, [&] {
            // Looked up afresh on every wake, because forget() may erase the queue while this
            // thread sleeps.
            auto it = events_.find(session);
            return closed_ || (it != events_.end() && !it->second.items.empty());
        });
        auto it = events_.find(session);
        // Queued events come before the closed flag: with three events left on a closed pipe,
        // three calls succeed and the fourth reports the closing.
        if (it != events_.end() && !it->second.items.empty()) {
            std::string event = std::move(it->second.items.front());
            it->second.items.pop_front();
            it->second.bytes -= event.size();
            return event;
        }
        return fail(std::string(ready ? kPipeClosedText : kFrameWaitTimeout));
    }

    void close() {
        std::lock_guard lock(mutex_);
        // Set under the mutex so that a waiter cannot check the flag, miss this change and then
        // sleep through the notification. The descriptors stay open, and the reader runs on until
        // the pipe ends or the object is destroyed.
        closed_ = true;
        cv_.notify_all();
    }

    bool closed() {
        std::lock_guard lock(mutex_);
        return closed_;
    }

  private:
    CdpPipe(util::UniqueFd out, util::UniqueFd in, util::UniqueFd wake)
        : out_(std::move(out)), in_(std::move(in)), wake_(std::move(wake)) {}

    void read_loop() {
        std::string pending;
        bool skipping = false;  // inside a message past the size limit
        char buf[kPipeReadChunk];
        for (;;) {
            // Polls the browser's pipe together with the wake descriptor and without a timeout.
            // The wake side is checked first, so destruction wins over unread data.
            pollfd p[2] = {{in_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (p[1].revents != 0) break;
            const ssize_t n = ::read(in_.get(), buf, sizeof buf);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) break;
            std::string_view chunk(buf, static_cast<size_t>(n));
            // One read may hold several messages or a fragment. For `ab`, NUL, `cd`, the text `ab`
            // is filed at once and `cd` stays in `pending` until a later chunk brings its NUL.
            while (!chunk.empty()) {
                const size_t end = chunk.find('\0');
                const std::string_view piece = chunk.substr(0, end);
                if (!skipping) pending.append(piece);
                // A message of exactly 16777216 bytes is still accepted; one byte more drops what
                // was gathered and ignores the rest up to the next NUL, where normal reading
                // resumes. This bounds the memory one message can take.
                if (pending.size() > kCdpMaxFramePayload) {
                    pending.clear();
                    skipping = true;
                }
                if (end == std::string_view::npos) break;
                if (!skipping) file(pending);
                pending.clear();
                skipping = false;
                chunk.remove_prefix(end + 1);
            }
        }
        // Reached on end of file, a read or poll error, or the wake-up; it releases everyone still
        // waiting for a reply or an event.
        close();
    }

    // A reply to a waiting caller, or an event for its session's queue.
    void file(const std::string& text) {
        // Parsing without exceptions matters here: one thrown on the reader thread and not caught
        // would end the process. Text that is not a JSON object is ignored.
        auto parsed = Json::parse(text, nullptr, false);
        if (parsed.is_discarded() || !parsed.is_object()) return;
        std::lock_guard lock(mutex_);
        if (auto id = parsed.find("id"); id != parsed.end()) {
            if (!id->is_number_unsigned()) return;
            // No slot means the caller gave up and dropped the id, so the late reply is discarded.
            if (auto waiting = replies_.find(id->get<uint64_t>()); waiting != replies_.end()) {
                waiting->second = std::move(parsed);
                cv_.notify_all();
            }
            return;
        }
        auto session = parsed.find("sessionId");
        // An event without a session id belongs to the browser itself, whose queue is filed under
        // the empty string.
        auto queue = events_.find(session != parsed.end() && session->is_string() ? session->get<std::string>() : "");
        if (queue == events_.end()) return;  // nobody reads this session's events
        std::string event = util::sanitize_utf8(text);
        EventQueue& q = queue->second;
        // Makes room before adding: with 16777000 bytes queued, a 500-byte event would exceed
        // 16777216, so the oldest go until it fits. The loop stops at an empty queue, so an event
        // larger than the limit is still kept.
        while (!q.items.empty() && q.bytes + event.size() > kPipeEventBytesPerSession) {
            q.bytes -= q.items.front().size();
            q.items.pop_front();
        }
        q.bytes += event.size();
        q.items.push_back(std::move(event));
        cv_.notify_all();
    }

    util::UniqueFd out_, in_, wake_;
    std::mutex write_mutex_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool closed_ = false;
    // Sent commands whose reply has not been collected: an empty value means still waiting, a
    // missing id means collected or dropped.
    std::unordered_map<uint64_t, std::optional<Json>> replies_;
    struct EventQueue {
        std::deque<std::string> items;
        // Sum of the sizes in `items`; each push and pop must adjust it, or the limit in file()
        // drifts.
        size_t bytes = 0;
    };
    std::unordered_map<std::string, EventQueue> events_;
    std::atomic<uint64_t> next_id_{1};
    std::jthread reader_;
};

Result<CdpPipeEnds> make_cdp_pipe_ends() {
    int commands[2];
    int replies[2];
    if (::pipe2(commands, O_CLOEXEC) != 0) return fail(fmt::format("创建 CDP 管道失败: {}", std::strerror(errno)));
    if (::pipe2(replies, O_CLOEXEC) != 0) {
        // Saved first, because the close calls below may change errno.
        const int e = errno;
        ::close(commands[0]);
        ::close(commands[1]);
        return fail(fmt::format("创建 CDP 管道失败: {}", std::strerror(e)));
    }
    // In each pair index 0 reads and 1 writes, so we keep the writing end of the commands and the
    // reading end of the replies.
    return CdpPipeEnds{util::UniqueFd(commands[1]), util::UniqueFd(replies[0]), util::UniqueFd(commands[0]),
                       util::UniqueFd(replies[1])};
}

Result<CdpClient> cdp_open_pipe(util::UniqueFd to_browser, util::UniqueFd from_browser) {
    CdpClient client;
    client.pipe = TRY(CdpPipe::open(std::move(to_browser), std::move(from_browser)));
    return client;
}

CdpClient cdp_session(const CdpClient& on, std::string session_id) {
    CdpClient client;
    client.pipe = on.pipe;
    client.session_id = std::move(session_id);
    return client;
}

std::optional<std::string> first_page_target_id(const Json& reply) {
    if (!reply.is_object()) return std::nullopt;
    auto infos = reply.find("targetInfos");
    if (infos == reply.end() || !infos->is_array()) return std::nullopt;
    for (const auto& t : *infos) {
        if (!t.is_object()) continue;
        auto type = t.find("type");
        auto id = t.find("targetId");
        if (type != t.end() && *type == "page" && id != t.end() && id->is_string() && !id->get_ref<const std::string&>().empty())
            return id->get<std::string>();
    }
    return std::nullopt;
}

Result<CdpClient> cdp_attach(const CdpClient& on, std::string_view target_id) {
    if (!on.pipe) return fail("CDP 会话仅在浏览器管道上可用");
    // Attaching is a command to the browser itself, hence the empty session. With `flatten` the
    // new session's messages carry a top-level sessionId, which is what the reader sorts events
    // by.
    CdpClient browser = cdp_session(on, "");
    Json reply = TRY(cdp_call(browser, "Target.attachToTarget",
                              Json::object({{"targetId", target_id}, {"flatten", true}})));
    auto id = reply.is_object() ? reply.find("sessionId") : reply.end();
    if (!reply.is_object() || id == reply.end() || !id->is_string()) return fail("CDP 未返回会话编号");
    return cdp_session(on, id->get<std::string>());
}

void cdp_detach(CdpClient& session) {
    if (!session.pipe || session.session_id.empty()) return;
    // Forgetting comes first, so events that arrive during the detach call find no queue. The call
    // waits two seconds at most and its outcome is ignored.
    session.pipe->forget(session.session_id);
    CdpClient browser = cdp_session(session, "");
    (void)cdp_call(browser, "Target.detachFromTarget", Json::object({{"sessionId", session.session_id}}), 2);
}

void cdp_listen(CdpClient& client) {
    if (client.pipe) client.pipe->listen(client.session_id);
}

void cdp_interrupt(CdpClient& client) {
    if (client.pipe) client.pipe->close();
}

bool cdp_closed(const CdpClient& client) { return !client.pipe || client.pipe->closed(); }

std::optional<fs::path> find_cdp_browser() {
    // A variable that names no regular file does not end the search; the fixed paths are tried
    // next.
    std::vector<fs::path> candidates;
    if (const char* v = std::getenv(std::string(kCdpBrowserVar).c_str());
        v && util::is_valid_utf8(v) && !util::trim(v).empty())
        candidates.emplace_back(v);
    // Fixed install paths in order of preference; PATH is never searched.
    for (const char* p : {"/usr/bin/microsoft-edge-stable", "/usr/bin/google-chrome-stable", "/usr/bin/chromium"})
        candidates.emplace_back(p);
    for (const auto& c : candidates)
        if (regular_file_exists(c)) return c;
    return std::nullopt;
}

Result<std::string> check_controlled_url(std::string_view url) {
    // The prefixes are compared as written, so a scheme in capitals is refused. Callers should use
    // the returned text, which has lost its surrounding blanks.
    std::string t = util::trim(url);
    if (t.starts_with("https://") || t.starts_with("http://") || t.starts_with("data:text/html")) return t;
    return fail("受控浏览器仅允许访问 http://、https:// 或本地测试页");
}

Result<std::string> cdp_read_frame(CdpClient& client, int timeout_seconds) {
    if (!client.pipe) return fail(std::string(kPipeClosedText));
    return client.pipe->next_event(client.session_id, std::chrono::seconds(timeout_seconds));
}

Result<std::string> cdp_read_frame(CdpClient& client, std::chrono::milliseconds limit) {
    if (!client.pipe) return fail(std::string(kPipeClosedText));
    return client.pipe->next_event(client.session_id, limit);
}

CdpPendingCall::~CdpPendingCall() {
    // The pipe pointer is empty after a move or once cdp_await has delivered the reply, so an id
    // is dropped only by the handle that still owns it.
    if (pipe_) pipe_->drop(id_);
}

Result<CdpPendingCall> cdp_send(CdpClient& client, std::string_view method, const Json& params) {
    if (!client.pipe) return fail(std::string(kPipeClosedText));
    const uint64_t id = TRY(client.pipe->send(client.session_id, method, params));
    return CdpPendingCall(client.pipe, id, std::string(method));
}

// An empty result leaves the call usable for another wait. Any delivered answer, errors included,
// uses it up, and a further wait reports a closed connection.
std::optional<Result<Json>> cdp_await(CdpPendingCall& call, std::chrono::milliseconds limit) {
    if (!call.pipe_) return fail(std::string(kPipeClosedText));
    auto reply = call.pipe_->await(call.id_, call.method_, limit);
    if (reply) call.pipe_.reset();  // read: nothing left to drop
    return reply;
}

Result<Json> cdp_call(CdpClient& client, std::string_view method, const Json& params, int frame_seconds) {
    if (!client.pipe) return fail(std::string(kPipeClosedText));
    return client.pipe->call(client.session_id, method, params, std::chrono::seconds(frame_seconds));
}

}  // namespace tq::automation
