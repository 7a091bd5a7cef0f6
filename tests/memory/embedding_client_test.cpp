/*
 * Runs the local HTTP helper, the model choice, batch embedding and engine start against servers
 * living inside the test process. The LocalHttp tests talk to OllamaStandin, or to RawServer where
 * exact bytes on the wire matter. The EmbedClient tests share a fixture that overrides environment
 * variables and resets the client's process-wide state, so an engine found or a probe failed in
 * one test does not reach the next. The autostart tests place a fake `ollama` in a temporary
 * folder, point PATH at it, and the last one reads back what the launched program recorded.
 */
#include "memory/embedding_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <fmt/format.h>

#include "support/ollama_standin.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tq::memory;
using tq::test::OllamaStandin;
using tq::test::read_file;
using tq::test::TempDir;

// Sets (or unsets) an environment variable for one scope.
class ScopedEnv {
  public:
    // The old value is copied before setenv runs, because the pointer from getenv may stop being
    // valid once the variable changes. A null value unsets the variable, which is not the same as
    // setting it to "".
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    // Scopes on the same variable may be nested: each puts back what it found, so the inner one
    // must end first, as block scoping ensures.
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

  private:
    // The pointer is kept, not the text, so the name must outlive the object; the callers here
    // pass string literals.
    const char* name_;
    // Stays empty when the variable was not set, so that the destructor unsets it instead of
    // leaving an empty value behind.
    std::optional<std::string> old_;
};

// The client's process-wide state starts afresh in every test.
struct EmbedClient : ::testing::Test {
    // These members are built before the constructor body and destroyed after the destructor body,
    // so both state resets run with the overridden environment in place.
    ScopedEnv embed{"TAVRO_EMBED", nullptr};
    ScopedEnv ollama_env{"TAVRO_OLLAMA", nullptr};
    ScopedEnv model{"TAVRO_EMBED_MODEL", nullptr};
    // Keeps a failed probe from launching a program; the start test lifts this by unsetting the
    // variable for its own scope.
    ScopedEnv autostart{"TAVRO_EMBED_AUTOSTART", "0"};
    ScopedEnv exe{"TAVRO_OLLAMA_EXE", nullptr};
    EmbedClient() { reset_embed_client_state(); }
    // Besides the state, the options go back to their defaults, since the start test changes the
    // base address and the polling.
    ~EmbedClient() override {
        reset_embed_client_state();
        configure_embed_client({});
    }
};

// One-shot raw server on a loopback address: answers every connection with
// fixed bytes after reading the request head, and keeps what it read.
class RawServer {
  public:
    // The address structs are zeroed, so the port is 0 and the kernel picks a free one, which
    // getsockname then reads back. The thread starts only after bind and listen have worked;
    // otherwise ok() is false and nothing listens.
    RawServer(int family, std::string answer) : answer_(std::move(answer)) {
        fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (family == AF_INET6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        }
        ok_ = ok_ && ::listen(fd_, 4) == 0;
        sockaddr_storage st{};
        socklen_t len = sizeof st;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&st), &len);
        port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&st)->sin6_port
                                         : reinterpret_cast<sockaddr_in*>(&st)->sin_port);
        if (ok_) thread_ = std::thread([this] { serve(); });
    }
    // Shutting the listening socket down wakes a thread still blocked in accept, so join returns
    // even if no client ever connected.
    ~RawServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        if (thread_.joinable()) thread_.join();
    }
    bool ok() const { return ok_; }
    uint16_t port() const { return port_; }
    // Takes the lock because the serving thread writes the text. That thread stores the head
    // before it sends the answer, so a client that has its reply will find the request here.
    std::string received() const {
        std::lock_guard g(m_);
        return received_;
    }

  private:
    // Handles a single connection and then lets the thread end; a second request needs another
    // RawServer.
    void serve() {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string head;
        char buf[4096];
        // The whole text is searched after each read, since the blank line may arrive split over
        // two of them. Body bytes that come in the same read are kept too.
        while (head.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            head.append(buf, static_cast<size_t>(n));
        }
        {
            std::lock_guard g(m_);
            received_ = head;
        }
        for (size_t at = 0; at < answer_.size();) {
            // send may take fewer bytes than offered, hence the loop. MSG_NOSIGNAL turns a client
            // that has hung up into an error return instead of a SIGPIPE that would end the test
            // program.
            const ssize_t n = ::send(c, answer_.data() + at, answer_.size() - at, MSG_NOSIGNAL);
            if (n <= 0) break;
            at += static_cast<size_t>(n);
        }
        ::close(c);
    }
    int fd_;
    bool ok_ = false;
    uint16_t port_ = 0;
    std::string answer_;
    // Mutable so that the const received() can lock it.
    mutable std::mutex m_;
    std::string received_;
    std::thread thread_;
};

// head_extra must be empty or made of full header lines that each end in CRLF, because the blank
// line closing the head follows it directly. With no length header added, an unchunked body ends
// when the connection closes.
std::string http_answer(std::string_view head_extra, std::string_view body) {
    return fmt::format("HTTP/1.1 200 OK\r\n{}\r\n{}", head_extra, body);
}

TEST(LocalHttp, DecodesChunkedBodies) {
    // Sizes are hexadecimal: 1a is 26, the length of this text.
    const std::string data(26, 'z');
    EXPECT_EQ(decode_chunked("1a\r\n" + data + "\r\n0\r\n\r\n"), data);
    // A plus sign before the size and an empty line between chunks are tolerated.
    EXPECT_EQ(decode_chunked("+3\r\nabc\r\n\r\n2\r\nde\r\n0\r\n\r\n"), "abcde");
    // A size line with an extension gives an empty result, not the chunk's data.
    EXPECT_EQ(decode_chunked("3;ext=1\r\nabc\r\n0\r\n\r\n"), "");
    // The size a promises ten bytes but five follow; the result is empty, not the part that
    // arrived.
    EXPECT_EQ(decode_chunked("a\r\nshort"), "");
}

TEST(LocalHttp, SpeaksPlainHttpOverItsOwnConnection) {
    OllamaStandin ollama;
    ollama.set_models({"bge-m3:567m"});
    // The same request must give the same result with a plain and a chunked body. The base ends in
    // a slash here, which must not spoil the request path.
    for (bool chunked : {false, true}) {
        ollama.set_chunked(chunked);
        auto r = local_http_request("GET", ollama.base_url() + "/", "/api/tags", std::nullopt, 3);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body["models"][0]["name"], "bge-m3:567m");
    }
    const auto sent = ollama.server().requests().back();
    EXPECT_EQ(sent.header("host"), fmt::format("127.0.0.1:{}", ollama.server().port()));
    // A request without a body still states its length as zero.
    EXPECT_EQ(sent.header("content-length"), "0");
    EXPECT_EQ(sent.header("connection"), "close");
    EXPECT_EQ(sent.header("content-type"), "application/json");

    ollama.fail_with("/api/tags", 503);
    auto failed = local_http_request("GET", ollama.base_url(), "/api/tags", std::nullopt, 3);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, 503);  // the status is the caller's to judge
}

TEST(LocalHttp, RefusesWhatItCannotSpeak) {
    // In turn: another scheme, a port that is no number, a port above 65535, a bracketed address
    // without a port, and an empty base.
    const std::vector<std::string> bases = {"https://127.0.0.1:11434", "http://127.0.0.1:port",
                                            "http://127.0.0.1:70000", "http://[::1]", ""};
    for (const auto& base : bases)
        EXPECT_FALSE(local_http_request("GET", base, "/api/tags", std::nullopt, 1)) << base;

    // The extension on the size line makes the body decode to an empty text, as in the decoder
    // test, and an empty text is not valid JSON.
    RawServer no_json(AF_INET, http_answer("Transfer-Encoding: chunked\r\n", "3;x=y\r\n{}\r\n0\r\n\r\n"));
    EXPECT_FALSE(local_http_request("GET", fmt::format("http://127.0.0.1:{}", no_json.port()), "/", std::nullopt, 2));

    // The head is not closed by a blank line, so the braces after the status line do not count as
    // a body.
    RawServer no_head(AF_INET, "HTTP/1.1 200 OK\r\n{}");
    EXPECT_FALSE(local_http_request("GET", fmt::format("http://127.0.0.1:{}", no_head.port()), "/", std::nullopt, 2));
}

TEST(LocalHttp, Ipv6LiteralKeepsItsBracketsInHost) {
    RawServer server(AF_INET6, http_answer("", "{\"ok\":true}"));
    // Binding fails on hosts without an IPv6 loopback, where the test has nothing to talk to.
    if (!server.ok()) GTEST_SKIP() << "no IPv6 loopback here";
    auto r = local_http_request("POST", fmt::format("http://[::1]:{}", server.port()), "/api/embed",
                                std::string_view("{\"a\":1}"), 2);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->body["ok"], true);
    const std::string head = server.received();
    EXPECT_NE(head.find(fmt::format("\r\nHost: [::1]:{}\r\n", server.port())), std::string::npos) << head;
    EXPECT_TRUE(head.starts_with("POST /api/embed HTTP/1.1\r\n"));
    // The body {"a":1} is seven bytes long.
    EXPECT_NE(head.find("\r\nContent-Length: 7\r\n"), std::string::npos);
}

TEST(LocalHttp, SixteenMebibytesAndNotOneByteMore) {
    const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
    const std::string json = "{\"models\":[]}";
    std::string exact = head + json;
    // The limit counts head and body together. Trailing spaces fill the answer up to it and leave
    // the JSON valid, so the 13 bytes of real content still parse; the second round adds a single
    // space and must fail.
    exact.resize(kLocalHttpMaxResponse, ' ');
    OllamaStandin ollama;
    ollama.set_raw("/api/tags", exact);
    auto ok = local_http_request("GET", ollama.base_url(), "/api/tags", std::nullopt, 10);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_TRUE(ok->body["models"].empty());

    ollama.set_raw("/api/tags", exact + " ");
    EXPECT_FALSE(local_http_request("GET", ollama.base_url(), "/api/tags", std::nullopt, 10));
}

TEST(LocalHttp, ReadTimesOutOnASilentEngine) {
    OllamaStandin ollama;
    // The answer comes after three seconds, well past the one-second timeout given below.
    ollama.set_delay(3s);
    EXPECT_FALSE(local_http_request("GET", ollama.base_url(), "/api/tags", std::nullopt, 1));
}

TEST_F(EmbedClient, EnvironmentSwitchesAndBaseAddress) {
    {
        // The switch is compared without surrounding spaces and without regard to case.
        ScopedEnv off("TAVRO_EMBED", "  Hash ");
        EXPECT_EQ(ensure_embed_engine(), std::nullopt);
    }
    {
        // Both the spaces and the final slash are stripped, so paths can be appended directly.
        ScopedEnv slash("TAVRO_OLLAMA", " http://127.0.0.1:11434/ ");
        EXPECT_EQ(ollama_base_url(), "http://127.0.0.1:11434");
    }
    EXPECT_EQ(ollama_base_url(), "http://127.0.0.1:11434");
    {
        // Set but empty gives an empty base, whereas unset gives the default address checked just
        // above.
        ScopedEnv empty("TAVRO_OLLAMA", "");
        EXPECT_EQ(ollama_base_url(), "");
    }
    OllamaStandin ollama;
    ollama.set_models({"bge-m3"});
    ScopedEnv on("TAVRO_EMBED", "1");
    // The string behind c_str() is a temporary, which is enough here because setenv copies the
    // value before the statement ends.
    ScopedEnv at("TAVRO_OLLAMA", ollama.base_url().c_str());
    EXPECT_EQ(ensure_embed_engine(), (EmbedEngine{ollama.base_url(), "bge-m3"}));
}

TEST_F(EmbedClient, PicksThePreferredInstalledModel) {
    OllamaStandin ollama;
    using Models = std::vector<std::string>;
    // Preference beats the listed order: bge-m3 wins though it comes second. A known name inside a
    // longer one, as in my-nomic-embed-text, does not match, and a chat model alongside is passed
    // over.
    const std::vector<std::pair<Models, std::optional<std::string>>> cases = {
        {{"nomic-embed-text:latest", "bge-m3:567m"}, "bge-m3:567m"},
        {{"my-nomic-embed-text"}, std::nullopt},
        {{"llama3:8b", "all-minilm"}, "all-minilm"},
        {{}, std::nullopt},
    };
    for (const auto& [models, want] : cases) {
        ollama.set_models(models);
        auto engine = pick_embed_model(ollama.base_url());
        EXPECT_EQ(engine ? std::optional(engine->model) : std::nullopt, want);
    }
    ollama.fail_with("/api/tags", 500);
    // Naming a model does not help when the model list cannot be fetched: the pick still comes
    // back empty.
    ScopedEnv forced("TAVRO_EMBED_MODEL", "x");
    EXPECT_EQ(pick_embed_model(ollama.base_url()), std::nullopt);
}

TEST_F(EmbedClient, EmbedsBatchesAndRefusesMismatchedAnswers) {
    OllamaStandin ollama;
    ollama.set_models({"bge-m3:567m"});
    ScopedEnv at("TAVRO_OLLAMA", ollama.base_url().c_str());
    // An empty batch is a success with no vectors, distinct from nullopt for failure, and it does
    // not even look for an engine, as the count of zero shows.
    EXPECT_EQ(embed_texts({}), std::vector<std::vector<float>>{});
    EXPECT_EQ(ollama.count("/api/tags"), 0u);

    auto v = embed_texts({"abc", "xyz zz"});
    ASSERT_TRUE(v);
    ASSERT_EQ(v->size(), 2u);
    for (const auto& vec : *v) {
        double sum = 0;
        // The squares add up to about 1, so the vectors come back with unit length.
        for (float x : vec) sum += double(x) * x;
        EXPECT_NEAR(sum, 1.0, 1e-5);
    }

    // One vector for two texts must fail the whole batch, as it cannot be told which text it
    // belongs to.
    ollama.set_single_embedding(true);
    EXPECT_EQ(embed_texts({"a", "b"}), std::nullopt);
    ollama.set_single_embedding(false);
    // Each vector is as long as its text, so "a" gets one dimension and "bb" two; a batch of mixed
    // lengths is refused.
    ollama.set_embedder([](std::string_view t) { return std::vector<float>(t.size(), 1.0f); });
    EXPECT_EQ(embed_texts({"a", "bb"}), std::nullopt);
    ollama.fail_with("/api/embed", 500);
    EXPECT_EQ(embed_texts({"a"}), std::nullopt);
    // The engine stays found: no new model check.
    EXPECT_EQ(ollama.count("/api/tags"), 1u);
}

TEST_F(EmbedClient, NamedModelThatIsNotInstalledFailsTheEmbedding) {
    OllamaStandin ollama;
    ollama.set_models({"bge-m3"});
    ScopedEnv at("TAVRO_OLLAMA", ollama.base_url().c_str());
    ScopedEnv forced("TAVRO_EMBED_MODEL", " custom-embed ");
    // A named model is taken as given, spaces trimmed, although the engine lists only bge-m3. The
    // missing model shows up later, when a text is embedded.
    EXPECT_EQ(ensure_embed_engine(), (EmbedEngine{ollama.base_url(), "custom-embed"}));
    EXPECT_EQ(embed_texts({"a"}), std::nullopt);
}

TEST_F(EmbedClient, FailedProbeIsRememberedForThirtySeconds) {
    OllamaStandin ollama;
    ScopedEnv at("TAVRO_OLLAMA", ollama.base_url().c_str());
    EXPECT_EQ(ensure_embed_engine(), std::nullopt);
    // The model is there now, but the second call falls within the thirty seconds and repeats the
    // remembered failure, so the list is requested once in total.
    ollama.set_models({"bge-m3"});
    EXPECT_EQ(ensure_embed_engine(), std::nullopt);
    EXPECT_EQ(ollama.count("/api/tags"), 1u);
}

// ---------------------------------------------------------------- autostart

fs::path fake_program() {
    // Two steps up from this source file's folder path lead to the folder holding helpers, so the
    // source tree must be present when the test runs.
    return fs::path(__FILE__).parent_path().parent_path() / "helpers" / "fake_ollama.sh";
}

// The fake engine program installed as `ollama` in a folder of its own.
struct FakeEngineDir {
    TempDir dir;
    // Must stay below dir, since members are initialised in order and this one uses it.
    fs::path bin = dir / "bin";
    FakeEngineDir() {
        fs::create_directories(bin);
        // The modes are set outright so that the umask or the mode of the copied file does not
        // decide whether the program is accepted.
        fs::permissions(bin, fs::perms(0755));
        fs::copy_file(fake_program(), bin / "ollama");
        fs::permissions(bin / "ollama", fs::perms(0755));
    }
};

TEST_F(EmbedClient, FindsTheEngineProgramOnlyInSafePlaces) {
    FakeEngineDir fake;
    // An empty and a relative entry come first; the program must be found through the absolute
    // one.
    const std::string dirs = fmt::format(":relative:{}", fake.bin.string());
    ScopedEnv path("PATH", dirs.c_str());
    EXPECT_EQ(find_ollama_exe(), fake.bin / "ollama");

    // A program its group may write to is refused.
    fs::permissions(fake.bin / "ollama", fs::perms(0775));
    EXPECT_EQ(find_ollama_exe(), std::nullopt);
    fs::permissions(fake.bin / "ollama", fs::perms(0755));
    // The program has its strict mode back, so this refusal comes from the folder alone, which
    // anyone may write to.
    fs::permissions(fake.bin, fs::perms(0777));
    EXPECT_EQ(find_ollama_exe(), std::nullopt);
    fs::permissions(fake.bin, fs::perms(0755));

    {
        // A named program that does not exist ends the search; the good one still on PATH is not
        // used instead.
        ScopedEnv named("TAVRO_OLLAMA_EXE", (fake.dir / "missing").c_str());
        EXPECT_EQ(find_ollama_exe(), std::nullopt);
    }
    {
        ScopedEnv named("TAVRO_OLLAMA_EXE", (" " + (fake.bin / "ollama").string() + " ").c_str());
        EXPECT_EQ(find_ollama_exe(), fake.bin / "ollama");
    }
    ScopedEnv none("PATH", "bin:.");
    EXPECT_EQ(find_ollama_exe(), std::nullopt);
}

// Follows one whole start: the first probe fails, the client launches the fake program, that
// program writes the marker, the helper thread sees it and lets the model list succeed, and the
// client's polling then finds the engine.
TEST_F(EmbedClient, StartsTheEngineDetachedAndWaitsForIt) {
    FakeEngineDir fake;
    const fs::path marker = fake.dir / "started";
    OllamaStandin ollama;
    ollama.set_models({"bge-m3"});
    ollama.fail_with("/api/tags", 500);
    // The engine "comes up" once the program has run.
    std::atomic<bool> stop{false};
    std::thread up([&] {
        while (!stop && !fs::exists(marker)) std::this_thread::sleep_for(10ms);
        ollama.fail_with("/api/tags", 0);
    });
    // Forty rounds of 50 ms bound the pauses to about two seconds. The default base is replaced
    // rather than TAVRO_OLLAMA, which the fixture leaves unset.
    configure_embed_client({.default_base = ollama.base_url(), .poll_pause = 50ms, .poll_rounds = 40});
    ScopedEnv path("PATH", fake.bin.c_str());
    ScopedEnv allowed("TAVRO_EMBED_AUTOSTART", nullptr);
    ScopedEnv mark("FAKE_OLLAMA_MARKER", marker.c_str());

    // A descriptor this process holds (like the instance lock) must not leak.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);  // no O_CLOEXEC on purpose
    // The link text identifies the pipe itself, whatever descriptor number it might have in
    // another process, so it can be searched for in the record.
    const std::string pipe_id = fs::read_symlink(fmt::format("/proc/self/fd/{}", fds[0])).string();

    auto engine = ensure_embed_engine();
    // Ends the helper thread even if the marker never appeared. It is joined ahead of the ASSERTs
    // below, because leaving the test with a joinable thread would terminate the program.
    stop = true;
    up.join();
    ::close(fds[0]);
    ::close(fds[1]);
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->model, "bge-m3");

    const std::string record = read_file(marker);
    EXPECT_NE(record.find("args: serve\n"), std::string::npos) << record;
    // The launched program gets the standard address, although the probes in this test go to the
    // port of the test server.
    EXPECT_NE(record.find("host: 127.0.0.1:11434\n"), std::string::npos) << record;
    EXPECT_EQ(record.find(pipe_id), std::string::npos) << record;
    // Field 6 of /proc/PID/stat is the session; it must not be ours.
    const size_t stat_at = record.find("stat: ");
    ASSERT_NE(stat_at, std::string::npos);
    // The program name stands in parentheses and may contain spaces, so parsing starts two
    // characters past the closing one, at field 3. The four values read are then fields 3 to 6.
    const std::string after_comm = record.substr(record.find(')', stat_at) + 2);
    int pgrp = 0, session = 0;
    char state = 0;
    int ppid = 0;
    ASSERT_EQ(std::sscanf(after_comm.c_str(), "%c %d %d %d", &state, &ppid, &pgrp, &session), 4);
    EXPECT_NE(session, ::getsid(0));
}

}  // namespace
