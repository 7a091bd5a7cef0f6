/*
 * Turns texts into unit-length embedding vectors by asking an Ollama engine over plain HTTP.
 * embed_texts gets an engine from ensure_embed_engine, which answers from a cache, probes the base
 * address through pick_embed_model or, where allowed, starts the program and polls until it
 * responds. Requests go through local_http_request, which opens one connection per call and
 * expects a JSON body. Configuration, engine cache and last start time are process-wide, each
 * behind its own mutex. Failures to get vectors come back as an empty optional, so callers need a
 * way to go on without them.
 */
#include "memory/embedding_client.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "util/json.hpp"
#include "util/process.hpp"
#include "util/program_lookup.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tq::memory {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

constexpr unsigned kTagsTimeoutSecs = 3;
constexpr unsigned kReadyTimeoutSecs = 2;
constexpr unsigned kEmbedTimeoutSecs = 30;
// How long a failed search for an engine is remembered, so that a run of calls doesn't repeat the
// probe each time.
constexpr auto kProbeMemory = 30s;
// The least time between two attempts to start the engine, successful or not.
constexpr auto kStartSpacing = 600s;
constexpr size_t kReadChunk = 8192;
constexpr std::string_view kEngineHost = "127.0.0.1:11434";
constexpr std::string_view kProgramName = "ollama";
// In order of preference: pick_embed_model takes the earliest entry that is installed.
constexpr std::string_view kPreferredModels[] = {"bge-m3",           "bge-large-zh-v1.5",
                                                 "nomic-embed-text", "mxbai-embed-large",
                                                 "snowflake-arctic-embed", "all-minilm"};

// With both fields empty nothing has been probed yet. A found engine has no expiry and is looked
// at before failed_at, so a failure recorded by a slower concurrent probe doesn't hide it.
struct EngineCache {
    std::optional<EmbedEngine> engine;
    std::optional<Clock::time_point> failed_at;
};

// Each mutex guards the variable declared after it. The functions here hold at most one of them at
// a time, which leaves no lock order to respect; keep it so when adding code.
std::mutex g_config_mutex;
EmbedClientConfig g_config;
std::mutex g_engine_mutex;
EngineCache g_engine;
std::mutex g_start_mutex;
std::optional<Clock::time_point> g_started_at;

// Returns a copy, so the caller can sleep or make requests without holding the lock.
EmbedClientConfig config() {
    std::lock_guard g(g_config_mutex);
    return g_config;
}

std::optional<std::string> env_value(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

// Compares trimmed and in lower case, so " OFF " matches "off". An unset variable matches nothing.
bool env_says(const char* name, std::initializer_list<std::string_view> words) {
    auto v = env_value(name);
    if (!v) return false;
    const std::string lower = util::to_lower_ascii(util::trim(*v));
    for (std::string_view w : words)
        if (lower == w) return true;
    return false;
}

bool embed_disabled() { return env_says("TAVRO_EMBED", {"0", "off", "false", "hash"}); }
bool autostart_forbidden() { return env_says("TAVRO_EMBED_AUTOSTART", {"0", "off", "false", "no"}); }

// At most five digits are accepted, so the sum stays below 100000 and can't overflow before the
// range check: "65535" passes, "70000" doesn't. One leading plus sign is allowed.
std::optional<uint16_t> parse_u16(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty() || s.size() > 5) return std::nullopt;
    uint32_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    if (v > 65535) return std::nullopt;
    return static_cast<uint16_t>(v);
}

// Fifteen hex digits are 60 bits, which fit a 64-bit size_t without an overflow check. "1a" gives
// 26.
std::optional<size_t> parse_hex_size(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty() || s.size() > 15) return std::nullopt;
    size_t v = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return std::nullopt;
        v = v * 16 + static_cast<size_t>(d);
    }
    return v;
}

// Owns the descriptor and closes it on every way out of exchange. Copying is deleted because a
// second owner would close the same number again, by then possibly in use for something else. A
// negative value is held but not closed.
class Socket {
  public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// Expects a non-blocking socket: connect then returns at once with EINPROGRESS and poll puts a
// bound on the wait.
Status connect_with_timeout(int fd, const addrinfo& ai, unsigned timeout_secs) {
    if (::connect(fd, ai.ai_addr, ai.ai_addrlen) == 0) return ok();
    if (errno != EINPROGRESS) return fail(fmt::format("connect: {}", std::strerror(errno)));
    pollfd p{fd, POLLOUT, 0};
    int r;
    do {
        r = ::poll(&p, 1, static_cast<int>(timeout_secs * 1000));
    } while (r < 0 && errno == EINTR);
    if (r == 0) return fail("connect: timed out");
    if (r < 0) return fail(fmt::format("connect: {}", std::strerror(errno)));
    // poll also reports the socket ready when the connection failed; SO_ERROR tells the two
    // outcomes apart.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return fail(fmt::format("connect: {}", std::strerror(err)));
    return ok();
}

// Sends one request and returns the raw bytes up to the moment the peer closes, so the request has
// to ask for "Connection: close". The time-out applies to the connect and then to each single send
// or receive, not to their sum.
Result<std::string> exchange(const std::string& resolve_host, uint16_t port,
                             const std::string& request, unsigned timeout_secs) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const std::string port_text = std::to_string(port);
    if (int rc = ::getaddrinfo(resolve_host.c_str(), port_text.c_str(), &hints, &list); rc != 0)
        return fail(fmt::format("resolve: {}", ::gai_strerror(rc)));
    // Frees the address list on each return below.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(list, &::freeaddrinfo);
    if (!list) return fail("resolve: no address");

    Socket sock(::socket(list->ai_family, list->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                         list->ai_protocol));
    if (sock.get() < 0) return fail(fmt::format("socket: {}", std::strerror(errno)));
    TRY_VOID(connect_with_timeout(sock.get(), *list, timeout_secs));
    // Back to blocking, bounded by the socket time-outs.
    ::fcntl(sock.get(), F_SETFL, ::fcntl(sock.get(), F_GETFL) & ~O_NONBLOCK);
    timeval tv{static_cast<time_t>(timeout_secs), 0};
    ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

    for (size_t sent = 0; sent < request.size();) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error here; without it SIGPIPE
        // could end the process. send may take only part of the data, hence the loop.
        const ssize_t n = ::send(sock.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(fmt::format("send: {}", std::strerror(errno)));
        }
        sent += static_cast<size_t>(n);
    }

    std::string bytes;
    char buf[kReadChunk];
    for (;;) {
        const ssize_t n = ::recv(sock.get(), buf, sizeof buf, 0);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == ESHUTDOWN) break;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return fail("receive: timed out");
            return fail(fmt::format("receive: {}", std::strerror(errno)));
        }
        // Checked before appending, so `bytes` never grows past the limit.
        if (bytes.size() + static_cast<size_t>(n) > kLocalHttpMaxResponse)
            return fail("receive: response too large");
        bytes.append(buf, static_cast<size_t>(n));
    }
    return bytes;
}

// Sets the engine's listening address explicitly. The configured default base has to point to the
// same address, or the polling after a start won't find it.
util::Environment engine_environment() {
    return util::inherited_environment_with("OLLAMA_HOST", std::string(kEngineHost));
}

// Neither the file nor its folder may be changed by another user: a program
// started on our behalf must be one only we or root could have put there.
bool writable_only_by_owner(const std::filesystem::path& p) {
    struct stat st {};
    // stat follows links, so the target's owner and mode count. A path that can't be examined is
    // refused; mode 0755 passes and 0775 doesn't.
    if (::stat(p.c_str(), &st) != 0) return false;
    if (st.st_uid != 0 && st.st_uid != ::getuid()) return false;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool is_regular_file(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Blocks the caller for up to poll_rounds pauses, plus the time of the requests between them.
std::optional<EmbedEngine> start_engine_and_wait() {
    {
        std::lock_guard g(g_start_mutex);
        const auto now = Clock::now();
        if (g_started_at && now - *g_started_at < kStartSpacing) return std::nullopt;
        // Recorded before the program is looked up and launched, so a failed attempt also counts
        // and concurrent callers can't both start an engine.
        g_started_at = now;
    }
    auto exe = find_ollama_exe();
    if (!exe) return std::nullopt;
    // Double-forked into its own session with no inherited descriptors, so
    // the engine never holds our instance lock or wake socket.
    if (!util::spawn_detached({exe->string(), "serve"}, engine_environment())) return std::nullopt;
    const EmbedClientConfig cfg = config();
    for (int round = 0; round < cfg.poll_rounds; ++round) {
        std::this_thread::sleep_for(cfg.poll_pause);
        auto r = local_http_request("GET", ollama_base_url(), "/api/tags", std::nullopt,
                                    kReadyTimeoutSecs);
        // The first 200 ends the wait, even if no suitable model is installed and the result is
        // therefore empty.
        if (r && r->status == 200) return pick_embed_model(ollama_base_url());
    }
    return std::nullopt;
}

// An element that is not a number becomes 0, which keeps the vector's length and the positions of
// the others.
std::vector<float> to_vector(const Json& arr) {
    std::vector<float> v;
    v.reserve(arr.size());
    for (const Json& x : arr) v.push_back(x.is_number() ? x.get<float>() : 0.0f);
    return v;
}

}  // namespace

// Joins the chunks of a chunked body: "3", "abc", "2", "de", "0", each ended by CRLF, gives
// "abcde". A zero size, an unreadable size or a chunk running past the end stops the loop, and
// what was decoded so far is returned.
std::string decode_chunked(std::string_view body) {
    std::string out;
    size_t pos = 0;
    for (;;) {
        const size_t crlf = body.find("\r\n", pos);
        if (crlf == std::string_view::npos) break;
        auto size = parse_hex_size(util::trim_view(body.substr(pos, crlf - pos)));
        if (!size || *size == 0) break;
        const size_t start = crlf + 2;
        // `start` is at most body.size(), because the CRLF was found inside the body, so the
        // subtraction can't wrap.
        if (*size > body.size() - start) break;
        out.append(body.substr(start, *size));
        pos = start + *size;
        while (body.substr(pos).starts_with("\r\n")) pos += 2;
    }
    return out;
}

// Fails on transport errors, a bad status line or a body that isn't JSON. An HTTP error status
// with a JSON body counts as success, so callers have to check `status` themselves.
Result<LocalHttpResponse> local_http_request(std::string_view method, std::string_view base,
                                             std::string_view path,
                                             std::optional<std::string_view> body,
                                             unsigned timeout_secs) {
    if (!base.starts_with("http://")) return fail("only http:// addresses are spoken");
    std::string_view rest = base.substr(7);
    while (rest.ends_with('/')) rest.remove_suffix(1);
    std::string host(rest);
    uint16_t port = 80;
    if (const size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
        host = std::string(rest.substr(0, colon));
        auto p = parse_u16(rest.substr(colon + 1));
        if (!p) return fail("bad port");
        port = *p;
    }
    // An IPv6 literal keeps its brackets in Host but not for the resolver.
    std::string resolve_host = host;
    if (resolve_host.size() >= 2 && resolve_host.front() == '[' && resolve_host.back() == ']')
        resolve_host = resolve_host.substr(1, resolve_host.size() - 2);
    // A zero socket time-out would mean waiting without limit, so at least one second is used.
    const unsigned secs = std::max(timeout_secs, 1u);

    const std::string_view payload = body.value_or(std::string_view());
    std::string request = fmt::format(
        "{} {} HTTP/1.1\r\nHost: {}:{}\r\nContent-Type: application/json\r\n"
        "Content-Length: {}\r\nConnection: close\r\n\r\n",
        method, path, host, port, payload.size());
    request.append(payload);

    const std::string raw = TRY(exchange(resolve_host, port, request, secs));
    const std::string text = util::sanitize_utf8(raw);
    const size_t split = text.find("\r\n\r\n");
    if (split == std::string::npos) return fail("no response head");
    const std::string_view head = std::string_view(text).substr(0, split);
    const std::string_view rest_body = std::string_view(text).substr(split + 4);

    const std::string_view first_line = head.substr(0, head.find("\r\n"));
    std::optional<uint16_t> status;
    {
        // Takes the second word of the status line: in "HTTP/1.1 200 OK" that is "200". If it
        // isn't a number, status stays empty and the request fails below.
        size_t i = 0, token = 0;
        while (i < first_line.size() && !status) {
            while (i < first_line.size() && std::isspace(static_cast<unsigned char>(first_line[i]))) ++i;
            const size_t start = i;
            while (i < first_line.size() && !std::isspace(static_cast<unsigned char>(first_line[i]))) ++i;
            if (start == i) break;
            if (++token == 2) {
                status = parse_u16(first_line.substr(start, i - start));
                if (!status) break;
            }
        }
    }
    if (!status) return fail("bad status line");

    // The head is lowered first because header names may come in any case. Content-Length isn't
    // consulted; without chunking the body is everything after the head.
    const std::string payload_text = util::to_lower_ascii(head).find("transfer-encoding: chunked") !=
                                             std::string::npos
                                         ? decode_chunked(rest_body)
                                         : util::trim(rest_body);
    auto parsed = json::parse(payload_text);
    if (!parsed) return fail(parsed.error());
    return LocalHttpResponse{*status, std::move(*parsed)};
}

// The environment variable wins over the configured default and is read at each call, but an
// engine already cached keeps the base it was found with.
std::string ollama_base_url() {
    std::string base = env_value("TAVRO_OLLAMA").value_or(config().default_base);
    base = util::trim(base);
    while (base.ends_with('/')) base.pop_back();
    return base;
}

std::optional<EmbedEngine> pick_embed_model(std::string_view base) {
    auto res = local_http_request("GET", base, "/api/tags", std::nullopt, kTagsTimeoutSecs);
    if (!res || res->status != 200) return std::nullopt;
    // A forced model still needs an engine that answered with 200, but it is not compared with the
    // installed ones.
    if (auto forced = env_value("TAVRO_EMBED_MODEL")) {
        std::string model = util::trim(*forced);
        if (!model.empty()) return EmbedEngine{std::string(base), std::move(model)};
    }
    std::vector<std::string> installed;
    if (!res->body.is_object()) return std::nullopt;
    auto models = res->body.find("models");
    if (models == res->body.end() || !models->is_array()) return std::nullopt;
    for (const Json& m : *models) {
        if (!m.is_object()) continue;
        auto name = m.find("name");
        if (name != m.end() && name->is_string()) installed.push_back(name->get<std::string>());
    }
    // Preferences form the outer loop, so their order decides and not the engine's listing. With
    // "all-minilm:latest" and "bge-m3:latest" installed the result is "bge-m3:latest": the tag is
    // ignored for the comparison but kept in the returned name.
    for (std::string_view preferred : kPreferredModels) {
        for (const std::string& name : installed) {
            const std::string_view before_tag = std::string_view(name).substr(0, name.find(':'));
            if (name == preferred || before_tag == preferred)
                return EmbedEngine{std::string(base), name};
        }
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> find_ollama_exe() {
    if (auto exe = env_value("TAVRO_OLLAMA_EXE")) {
        const std::string path = util::trim(*exe);
        if (!path.empty()) {
            // An explicit path is final: if it names no regular file, the search ends without
            // falling back to PATH.
            if (is_regular_file(path)) return std::filesystem::path(path);
            return std::nullopt;
        }
    }
    const std::string path_value = env_value("PATH").value_or("");
    for (const auto& dir : util::search_dirs_from(path_value)) {
        const auto candidate = dir / kProgramName;
        if (!util::is_executable_file(candidate)) continue;
        // A candidate that fails the ownership check is passed over, and the search goes on with
        // the next directory.
        if (!writable_only_by_owner(candidate) || !writable_only_by_owner(dir)) continue;
        return candidate;
    }
    return std::nullopt;
}

// The disabling variable is checked before the cache, so it takes effect even after an engine was
// found.
std::optional<EmbedEngine> ensure_embed_engine() {
    if (embed_disabled()) return std::nullopt;
    {
        // Held only to read the cache. The probe and start below can take many seconds, and
        // callers should not queue behind them; two callers may therefore probe at once, while the
        // start itself is limited by g_start_mutex.
        std::lock_guard g(g_engine_mutex);
        if (g_engine.engine) return g_engine.engine;
        if (g_engine.failed_at && Clock::now() - *g_engine.failed_at < kProbeMemory)
            return std::nullopt;
    }
    const std::string base = ollama_base_url();
    std::optional<EmbedEngine> engine = pick_embed_model(base);
    // Setting TAVRO_OLLAMA, to whatever value, rules out a start: the user then names an engine to
    // be used as it is.
    if (!engine && !env_value("TAVRO_OLLAMA") && !autostart_forbidden() && find_ollama_exe())
        engine = start_engine_and_wait();

    std::lock_guard g(g_engine_mutex);
    if (engine) {
        g_engine.engine = engine;
        g_engine.failed_at.reset();
    } else {
        g_engine.failed_at = Clock::now();
    }
    return engine;
}

// On success there is one vector per text, all of the same length. No texts give an empty list
// without contacting an engine.
std::optional<std::vector<std::vector<float>>> embed_texts(const std::vector<std::string>& texts) {
    if (texts.empty()) return std::vector<std::vector<float>>{};
    auto engine = ensure_embed_engine();
    if (!engine) return std::nullopt;
    Json body = Json::object();
    body["model"] = engine->model;
    body["input"] = texts;
    auto res = local_http_request("POST", engine->base, "/api/embed", json::write_compact(body),
                                  kEmbedTimeoutSecs);
    if (!res || res->status != 200) return std::nullopt;

    std::vector<std::vector<float>> vectors;
    const Json& answer = res->body;
    if (answer.is_object()) {
        // Accepts a list under "embeddings" or one vector under "embedding". The latter passes the
        // count check below only when a single text was sent.
        if (auto e = answer.find("embeddings"); e != answer.end() && e->is_array()) {
            for (const Json& item : *e) {
                if (!item.is_array()) return std::nullopt;
                vectors.push_back(to_vector(item));
            }
        } else if (auto one = answer.find("embedding"); one != answer.end() && one->is_array()) {
            vectors.push_back(to_vector(*one));
        }
    }
    // Results are matched to texts by position, so a different count, an empty vector or unequal
    // lengths reject the whole batch.
    if (vectors.size() != texts.size()) return std::nullopt;
    for (const auto& v : vectors)
        if (v.empty() || v.size() != vectors.front().size()) return std::nullopt;
    for (auto& v : vectors) {
        float sum = 0.0f;
        for (float x : v) sum += x * x;
        // Scaling to length 1 makes a dot product of two results their cosine similarity: [3, 4]
        // has norm 5 and becomes [0.6, 0.8]. An all-zero vector stays as it is, which avoids
        // dividing by zero.
        if (sum > 0.0f) {
            const float norm = std::sqrt(sum);
            for (float& x : v) x /= norm;
        }
    }
    return vectors;
}

// Leaves the engine cache alone; a new default base reaches an already found engine's users only
// after reset_embed_client_state.
void configure_embed_client(EmbedClientConfig cfg) {
    std::lock_guard g(g_config_mutex);
    g_config = std::move(cfg);
}

// Forgets the found engine, the remembered failure and the last start, so the next call probes
// again and may start the program at once. The first lock is released before the second is taken.
void reset_embed_client_state() {
    {
        std::lock_guard g(g_engine_mutex);
        g_engine = {};
    }
    std::lock_guard g(g_start_mutex);
    g_started_at.reset();
}

}  // namespace tq::memory
