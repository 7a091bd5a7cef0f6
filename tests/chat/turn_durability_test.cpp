// A burst of chat turns against the headless host, which is then killed with
// SIGKILL in the middle of it: every turn the host acknowledged must come back
// at the next start, from the database road and from the files alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chat/session_store.hpp"
#include "support/model_standins.hpp"
#include "support/temp_dir.hpp"
#include "util/http_client.hpp"
#include "util/process.hpp"

extern char** environ;

namespace tq::chat {
namespace {

using HostJson = nlohmann::json;

struct Host {
    util::PipedChild child;
    std::string origin;
    std::string key;
};

std::string read_line(int fd) {
    std::string line;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
}

Host start_host(const std::filesystem::path& data) {
    util::Environment env;
    for (char** e = environ; *e; ++e) {
        std::string_view kv = *e;
        const size_t eq = kv.find('=');
        if (eq == std::string_view::npos) continue;
        env.emplace_back(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
    env.emplace_back("TAVRO_QENTA_DATA_DIR", data.string());
    env.emplace_back("TQ_HEADLESS_STATE", "1");
    env.emplace_back("TAVRO_KB_WARM", "0");
    auto child = util::spawn_piped({TQ_HEADLESS_PATH}, env);
    EXPECT_TRUE(child) << (child ? "" : child.error());
    if (!child) return {};
    Host host;
    host.child = std::move(*child);
    const HostJson hello = HostJson::parse(read_line(host.child.stdout_fd.get()), nullptr, false);
    if (hello.is_object()) {
        host.origin = hello.value("origin", "");
        host.key = hello.value("key", "");
    }
    return host;
}

// One command through the page bridge; the reply, or null when the host
// gave none (it was killed while the call was out).
HostJson invoke(const Host& host, uint64_t id, const std::string& cmd, const HostJson& args) {
    util::HttpRequest req;
    req.method = "POST";
    req.url = host.origin + "/__shell/invoke";
    req.reach = util::Reach::ThisMachine;  // the headless host
    req.headers = {{"Content-Type", "application/json"}, {"Origin", host.origin}};
    req.body = HostJson{{"key", host.key}, {"id", id}, {"cmd", cmd}, {"args", args}}.dump();
    req.total_timeout = std::chrono::seconds(60);
    req.proxy = util::ProxyChoice::direct();
    auto res = util::HttpClient().send(req);
    if (!res || res->status != 200) return nullptr;
    return HostJson::parse(res->body, nullptr, false);
}

struct Acked {
    std::string session_id;
    std::string user_text;
    std::string answer_id;
};

bool holds_turn(const std::vector<ChatSession>& sessions, const Acked& a) {
    for (const auto& s : sessions) {
        if (s.id != a.session_id) continue;
        for (size_t i = 0; i + 1 < s.turns.items().size(); ++i)
            if (s.turns.items()[i].role == "user" && s.turns.items()[i].text == a.user_text &&
                s.turns.items()[i + 1].id == a.answer_id)
                return true;
    }
    return false;
}

TEST(TurnDurability, EveryAcknowledgedTurnSurvivesKillDuringABurst) {
    test::ModelStandin models;
    test::TempDir dir;
    test::write_file(dir / "models.json",
                     HostJson::array({{{"id", "standin"}, {"name", "Stand-in"}, {"kind", "ollama"},
                                   {"baseUrl", models.base_url()}, {"model", "standin-1"}, {"active", true}}})
                         .dump());
    Host host = start_host(dir.path());
    ASSERT_FALSE(host.origin.empty());

    // Plain and agent turns side by side, each sender on its own session, so
    // saves of different sessions interleave; the kill comes once enough
    // turns were acknowledged while the senders are still mid-turn.
    constexpr int kSenders = 4;
    constexpr size_t kKillAfter = 24;
    std::mutex mu;
    std::vector<Acked> acked;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> next_id{1};
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
            const std::string session = "burst-" + std::to_string(s);
            for (int n = 0; !stop; ++n) {
                const std::string text = session + " turn " + std::to_string(n);
                HostJson reply = invoke(host, next_id++, "send_chat",
                                    {{"sessionId", session}, {"text", text}, {"enableTools", s % 2 == 1}});
                if (!reply.is_object()) return;  // the host is gone
                if (!reply.value("ok", false)) {
                    ADD_FAILURE() << reply.dump();
                    return;
                }
                const HostJson& turns = reply["value"]["turns"];
                std::lock_guard lock(mu);
                acked.push_back({session, text, turns.back().value("id", "")});
            }
        });
    }
    for (;;) {
        {
            std::lock_guard lock(mu);
            if (acked.size() >= kKillAfter) break;
        }
        if (util::child_has_ended(host.child.pid)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    util::kill_and_reap(host.child.pid);
    stop = true;
    for (auto& t : senders) t.join();

    ASSERT_GE(acked.size(), kKillAfter);
    // The files first: the start-up load brings the rows up to date from them.
    const std::vector<ChatSession> from_files = load_session_store(dir.path());
    const std::vector<ChatSession> from_db = *with_all_turns(dir.path(), load_session_list(dir.path()), MissingTurns::fail);
    for (const auto& a : acked) {
        EXPECT_TRUE(holds_turn(from_db, a)) << a.user_text;
        EXPECT_TRUE(holds_turn(from_files, a)) << a.user_text;
    }
}

}  // namespace
}  // namespace tq::chat
