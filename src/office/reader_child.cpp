#include "office/reader_child.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "automation/local_ocr.hpp"
#include "core/entry.hpp"
#include "core/log.hpp"
#include "office/reader_limit_seam.hpp"
#include "office/reader_wire.hpp"
#include "office/reader_work.hpp"
#include "platform/bwrap.hpp"
#include "platform/landlock.hpp"
#include "platform/pids_cgroup.hpp"
#include "platform/runtime_dir.hpp"
#include "util/descriptor_message.hpp"
#include "util/process.hpp"
#include "util/program_lookup.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tq::office {

namespace fs = std::filesystem;

namespace {

// What a review may cost once built from an answer, beyond the answer
// itself: its texts decoded, copied into the tool's JSON and written out
// (built_text_cost). The largest reading a reader keeps, 200,000 cells and
// 8 MiB of ordinary cell text, costs a little over 50 MiB so.
constexpr size_t kReviewBuildBudget = 64 * 1024 * 1024;
// The kept text of a document, its cut note included, in bytes.
constexpr size_t kKeptTextBytes = 4 * kDocumentKeptChars + 1024;
constexpr size_t kPreviewTextBytes = 4 * kReviewPreviewChars + 1024;
// An image's answer: its tag and two lengths, the language and the text.
constexpr size_t kImageAnswerFrameBytes = 1 + 2 * 10;
// What a picture's text may cost once built (built_text_cost: six bytes a
// control character in the JSON written out, two copies beside it), with
// its language.
constexpr size_t kImageTextBuildBudget = 8 * automation::kOcrMaxTextBytes + 8 * kShortTextBytes + 1024;

class WireReader {
  public:
    // Reads `answer` from byte 1 on (past the tag). With `into_json` each
    // text is charged what it costs built into the tool's JSON too.
    WireReader(std::shared_ptr<const std::string> answer, size_t budget, bool into_json = false)
        : answer_(std::move(answer)),
          in_(std::string_view(*answer_).substr(1)),
          budget_(budget),
          start_budget_(budget),
          into_json_(into_json) {}
    bool ok() const { return ok_; }
    bool at_end() const { return ok_ && in_.empty(); }
    uint64_t number() {
        uint64_t n = 0;
        if (!ok_ || !read_varint(in_, n)) return broken();
        return n;
    }
    bool flag() {
        const uint64_t n = number();
        if (n > 1) broken();
        return n == 1;
    }
    // A number no larger than `most`.
    uint64_t at_most(uint64_t most) {
        const uint64_t n = number();
        return n > most ? broken() : n;
    }
    // A count of items that take at least `min_bytes` each and cost `item`
    // bytes once decoded: never more than the answer could hold or the
    // budget allows, so a damaged count allocates nothing.
    uint64_t count(size_t min_bytes, size_t item, uint64_t most) {
        const uint64_t n = number();
        if (n > most || n > in_.size() / min_bytes || !charge(n * item)) return broken();
        return n;
    }
    // UTF-8 text of at most `most` bytes.
    std::string text(size_t most = kShortTextBytes) {
        const uint64_t n = number();
        if (n > most || n > in_.size() || !util::is_valid_utf8(in_.substr(0, n)) ||
            !charge(into_json_ ? built_text_cost(in_.substr(0, n)) : sizeof(std::string) + n))
            return broken(), std::string();
        std::string s(in_.substr(0, n));
        in_.remove_prefix(n);
        return s;
    }
    std::vector<std::string> texts(uint64_t most) {
        std::vector<std::string> list(count(1, sizeof(std::string), most));
        for (auto& s : list) s = text(kReviewMaxCellBytes);
        return list;
    }
    std::vector<TableRow> rows() {
        const size_t row_cost =
            sizeof(TableRow) + (into_json_ ? sizeof(json::Json) + sizeof(json::Json::array_t) : 0);
        std::vector<TableRow> list(count(1, row_cost, kReviewMaxCells));
        for (auto& row : list) row = texts(kReviewMaxColumns);
        return list;
    }
    // The answer's bytes and what decoding has charged so far.
    size_t cost() const { return answer_->size() + (start_budget_ - budget_); }
    // `count` rows of 1 to `max_cells` cells, located where they lie.
    PackedRows packed(uint64_t count, uint64_t max_cells) {
        if (!ok_ || !charge(count * sizeof(uint32_t))) return broken(), PackedRows();
        size_t at = answer_->size() - in_.size();
        auto rows = PackedRows::locate(answer_, at, count, max_cells);
        if (!rows) return broken(), PackedRows();
        in_ = std::string_view(*answer_).substr(at);
        return std::move(*rows);
    }

  private:
    bool charge(uint64_t bytes) {
        if (bytes > budget_) return false;
        budget_ -= bytes;
        return true;
    }
    uint64_t broken() {
        ok_ = false;
        in_ = {};
        return 0;
    }
    std::shared_ptr<const std::string> answer_;
    std::string_view in_;
    size_t budget_, start_budget_;
    bool into_json_;
    bool ok_ = true;
};

// The largest character count a reading can report: no child holds a text
// longer than its memory.
uint64_t most_chars() { return reader_limits().memory_bytes; }

std::optional<DocumentContents> read_contents(WireReader& r, std::string_view name,
                                              bool want_tables) {
    DocumentContents c;
    // Tables come only when asked for: no store waits for them otherwise.
    if (r.flag()) {
        if (!want_tables) return std::nullopt;
        TableSheets tables;
        tables.workbook_blank = r.flag();
        tables.found = r.at_most(UINT32_MAX);
        tables.sheets.resize(r.count(4, sizeof(TableSheet), kIngestMaxSheets));
        uint64_t rows = 0;
        for (auto& sheet : tables.sheets) {
            sheet.label = r.text();
            sheet.cut = r.flag();
            // A header and a data row at least: the store needs both.
            const uint64_t n = r.at_most(kCsvMaxRows);
            rows += n;
            if (n < 2 || rows > kIngestMaxTotalRows) return std::nullopt;
            sheet.rows = r.packed(n, kIngestMaxColumns);
        }
        if (tables.sheets.empty()) return std::nullopt;
        c.tables = std::move(tables);
    }
    DocumentText& d = c.text;
    // The name is ours; the format one the file's name allows.
    d.name = std::string(name);
    d.format = r.text();
    if (d.format != document_extension(name) && d.format != "text") return std::nullopt;
    d.text = r.text(kKeptTextBytes);
    d.chars = r.at_most(most_chars());
    d.truncated = r.flag();
    d.note = r.text();
    c.blank_workbook = r.flag();
    if (!r.at_end()) return std::nullopt;
    return c;
}

std::optional<DocumentReading> read_reading(WireReader& r) {
    DocumentReading reading;
    reading.text = r.text(kPreviewTextBytes);
    reading.chars = r.at_most(most_chars());
    reading.title = r.text();
    reading.headings = r.texts(kReviewMaxCells);
    for (uint64_t n = r.count(2, 2 * sizeof(std::string), kReviewMaxCells); n > 0 && r.ok(); --n) {
        std::string key = r.text(kReviewMaxCellBytes);
        reading.metadata[std::move(key)] = r.text(kReviewMaxCellBytes);
    }
    reading.tables.resize(r.count(3, sizeof(OfficeTable), kReviewMaxCells));
    // No more cells and cell text over all the tables than a reader keeps.
    size_t cells = 0, cell_bytes = 0;
    auto kept = [&](const std::vector<std::string>& row) {
        cells += row.size();
        for (const auto& cell : row) cell_bytes += cell.size();
        return cells <= kReviewMaxCells && cell_bytes <= kReviewMaxCellBytes;
    };
    for (auto& t : reading.tables) {
        t.title = r.text();
        t.headers = r.texts(kReviewMaxColumns);
        t.rows = r.rows();
        if (!kept(t.headers) || !std::all_of(t.rows.begin(), t.rows.end(), kept))
            return std::nullopt;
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

// A read's lane: its source's, or for the recognition of a picture (from
// any source) a lane of its own, so a small file never waits behind the
// minute a dense picture's recognition may take.
constexpr size_t kRecognitionLane = kReadSources;
constexpr size_t kReadLanes = kReadSources + 1;

// Turns for children, counted in all and by lane.
struct Turns {
    std::mutex mu;
    std::condition_variable freed;
    size_t in_use = 0;
    size_t by_lane[kReadLanes] = {};
    // The user's attachments waiting for a turn, by ticket, oldest first in
    // each lane.
    std::deque<uint64_t> waiting[kReadLanes];
    uint64_t next_ticket = 0;
};

Turns& reader_turns() {
    static Turns turns;
    return turns;
}

class Turn {
  public:
    Turn(ReadSource source, bool recognition)
        : lane_(recognition ? kRecognitionLane : static_cast<size_t>(source)),
          queued_(source == ReadSource::attachment) {}
    // Waits for a turn. The user's attachments wait in the order they came for
    // as long as a read may run, and only one that cannot start by then is
    // refused; the other sources wait up to the limits' queue wait.
    bool take(const ReaderLimits& limits) {
        Turns& t = reader_turns();
        std::unique_lock lock(t.mu);
        uint64_t ticket = 0;
        if (queued_) {
            ticket = t.next_ticket++;
            t.waiting[lane_].push_back(ticket);
        }
        taken_ = t.freed.wait_for(lock, queued_ ? limits.wall : limits.queue_wait, [&] {
            return (!queued_ || t.waiting[lane_].front() == ticket) &&
                   t.in_use < std::max<size_t>(limits.concurrent, 1) &&
                   t.by_lane[lane_] < std::max<size_t>(limits.per_source, 1);
        });
        if (taken_) {
            ++t.in_use;
            ++t.by_lane[lane_];
        }
        if (queued_) {
            // Whether it started or gave up, the next in line may now go.
            std::erase(t.waiting[lane_], ticket);
            lock.unlock();
            t.freed.notify_all();
        }
        return taken_;
    }
    ~Turn() {
        if (!taken_) return;
        Turns& t = reader_turns();
        {
            std::lock_guard lock(t.mu);
            --t.in_use;
            --t.by_lane[lane_];
        }
        t.freed.notify_all();
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

  private:
    size_t lane_;
    bool queued_;
    bool taken_ = false;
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
// The reply sockets of the reads running now, and whether each was ended
// at its limit from outside (tests).
std::mutex g_running_mu;
std::map<int, bool> g_running_reads;
std::atomic<long> g_children_peak_kib{0};
std::atomic<size_t> g_answer_peak{0};
// The bytes of the answers alive now, and the most at once.
std::atomic<size_t> g_held_bytes{0};
std::atomic<size_t> g_held_peak{0};

template <typename T>
void raise_peak(std::atomic<T>& peak, T value) {
    for (T now = peak.load(); value > now && !peak.compare_exchange_weak(now, value);) {
    }
}

void note_answer_cost(const WireReader& r) { raise_peak(g_answer_peak, r.cost()); }

// An answer, counted among those held until its last reader lets it go.
std::shared_ptr<const std::string> held_answer(std::string out) {
    const size_t n = out.size();
    raise_peak(g_held_peak, g_held_bytes.fetch_add(n) + n);
    return std::shared_ptr<const std::string>(new std::string(std::move(out)),
                                              [n](const std::string* answer) {
                                                  g_held_bytes.fetch_sub(n);
                                                  delete answer;
                                              });
}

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
        // The groups it made for its reads (named after it) outlive a server
        // killed before it could remove them: gone now that it is.
        (void)platform::PidsCgroup::remove_stale();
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
    if (!input.open() || !util::write_whole(input.get(), bytes) || ::lseek(input.get(), 0, SEEK_SET) != 0)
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
    if (!util::send_with_descriptors(control, fields, handed)) return std::nullopt;
    // Only the forked process may hold the write ends, or the pipes never end.
    theirs.reset();
    input.reset();
    out->write.reset();
    err->write.reset();

    const auto deadline = started + limits.wall;
    // A live server answers with the pid once it takes the read, however
    // long its own start took on a busy machine; a server that dies first
    // drops the read with the descriptors it carried, which ends this wait.
    const auto pid = read_reply<int32_t>(reply.get(), deadline);
    if (!pid) return std::nullopt;
    g_last_child.store(*pid);
    {
        std::lock_guard lock(g_running_mu);
        g_running_reads[reply.get()] = false;
    }

    auto output = util::read_child_pipes(std::move(out->read), std::move(err->read),
                                         limits.output_bytes, 4096, deadline);
    bool ended_at_limit = false;
    {
        std::lock_guard lock(g_running_mu);
        ended_at_limit = g_running_reads[reply.get()];
        g_running_reads.erase(reply.get());
    }
    util::ProcessResult run;
    run.out = std::move(output.out);
    run.out_truncated = output.out_truncated;
    run.timed_out = output.timed_out || ended_at_limit;
    run.err_tail = std::move(output.err_tail);
    // One stop byte only: the server reads one and then no more.
    if (!ended_at_limit && (run.timed_out || run.out_truncated))
        (void)!::send(reply.get(), "k", 1, MSG_NOSIGNAL);
    // The status follows the end of its output at once, or the stop.
    struct End {
        int64_t status;
        int64_t peak_kib;
    };
    const auto end = read_reply<End>(reply.get(), Clock::now() + std::chrono::seconds(10));
    // No status: the server died under the read and its answer is lost; the
    // caller reads again on a fresh one.
    if (!end) return std::nullopt;
    mark_served();
    const int status = static_cast<int>(end->status);
    raise_peak(g_children_peak_kib, static_cast<long>(end->peak_kib));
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
                               const std::string& name, std::string bytes, ReadSource source,
                               size_t answer_cap = SIZE_MAX) {
    ReaderLimits limits = reader_limits();
    limits.output_bytes = std::min(limits.output_bytes, answer_cap);
    Turn turn(source, mode == "ocr");
    if (!turn.take(limits))
        return fail(fmt::format("正在读取的文件过多，请稍后重试：{}", name));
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
    // Stopped at the answer cap, it ends by our own kill.
    if (run->out_truncated)
        return fail(fmt::format("文件读取结果超出上限（{}），已停止读取：{}",
                                size_words(limits.output_bytes), name));
    // The soft CPU limit signals, and the reader leaves that signal to end
    // it; a kill comes from elsewhere (the system, a user) and says so.
    if (run->term_signal == SIGXCPU)
        return fail(fmt::format("文件读取超出 CPU 时间上限（{} 秒），已停止读取：{}",
                                limits.cpu.count(), name));
    if (run->term_signal == SIGKILL)
        return fail(fmt::format("文件读取进程被强制结束（信号 9），已停止读取：{}", name));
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
Result<WireReader> open_answer(std::string out, char tag, std::string_view name, size_t budget,
                               bool into_json = false) {
    if (out.empty()) return fail(broken_answer(name));
    const char got = out.front();
    WireReader r(held_answer(std::move(out)), budget, into_json);
    if (got == kErrorTag) {
        std::string error = r.text();
        if (!r.at_end() || error.empty()) return fail(broken_answer(name));
        return fail(std::move(error));
    }
    if (got != tag) return fail(broken_answer(name));
    return r;
}

Result<DocumentContents> contents_in_child(std::string_view name, std::string_view bytes,
                                           bool want_tables, ReadSource source) {
    const std::string file(name);
    std::string out =
        TRY(run_reader(want_tables ? "tables" : "text", "", file, std::string(bytes), source));
    // The rows stay in the answer; what is charged is their index.
    WireReader r = TRY(open_answer(std::move(out), kContentsTag, name,
                                   kIngestMaxTotalRows * sizeof(uint32_t) + kIngestMaxSheets * 4096));
    auto contents = read_contents(r, name, want_tables);
    note_answer_cost(r);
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

void end_reads_at_their_limit() {
    std::lock_guard lock(g_running_mu);
    for (auto& [reply, ended] : g_running_reads)
        if (!ended) ended = ::send(reply, "k", 1, MSG_NOSIGNAL) == 1;
}

long reader_children_peak_kib() { return g_children_peak_kib.load(); }

size_t reader_answer_peak_bytes() { return g_answer_peak.load(); }

size_t reader_answers_held_peak_bytes() { return g_held_peak.load(); }

void reset_reader_answer_peak() {
    g_answer_peak.store(0);
    g_held_peak.store(g_held_bytes.load());
}

size_t attachments_waiting() {
    Turns& t = reader_turns();
    std::lock_guard lock(t.mu);
    size_t n = 0;
    for (const auto& lane : t.waiting) n += lane.size();
    return n;
}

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
                                        const std::optional<fs::path>& store_root, ReadSource source) {
    return document_text_from(name, store_root, [&](bool want_tables) {
        return contents_in_child(name, bytes, want_tables, source);
    });
}

Result<DocumentReading> read_reading_in_child(const std::string& format,
                                              const std::string& file_name, std::string bytes,
                                              ReadSource source) {
    std::string out = TRY(run_reader("review", format, file_name, std::move(bytes), source));
    WireReader r =
        TRY(open_answer(std::move(out), kReadingTag, file_name, kReviewBuildBudget, true));
    auto reading = read_reading(r);
    note_answer_cost(r);
    if (!reading) return fail(broken_answer(file_name));
    return std::move(*reading);
}

Result<ImageText> read_image_text(const std::string& file_name, std::string bytes,
                                  ReadSource source) {
    // The read cuts its text to the bound; an answer past it is refused
    // unread, and each text is charged what the command or tool builds of it.
    constexpr size_t most = automation::kOcrMaxTextBytes;
    std::string out = TRY(run_reader("ocr", "", file_name, std::move(bytes), source,
                                     kImageAnswerFrameBytes + kShortTextBytes + most));
    WireReader r = TRY(open_answer(std::move(out), kImageTextTag, file_name, kImageTextBuildBudget,
                                   true));
    ImageText image;
    image.language = r.text();
    image.text = r.text(most);
    note_answer_cost(r);
    if (!r.at_end()) return fail(broken_answer(file_name));
    return image;
}
}  // namespace tq::office
