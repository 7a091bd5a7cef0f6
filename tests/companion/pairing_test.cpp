// Pairing with the six-digit code and the token lockout, with a clock the
// test moves; the device file as stored.
#include "companion/pairing.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "companion/hub.hpp"
#include "companion/status.hpp"
#include "companion/stores.hpp"
#include "core/shell_hooks.hpp"
#include "gateway_fixture.hpp"
#include "support/temp_dir.hpp"
#include "util/crypto.hpp"

namespace tq::companion::test {
namespace {

std::string code_in_force(CompanionHub& hub) { return hub.state.lock()->pair_code->code; }

TEST_F(GatewayTest, PairingCodeLifecycle) {
    auto pair = [&](const std::string& code) { return post("/api/pair", {{"code", code}}); };
    EXPECT_EQ(pair("123456").json()["error"], kNoPairCode);

    // In force up to and including its last second; the next second the status drops it.
    create_pair_code(hub());
    const int64_t expires = hub().state.lock()->pair_code->expires_at_unix;
    EXPECT_EQ(expires, now() + 300);
    set_now(expires);
    auto paired = pair("  " + code_in_force(hub()) + " ");
    EXPECT_EQ(paired.status, 200) << paired.body;
    EXPECT_EQ(paired.json()["token"].get<std::string>().size(), 64u);
    EXPECT_FALSE(hub().state.lock()->pair_code.has_value());  // one phone per code

    create_pair_code(hub());
    std::string code = code_in_force(hub());
    set_now(now() + 301);
    EXPECT_EQ(pair(code).json()["error"], kNoPairCode);

    // Four wrong codes, then the right one pairs; five wrong codes void it
    // for the address that sent them, which is told so from then on, and
    // for no other.
    for (int wrong_first : {4, 5}) {
        create_pair_code(hub());
        code = code_in_force(hub());
        const std::string wrong = code == "999999" ? "100000" : "999999";
        for (int i = 1; i <= wrong_first; ++i)
            EXPECT_EQ(pair(wrong).json()["error"], i < 5 ? kPairCodeWrong : kPairCodeVoided);
        EXPECT_EQ(pair(code).json()["error"],
                  wrong_first == 4 ? json::Json() : json::Json(kPairCodeVoided));
    }
    RawClient other(port, "127.0.0.2");
    const std::string body = json::write_compact(json::Json{{"code", code}});
    other.send(
        fmt::format("POST /api/pair HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: {}\r\n\r\n{}",
                    port, body.size(), body));
    EXPECT_EQ(parse_reply(other.read_all()).status, 200);
}

TEST_F(GatewayTest, PairingIsRefusedFromAnotherOrigin) {
    create_pair_code(hub());
    auto reply = request("POST", "/api/pair", json::write_compact(json::Json{{"code", code_in_force(hub())}}),
                         {"Origin: null"});
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.json()["error"], "跨站 CSRF 拦截：拒绝来自 null 的跨源写请求");
    EXPECT_TRUE(hub().state.lock()->pair_code.has_value());
}

TEST_F(GatewayTest, DeviceNames) {
    struct Case {
        json::Json body;
        std::string name;
    };
    const std::vector<Case> cases = {
        {{{"deviceName", std::string(50, 'n')}}, std::string(40, 'n')},
        {{{"deviceName", "   "}}, std::string(kDefaultDeviceName)},
        {{{"name", "Only name"}}, "Only name"},
        {{{"deviceName", 7}, {"name", "ignored"}}, std::string(kDefaultDeviceName)},
    };
    for (const auto& c : cases) {
        create_pair_code(hub());
        json::Json body = c.body;
        body["code"] = code_in_force(hub());
        EXPECT_EQ(post("/api/pair", body).json()["device"]["name"], c.name) << c.body.dump();
    }
}

TEST_F(GatewayTest, TheEleventhPairingPushesOutTheFirstDevice) {
    std::vector<std::string> tokens;
    for (int i = 0; i < 11; ++i) tokens.push_back(pair_phone("Phone " + std::to_string(i)));
    EXPECT_EQ(get("/api/hello", tokens[0]).status, 401);
    EXPECT_EQ(get("/api/hello", tokens[1]).status, 200);
    EXPECT_EQ(hub().state.lock()->devices.size(), 10u);
}

// The block stops guessing from one key and nothing else: a valid token
// still passes, even from the blocked key.
TEST_F(GatewayTest, TwentyWrongGuessesBlockGuessingFromThatKeyForTenMinutes) {
    const std::string token = pair_phone();
    const std::string wrong(64, 'f');
    auto pair = [&] {
        create_pair_code(hub());
        return post("/api/pair", {{"code", code_in_force(hub())}}).json();
    };
    for (int i = 0; i < 15; ++i) ASSERT_EQ(get("/api/hello", wrong).status, 401);
    // Wrong codes count as guesses too.
    create_pair_code(hub());
    const std::string bad_code = code_in_force(hub()) == "999999" ? "100000" : "999999";
    for (int i = 0; i < 4; ++i) EXPECT_EQ(post("/api/pair", {{"code", bad_code}}).json()["error"], kPairCodeWrong);
    EXPECT_EQ(get("/api/hello", token).status, 200);
    EXPECT_EQ(get("/api/hello", wrong).status, 401);  // the twentieth
    EXPECT_EQ(get("/api/hello", token).status, 200);  // a valid token is never refused
    // Blocked: a pairing is refused before the code is looked at, so the code stays.
    create_pair_code(hub());
    const std::string code = code_in_force(hub());
    EXPECT_EQ(post("/api/pair", {{"code", code}}).json()["error"], kTooManyGuesses);
    EXPECT_TRUE(hub().state.lock()->pair_code->wrong_tries.empty());
    set_now(now() + 599);
    EXPECT_EQ(post("/api/pair", {{"code", code}}).json()["error"], kTooManyGuesses);
    set_now(now() + 1);
    EXPECT_EQ(pair()["ok"], true);
    // Counting starts again from nothing.
    for (int i = 0; i < 19; ++i) ASSERT_EQ(get("/api/hello", wrong).status, 401);
    EXPECT_EQ(pair()["ok"], true);
}

// Everything the relay carries arrives from the loopback address; it is
// counted under a key of its own, told apart by the mark only this process
// and its relay client know.
TEST_F(GatewayTest, RelayedGuessesAndLocalOnesAreCountedApart) {
    const std::string wrong(64, 'f');
    const std::string relayed = std::string(kRelayMarkHeader) + ": " + hub().relay_mark;
    auto pair = [&](std::vector<std::string> headers) {
        create_pair_code(hub());
        return request("POST", "/api/pair", json::write_compact(json::Json{{"code", code_in_force(hub())}}), headers)
            .json();
    };
    // Local guessing with a forged mark is still local guessing.
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(request("GET", "/api/hello", {}, {"Authorization: Bearer " + wrong, std::string(kRelayMarkHeader) + ": forged"}).status,
                  401);
    EXPECT_EQ(pair({})["error"], kTooManyGuesses);
    EXPECT_EQ(pair({relayed})["ok"], true);
    EXPECT_EQ(hub().state.lock()->devices.back().ip, "127.0.0.1");

    set_now(now() + 600);
    // Every relayed phone shares one key, so wrong tokens through the relay
    // shut nobody out of relayed pairing.
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(request("GET", "/api/hello", {}, {"Authorization: Bearer " + wrong, relayed}).status, 401);
    EXPECT_EQ(pair({relayed})["ok"], true);
    // Nor do wrong codes: after five each code is voided for the relay, and
    // that is all; a phone on the LAN still pairs with it.
    for (int round = 0; round < 5; ++round) {
        create_pair_code(hub());
        const std::string code = code_in_force(hub());
        const std::string bad = code == "999999" ? "100000" : "999999";
        for (int i = 0; i < 4; ++i)
            ASSERT_EQ(request("POST", "/api/pair", json::write_compact(json::Json{{"code", bad}}),
                              {relayed})
                          .json()["error"],
                      kPairCodeWrong);
        for (const std::string& sent : {bad, code})
            ASSERT_EQ(request("POST", "/api/pair", json::write_compact(json::Json{{"code", sent}}),
                              {relayed})
                          .json()["error"],
                      kPairCodeVoided);
        EXPECT_EQ(post("/api/pair", {{"code", code}}).json()["ok"], true);
    }
    EXPECT_EQ(pair({relayed})["ok"], true);
    EXPECT_EQ(pair({})["ok"], true);
}

TEST_F(GatewayTest, TheDeviceFileKeepsOnlyTheTokensHash) {
    const std::string token = pair_phone("Desk phone");
    const auto file = h.data_dir() / kDevicesFile;
    const std::string text = tq::test::read_file(file);
    EXPECT_EQ(text.find(token), std::string::npos);
    auto stored = json::parse(text);
    ASSERT_TRUE(stored && stored->size() == 1u);
    const json::Json& d = (*stored)[0];
    std::vector<std::string> keys;
    for (auto& [k, v] : d.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "tokenHash", "pairedAt", "lastSeen", "ip"}));
    EXPECT_EQ(d["tokenHash"], util::sha256_hex(token));
    EXPECT_EQ(d["ip"], "127.0.0.1");
    EXPECT_TRUE(d["id"].get<std::string>().starts_with("dev_"));

    // Checks move lastSeen in memory only.
    set_now(now() + 60);
    ASSERT_EQ(get("/api/hello", token).status, 200);
    EXPECT_EQ(tq::test::read_file(file), text);

    EXPECT_EQ(post("/api/unpair", json::Json::object(), token).status, 200);
    EXPECT_EQ(tq::test::read_file(file), "[]");
    EXPECT_EQ(get("/api/hello", token).status, 401);
}

// What the desktop is told while the test runs.
struct PairCodeEvents : core::EventSink {
    std::mutex mu;
    std::vector<json::Json> seen;
    void emit(std::string_view name, const nlohmann::ordered_json& payload) override {
        std::lock_guard lock(mu);
        if (name == "companion:pairCode") seen.push_back(payload);
    }
};

// One pairing request from loopback address `from`; the error text, or "" when paired.
std::string pair_from(uint16_t port, const std::string& from, const std::string& code) {
    RawClient client(port, from.c_str());
    const std::string body = json::write_compact(json::Json{{"code", code}});
    client.send(fmt::format("POST /api/pair HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: {}\r\n\r\n{}",
                            port, body.size(), body));
    const json::Json reply = parse_reply(client.read_all()).json();
    return reply.value("ok", false) ? std::string() : reply.value("error", std::string("?"));
}

// Loopback addresses stand for a crowd of LAN hosts, each with its own tries.
// However many addresses guess, one code is compared with at most
// kMaxWrongCodesInAll distinct wrong codes; then a fresh code is shown and
// the desktop told why, up to kMaxReplacedCodes times per code it asked for.
// Repeats of one wrong code (neighbours' mistakes) void nothing.
TEST_F(GatewayTest, ACrowdOfAddressesGuessesOnlyABoundedShareOfACode) {
    auto events = std::make_shared<PairCodeEvents>();
    core::install_event_sink(events);
    struct Uninstall {
        ~Uninstall() { core::install_event_sink(nullptr); }
    } uninstall;

    create_pair_code(hub());
    std::string shown = code_in_force(hub());
    const std::string same_wrong = shown == "999999" ? "999998" : "999999";
    for (int host = 1; host <= 10; ++host)
        for (int i = 0; i < 4; ++i)
            ASSERT_EQ(pair_from(port, fmt::format("127.0.1.{}", host), same_wrong), kPairCodeWrong);
    EXPECT_EQ(code_in_force(hub()), shown);

    int next_guess = 100000;
    int next_host = 1;
    // Guesses from fresh addresses, four each (below one address's void),
    // until the code in force changes: how many distinct wrong codes it saw.
    auto guess_until_replaced = [&] {
        const std::string at = shown;
        // Counted already: the repeated wrong code, the voided code tried again.
        EXPECT_LE(hub().state.lock()->pair_code->wrong_codes.size(), 1u);
        int compared = static_cast<int>(hub().state.lock()->pair_code->wrong_codes.size());
        while (compared <= 1000) {
            const std::string from = fmt::format("127.0.2.{}", next_host++);
            for (int i = 0; i < 4; ++i) {
                std::string guess = std::to_string(next_guess++);
                if (guess == at) guess = std::to_string(next_guess++);
                const std::string error = pair_from(port, from, guess);
                ++compared;
                auto s = hub().state.lock();
                if (!s->pair_code || s->pair_code->code != at) {
                    EXPECT_EQ(error, kPairCodeVoided);
                    return compared;
                }
                EXPECT_EQ(error, kPairCodeWrong);
            }
        }
        return compared;
    };
    for (uint32_t replaced = 1; replaced <= kMaxReplacedCodes; ++replaced) {
        const std::string before = shown;
        EXPECT_EQ(guess_until_replaced(), static_cast<int>(kMaxWrongCodesInAll));
        const json::Json status = companion_urls(hub());
        ASSERT_TRUE(status["activePairCode"].is_string());
        shown = status["activePairCode"].get<std::string>();
        EXPECT_EQ(status["pairNotice"], kPairCodeReplacedNotice);
        std::lock_guard lock(events->mu);
        ASSERT_EQ(events->seen.size(), replaced);
        EXPECT_EQ(events->seen.back()["activePairCode"], shown);
        EXPECT_EQ(events->seen.back()["pairNotice"], kPairCodeReplacedNotice);
        // The voided code is worth nothing to whoever learns it now.
        if (before != shown) {
            EXPECT_EQ(pair_from(port, "127.0.3.1", before), kPairCodeWrong);
        }
    }
    // The last fresh code goes the same way, and then none is shown.
    EXPECT_EQ(guess_until_replaced(), static_cast<int>(kMaxWrongCodesInAll));
    EXPECT_EQ(companion_urls(hub())["activePairCode"], nullptr);
    EXPECT_EQ(companion_urls(hub())["pairNotice"], kPairingStoppedNotice);
    EXPECT_EQ(pair_from(port, "127.0.3.2", shown), kNoPairCode);
    {
        std::lock_guard lock(events->mu);
        EXPECT_EQ(events->seen.back()["activePairCode"], nullptr);
    }

    // The user asks again: the notice is done with and the phone pairs.
    create_pair_code(hub());
    EXPECT_EQ(companion_urls(hub())["pairNotice"], nullptr);
    EXPECT_EQ(pair_from(port, "127.0.3.3", code_in_force(hub())), "");
}

// While a code is shown, each of 240 addresses holds one pairing request
// with its head whole and its body never finished: more than the room the
// unverified may take. A newcomer still gets in, so the paired phone is
// served and a phone pairs.
TEST_F(GatewayTest, UnfinishedPairingRequestsFromManyAddressesLeaveRoomForThePhone) {
    const std::string token = pair_phone();
    create_pair_code(hub());
    const std::string pair_head = fmt::format(
        "POST /api/pair HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 100\r\n\r\n{{", port);
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 240; ++i) {
        held.push_back(std::make_unique<RawClient>(port, fmt::format("127.0.4.{}", i + 1).c_str()));
        ASSERT_TRUE(held.back()->send(pair_head));
    }
    // Answered after every head above was read: they came in first.
    {
        RawClient ping(port);
        ping.send(fmt::format("GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port));
        (void)ping.read_all();
    }
    for (int i = 0; i < 3; ++i) {
        RawClient phone(port, "127.0.5.1");
        phone.send(fmt::format(
            "GET /api/hello HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n\r\n", port,
            token));
        EXPECT_EQ(parse_reply(phone.read_all()).status, 200);
    }
    EXPECT_EQ(pair_from(port, "127.0.5.2", code_in_force(hub())), "");
}

TEST(CompanionStore, ADamagedDeviceFileIsCopiedAsideAndStartsEmpty) {
    tq::test::CommandHarness h([](const std::filesystem::path& dir) {
        std::ofstream(dir / kDevicesFile) << R"([{"id":"dev_1","name":"n","tokenHash":"h","pairedAt":"","lastSeen":""}])";
    });
    EXPECT_TRUE(h.state().companion->state.lock()->devices.empty());
    bool copied = false;
    for (const auto& e : std::filesystem::directory_iterator(h.data_dir()))
        copied |= e.path().filename().string().starts_with("companion_devices.json.corrupt.");
    EXPECT_TRUE(copied);
}

}  // namespace
}  // namespace tq::companion::test
