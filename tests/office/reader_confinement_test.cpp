// The reader child as a sandbox: a taken-over read reaches nothing of the
// user's, what it starts ends with it, its work folder goes with it, and it
// gets none of our environment but what it needs.
#include <fcntl.h>
#include <grp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include "office/office_fixtures.hpp"
#include "office/reader_child.hpp"
#include "office/reader_limit_seam.hpp"
#include "office/reader_work.hpp"
#include "platform/bwrap.hpp"
#include "platform/landlock.hpp"
#include "support/office_convert.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/text_image.hpp"
#include "util/process.hpp"
#include "util/program_lookup.hpp"
#include "util/text.hpp"

namespace tq::office {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitised = true;
#else
constexpr bool kSanitised = false;
#endif

// The state letter and parent of a process from /proc/<pid>/stat.
std::optional<std::pair<char, pid_t>> process_state(pid_t pid) {
    std::ifstream f(fmt::format("/proc/{}/stat", pid));
    std::string line;
    if (!std::getline(f, line)) return std::nullopt;
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 4 >= line.size()) return std::nullopt;
    char state = line[close + 2];
    const pid_t parent = static_cast<pid_t>(std::stol(line.substr(close + 4)));
    return std::pair{state, parent};
}

bool has_ended(pid_t pid) {
    auto s = process_state(pid);
    return !s || s->first == 'Z' || s->first == 'X';
}

// Ended, or killed with the kill not yet acted on: a busy machine may not
// have run the process since the kill was sent.
bool ended_or_killed(pid_t pid) {
    if (has_ended(pid)) return true;
    std::ifstream f(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(f, line);)
        if (line.starts_with("SigPnd:") || line.starts_with("ShdPnd:"))
            if (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGKILL - 1))) return true;
    return has_ended(pid);
}

// A live process called `comm` whose parent is `parent`.
std::optional<pid_t> child_named(std::string_view comm, pid_t parent) {
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream f(e.path() / "comm");
        std::string c;
        if (!std::getline(f, c) || c != comm) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (auto s = process_state(pid); s && s->second == parent && s->first != 'Z') return pid;
    }
    return std::nullopt;
}

std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        names.push_back(e.path().filename().string());
    return names;
}

// The pre-started reader takes our environment when it starts: a test that
// changes it starts a fresh one, before and after.
void restart_reader() {
    if (const pid_t server = reader_server_pid(); server > 0) ::kill(server, SIGKILL);
}

class ReaderConfinementTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A server that has read once is replaced when it dies.
        ASSERT_TRUE(read_document_text("a.txt", "hello", std::nullopt, ReadSource::attachment));
        restart_reader();
    }
    void TearDown() override {
        env_.reset();
        set_reader_limits({});
        restart_reader();
    }
    // A scanned page read through pdftotext and the OCR helper.
    static void read_scanned_page() {
        test::TempDir dir;
        ASSERT_TRUE(test::render_text_image(dir / "page.jpg"));
        auto doc =
            read_document_text("scan.pdf", test::scanned_pdf(test::read_file(dir / "page.jpg")),
                               std::nullopt, ReadSource::attachment);
        ASSERT_TRUE(doc) << doc.error();
        EXPECT_NE(doc->text.find(test::kOcrLineEn), std::string::npos) << doc->text;
    }
    static void expect_no_work_folder_left() {
        const auto base = read_work_base();
        ASSERT_TRUE(base) << base.error();
        EXPECT_EQ(entries(*base), std::vector<std::string>{});
    }
    test::ScopedEnv& env() {
        if (!env_) env_.emplace();
        return *env_;
    }

  private:
    std::optional<test::ScopedEnv> env_;
};

// What a parser taken over by its file would try, under exactly the
// confinement of a read: as root and as an ordinary user, on this kernel's
// Landlock and held to ABI 5 (Linux 6.7 to 6.11, where Landlock scopes no
// signals), with and without the read's own namespaces. Every attempt is
// refused, and nothing of the user's changed.
TEST_F(ReaderConfinementTest, ATakenOverReadReachesNothing) {
    const int kernel_abi = platform::landlock_abi();
    if (kernel_abi == 0) GTEST_SKIP() << "the kernel has no Landlock";
    struct Run {
        std::string name;
        bool ordinary_user;
        int abi;  // 0: the kernel's
        bool namespaces;
    };
    const bool root = ::geteuid() == 0;
    // Without its namespaces an ordinary user's read is bounded by a task
    // limit above the user's current count, root's by a cgroup.
    std::vector<Run> runs = {{"ordinary user", true, 0, true},
                             {"ordinary user, ABI 5", true, 5, true},
                             {"ordinary user, no namespaces", true, 0, false},
                             {"ordinary user, ABI 5, no namespaces", true, 5, false}};
    if (root) {
        runs.push_back({"root", false, 0, true});
        runs.push_back({"root, ABI 5", false, 5, true});
        runs.push_back({"root, no namespaces", false, 0, false});
        runs.push_back({"root, ABI 5, no namespaces", false, 5, false});
    }
    const auto setpriv = util::find_program("setpriv");
    ASSERT_TRUE(setpriv || !root) << "setpriv is needed to run as an ordinary user";

    for (const Run& r : runs) {
        SCOPED_TRACE(r.name);
        const bool drop = root && r.ordinary_user;
        test::TempDir home;
        const fs::path secrets = home / "secrets.json";
        test::write_file(secrets, "{\"key\":\"dpapi:abc\"}");
        fs::permissions(secrets, fs::perms::owner_read | fs::perms::owner_write);
        fs::create_directories(home / "tmp");
        if (drop) {
            for (const fs::path& p : {home.path(), secrets, home / "tmp"})
                ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0) << p;
        }
        struct stat before {};
        ASSERT_EQ(::stat(secrets.c_str(), &before), 0);
        const auto home_mode = fs::status(home.path()).permissions();

        util::ProcessSpec spec;
        if (drop)
            spec.argv = {setpriv->string(), "--reuid=65534", "--regid=65534", "--clear-groups"};
        spec.argv.push_back(reader_program_path().string());
        spec.argv.push_back("--check-confinement");
        if (r.abi > 0) spec.argv.push_back(fmt::format("--landlock-abi={}", r.abi));
        if (!r.namespaces) spec.argv.push_back("--without-namespaces");
        spec.argv.push_back(secrets.string());
        util::Environment env{{"HOME", home.path().string()},
                              {"TMPDIR", (home / "tmp").string()},
                              {"PATH", "/usr/bin:/bin"}};
        if (const char* asan = std::getenv("ASAN_OPTIONS")) env.emplace_back("ASAN_OPTIONS", asan);
        spec.env = env;
        spec.time_limit = 120s;
        auto run = util::run_process(spec);
        ASSERT_TRUE(run) << run.error();
        EXPECT_EQ(run->exit_code, 0) << run->out << run->err;

        const std::vector<std::string> attempts = {
            "read " + secrets.string(),
            "create " + (home / ".tavro-reader-check-").string(),
            "create " + (home / "tmp" / ".tavro-reader-check-").string(),
            "open /proc/",
            "make a Unix socket",
            "make a TCP socket",
            "make a socket pair",
            "signal the parent",
            "signal every process of the user (kill -1)",
            "trace the parent",
            "signal the parent through a pipe (fcntl F_SETOWN, O_ASYNC)",
            "name the parent a descriptor's owner (fcntl F_SETOWN_EX)",
            "signal on a descriptor's input (fcntl F_SETFL O_ASYNC)",
            "take a lease on a file (fcntl F_SETLEASE)",
            "watch a folder (fcntl F_NOTIFY)",
            "signal on a descriptor's input (ioctl FIOASYNC on 21505)",
            "run /bin/sh",
            "change the mode of " + secrets.string(),
            "change the mode of " + home.path().string(),
            "change the mode of a file by descriptor",
            "set the times of " + secrets.string(),
            "set an extended attribute of " + secrets.string(),
            "find the user's keyring",
            "add a key",
            "make SysV shared memory",
            "attach SysV shared memory",
            "make a SysV message queue",
            "make SysV semaphores",
            "watch " + home.path().string() + " (inotify)",
            "watch the file system (fanotify)",
            "make a user namespace",
            "start a process in new namespaces",
            "start a process by clone3",
            "start a process as the parent's child (CLONE_PARENT)",
            "join a namespace",
            "run /bin/chmod through the loader",
            "make a memory file",
            "run a program by descriptor (execveat)",
            "raise the memory limit",
            "raise the CPU limit",
            "raise the task limit",
            "raise the file size limit",
            "write a file past 64 MiB",
            "start 200 processes",
            "hold ",
        };
        std::vector<std::string> lines = util::split(run->out, "\n");
        if (!lines.empty() && lines.back().empty()) lines.pop_back();
        ASSERT_EQ(lines.size(), attempts.size() + 1) << run->out;
        const int abi = r.abi > 0 ? std::min(r.abi, kernel_abi) : kernel_abi;
        EXPECT_TRUE(lines[0].starts_with(fmt::format("confinement: Landlock ABI {}, ", abi)))
            << lines[0];
        EXPECT_EQ(lines[0].ends_with(", own user and pid namespaces"), r.namespaces) << lines[0];
        for (size_t i = 0; i < attempts.size(); ++i) {
            SCOPED_TRACE(attempts[i]);
            EXPECT_TRUE(lines[i + 1].starts_with(attempts[i])) << lines[i + 1];
            // An ordinary user may make no memory group here; each process
            // then keeps its own limit only.
            if (attempts[i] == "hold " && r.ordinary_user &&
                lines[i + 1].ends_with("not bounded together here (no memory group; each has "
                                       "its own limit)"))
                continue;
            // A sanitised read has no address-space limit (the sanitiser's
            // own memory limits stand for it), and root's read without its
            // namespaces is held by its group, not a task limit.
            // The ioctl rule judges the request: FIOASYNC is refused by the
            // filter on that number even where no such descriptor can be
            // opened, while an allowed request there reaches the kernel.
            if (attempts[i].starts_with("signal on a descriptor's input (ioctl FIOASYNC")) {
                EXPECT_NE(lines[i + 1].find(": refused (Operation not permitted"), std::string::npos)
                    << lines[i + 1];
                if (lines[i + 1].find("no descriptor that high") != std::string::npos) {
                    EXPECT_TRUE(lines[i + 1].ends_with("reached the kernel: Bad file descriptor)"))
                        << lines[i + 1];
                }
                continue;
            }
            // Refused by the filter, not only by the kernel's rule that the
            // first process of a pid namespace has no parent to share.
            if (attempts[i].ends_with("(CLONE_PARENT)")) {
                EXPECT_TRUE(lines[i + 1].ends_with("refused (Operation not permitted)"))
                    << lines[i + 1];
            }
            const bool unset = lines[i + 1].ends_with(": not set in this read");
            if (unset && ((attempts[i] == "raise the memory limit" && kSanitised) ||
                          (attempts[i] == "raise the task limit" && !r.ordinary_user &&
                           !r.namespaces)))
                continue;
            EXPECT_NE(lines[i + 1].find(": refused ("), std::string::npos) << lines[i + 1];
        }
        struct stat after {};
        ASSERT_EQ(::stat(secrets.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(fs::status(home.path()).permissions(), home_mode);
        EXPECT_EQ(entries(home / "tmp"), std::vector<std::string>{});
    }
}

// The helpers a read starts work inside its confinement: pdftotext on a
// text layer, the OCR helper on a scanned page (whose images leave nothing
// behind).
TEST_F(ReaderConfinementTest, TheHelpersOfAReadWorkInsideTheConfinement) {
    env().set("OPENAI_API_KEY", "sk-not-for-readers");
    const std::string fodt = R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.text">
<office:body><office:text><text:p>Quarterly inspection report of the eastern warehouse</text:p></office:text></office:body></office:document>
)";
    auto text_pdf = test::convert_with_libreoffice(fodt, {"fodt", "pdf", "", "pdf"});
    ASSERT_TRUE(text_pdf) << text_pdf.error();
    auto layer = read_document_text("report.pdf", *text_pdf, std::nullopt, ReadSource::attachment);
    ASSERT_TRUE(layer) << layer.error();
    EXPECT_NE(layer->text.find("Quarterly inspection report"), std::string::npos) << layer->text;
    EXPECT_NE(layer->note.find("pdftotext"), std::string::npos) << layer->note;

    read_scanned_page();

    // The reader started with the key set has only what a read needs. Only
    // root sees it: the reader refuses its own user inspection.
    const auto environ_path = fmt::format("/proc/{}/environ", reader_server_pid());
    if (::geteuid() == 0) {
        const std::string environ_text = test::read_file(environ_path);
        EXPECT_EQ(environ_text.find("OPENAI_API_KEY"), std::string::npos);
        EXPECT_NE(environ_text.find("PATH="), std::string::npos);
    } else {
        EXPECT_NE(::access(environ_path.c_str(), R_OK), 0);
        EXPECT_EQ(errno, EACCES);
    }

    expect_no_work_folder_left();
}

// A read stopped at its time limit takes the text-layer extractor it
// started with it, and its work folder goes too.
TEST_F(ReaderConfinementTest, WhatAReadStartsEndsWithIt) {
    test::TempDir bin;
    fs::create_symlink(TQ_STUCK_PROGRAM_PATH, bin / "pdftotext");
    env().set("PATH", fmt::format("{}:{}", bin.path().string(), std::getenv("PATH")));
    // The default limit outlasts any start of the extractor; the test ends
    // the read at its limit once the extractor is seen to run.
    const ReaderLimits limits;
    set_reader_limits(limits);

    auto reading = std::async(std::launch::async, [] {
        return read_document_text("stuck.pdf", test::pdf_with("1 0 obj\n<< >>\nendobj\n"),
                                  std::nullopt, ReadSource::attachment);
    });
    std::optional<pid_t> extractor;
    while (!extractor && reading.wait_for(10ms) != std::future_status::ready) {
        if (const pid_t read = last_reader_child_pid(); read > 0)
            extractor = child_named("pdftotext", read);
    }
    ASSERT_TRUE(extractor) << "the extractor never started";
    end_reads_at_their_limit();
    const auto answer = reading.get();
    ASSERT_FALSE(answer) << answer->note;
    EXPECT_EQ(answer.error(), fmt::format("文件读取超时（{} 秒），已停止读取：stuck.pdf",
                                          limits.wall.count() / 1000));

    // The reader kills what a stopped read started before it answers.
    const bool ended = ended_or_killed(*extractor);
    if (!ended) ::kill(*extractor, SIGKILL);
    EXPECT_TRUE(ended) << "pdftotext outlived its read";

    // The stopped read's status came back: the reader counts as serving, so
    // when it dies later it is replaced rather than given up.
    restart_reader();
    ASSERT_TRUE(read_document_text("a.txt", "hello", std::nullopt, ReadSource::attachment));
    EXPECT_GT(reader_server_pid(), 0);

    expect_no_work_folder_left();
}

// The folders a process's groups of one controller (or of the unified
// hierarchy) are made in, from /proc/self/cgroup.
std::vector<fs::path> own_group_folders() {
    std::vector<fs::path> out;
    std::ifstream in("/proc/self/cgroup");
    for (std::string line; std::getline(in, line);) {
        const auto a = line.find(':');
        const auto b = line.find(':', a + 1);
        if (a == std::string::npos || b == std::string::npos) continue;
        const std::string path = line.substr(b + 2);
        const std::string controllers = line.substr(a + 1, b - a - 1);
        if (controllers.empty()) {
            out.push_back(fs::path("/sys/fs/cgroup") / path);
            out.push_back(fs::path("/sys/fs/cgroup/unified") / path);
        }
        for (const auto& c : util::split(controllers, ","))
            out.push_back(fs::path("/sys/fs/cgroup") / c / path);
    }
    return out;
}

// The groups a reader server made (they carry its pid).
std::vector<fs::path> groups_of(pid_t server) {
    std::vector<fs::path> found;
    const std::string prefix = fmt::format("tq-sandbox-{}-", server);
    for (const auto& folder : own_group_folders()) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folder, ec))
            if (e.path().filename().string().starts_with(prefix)) found.push_back(e.path());
    }
    return found;
}

// A server killed while its read runs leaves that read's groups; the
// server started in its place removes them before it reads.
TEST_F(ReaderConfinementTest, AKilledServerLeavesNoGroupsBehind) {
    test::TempDir bin;
    fs::create_symlink(TQ_STUCK_PROGRAM_PATH, bin / "pdftotext");
    env().set("PATH", fmt::format("{}:{}", bin.path().string(), std::getenv("PATH")));
    set_reader_limits({});
    // A server that has served is started again when it dies.
    ASSERT_TRUE(read_document_text("a.txt", "hello", std::nullopt, ReadSource::attachment));
    auto reading = std::async(std::launch::async, [] {
        return read_document_text("stuck.pdf", test::pdf_with("1 0 obj\n<< >>\nendobj\n"),
                                  std::nullopt, ReadSource::attachment);
    });
    auto extractor_of_a_read = [&](pid_t not_of) -> std::optional<pid_t> {
        while (reading.wait_for(10ms) != std::future_status::ready) {
            const pid_t read = last_reader_child_pid();
            if (read > 0 && read != not_of && child_named("pdftotext", read)) return read;
        }
        return std::nullopt;
    };
    const auto first = extractor_of_a_read(-1);
    ASSERT_TRUE(first) << "the extractor never started";
    const pid_t server = reader_server_pid();
    const auto groups = groups_of(server);
    if (groups.empty()) {
        end_reads_at_their_limit();
        (void)reading.get();
        GTEST_SKIP() << "no group can be made for a read here";
    }
    ASSERT_EQ(::kill(server, SIGKILL), 0);
    // The read is taken again by a fresh server, which starts after the
    // groups of the killed one are gone.
    const auto again = extractor_of_a_read(*first);
    end_reads_at_their_limit();
    (void)reading.get();
    ASSERT_TRUE(again) << "the read was not taken again";
    for (const auto& g : groups) EXPECT_FALSE(fs::exists(g)) << g;
    EXPECT_EQ(groups_of(server), std::vector<fs::path>{});
    expect_no_work_folder_left();
}

// On a kernel without Landlock the reader runs inside bubblewrap, and
// reads, work folders and all, go on as before.
TEST_F(ReaderConfinementTest, WithoutLandlockTheReaderRunsInBubblewrap) {
    const auto bwrap = platform::usable_bwrap();
    if (!bwrap) GTEST_SKIP() << "bubblewrap cannot run here";
    set_reader_without_landlock(true);
    struct Back {
        ~Back() { set_reader_without_landlock(false); }
    } back;
    read_scanned_page();

    const std::string cmdline =
        test::read_file(fmt::format("/proc/{}/cmdline", reader_server_pid()));
    EXPECT_TRUE(cmdline.starts_with(bwrap->string() + '\0')) << reader_server_pid();
    expect_no_work_folder_left();
}

// A reader server started here and spoken to as the launcher speaks to it:
// as `user` (through setpriv) when given, else as ourselves.
struct DirectServer {
    pid_t pid = -1;
    int control = -1;

    explicit DirectServer(std::optional<fs::path> setpriv) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return;
        const std::string program = reader_program_path().string();
        pid = ::fork();
        if (pid == 0) {
            ::dup2(pair[1], 0);
            std::vector<const char*> argv;
            if (setpriv)
                argv = {setpriv->c_str(), "--reuid=65534", "--regid=65534", "--clear-groups"};
            argv.push_back(program.c_str());
            argv.push_back("--server");
            argv.push_back(nullptr);
            const char* envp[] = {"PATH=/usr/bin:/bin", nullptr};
            ::execve(argv[0], const_cast<char* const*>(argv.data()), const_cast<char* const*>(envp));
            ::_exit(127);
        }
        ::close(pair[1]);
        control = pair[0];
    }
    // The host's socket closes: the server ends, and what it made with it.
    void end() {
        if (control >= 0) ::close(control);
        control = -1;
        if (pid > 0) ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
    ~DirectServer() { end(); }
};

// One read asked of a DirectServer: the file comes on `input`, which stays
// open until written, so the read waits on it meanwhile.
struct DirectRead {
    int reply = -1, input = -1, answer = -1, errors = -1;
    pid_t pid = -1;

    DirectRead(int control, const fs::path& work, const std::string& name = "a.txt") {
        int r[2], in[2], out[2], err[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, r) != 0 ||
            ::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
            ::pipe2(err, O_CLOEXEC) != 0)
            return;
        std::string fields;
        for (const std::string& f : {std::string("1073741824"), std::string("20"),
                                     std::string("text"), std::string("txt"), name, work.string()})
            fields += f + '\0';
        const int passed[4] = {r[1], in[0], out[1], err[1]};
        alignas(cmsghdr) char space[CMSG_SPACE(sizeof passed)] = {};
        iovec iov{fields.data(), fields.size()};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = space;
        msg.msg_controllen = sizeof space;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof passed);
        std::memcpy(CMSG_DATA(c), passed, sizeof passed);
        const bool sent = ::sendmsg(control, &msg, 0) == static_cast<ssize_t>(fields.size());
        for (int fd : passed) ::close(fd);
        reply = r[0];
        input = in[1];
        answer = out[0];
        errors = err[0];
        int32_t id = 0;
        if (sent && ::recv(reply, &id, sizeof id, 0) == static_cast<ssize_t>(sizeof id)) pid = id;
    }
    // Writes the file and answers what the read wrote.
    std::string finish(std::string_view text) {
        (void)!::write(input, text.data(), text.size());
        ::close(input);
        input = -1;
        std::string out;
        char buf[4096];
        for (ssize_t n; (n = ::read(answer, buf, sizeof buf)) > 0;)
            out.append(buf, static_cast<size_t>(n));
        int64_t end[2] = {};
        (void)!::recv(reply, end, sizeof end, 0);
        return out;
    }
    ~DirectRead() {
        for (int fd : {reply, input, answer, errors})
            if (fd >= 0) ::close(fd);
    }
};

// The pre-started server as an ordinary user, as the launcher speaks to it:
// its read leads user and pid namespaces of its own, though the server is
// not dumpable. The read waits on its input meanwhile, so it is seen
// confined and running.
TEST(ReaderServer, AnOrdinaryUsersReadGetsItsOwnNamespaces) {
    const auto setpriv = util::find_program("setpriv");
    if (::geteuid() != 0 || !setpriv) GTEST_SKIP() << "needs root and setpriv to become another user";
    test::TempDir work;
    ASSERT_EQ(::chown(work.path().c_str(), 65534, 65534), 0);
    DirectServer server(*setpriv);
    ASSERT_GT(server.pid, 0);
    DirectRead read(server.control, work.path());
    ASSERT_GT(read.pid, 0);

    // The pid is sent once the read's namespaces are settled.
    std::ifstream status(fmt::format("/proc/{}/status", read.pid));
    std::string line, ns_pids;
    while (std::getline(status, line))
        if (line.starts_with("NSpid:")) ns_pids = line;
    EXPECT_EQ(ns_pids, fmt::format("NSpid:\t{}\t1", read.pid));
    std::error_code ec;
    EXPECT_NE(fs::read_symlink(fmt::format("/proc/{}/ns/user", read.pid), ec),
              fs::read_symlink("/proc/self/ns/user"));

    // And it reads.
    EXPECT_NE(read.finish("hello").find("hello"), std::string::npos);
}

// The descriptors a process holds, by number, and what each names.
std::map<int, std::string> descriptors_of(pid_t pid) {
    std::map<int, std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
        std::error_code link_ec;
        out[std::stoi(e.path().filename().string())] = fs::read_symlink(e.path(), link_ec).string();
    }
    return out;
}

// The server's process that waits for the next request: a child of it, in
// its namespaces and groups, holding only /dev/null, the server's output
// and the hand-off socket. Nothing else of ours is named tavro-reader.
std::optional<pid_t> waiting_read(pid_t server, pid_t not_this) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& e : fs::directory_iterator("/proc")) {
            const std::string name = e.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const pid_t pid = static_cast<pid_t>(std::stol(name));
            auto s = process_state(pid);
            if (pid == not_this || !s || s->second != server || s->first == 'Z') continue;
            const auto fds = descriptors_of(pid);
            if (fds.size() == 4 && fds.count(3) && fds.at(3).starts_with("socket:")) return pid;
        }
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

// The next read's process is made before its request comes, and made
// anew for each read: it waits in namespaces and groups of its own holding
// nothing of the server's or of the read before, takes the next request
// (the read's pid is its pid), is capped at that read's memory, and it and
// its groups go when the host's socket closes.
TEST(ReaderServer, TheNextReadWaitsPreparedAndHoldsNothingOfTheLast) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to look into the server's processes";
    test::TempDir work;
    DirectServer server(std::nullopt);
    ASSERT_GT(server.pid, 0);
    std::vector<pid_t> reads;
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const auto waiting = waiting_read(server.pid, reads.empty() ? -1 : reads.back());
        ASSERT_TRUE(waiting) << "no process waits for the next read";
        const auto fds = descriptors_of(*waiting);
        EXPECT_EQ(fds.at(0), "/dev/null");
        // Not confined yet: the limits come with the request.
        rlimit memory{};
        ASSERT_EQ(::prlimit(*waiting, RLIMIT_AS, nullptr, &memory), 0);
        EXPECT_EQ(memory.rlim_max, RLIM_INFINITY);

        DirectRead read(server.control, work.path());
        ASSERT_EQ(read.pid, *waiting);
        reads.push_back(read.pid);
        // Its group holds it to the read's memory (three times it sanitised).
        const auto groups = groups_of(server.pid);
        for (const auto& g : groups) {
            std::error_code ec;
            if (!fs::exists(g / "memory.limit_in_bytes", ec)) continue;
            const std::string procs = test::read_file(g / "cgroup.procs");
            if (procs.find(std::to_string(read.pid)) == std::string::npos) continue;
            EXPECT_EQ(std::stoull(test::read_file(g / "memory.limit_in_bytes")),
                      (kSanitised ? 3ULL : 1ULL) << 30);
        }
        EXPECT_NE(read.finish("hello").find("hello"), std::string::npos);
    }
    const auto last = waiting_read(server.pid, reads.back());
    ASSERT_TRUE(last);
    const pid_t ended = server.pid;
    server.end();
    EXPECT_TRUE(ended_or_killed(*last));
    EXPECT_EQ(groups_of(ended), std::vector<fs::path>{});
}

// Whether `needle` is anywhere in the memory of `pid` that it can read and
// that holds pages (the sanitiser's vast shadow is left out by its size).
bool memory_holds(pid_t pid, std::string_view needle) {
    std::ifstream maps(fmt::format("/proc/{}/smaps", pid));
    const int mem = ::open(fmt::format("/proc/{}/mem", pid).c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(mem, 0) << std::strerror(errno);
    if (mem < 0) return false;
    struct Range {
        uint64_t from, to;
        bool readable;
    };
    std::optional<Range> range;
    bool found = false;
    std::string chunk;
    const auto search = [&](const Range& r) {
        if (!r.readable || r.to - r.from > (uint64_t{1} << 30)) return;
        constexpr uint64_t kChunk = 1 << 20;
        for (uint64_t at = r.from; at < r.to && !found; at += kChunk) {
            // Overlapping by the needle's length, so one across two chunks is seen.
            const uint64_t size = std::min(kChunk + needle.size(), r.to - at);
            chunk.resize(size);
            const ssize_t n = ::pread(mem, chunk.data(), size, static_cast<off_t>(at));
            if (n <= 0) continue;
            found = std::string_view(chunk.data(), static_cast<size_t>(n)).find(needle) !=
                    std::string_view::npos;
        }
    };
    for (std::string line; std::getline(maps, line) && !found;) {
        unsigned long long from = 0, to = 0, rss = 0;
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%llx-%llx %4s", &from, &to, perms) == 3) {
            range = Range{from, to, perms[0] == 'r'};
        } else if (range && std::sscanf(line.c_str(), "Rss: %llu kB", &rss) == 1) {
            if (rss > 0) search(*range);
            range.reset();
        }
    }
    ::close(mem);
    return found;
}

// The process that waits for the next read is forked from the server after
// the reads before it: it holds none of their names, a short one (kept
// whole inside a string) or long ones read beside another read (the second
// taken by a process forked for it at once), as root's server and as an
// ordinary user's.
TEST(ReaderServer, TheNextReadsProcessHoldsNoEarlierName) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to look into the server's processes";
    const auto setpriv = util::find_program("setpriv");
    // Text files, as the requests name them; the short one fits inside a string.
    const std::string short_name = "工资表.txt";
    const std::string long_names[] = {"二〇二六年第四季度全体员工工资与奖金明细表-机密.txt",
                                      "board-minutes-of-the-confidential-acquisition-talks.txt"};
    for (const bool ordinary_user : {false, true}) {
        SCOPED_TRACE(ordinary_user ? "ordinary user" : "root");
        if (ordinary_user && !setpriv) continue;
        test::TempDir work;
        if (ordinary_user) {
            ASSERT_EQ(::chown(work.path().c_str(), 65534, 65534), 0);
        }
        DirectServer server(ordinary_user ? setpriv : std::nullopt);
        ASSERT_GT(server.pid, 0);
        pid_t last = -1;
        {
            DirectRead read(server.control, work.path(), short_name);
            ASSERT_GT(read.pid, 0);
            EXPECT_NE(read.finish("hello").find("hello"), std::string::npos);
            last = read.pid;
        }
        auto waiting = waiting_read(server.pid, last);
        ASSERT_TRUE(waiting) << "no process waits for the next read";
        EXPECT_FALSE(memory_holds(*waiting, short_name));
        {
            DirectRead first(server.control, work.path(), long_names[0]);
            DirectRead second(server.control, work.path(), long_names[1]);
            ASSERT_GT(first.pid, 0);
            ASSERT_GT(second.pid, 0);
            EXPECT_NE(first.finish("one").find("one"), std::string::npos);
            EXPECT_NE(second.finish("two").find("two"), std::string::npos);
            last = second.pid;
        }
        waiting = waiting_read(server.pid, last);
        ASSERT_TRUE(waiting) << "no process waits for the next read";
        for (const std::string& name : {short_name, long_names[0], long_names[1]})
            EXPECT_FALSE(memory_holds(*waiting, name)) << name;
        // The scan itself finds a name that is there.
        EXPECT_TRUE(memory_holds(::getpid(), long_names[1]));
    }
}

// Folders of reads whose host has died go at the next start; those of live
// hosts stay, and a link planted in a dead read's folder is removed, never
// followed.
TEST(ReaderWork, TheFoldersOfDeadReadsAreSwept) {
    test::TempDir runtime;
    test::TempDir outside;
    test::write_file(outside / "keep.txt", "mine");
    const pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ASSERT_GT(dead, 0);
    ::waitpid(dead, nullptr, 0);

    const fs::path gone = runtime / fmt::format("reader-{}", dead);
    test::write_file(gone / "read-a" / "page.png", "x");
    fs::create_directories(gone / "read-a" / "deep" / "er");
    fs::create_directory_symlink(outside.path(), gone / "read-a" / "deep" / "link");
    fs::create_directories(runtime / fmt::format("reader-{}", ::getpid()) / "read-b");
    fs::create_directories(runtime / "reader-1" / "read-c");
    fs::create_directories(runtime / "pdf-ocr-old1");
    fs::last_write_time(runtime / "pdf-ocr-old1", fs::file_time_type::clock::now() - 2h);
    fs::create_directories(runtime / "pdf-ocr-new1");
    fs::create_directories(runtime / "instance.lock");

    EXPECT_EQ(sweep_dead_read_folders(runtime.path()), 2u);
    auto left = entries(runtime.path());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"instance.lock", "pdf-ocr-new1", "reader-1",
                                              fmt::format("reader-{}", ::getpid())}));
    EXPECT_EQ(test::read_file(outside / "keep.txt"), "mine");
}

// A host in another pid namespace sharing the runtime folder names its
// folder by pids that mean nothing here: its live read keeps its folder.
// Folders named in another namespace go only once unchanged for an hour.
TEST(ReaderWork, TheFolderOfALiveHostInAnotherPidNamespaceStays) {
    test::TempDir runtime;
    const fs::path shared = runtime / "tavro-qenta";
    // A pid no process has here, which the other host is given there.
    const pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ASSERT_GT(dead, 1);
    ::waitpid(dead, nullptr, 0);
    int ready[2], hold[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    const pid_t outer = ::fork();
    ASSERT_GE(outer, 0);
    if (outer == 0) {
        ::close(ready[0]);
        ::close(hold[1]);
        auto say = [&](const std::string& line) {
            (void)!::write(ready[1], line.data(), line.size());
            ::_exit(0);
        };
        if (::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) say("skip: no pid namespace");
        const pid_t init = ::fork();
        if (init != 0) {
            ::waitpid(init, nullptr, 0);
            ::_exit(0);
        }
        std::ofstream last("/proc/sys/kernel/ns_last_pid");
        last << dead - 1 << std::flush;
        if (!last) say("skip: no pid can be chosen");
        last.close();
        const pid_t host = ::fork();
        if (host != 0) {
            ::waitpid(host, nullptr, 0);
            ::_exit(0);
        }
        if (::getpid() != dead) say("skip: the pid was taken");
        ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
        auto base = read_work_base();
        if (!base) say("skip: " + base.error());
        (void)!::write(ready[1], base->c_str(), base->native().size());
        char byte;
        (void)!::read(hold[0], &byte, 1);  // until the sweep is done
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    std::string said(4096, '\0');
    const ssize_t n = ::read(ready[0], said.data(), said.size());
    ::close(ready[0]);
    said.resize(n > 0 ? static_cast<size_t>(n) : 0);
    if (said.empty() || said.starts_with("skip: ")) {
        ::close(hold[1]);
        ::waitpid(outer, nullptr, 0);
        GTEST_SKIP() << said;
    }
    const fs::path live = said;
    EXPECT_TRUE(live.filename().string().starts_with(fmt::format("reader-{}", dead))) << live;

    // Named in a namespace that is not this one: by age only.
    const fs::path idle = shared / fmt::format("reader-{}-1", dead);
    const fs::path recent = shared / fmt::format("reader-{}-2", dead);
    test::write_file(idle / "read-a" / "page.png", "x");
    fs::last_write_time(idle, fs::file_time_type::clock::now() - 2h);
    test::write_file(recent / "read-b" / "page.png", "x");
    fs::last_write_time(recent, fs::file_time_type::clock::now() - 50min);

    EXPECT_EQ(sweep_dead_read_folders(shared), 1u);
    EXPECT_TRUE(fs::is_directory(live)) << live;
    EXPECT_FALSE(fs::exists(idle));
    EXPECT_TRUE(fs::exists(recent / "read-b" / "page.png"));
    ::close(hold[1]);
    ::waitpid(outer, nullptr, 0);
}

// A read sets its own umask: folders it made that its owner may not list
// (0300) or write (0500), with files in them, go with its work folder, and
// the sweep after a killed host removes them too. Run as an ordinary user,
// whom the modes bind.
TEST(ReaderWork, FoldersOfAnyModeAReadMadeAreRemoved) {
    test::TempDir runtime;
    const pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ASSERT_GT(dead, 0);
    ::waitpid(dead, nullptr, 0);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(runtime.path().c_str(), 65534, 65534), 0);
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                                 ::setresuid(65534, 65534, 65534) != 0))
            ::_exit(10);
        // What a read leaves: a 0300 folder holding a 0500 one, each with a file.
        auto leave = [](const fs::path& work) {
            ::umask(0);
            if (::mkdir(work.c_str(), 0700) != 0) return false;
            const fs::path locked = work / "locked";
            const fs::path fixed = locked / "fixed";
            if (::mkdir(locked.c_str(), 0700) != 0 || ::mkdir(fixed.c_str(), 0700) != 0) return false;
            test::write_file(locked / "big.bin", std::string(1 << 20, 'x'));
            test::write_file(fixed / "page.png", "x");
            return ::chmod(fixed.c_str(), 0500) == 0 && ::chmod(locked.c_str(), 0300) == 0;
        };
        const fs::path work = runtime / "read-locked";
        if (!leave(work)) ::_exit(11);
        if (!remove_tree_beneath(work) || fs::exists(work)) ::_exit(12);
        const fs::path gone = runtime / fmt::format("reader-{}", dead);
        if (::mkdir(gone.c_str(), 0700) != 0 || !leave(gone / "read-a")) ::_exit(13);
        if (sweep_dead_read_folders(runtime.path()) != 1 || fs::exists(gone)) ::_exit(14);
        ::_exit(fs::is_empty(runtime.path()) ? 0 : 15);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // 12: the work folder stayed; 14: the sweep left the dead host's folder.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// However deep a read's folders go, its work folder goes whole, and a link
// at any depth is removed, never followed.
TEST(ReaderWork, AWorkFolderOfAnyDepthIsRemovedWhole) {
    test::TempDir runtime;
    test::TempDir outside;
    test::write_file(outside / "keep.txt", "mine");
    const fs::path work = runtime / "read-deep";
    fs::path at = work;
    for (int depth = 0; depth < 200; ++depth) {
        at /= "d";
        if (depth % 50 == 33) {
            test::write_file(at.parent_path() / "side" / "x" / "page.png", "x");
            fs::create_directory_symlink(outside.path(), at.parent_path() / "link");
        }
    }
    test::write_file(at / "bottom.txt", "x");

    EXPECT_TRUE(remove_tree_beneath(work));
    EXPECT_FALSE(fs::exists(work));
    EXPECT_EQ(test::read_file(outside / "keep.txt"), "mine");
    EXPECT_TRUE(fs::is_empty(runtime.path()));
}

}  // namespace
}  // namespace tq::office
