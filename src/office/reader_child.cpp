#include "office/reader_child.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <mutex>
#include <optional>
#include <semaphore>
#include <utility>

#include "core/entry.hpp"
#include "core/log.hpp"
#include "office/reader_work.hpp"
#include "platform/bwrap.hpp"
#include "platform/landlock.hpp"
#include "platform/runtime_dir.hpp"
#include "util/process.hpp"
#include "util/program_lookup.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tq::office {

namespace fs = std::filesystem;

namespace {

// ---- the answer on the pipe ------------------------------------------------
// A tag byte, then fields: numbers in 7-bit groups, low first (an empty
// cell is one byte), texts as their length and bytes. Tables travel cell by cell, so the parent
// never holds a parsed copy larger than the bounded answer it read.

constexpr char kErrorTag = 'E';
constexpr char kContentsTag = 'C';
constexpr char kReadingTag = 'R';

class WireWriter {
  public:
    explicit WireWriter(char tag) { out_.push_back(tag); }
    void number(uint64_t n) {
        for (; n >= 0x80; n >>= 7) out_.push_back(static_cast<char>((n & 0x7F) | 0x80));
        out_.push_back(static_cast<char>(n));
    }
    void text(std::string_view s) {
        number(s.size());
        out_.append(s);
    }
    void texts(const std::vector<std::string>& list) {
        number(list.size());
        for (const auto& s : list) text(s);
    }
    void rows(const std::vector<TableRow>& rows) {
        number(rows.size());
        for (const auto& row : rows) texts(row);
    }
    std::string take() { return std::move(out_); }

  private:
    std::string out_;
};

class WireReader {
  public:
    explicit WireReader(std::string_view in) : in_(in) {}
    bool ok() const { return ok_; }
    bool at_end() const { return ok_ && in_.empty(); }
    uint64_t number() {
        uint64_t n = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (in_.empty()) return broken();
            const auto byte = static_cast<unsigned char>(in_.front());
            in_.remove_prefix(1);
            n |= static_cast<uint64_t>(byte & 0x7F) << shift;
            if ((byte & 0x80) == 0) return n;
        }
        return broken();
    }
    // A count of items that take at least `min_bytes` each: never more than
    // the answer could hold, so a damaged count allocates nothing.
    uint64_t count(size_t min_bytes) {
        const uint64_t n = number();
        if (n > in_.size() / min_bytes) return broken();
        return n;
    }
    std::string text() {
        const uint64_t n = number();
        if (n > in_.size()) return broken(), std::string();
        std::string s(in_.substr(0, n));
        in_.remove_prefix(n);
        return s;
    }
    std::vector<std::string> texts() {
        std::vector<std::string> list(count(1));
        for (auto& s : list) s = text();
        return list;
    }
    std::vector<TableRow> rows() {
        std::vector<TableRow> list(count(1));
        for (auto& row : list) row = texts();
        return list;
    }

  private:
    uint64_t broken() {
        ok_ = false;
        in_ = {};
        return 0;
    }
    std::string_view in_;
    bool ok_ = true;
};

std::string error_answer(std::string_view error) {
    WireWriter w(kErrorTag);
    w.text(error);
    return w.take();
}

std::string contents_answer(const DocumentContents& c) {
    WireWriter w(kContentsTag);
    w.number(c.tables ? 1 : 0);
    if (c.tables) {
        w.number(c.tables->workbook_blank ? 1 : 0);
        w.number(c.tables->sheets.size());
        for (const auto& sheet : c.tables->sheets) {
            w.text(sheet.table);
            w.number(sheet.cut ? 1 : 0);
            w.rows(sheet.rows);
        }
    }
    const DocumentText& d = c.text;
    w.text(d.name);
    w.text(d.format);
    w.text(d.text);
    w.number(d.chars);
    w.number(d.truncated ? 1 : 0);
    w.text(d.note);
    w.number(c.blank_workbook ? 1 : 0);
    return w.take();
}

std::optional<DocumentContents> read_contents(WireReader& r) {
    DocumentContents c;
    if (r.number() != 0) {
        TableSheets tables;
        tables.workbook_blank = r.number() != 0;
        tables.sheets.resize(r.count(3));
        for (auto& sheet : tables.sheets) {
            sheet.table = r.text();
            sheet.cut = r.number() != 0;
            sheet.rows = r.rows();
        }
        c.tables = std::move(tables);
    }
    DocumentText& d = c.text;
    d.name = r.text();
    d.format = r.text();
    d.text = r.text();
    d.chars = r.number();
    d.truncated = r.number() != 0;
    d.note = r.text();
    c.blank_workbook = r.number() != 0;
    if (!r.at_end()) return std::nullopt;
    return c;
}

std::string reading_answer(const DocumentReading& reading) {
    WireWriter w(kReadingTag);
    // The review keeps a preview of the text and its count.
    w.text(util::take_chars(reading.text, kReviewPreviewChars));
    w.number(reading.chars);
    w.text(reading.title);
    w.texts(reading.headings);
    w.number(reading.metadata.size());
    for (const auto& [key, value] : reading.metadata) {
        w.text(key);
        w.text(value);
    }
    w.number(reading.tables.size());
    for (const auto& t : reading.tables) {
        w.text(t.title);
        w.texts(t.headers);
        w.rows(t.rows);
    }
    return w.take();
}

std::optional<DocumentReading> read_reading(WireReader& r) {
    DocumentReading reading;
    reading.text = r.text();
    reading.chars = r.number();
    reading.title = r.text();
    reading.headings = r.texts();
    for (uint64_t n = r.count(2); n > 0 && r.ok(); --n) {
        std::string key = r.text();
        reading.metadata[std::move(key)] = r.text();
    }
    reading.tables.resize(r.count(3));
    for (auto& t : reading.tables) {
        t.title = r.text();
        t.headers = r.texts();
        t.rows = r.rows();
    }
    if (!r.at_end()) return std::nullopt;
    return reading;
}

// ---- the launcher ----------------------------------------------------------

std::mutex g_mu;
ReaderLimits g_limits;

util::ProgramBeside& reader_program() {
    static util::ProgramBeside program("tavro-reader");
    return program;
}

// Turns for children; the budget is read once, at the first read.
std::counting_semaphore<>& reader_turns() {
    static std::counting_semaphore<> turns(
        static_cast<std::ptrdiff_t>(std::max<size_t>(reader_limits().concurrent, 1)));
    return turns;
}

struct Turn {
    ~Turn() { reader_turns().release(); }
};

// Only what a read needs of ours: the search path (the text-layer
// extractor is found on it), the locale and the time zone. Nothing else,
// keys of services included, reaches a process that parses outside files;
// the read sets its own folders (reader_confinement).
bool reader_needs(std::string_view name) {
    return name == "PATH" || name == "LANG" || name == "LANGUAGE" || name.starts_with("LC_") ||
           name == "TZ";
}

// A sanitised build's child is sanitised too: the sanitiser reserves far
// more address space than the limit, so there the child is held by the
// sanitiser's own resident-memory limit and allocation cap instead.
util::Environment child_environment(const ReaderLimits& limits) {
    util::Environment env = util::inherited_environment(reader_needs);
#if defined(__SANITIZE_ADDRESS__)
    // Redzones and the quarantine about double what the same reading holds
    // unsanitised; one allocation stays within the limit itself.
    const uint64_t mb = limits.memory_bytes >> 20;
    env.emplace_back(
        "ASAN_OPTIONS",
        fmt::format("hard_rss_limit_mb={}:max_allocation_size_mb={}:quarantine_size_mb=64:"
                    "allocator_may_return_null=1:detect_leaks=0",
                    2 * mb, mb));
#else
    (void)limits;
#endif
    return env;
}

// Work folders of reads whose host was killed, once per process.
void sweep_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (auto runtime = platform::private_runtime_dir()) sweep_dead_read_folders(*runtime);
    });
}

// Set by tests of the fallback below.
std::atomic<bool> g_without_landlock{false};

// The reader's command line. A read confines itself with Landlock; on a
// kernel without it the reader runs inside bubblewrap when that works here
// (no network, its own pids, a read-only system, home and data hidden, only
// the work folders writable), and otherwise with its system call filter
// alone, which is said once in the log.
std::vector<std::string> reader_command(std::vector<std::string> inner) {
    if (!g_without_landlock.load() && platform::landlock_abi() > 0) return inner;
    static std::once_flag told;
    const auto bwrap = platform::usable_bwrap();
    auto base = read_work_base();
    if (bwrap && base) {
        platform::BwrapLayout layout;
        layout.workdir = *base;
        if (const char* home = std::getenv("HOME")) layout.real_home = home;
        layout.masked = {core::resolve_data_dir()};
        layout.read_only = {fs::path(inner.front()).parent_path()};
        // The server ends when its socket closes, not with the thread that
        // happened to start it.
        layout.die_with_parent = false;
        return platform::bwrap_argv(*bwrap, layout, inner);
    }
    std::call_once(told, [] {
        core::write_log_line(core::resolve_data_dir(), "WARN",
                             "内核未提供 Landlock，且 bubblewrap "
                             "不可用：文件读取进程仅受系统调用过滤与资源上限约束，"
                             "仍可读写用户文件");
    });
    return inner;
}

std::string size_words(uint64_t bytes) {
    if (bytes % (uint64_t{1} << 30) == 0) return fmt::format("{} GB", bytes >> 30);
    return fmt::format("{} MB", bytes >> 20);
}

bool ran_out_of_memory(const util::ProcessResult& run) {
    if (run.exited() && run.exit_code == kReaderOutOfMemoryExit) return true;
    const std::string_view tail = run.err_tail;
    return tail.find("rss limit exhausted") != std::string_view::npos ||
           tail.find("out of memory") != std::string_view::npos ||
           tail.find("allocation-size-too-big") != std::string_view::npos;
}

// ---- the pre-started reader --------------------------------------------------
// Starting the program costs far more than reading an ordinary file (its
// libraries load), so one `tavro-reader --server`, our own child, forks a
// fresh limited process per file. If it dies it is started again once;
// if that fails too, each read starts the program itself as before.

struct Server {
    pid_t pid = -1;
    util::UniqueFd control;
    uint64_t generation = 0;
    // What the server was started with: its sanitiser options follow the limit.
    fs::path program;
    uint64_t memory = 0;
    bool served = false;
    bool given_up = false;
};

std::mutex g_server_mu;
Server g_server;
std::atomic<pid_t> g_last_child{-1};
std::atomic<long> g_children_peak_kib{0};

struct ServerHandle {
    util::UniqueFd control;
    uint64_t generation = 0;
};

// The control socket to send on (a copy, so a restart cannot close it under
// us), restarting the server when `failed` names the one in use.
std::optional<ServerHandle> reader_server(const ReaderLimits& limits,
                                          std::optional<uint64_t> failed) {
    std::lock_guard lock(g_server_mu);
    Server& s = g_server;
    const fs::path program = reader_program_path();
    const bool stale = s.program != program || s.memory != limits.memory_bytes;
    if (stale) s.given_up = false;
    if (s.given_up) return std::nullopt;
    if (s.pid > 0 && (stale || (failed && *failed == s.generation))) {
        // A server that failed before it ever served is not worth restarting.
        if (!stale && !s.served) s.given_up = true;
        util::kill_and_reap(s.pid);
        s.pid = -1;
        s.control.reset();
        if (s.given_up) return std::nullopt;
    }
    if (s.pid <= 0) {
        auto started = util::spawn_with_socket(reader_command({program.string(), "--server"}),
                                               child_environment(limits));
        ++s.generation;
        if (!started) {
            s.given_up = true;
            return std::nullopt;
        }
        s.pid = started->pid;
        s.control = std::move(started->socket);
        s.program = program;
        s.memory = limits.memory_bytes;
        s.served = false;
    }
    const int copy = ::fcntl(s.control.get(), F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return std::nullopt;
    return ServerHandle{util::UniqueFd(copy), s.generation};
}

void mark_served() {
    std::lock_guard lock(g_server_mu);
    g_server.served = true;
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Reads a 32-bit number from the reply socket by `deadline`; nullopt when
// the server closed it first or time ran out.
template <typename T>
std::optional<T> read_reply(int fd, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        T value{};
        const ssize_t n = ::recv(fd, &value, sizeof value, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n != sizeof value) return std::nullopt;
        return value;
    }
}

struct Pipe {
    util::UniqueFd read, write;
};

std::optional<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    return Pipe{util::UniqueFd(fds[0]), util::UniqueFd(fds[1])};
}

// One read through the server, as run_process would answer it; nullopt when
// the server could not take it (dead, or gone before answering).
std::optional<util::ProcessResult> run_in_server(int control, const ReaderLimits& limits,
                                                 std::string_view mode, const std::string& format,
                                                 const std::string& name, const std::string& bytes,
                                                 const std::string& work) {
    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    util::UniqueFd input(::memfd_create("tavro-reader-input", MFD_CLOEXEC));
    if (!input.open() || !write_all(input.get(), bytes) || ::lseek(input.get(), 0, SEEK_SET) != 0)
        return std::nullopt;
    auto out = make_pipe();
    auto err = make_pipe();
    int pair[2];
    if (!out || !err || ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        return std::nullopt;
    util::UniqueFd reply(pair[0]);
    util::UniqueFd theirs(pair[1]);

    const std::string memory = std::to_string(limits.memory_bytes);
    const std::string cpu = std::to_string(limits.cpu.count());
    std::string fields;
    for (const std::string_view field :
         {std::string_view(memory), std::string_view(cpu), mode, std::string_view(format),
          std::string_view(name), std::string_view(work)}) {
        fields.append(field);
        fields.push_back('\0');
    }
    const int handed[4] = {theirs.get(), input.get(), out->write.get(), err->write.get()};
    iovec iov{const_cast<char*>(fields.data()), fields.size()};
    alignas(cmsghdr) char space[CMSG_SPACE(sizeof handed)] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = space;
    msg.msg_controllen = sizeof space;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof handed);
    std::memcpy(CMSG_DATA(c), handed, sizeof handed);
    if (::sendmsg(control, &msg, MSG_NOSIGNAL) < 0) return std::nullopt;
    // Only the forked process may hold the write ends, or the pipes never end.
    theirs.reset();
    input.reset();
    out->write.reset();
    err->write.reset();

    const auto deadline = started + limits.wall;
    // The pid comes at once from a live server.
    const auto pid = read_reply<int32_t>(
        reply.get(), std::min(deadline, Clock::now() + std::chrono::seconds(5)));
    if (!pid) return std::nullopt;
    g_last_child.store(*pid);

    util::ProcessResult run;
    bool stop = false;
    std::string err_text;
    pollfd fds[2] = {{out->read.get(), POLLIN, 0}, {err->read.get(), POLLIN, 0}};
    char buf[65536];
    while ((fds[0].fd >= 0 || fds[1].fd >= 0) && !stop) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            run.timed_out = true;
            break;
        }
        const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                fds[i].fd = -1;
                continue;
            }
            if (i == 0) {
                if (run.out.size() + static_cast<size_t>(n) > limits.output_bytes) {
                    run.out_truncated = true;
                    stop = true;
                    break;
                }
                run.out.append(buf, static_cast<size_t>(n));
            } else {
                err_text.append(buf, static_cast<size_t>(n));
                if (err_text.size() > 8192) err_text.erase(0, err_text.size() - 4096);
            }
        }
    }
    if (run.timed_out || stop) (void)!::send(reply.get(), "k", 1, MSG_NOSIGNAL);
    run.err_tail = err_text.size() > 4096 ? err_text.substr(err_text.size() - 4096) : err_text;
    // The status follows the end of its output at once, or the stop.
    struct End {
        int64_t status;
        int64_t peak_kib;
    };
    const auto end = read_reply<End>(reply.get(), Clock::now() + std::chrono::seconds(10));
    if (!end) {
        run.exit_code = -1;
        run.term_signal = SIGABRT;
        return run;
    }
    mark_served();
    const int status = static_cast<int>(end->status);
    for (long peak = g_children_peak_kib.load();
         end->peak_kib > peak && !g_children_peak_kib.compare_exchange_weak(peak, end->peak_kib);) {
    }
    if (WIFEXITED(status)) {
        run.exit_code = WEXITSTATUS(status);
    } else {
        run.term_signal = WIFSIGNALED(status) ? WTERMSIG(status) : SIGABRT;
    }
    return run;
}

Result<util::ProcessResult> run_served_or_direct(const util::ProcessSpec& spec,
                                                 const ReaderLimits& limits, std::string_view mode,
                                                 const std::string& format, const std::string& name,
                                                 const std::string& work) {
    std::optional<uint64_t> failed;
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto server = reader_server(limits, failed);
        if (!server) break;
        auto run = run_in_server(server->control.get(), limits, mode, format, name,
                                 *spec.stdin_data, work);
        if (run) return std::move(*run);
        failed = server->generation;
    }
    return util::run_process(spec);
}

// The child's answer for `mode`, or the error that names the file and the limit.
Result<std::string> run_reader(std::string_view mode, const std::string& format,
                               const std::string& name, std::string bytes) {
    const ReaderLimits limits = reader_limits();
    if (!reader_turns().try_acquire_for(limits.wall))
        return fail(fmt::format("文件读取排队超时，已停止读取：{}", name));
    Turn turn;
    sweep_once();
    // Removed when the read is over, whatever became of it.
    auto work = ReadWorkFolder::make();
    if (!work) return fail(fmt::format("拉起文件读取进程失败：{}（{}）", work.error(), name));

    util::ProcessSpec spec;
    spec.argv = reader_command(
        {reader_program_path().string(), fmt::format("--memory={}", limits.memory_bytes),
         fmt::format("--cpu={}", limits.cpu.count()),
         fmt::format("--work={}", work->path().string()), std::string(mode), format, name});
    spec.env = child_environment(limits);
    spec.stdin_data = std::move(bytes);
    spec.time_limit = limits.wall;
    spec.stdout_cap = limits.output_bytes;
    spec.stderr_cap = 4096;
    spec.stderr_tail = 4096;
    // A PDF's text layer and page OCR are the child's own children.
    spec.end_descendants = true;
    auto run = run_served_or_direct(spec, limits, mode, format, name, work->path().string());
    if (!run) return fail(fmt::format("拉起文件读取进程失败：{}（{}）", run.error(), name));
    if (run->timed_out)
        return fail(
            fmt::format("文件读取超时（{} 秒），已停止读取：{}", limits.wall.count() / 1000, name));
    if (ran_out_of_memory(*run))
        return fail(fmt::format("文件读取超出内存上限（{}），已停止读取：{}",
                                size_words(limits.memory_bytes), name));
    // The soft CPU limit signals; the hard one, a second later, kills.
    if (run->term_signal == SIGXCPU || run->term_signal == SIGKILL)
        return fail(fmt::format("文件读取超出 CPU 时间上限（{} 秒），已停止读取：{}",
                                limits.cpu.count(), name));
    if (run->out_truncated)
        return fail(fmt::format("文件读取结果超出上限（{}），已停止读取：{}",
                                size_words(limits.output_bytes), name));
    if (!run->success()) {
        const std::string how = run->exited() ? fmt::format("退出码 {}", run->exit_code)
                                              : fmt::format("信号 {}", run->term_signal);
        return fail(fmt::format("文件读取进程异常退出（{}），已停止读取：{}", how, name));
    }
    return std::move(run->out);
}

std::string broken_answer(std::string_view name) {
    return fmt::format("文件读取结果无法解析，已停止读取：{}", name);
}

// The answer's tag checked and an error answer turned into the error.
Result<WireReader> open_answer(std::string_view out, char tag, std::string_view name) {
    if (out.empty()) return fail(broken_answer(name));
    WireReader r(out.substr(1));
    if (out.front() == kErrorTag) {
        std::string error = r.text();
        if (!r.at_end()) return fail(broken_answer(name));
        return fail(std::move(error));
    }
    if (out.front() != tag) return fail(broken_answer(name));
    return r;
}

Result<DocumentContents> contents_in_child(std::string_view name, std::string_view bytes,
                                           bool want_tables) {
    const std::string file(name);
    const std::string out =
        TRY(run_reader(want_tables ? "tables" : "text", "", file, std::string(bytes)));
    WireReader r = TRY(open_answer(out, kContentsTag, name));
    auto contents = read_contents(r);
    if (!contents) return fail(broken_answer(name));
    return std::move(*contents);
}

}  // namespace

fs::path reader_program_path() { return reader_program().path(); }

void set_reader_program_path(fs::path program) { reader_program().replace(std::move(program)); }

pid_t reader_server_pid() {
    std::lock_guard lock(g_server_mu);
    return g_server.pid;
}

pid_t last_reader_child_pid() { return g_last_child.load(); }

long reader_children_peak_kib() { return g_children_peak_kib.load(); }

ReaderLimits reader_limits() {
    std::lock_guard lock(g_mu);
    return g_limits;
}

void set_reader_limits(const ReaderLimits& limits) {
    std::lock_guard lock(g_mu);
    g_limits = limits;
}

void set_reader_without_landlock(bool without) { g_without_landlock.store(without); }

Result<DocumentText> read_document_text(std::string_view name, std::string_view bytes,
                                        const std::optional<fs::path>& store_root) {
    return document_text_from(name, store_root, [&](bool want_tables) {
        return contents_in_child(name, bytes, want_tables);
    });
}

Result<DocumentReading> read_reading_in_child(const std::string& format,
                                              const std::string& file_name, std::string bytes) {
    const std::string out = TRY(run_reader("review", format, file_name, std::move(bytes)));
    WireReader r = TRY(open_answer(out, kReadingTag, file_name));
    auto reading = read_reading(r);
    if (!reading) return fail(broken_answer(file_name));
    return std::move(*reading);
}

std::string reader_child_answer(std::string_view mode, const std::string& format,
                                const std::string& name, std::string bytes) {
    if (mode == "review") {
        auto reading = read_document_reading(format, name, std::move(bytes));
        return reading ? reading_answer(*reading) : error_answer(reading.error());
    }
    if (mode != "text" && mode != "tables")
        return error_answer(fmt::format("未知的读取方式：{}", mode));
    auto contents = read_document_contents(name, bytes, mode == "tables");
    return contents ? contents_answer(*contents) : error_answer(contents.error());
}

}  // namespace tq::office
