// IM turns end to end: a platform posts to the listener, the channel's bot
// answers through a loopback model provider, and the answer, the notice and
// the approval card reach the capture server; a press or a number from the
// card's chat decides the ticket and the conversation goes on.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "agents/bot_commands.hpp"
#include "core/secret_store.hpp"
#include "fixture.hpp"
#include "support/model_standin_state.hpp"
#include "support/model_standins.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace tq;
using json::Json;
using test::ModelScript;
using test::Shape;

namespace {

class ImTurn : public test::ImTest {
  protected:
    void SetUp() override {
        ImTest::SetUp();
        approvals::reset_agent_bridge();
        capture_.on_any([](test::HttpExchange& ex) { ex.respond(200, "{}"); });
        ASSERT_TRUE(test::use_model_standin(state(), models_));
        state().settings.lock()->workspace_root = (h_.root() / "ws").string();
        fs::create_directories(h_.root() / "ws");
        for (auto& b : *state().bots.lock())
            if (b.id == "engineer") b.policy.require_approval.push_back("workspace.write_file");
        ASSERT_TRUE(agents::save_bots_file(state().data_dir, *state().bots.lock()));
        ASSERT_TRUE(core::dpapi_encrypt_secret(state().secrets, "im_secret:ops", "tok"));
        port_ = channel_with_listener({{"id", "ops"}, {"name", "Ops"}, {"kind", "generic_webhook"}, {"botId", "engineer"},
                                       {"outboundWebhookUrl", capture_.url("/hook")}, {"allowedSenders", {"alice"}}});
    }

    std::string send(const Json& body) {
        return test::reply_body(test::post(port_, "/webhook/ops", json::write_compact(body), "X-Tavro-Token: tok\r\n"));
    }

    std::vector<Json> posted() {
        std::vector<Json> out;
        for (const auto& r : capture_.requests()) out.push_back(*json::parse(r.body));
        return out;
    }

    approvals::ApprovalTicket first_ticket() { return state().tickets.lock()->front(); }

    // Alice asks for a write that needs approval; the run pauses and the card
    // is posted after the notice. The resumed run finishes with a short text.
    approvals::ApprovalTicket pause_for_a_write();

    test::ModelStandin models_;
    uint16_t port_ = 0;
};

ModelScript write_call() {
    ModelScript s;
    s.text = "";
    s.tool_calls = {{.id = "call_1", .name = "workspace_write_file", .arguments = R"({"path":"n.txt","content":"hi"})"}};
    return s;
}

approvals::ApprovalTicket ImTurn::pause_for_a_write() {
    ModelScript done;
    done.text = "文件已写好。";
    models_.script(Shape::chat, {write_call(), done});
    send({{"sender", "alice"}, {"chatId", "c1"}, {"text", "写个文件"}});
    if (!test::eventually([&] { return posted().size() == 2; })) {
        ADD_FAILURE() << "the run did not pause for approval";
        return {};
    }
    return first_ticket();
}

}  // namespace

TEST_F(ImTurn, AMessageIsAnsweredAndRecorded) {
    ModelScript answer;
    answer.text = "你好，Alice";
    models_.script(Shape::chat, {answer});
    EXPECT_NE(send({{"sender", "alice"}, {"chatId", "c1"}, {"text", "hello"}}).find("\"queued\":true"), std::string::npos);
    ASSERT_TRUE(test::eventually([&] { return !posted().empty() && im::busy_im_work() == 0; }));
    EXPECT_EQ(posted()[0]["text"], "你好，Alice");
    EXPECT_EQ(posted()[0]["channel"], "Ops");
    // The bot saw the wrapped prompt; the file keeps the raw text.
    EXPECT_NE(models_.bodies(Shape::chat).back().dump().find("【外部 IM 通道指令（发送人：alice）】\\nhello"), std::string::npos);
    auto turns = im::read_im_session_file(state().data_dir / "im_sessions" / "im_ops_c1.json");
    ASSERT_EQ(turns.size(), 2u);
    EXPECT_EQ(json::write_compact(turns[0]), R"({"content":"hello","role":"user"})");
    EXPECT_EQ(turns[1]["content"], "你好，Alice");
    EXPECT_EQ(h_.ok("im_channels_list")[0]["eventCount"], 1);
}

TEST_F(ImTurn, APausedRunIsDecidedOnlyFromTheCardsChatAndResumes) {
    const auto ticket = pause_for_a_write();
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(ticket.channel_id, "ops");
    EXPECT_EQ(ticket.chat_id, "c1");
    EXPECT_EQ(posted()[0]["text"],
              fmt::format("⏸️ 高危操作 `workspace.write_file` 需你确认（工单 `{}`）。审批卡已下发，直接在手机上点「批准执行」或「驳回」即可。",
                          ticket.id));
    const Json card = posted()[1]["card"];
    const std::string approve = card["options"][0]["callback"];
    EXPECT_EQ(approve.size(), 3u + 32u);  // the single-use nonce, not the card's own data

    // Another chat, a stranger, or a forged nonce decide nothing.
    EXPECT_EQ(send({{"sender", "alice"}, {"chatId", "c2"}, {"action", {{"value", approve}}}}),
              fmt::format(R"({{"approval":true,"error":"{}","ok":false}})", approvals::kCardWrongChatText));
    EXPECT_EQ(send({{"sender", "alice"}, {"chatId", "c2"}, {"text", "1"}}).find("approval"), std::string::npos);
    EXPECT_EQ(first_ticket().status, "pending");

    EXPECT_EQ(send({{"sender", "alice"}, {"chatId", "c1"}, {"action", {{"value", approve}}}}),
              fmt::format(R"({{"approval":true,"approved":true,"ok":true,"ticketId":"{}"}})", ticket.id));
    ASSERT_TRUE(test::eventually([&] { return first_ticket().status == "approved"; }));
    EXPECT_EQ(test::read_file(h_.root() / "ws" / "n.txt"), "hi");
    ASSERT_TRUE(test::eventually([&] {
        auto p = posted();
        return !p.empty() && p.back().contains("text") && p.back()["text"].get<std::string>().ends_with("文件已写好。");
    }));
    // A replayed press finds nothing left to decide.
    EXPECT_EQ(send({{"sender", "alice"}, {"chatId", "c1"}, {"action", {{"value", approve}}}}).find("approval"),
              std::string::npos);
}

// A press while a restore runs would decide a ticket the restore then puts
// back pending: it decides nothing and says why, the card stays usable, and
// the same press decides once the restore is over.
TEST_F(ImTurn, APressWhileARestoreRunsIsRefusedWithTheReasonAndTheCardStays) {
    const auto ticket = pause_for_a_write();
    ASSERT_FALSE(HasFailure());
    const std::string approve = posted()[1]["card"]["options"][0]["callback"];
    const Json press = {{"sender", "alice"}, {"chatId", "c1"}, {"action", {{"value", approve}}}};
    {
        auto restoring = state().restore_gate.restore();
        ASSERT_TRUE(restoring.has_value());
        EXPECT_EQ(send(press), fmt::format(R"({{"approval":true,"error":"{}","ok":false}})", core::kRestoreRunningText));
        EXPECT_EQ(first_ticket().status, "pending");
        EXPECT_FALSE(fs::exists(h_.root() / "ws" / "n.txt"));
    }
    EXPECT_EQ(send(press), fmt::format(R"({{"approval":true,"approved":true,"ok":true,"ticketId":"{}"}})", ticket.id));
    ASSERT_TRUE(test::eventually([&] { return first_ticket().status == "approved"; }));
}

// A group member picks the approver's name as display name: only the
// platform's own identifier may pass the allowlist and approve.
TEST_F(ImTurn, ADisplayNameNeitherPassesTheAllowlistNorApproves) {
    const auto ticket = pause_for_a_write();
    ASSERT_FALSE(HasFailure());
    const std::string approve = posted()[1]["card"]["options"][0]["callback"];

    Json press = {{"callback_query",
                   {{"from", {{"id", 777}, {"is_bot", false}, {"first_name", "ALICE"}}},
                    {"message", {{"chat", {{"id", "c1"}}}}},
                    {"data", approve}}}};
    EXPECT_EQ(send(press), R"({"error":"sender not in channel allowlist","sender":"ALICE"})");
    EXPECT_EQ(
        send({{"senderNick", "alice"}, {"conversationId", "c1"}, {"text", {{"content", "1"}}}}),
        R"({"error":"sender not in channel allowlist","sender":"alice"})");
    EXPECT_EQ(first_ticket().status, "pending");

    // The username decides, without case as the platform treats it.
    press["callback_query"]["from"]["username"] = "Alice";
    EXPECT_EQ(
        send(press),
        fmt::format(R"({{"approval":true,"approved":true,"ok":true,"ticketId":"{}"}})", ticket.id));
    ASSERT_TRUE(test::eventually([&] { return first_ticket().status == "approved"; }));
}

TEST_F(ImTurn, ANumberDecidesAPendingCardAfterARestart) {
    models_.script(Shape::chat, {write_call()});
    send({{"sender", "alice"}, {"chatId", "c1"}, {"text", "写个文件"}});
    ASSERT_TRUE(test::eventually([&] { return posted().size() == 2; }));
    const auto ticket = first_ticket();
    ASSERT_TRUE(test::eventually([] { return im::busy_im_work() == 0; }));
    (void)im::stop_im_webhook_hub(state());

    h_.restart();
    approvals::reset_agent_bridge();
    port_ = im::start_im_webhook_hub(state(), im::app_hub_host(state()), test::unused_loopback_port())->port;
    EXPECT_EQ(send({{"sender", "alice"}, {"chatId", "c1"}, {"text", " 02 "}}),
              fmt::format(R"({{"approval":true,"approved":false,"ok":true,"ticketId":"{}"}})", ticket.id));
    ASSERT_TRUE(test::eventually([&] { return first_ticket().status == "rejected"; }));
    EXPECT_FALSE(fs::exists(h_.root() / "ws" / "n.txt"));
}

// Approvers match as message senders do. A channel without an allowlist
// cannot decide in the chat: its card and every answer say where to decide.
TEST_F(ImTurn, WithoutAnAllowlistTheCardAndTheReplyPointToTheDesk) {
    models_.script(Shape::chat, {write_call()});
    Json open = {{"id", "ops"}, {"name", "Ops"}, {"kind", "generic_webhook"}, {"botId", "engineer"},
                 {"outboundWebhookUrl", capture_.url("/hook")}, {"allowedSenders", Json::array()}};
    h_.ok("im_channel_save", {{"input", open}});
    send({{"sender", "bob"}, {"chatId", "c1"}, {"text", "写个文件"}});
    ASSERT_TRUE(test::eventually([&] { return posted().size() == 2 && im::busy_im_work() == 0; }));
    const auto ticket = first_ticket();
    const Json card = posted()[1]["card"];
    EXPECT_NE(card.dump().find(approvals::kNoApproversText), std::string::npos) << card.dump();

    const std::string refused =
        fmt::format(R"({{"approval":true,"error":"{}","ok":false}})", approvals::kNoApproversText);
    const std::string approve = card["options"][0]["callback"];
    EXPECT_EQ(send({{"sender", "bob"}, {"chatId", "c1"}, {"action", {{"value", approve}}}}), refused);
    EXPECT_EQ(send({{"sender", "bob"}, {"chatId", "c1"}, {"text", "1"}}), refused);
    EXPECT_EQ(first_ticket().status, "pending");

    open["allowedSenders"] = {" Bob"};
    h_.ok("im_channel_save", {{"input", open}});
    EXPECT_EQ(send({{"sender", "bob"}, {"chatId", "c1"}, {"action", {{"value", approve}}}}),
              fmt::format(R"({{"approval":true,"approved":true,"ok":true,"ticketId":"{}"}})", ticket.id));
    ASSERT_TRUE(test::eventually([&] { return first_ticket().status == "approved"; }));
}
