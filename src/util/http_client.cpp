#include "util/http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <mutex>
#include <vector>

#include "util/guarded.hpp"
#include "util/outbound_guard.hpp"
#include "util/text.hpp"

namespace tq::util {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kProtocols = "http,https";
// Longest sleep between checks of our own deadlines when nothing happens.
constexpr auto kMaxPollWait = std::chrono::milliseconds(500);

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// A header line as libcurl hands it: its line end off, then HTTP's blanks.
std::string_view trim_header_blanks(std::string_view s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return trim_http_blanks(s);
}

std::unexpected<HttpError> error(HttpErrorKind kind, std::string message) {
    return std::unexpected(HttpError{kind, std::move(message)});
}

// --- process-wide state -----------------------------------------------------

// Connections, DNS answers and TLS sessions are shared between requests that
// are not pinned; libcurl asks for a lock per kind of data.
struct Shared {
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

Shared& shared() {
    // Never destroyed: requests on other threads may outlive static teardown.
    static Shared* s = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        auto* st = new Shared();
        st->share = curl_share_init();
        curl_share_setopt(
            st->share, CURLSHOPT_LOCKFUNC,
            +[](CURL*, curl_lock_data data, curl_lock_access, void* user) {
                static_cast<Shared*>(user)->locks[data].lock();
            });
        curl_share_setopt(
            st->share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void* user) {
                static_cast<Shared*>(user)->locks[data].unlock();
            });
        curl_share_setopt(st->share, CURLSHOPT_USERDATA, st);
        curl_share_setopt(st->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(st->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(st->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        return st;
    }();
    return *s;
}

using ProxyResolver = std::function<ProxyChoice(const std::string&)>;

Guarded<ProxyResolver>& proxy_resolver() {
    static Guarded<ProxyResolver> r;
    return r;
}

ProxyChoice resolve_proxy(const std::string& url) {
    ProxyResolver fn = *proxy_resolver().lock();  // call outside the lock
    return fn ? fn(url) : ProxyChoice::direct();
}

// --- URL helpers ------------------------------------------------------------

struct UrlParts {
    std::string scheme, host, port;
};

std::expected<UrlParts, HttpError> parse_url(const std::string& url) {
    CURLU* u = curl_url();
    auto done = [&] { curl_url_cleanup(u); };
    // Non-http schemes are parsed too, so they can be refused by name.
    CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) {
        done();
        return error(HttpErrorKind::InvalidRequest,
                     fmt::format("invalid URL: {}", curl_url_strerror(rc)));
    }
    UrlParts parts;
    auto get = [&](CURLUPart part, unsigned flags) -> std::string {
        char* v = nullptr;
        std::string out;
        if (curl_url_get(u, part, &v, flags) == CURLUE_OK && v) out = v;
        curl_free(v);
        return out;
    };
    parts.scheme = lower(get(CURLUPART_SCHEME, 0));
    parts.host = lower(get(CURLUPART_HOST, 0));
    parts.port = get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    done();
    if (parts.scheme != "http" && parts.scheme != "https")
        return error(HttpErrorKind::UnsupportedProtocol,
                     fmt::format("unsupported protocol: {}", parts.scheme));
    if (parts.host.empty()) return error(HttpErrorKind::InvalidRequest, "invalid URL: no host");
    return parts;
}

// Two IPv6 texts, with or without brackets, naming one address.
bool same_ipv6(std::string_view a, std::string_view b) {
    auto bytes = [](std::string_view text) -> std::optional<std::array<unsigned char, 16>> {
        if (text.starts_with('[') && text.ends_with(']')) text = text.substr(1, text.size() - 2);
        std::array<unsigned char, 16> out{};
        if (::inet_pton(AF_INET6, std::string(text).c_str(), out.data()) != 1) return std::nullopt;
        return out;
    };
    auto x = bytes(a), y = bytes(b);
    return x && y && *x == *y;
}

bool same_origin(const UrlParts& a, const UrlParts& b) {
    return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

// --- one exchange -----------------------------------------------------------

struct Hop {
    std::string method;
    std::string url;
    UrlParts parts;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::optional<std::string> pin;
    std::optional<ProxyChoice> proxy;  // the lookup's answer, asked once per hop
};

struct Transfer {
    const HttpRequest& req;
    bool follow = false;  // this hop's 3xx is followed, so its body is skipped

    HttpResponse response;
    bool head_done = false;
    bool redirecting = false;
    bool stopped = false;
    bool too_large = false;
    size_t body_bytes = 0;
    Clock::time_point last_data;
};

// A kept-alive peer that writes its head and body apart sends the body only
// once the head is acknowledged, and the kernel delays that acknowledgement
// by up to 40 ms. Quick acknowledgement is not sticky, so it is armed when
// the socket opens and again after each read; arming it also sends an
// acknowledgement that is due.
void quick_ack(curl_socket_t fd) {
    const int on = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

// Sockets this client has open. A kept-alive connection goes on to other
// transfers, and libcurl names the socket in use only once a transfer is
// done, so after each read every one of them is re-armed; arming one that
// has nothing due costs nothing. Closing takes the same lock, so a number
// is never armed after it was given back.
struct OpenSockets {
    std::mutex mu;
    std::vector<curl_socket_t> fds;
};
OpenSockets& open_sockets() {
    static auto* s = new OpenSockets();
    return *s;
}

void quick_ack_after_read() {
    auto& open = open_sockets();
    std::lock_guard lock(open.mu);
    for (curl_socket_t fd : open.fds) quick_ack(fd);
}

int on_socket_open(void*, curl_socket_t fd, curlsocktype purpose) {
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
    quick_ack(fd);
    auto& open = open_sockets();
    std::lock_guard lock(open.mu);
    open.fds.push_back(fd);
    return CURL_SOCKOPT_OK;
}

int on_socket_close(void*, curl_socket_t fd) {
    auto& open = open_sockets();
    std::lock_guard lock(open.mu);
    std::erase(open.fds, fd);
    return ::close(fd);
}

bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

size_t on_header_line(char* data, size_t size, size_t n, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    size_t len = size * n;
    std::string_view line(data, len);
    if (t.head_done) return len;  // trailers of a chunked body

    if (line.starts_with("HTTP/")) {
        // A new head: an interim 1xx answer or the final one.
        t.response.headers.clear();
        t.response.status = 0;
        size_t sp = line.find(' ');
        if (sp != std::string_view::npos) {
            std::string_view code = line.substr(sp + 1, 3);
            int status = 0;
            for (char c : code) {
                if (c < '0' || c > '9') {
                    status = 0;
                    break;
                }
                status = status * 10 + (c - '0');
            }
            t.response.status = status;
        }
        return len;
    }
    std::string_view body = trim_header_blanks(line);
    if (body.empty()) {
        if (t.response.status >= 200) {
            t.head_done = true;
            t.last_data = Clock::now();
            t.redirecting = t.follow && is_redirect(t.response.status) &&
                            t.response.headers.contains("location");
            if (!t.redirecting && t.req.on_headers &&
                !t.req.on_headers(t.response.status, t.response.headers)) {
                t.stopped = true;
                return 0;
            }
        }
        return len;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !t.response.headers.empty()) {
        // Folded continuation of the previous header.
        auto last = std::prev(t.response.headers.end());
        last->second += ' ';
        last->second += body;
        return len;
    }
    size_t colon = body.find(':');
    if (colon == std::string_view::npos) return len;
    t.response.headers.emplace(lower(trim_header_blanks(body.substr(0, colon))),
                               std::string(trim_header_blanks(body.substr(colon + 1))));
    return len;
}

size_t on_body_bytes(char* data, size_t size, size_t n, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    size_t len = size * n;
    t.last_data = Clock::now();
    if (t.redirecting) return len;
    t.body_bytes += len;
    if (t.req.max_body_bytes && t.body_bytes > *t.req.max_body_bytes) {
        t.too_large = true;
        return CURL_WRITEFUNC_ERROR;
    }
    if (t.req.on_body) {
        if (!t.req.on_body(std::string_view(data, len))) {
            t.stopped = true;
            return CURL_WRITEFUNC_ERROR;
        }
        return len;
    }
    t.response.body.append(data, len);
    return len;
}

HttpErrorKind kind_of(CURLcode rc, bool connected) {
    switch (rc) {
        case CURLE_UNSUPPORTED_PROTOCOL:
            return HttpErrorKind::UnsupportedProtocol;
        case CURLE_URL_MALFORMAT:
            return HttpErrorKind::InvalidRequest;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
            return HttpErrorKind::Connect;
        case CURLE_OPERATION_TIMEDOUT:
            return connected ? HttpErrorKind::Timeout : HttpErrorKind::ConnectTimeout;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return HttpErrorKind::Tls;
        default:
            return HttpErrorKind::Transfer;
    }
}

struct EasyDeleter {
    void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

bool has_header(const std::vector<std::pair<std::string, std::string>>& headers,
                std::string_view name) {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& h) { return iequals(h.first, name); });
}

bool has_line_break(std::string_view s) {
    return s.find_first_of("\r\n") != std::string_view::npos ||
           s.find('\0') != std::string_view::npos;
}

std::expected<curl_slist*, HttpError> build_header_list(const Hop& hop) {
    curl_slist* list = nullptr;
    auto add = [&](const std::string& line) { list = curl_slist_append(list, line.c_str()); };
    for (const auto& [name, value] : hop.headers) {
        if (name.empty() || has_line_break(name) || has_line_break(value) ||
            name.find(':') != std::string::npos) {
            curl_slist_free_all(list);
            return error(HttpErrorKind::InvalidRequest, fmt::format("invalid header: {}", name));
        }
        // "Name;" is libcurl's way to send a header with an empty value.
        add(value.empty() ? name + ";" : name + ": " + value);
    }
    // libcurl's own defaults are removed unless the caller set them.
    for (const char* name : {"Accept", "Content-Type", "Expect"})
        if (!has_header(hop.headers, name)) add(std::string(name) + ":");
    return list;
}

std::expected<HttpResponse, HttpError> perform(const HttpRequest& req, const Hop& hop, bool follow,
                                               Clock::time_point start, std::string& redirect_url) {
    // Declared before the handles: libcurl holds pointers to both until cleanup.
    Transfer t{req, follow, {}, false, false, false, false, 0, Clock::now()};
    char errbuf[CURL_ERROR_SIZE] = {0};
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!easy || !multi) return error(HttpErrorKind::Transfer, "cannot start HTTP request");
    auto list = build_header_list(hop);
    if (!list) return std::unexpected(list.error());
    std::unique_ptr<curl_slist, SlistDeleter> headers(*list);
    std::unique_ptr<curl_slist, SlistDeleter> connect_to;

    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, hop.url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, kProtocols);
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, kProtocols);
    // Redirects are followed here, hop by hop, so credentials can be dropped.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &on_socket_open);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &on_socket_close);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header_line);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body_bytes);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // The path goes out as the caller built it: libcurl would otherwise
    // remove "." and ".." segments and so send a request elsewhere.
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);

    // An explicit proxy setting (even "") keeps libcurl from reading the
    // *_proxy and no_proxy environment variables.
    ProxyChoice proxy = req.proxy ? *req.proxy
                        : hop.pin ? ProxyChoice::direct()
                        : hop.proxy ? *hop.proxy
                                    : resolve_proxy(hop.url);
    curl_easy_setopt(e, CURLOPT_PROXY, proxy.proxy_url.c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");

    if (hop.pin && hop.parts.host.starts_with('[')) {
        // An IPv6 literal is its own address and is never looked up: the pin
        // only has to be that very address.
        if (!same_ipv6(hop.parts.host, *hop.pin))
            return error(HttpErrorKind::InvalidRequest, "pinned address differs from the URL's address");
    } else if (hop.pin) {
        // Any host and port connect to the pinned address (the port kept).
        // A resolve entry would be keyed on one spelling of the name, and
        // libcurl looks a non-ASCII name up in its punycode form. A proxy the
        // caller names is reached by its own name and resolves the host itself.
        if (proxy.proxy_url.empty()) {
            std::string addr = *hop.pin;
            if (addr.find(':') != std::string::npos && !addr.starts_with("[")) addr = "[" + addr + "]";
            std::string entry = fmt::format("::{}:", addr);
            connect_to.reset(curl_slist_append(nullptr, entry.c_str()));
            curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect_to.get());
        }
        // A pinned request gets its own connection: a shared one to the same
        // name may lead to another address.
    } else {
        curl_easy_setopt(e, CURLOPT_SHARE, shared().share);
    }

    if (req.ca_bundle) curl_easy_setopt(e, CURLOPT_CAINFO, req.ca_bundle->c_str());
    if (req.connect_timeout)
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(req.connect_timeout->count()));

    if (hop.method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (hop.method == "GET" && hop.body.empty()) {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
        if (hop.method == "POST" || !hop.body.empty()) {
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(hop.body.size()));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, hop.body.data());
        }
        if (hop.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }

    curl_multi_add_handle(multi.get(), e);
    CancelHandle::Registration wake;
    if (req.cancel) {
        CURLM* m = multi.get();
        wake = req.cancel->on_cancel([m] { curl_multi_wakeup(m); });
    }
    // The handle must leave the multi before either is cleaned up.
    struct Detach {
        CURLM* m;
        CURL* e;
        ~Detach() { curl_multi_remove_handle(m, e); }
    } detach{multi.get(), e};

    const auto hop_start = Clock::now();
    std::optional<Clock::time_point> total_deadline;
    if (req.total_timeout) total_deadline = start + *req.total_timeout;

    CURLcode result = CURLE_OK;
    bool finished = false;
    while (!finished) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(multi.get(), &running);
        // Whatever the read was (a head line, a chunk's size, part of a TLS
        // record), an acknowledgement it left due goes out now.
        quick_ack_after_read();
        if (mc != CURLM_OK)
            return error(HttpErrorKind::Transfer,
                         fmt::format("HTTP error: {}", curl_multi_strerror(mc)));
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
            if (msg->msg == CURLMSG_DONE) {
                result = msg->data.result;
                finished = true;
            }
        }
        if (finished) break;
        if (t.stopped || t.too_large) break;

        if (req.cancel && req.cancel->is_cancelled())
            return error(HttpErrorKind::Cancelled, "request cancelled");
        auto now = Clock::now();
        Clock::time_point next = now + kMaxPollWait;
        if (total_deadline) {
            if (now >= *total_deadline)
                return error(HttpErrorKind::Timeout, fmt::format("request timed out after {} ms",
                                                                 req.total_timeout->count()));
            next = std::min(next, *total_deadline);
        }
        if (!t.head_done && req.headers_timeout) {
            auto d = hop_start + *req.headers_timeout;
            if (now >= d)
                return error(
                    HttpErrorKind::HeadersTimeout,
                    fmt::format("no response headers within {} ms", req.headers_timeout->count()));
            next = std::min(next, d);
        }
        if (t.head_done && req.idle_timeout) {
            auto d = t.last_data + *req.idle_timeout;
            if (now >= d)
                return error(HttpErrorKind::IdleTimeout,
                             fmt::format("no data received for {} ms", req.idle_timeout->count()));
            next = std::min(next, d);
        }
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
        curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait), nullptr);
    }

    if (t.too_large)
        return error(HttpErrorKind::TooLarge,
                     fmt::format("response body larger than {} bytes", *req.max_body_bytes));
    if (!t.stopped && result != CURLE_OK) {
        curl_off_t connect_us = 0;
        curl_easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &connect_us);
        std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(result);
        HttpErrorKind kind = kind_of(result, connect_us > 0);
        std::string_view what = kind == HttpErrorKind::Connect          ? "connection failed"
                                : kind == HttpErrorKind::ConnectTimeout ? "connection timed out"
                                : kind == HttpErrorKind::Tls            ? "TLS failure"
                                : kind == HttpErrorKind::UnsupportedProtocol
                                    ? "unsupported protocol"
                                    : "HTTP transfer failed";
        return error(kind, fmt::format("{}: {}", what, detail));
    }

    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    if (status > 0) t.response.status = static_cast<int>(status);
    char* eff = nullptr;
    curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &eff);
    t.response.effective_url = eff ? eff : hop.url;
    t.response.stopped = t.stopped;
    if (t.redirecting) {
        char* loc = nullptr;
        curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &loc);
        redirect_url = loc ? loc : "";
    }
    return std::move(t.response);
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    auto it = headers.find(lower(name));
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

void set_proxy_resolver(std::function<ProxyChoice(const std::string& url)> resolver) {
    *proxy_resolver().lock() = std::move(resolver);
}

std::string_view to_string(HttpErrorKind kind) {
    switch (kind) {
        case HttpErrorKind::InvalidRequest:
            return "invalid-request";
        case HttpErrorKind::UnsupportedProtocol:
            return "unsupported-protocol";
        case HttpErrorKind::Connect:
            return "connect";
        case HttpErrorKind::ConnectTimeout:
            return "connect-timeout";
        case HttpErrorKind::Tls:
            return "tls";
        case HttpErrorKind::Timeout:
            return "timeout";
        case HttpErrorKind::HeadersTimeout:
            return "headers-timeout";
        case HttpErrorKind::IdleTimeout:
            return "idle-timeout";
        case HttpErrorKind::Cancelled:
            return "cancelled";
        case HttpErrorKind::TooLarge:
            return "too-large";
        case HttpErrorKind::TooManyRedirects:
            return "too-many-redirects";
        case HttpErrorKind::RedirectRefused:
            return "redirect-refused";
        case HttpErrorKind::Blocked:
            return "blocked";
        case HttpErrorKind::Transfer:
            return "transfer";
    }
    return "unknown";
}

namespace {

// The outbound guard's verdict on one hop: the address the hop is pinned
// to, if any. A pin the caller or a redirect check chose is judged as it is;
// the proxy lookup's answer is kept in `proxy` for the exchange.
std::expected<std::optional<std::string>, HttpError> guard(const HttpRequest& req,
                                                           const std::string& url,
                                                           const UrlParts& parts,
                                                           std::optional<std::string> pin,
                                                           std::optional<ProxyChoice>& proxy) {
    if (pin) {
        if (!pin_allowed(*pin))
            return error(HttpErrorKind::Blocked, fmt::format("pinned address refused: {}", *pin));
        return pin;
    }
    unsigned long port = 0;
    auto [end, ec] =
        std::from_chars(parts.port.data(), parts.port.data() + parts.port.size(), port);
    if (ec != std::errc() || end != parts.port.data() + parts.port.size() || port > 65535)
        return error(HttpErrorKind::InvalidRequest, "invalid URL: bad port");
    if (!req.proxy) proxy = resolve_proxy(url);
    const bool via_proxy = !(req.proxy ? *req.proxy : *proxy).is_direct();
    auto verdict = guard_hop(parts.host, static_cast<uint16_t>(port), via_proxy);
    if (!verdict)
        return error(is_resolution_failure(verdict.error()) ? HttpErrorKind::Connect
                                                            : HttpErrorKind::Blocked,
                     verdict.error());
    return *verdict;
}

}  // namespace

HttpResult HttpClient::send(const HttpRequest& req) const {
    shared();  // global init before the first handle
    const auto start = Clock::now();
    if (req.cancel && req.cancel->is_cancelled())
        return error(HttpErrorKind::Cancelled, "request cancelled");

    Hop hop;
    hop.method = req.method.empty() ? "GET" : req.method;
    if (has_line_break(hop.method) || hop.method.find(' ') != std::string::npos)
        return error(HttpErrorKind::InvalidRequest, "invalid HTTP method");
    hop.url = req.url;
    auto parts = parse_url(hop.url);
    if (!parts) return std::unexpected(parts.error());
    hop.parts = *parts;
    hop.headers = req.headers;
    hop.body = req.body;
    hop.pin = req.pin_address;
    const UrlParts pinned_origin = hop.parts;
    if (req.reach == Reach::Public) {
        auto pin = guard(req, hop.url, hop.parts, hop.pin, hop.proxy);
        if (!pin) return std::unexpected(pin.error());
        hop.pin = *pin;
    }

    for (int hops = 0;; ++hops) {
        std::string next_url;
        auto response = perform(req, hop, req.follow_redirects, start, next_url);
        if (!response || next_url.empty()) return response;
        if (hops >= req.max_redirects)
            return error(HttpErrorKind::TooManyRedirects,
                         fmt::format("more than {} redirects", req.max_redirects));

        auto next = parse_url(next_url);
        if (!next) {
            auto err = next.error();
            err.message = "redirect refused: " + err.message;
            return std::unexpected(err);
        }
        std::optional<std::string> next_pin;
        std::optional<ProxyChoice> next_proxy;
        if (req.redirect_check) {
            auto verdict = req.redirect_check(next_url);
            if (!verdict) return error(HttpErrorKind::RedirectRefused, verdict.error());
            next_pin = *verdict;
        } else if (req.pin_address) {
            // The pin was checked for one host; another host is unchecked.
            if (next->host != pinned_origin.host || next->port != pinned_origin.port)
                return error(HttpErrorKind::RedirectRefused,
                             fmt::format("redirect to another host refused: {}", next->host));
            next_pin = req.pin_address;
        }
        // The caller's reason covers the address it named; a Location is the
        // peer's word and is guarded like any public address.
        if (req.reach == Reach::Public || !same_origin(pinned_origin, *next)) {
            auto pin = guard(req, next_url, *next, next_pin, next_proxy);
            if (!pin) {
                auto err = pin.error();
                err.message = "redirect refused: " + err.message;
                return std::unexpected(err);
            }
            next_pin = *pin;
        }

        if (!same_origin(hop.parts, *next)) {
            std::erase_if(hop.headers, [](const auto& h) {
                return iequals(h.first, "authorization") || iequals(h.first, "cookie") ||
                       iequals(h.first, "proxy-authorization");
            });
        }
        // 303 always, and 301/302 after a POST, continue as a GET without body.
        int status = response->status;
        if ((status == 303 && hop.method != "HEAD") ||
            ((status == 301 || status == 302) && hop.method == "POST")) {
            hop.method = "GET";
            hop.body.clear();
            std::erase_if(hop.headers, [](const auto& h) {
                return iequals(h.first, "content-type") || iequals(h.first, "content-length");
            });
        }
        hop.url = next_url;
        hop.parts = *next;
        hop.pin = next_pin;
        hop.proxy = next_proxy;
    }
}

}  // namespace tq::util
