#pragma once
// A real gateway on 127.0.0.1 with a scripted backend, raw-socket clients
// and a clock the test moves.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "companion/backend.hpp"
#include "companion/hub.hpp"
#include "support/command_harness.hpp"
#include "util/json.hpp"

namespace tq::companion::test {

// A connected loopback socket speaking raw bytes.
class RawClient {
  public:
    // `from`: the loopback address to connect from (127.0.0.2 ...), so a test
    // can be several hosts.
    explicit RawClient(uint16_t port, const char* from = nullptr);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool send(std::string_view bytes);
    // Everything until the server closes.
    std::string read_all();
    // Reads until `needle` has arrived (or the server closed); the whole text so far.
    const std::string& read_until(std::string_view needle);
    // True when the server closed without sending another byte.
    bool closed_silently();
    const std::string& received() const { return got_; }
    int fd() const { return fd_; }

  private:
    bool read_more();
    int fd_ = -1;
    std::string got_;
};

struct HttpReply {
    int status = 0;  // 0: closed without a reply
    std::string head;
    std::string body;
    json::Json json() const;
};

HttpReply parse_reply(const std::string& raw);

// Scripted backend: records what the routes asked and can hold a chat turn.
class ScriptedBackend : public CompanionBackend {
  public:
    std::vector<chat::ChatSession> companion_list_sessions() override { return {}; }
    std::optional<chat::ChatSession> companion_get_session(std::string_view) override { return std::nullopt; }
    Result<chat::ChatSession> companion_create_session(std::string_view title) override {
        return create_session_record(title, "");
    }
    Result<chat::ChatSession> create_session_record(std::string_view title, std::string_view bot_id) override;
    json::Json companion_list_bots() override { return json::Json::array(); }
    approvals::TicketList companion_list_confirms() override { return {}; }
    Result<json::Json> companion_send_chat(std::string session_id, std::string text) override;
    bool companion_stop_chat(std::string_view) override { return false; }
    Result<json::Json> companion_resolve_confirm(std::string ticket_id, bool approve) override;

    // Chat turns wait here while held.
    void hold_chats();
    void release_chats();
    // Blocks until `n` turns have started.
    void wait_started(int n);

    std::mutex mu;
    std::condition_variable cv;
    bool held = false;
    int turns_started = 0;
    int sessions_made = 0;
    bool fail_chats = false;
    std::vector<std::pair<std::string, bool>> decided;
};

class GatewayTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    CompanionHub& hub() { return *h.state().companion; }
    // One request on a new connection; the reply as the server sent it.
    HttpReply request(std::string_view method, std::string_view target, std::string_view body = {},
                      const std::vector<std::string>& headers = {});
    HttpReply get(std::string_view target, const std::string& token = {});
    HttpReply post(std::string_view target, const json::Json& body, const std::string& token = {});
    // A code, then a pairing with it: the new token.
    std::string pair_phone(std::string_view name = "Phone");

    static void set_now(int64_t unix_seconds);
    static int64_t now();

    tq::test::CommandHarness h;
    std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
    uint16_t port = 0;
};

}  // namespace tq::companion::test
