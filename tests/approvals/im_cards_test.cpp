#include <fmt/format.h>
#include <gtest/gtest.h>

#include "approvals/decision.hpp"
#include "approvals/im_cards.hpp"
#include "fixture.hpp"
#include "support/temp_dir.hpp"

using namespace tq;
using approvals::ApprovalTicket;
using json::Json;

namespace {

ApprovalTicket ticket(Json payload) {
    ApprovalTicket t;
    t.id = "tkt_1234abcd-e";
    t.bot_name = "工程师";
    t.tool_name = "sandbox.exec";
    t.reason = "策略要求人工审批（sandbox.exec）";
    t.payload = std::move(payload);
    return t;
}

const std::vector<std::string> kAllowed{"u_admin"};

class ImCards : public test::ApprovalTest {};

}  // namespace

TEST_F(ImCards, CardText) {
    auto card = approvals::build_approval_card(ticket(Json::object()), kAllowed);
    EXPECT_TRUE(card.id.starts_with("apr_"));
    EXPECT_EQ(card.id.size(), 12u);
    EXPECT_EQ(card.title, "待审批：sandbox.exec");
    EXPECT_EQ(card.control, "clarification");
    EXPECT_EQ(card.prompt_context, "专岗「工程师」请求执行 `sandbox.exec`。\n原因：策略要求人工审批（sandbox.exec）");
    ASSERT_EQ(card.options.size(), 2u);
    EXPECT_EQ(card.options[0].id, "approve");
    EXPECT_EQ(card.options[0].label, "批准执行");
    EXPECT_EQ(card.options[0].details, std::vector<std::string>{"工单 tkt_1234abcd-e"});
    EXPECT_EQ(card.options[1].label, "驳回");

    const std::string long_cmd(500, 'x');
    card = approvals::build_approval_card(ticket(Json{{"command", long_cmd}}), kAllowed);
    const std::string params = "{\"command\":\"" + long_cmd;
    EXPECT_TRUE(card.prompt_context.ends_with("\n参数：" + params.substr(0, 160)));

    // Without approvers the card says where the ticket is decided.
    for (const std::vector<std::string>& none : {std::vector<std::string>{}, std::vector<std::string>{" ", ""}}) {
        card = approvals::build_approval_card(ticket(Json::object()), none);
        EXPECT_EQ(card.prompt_context, fmt::format("专岗「工程师」请求执行 `sandbox.exec`。\n原因：策略要求人工审批（sandbox.exec）\n⚠️ {}。",
                                                   approvals::kNoApproversText));
    }
}

// The callback data is a single-use secret bound to one chat.
TEST_F(ImCards, CallbacksAreBoundAndSingleUse) {
    auto card = approvals::build_approval_card(ticket(Json::object()), kAllowed);
    auto cb = approvals::register_approval_card(card, "tkt_1", "ch1", "chatA");
    EXPECT_TRUE(cb.approve.starts_with("qx:"));
    EXPECT_EQ(cb.approve.size(), 3u + 32u);
    EXPECT_NE(cb.approve, cb.reject);

    EXPECT_EQ(approvals::take_approval_callback("qx:guess", "ch1", "chatA", {"u_admin"}, kAllowed)
                  .error(),
              approvals::kCardUnknownText);
    EXPECT_EQ(approvals::take_approval_callback(cb.approve, "ch1", "chatB", {"u_admin"}, kAllowed)
                  .error(),
              approvals::kCardWrongChatText);
    EXPECT_EQ(approvals::take_approval_callback(cb.approve, "ch2", "chatA", {"u_admin"}, kAllowed)
                  .error(),
              approvals::kCardWrongChatText);
    EXPECT_EQ(approvals::take_approval_callback(cb.approve, "ch1", "chatA", {"u_guest"}, kAllowed)
                  .error(),
              approvals::kApproverNotAllowedText);
    // A sender without a platform identifier (a display name only) decides nothing.
    EXPECT_EQ(approvals::take_approval_callback(cb.approve, "ch1", "chatA", {}, kAllowed).error(),
              approvals::kApproverNotAllowedText);
    // No approvers: nobody decides in the chat, and the card stays.
    for (const std::vector<std::string>& none :
         {std::vector<std::string>{}, std::vector<std::string>{"  "}})
        EXPECT_EQ(approvals::take_approval_callback(cb.approve, "ch1", "chatA", {"u_admin"}, none)
                      .error(),
                  approvals::kNoApproversText);

    // Any one of the sender's identifiers will do, trimmed, ASCII without case.
    auto answer = approvals::take_approval_callback(cb.reject, "ch1", "chatA", {"4711", " U_Admin"},
                                                    {"u_ADMIN "});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->ticket_id, "tkt_1");
    EXPECT_FALSE(answer->approve);
    // Both options of the answered card are spent.
    EXPECT_FALSE(
        approvals::take_approval_callback(cb.reject, "ch1", "chatA", {"u_admin"}, kAllowed));
    EXPECT_FALSE(
        approvals::take_approval_callback(cb.approve, "ch1", "chatA", {"u_admin"}, kAllowed));
}

TEST_F(ImCards, RegistryKeepsTheNewest32CardsAndItsFile) {
    approvals::register_approval_card(approvals::build_approval_card(ticket(Json::object()), kAllowed), "tkt_0", "c", "x");
    EXPECT_FALSE(std::filesystem::exists(state().data_dir / approvals::kApprovalCardsFile));

    approvals::load_approval_card_registry(state().data_dir);
    std::vector<approvals::ApprovalCardCallbacks> cbs;
    for (int i = 0; i < 33; ++i)
        cbs.push_back(approvals::register_approval_card(approvals::build_approval_card(ticket(Json::object()), kAllowed),
                                                        "tkt_" + std::to_string(i), "c", "x"));
    EXPECT_EQ(approvals::approval_card_entry_count(), 64u);
    EXPECT_FALSE(
        approvals::take_approval_callback(cbs[0].approve, "c", "x", {"u_admin"}, kAllowed));

    auto file = json::parse(test::read_file(state().data_dir / approvals::kApprovalCardsFile));
    ASSERT_TRUE(file);
    ASSERT_EQ(file->size(), 64u);
    EXPECT_EQ((*file)[0][1], "tkt_1");

    // A restart finds the same cards answerable.
    approvals::reset_approval_card_registry();
    approvals::load_approval_card_registry(state().data_dir);
    auto answer =
        approvals::take_approval_callback(cbs[32].approve, "c", "x", {"u_admin"}, kAllowed);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->ticket_id, "tkt_32");
    EXPECT_TRUE(answer->approve);
}

TEST_F(ImCards, DamagedFileIsSetAsideAndOldEntriesAreNotTrusted) {
    test::write_file(state().data_dir / approvals::kApprovalCardsFile, "[[\"qx:apr1234567:approve\",\"tkt_1\",true]]");
    approvals::load_approval_card_registry(state().data_dir);
    EXPECT_EQ(approvals::approval_card_entry_count(), 0u);

    test::write_file(state().data_dir / approvals::kApprovalCardsFile, "{oops");
    approvals::load_approval_card_registry(state().data_dir);
    EXPECT_EQ(approvals::approval_card_entry_count(), 0u);
    size_t backups = 0;
    for (const auto& e : std::filesystem::directory_iterator(state().data_dir))
        if (e.path().filename().string().starts_with("im_approval_cards.json.corrupt.")) ++backups;
    EXPECT_EQ(backups, 1u);
}

// Two cards for one ticket: the first answer decides, the second is refused.
TEST_F(ImCards, SecondCardForADecidedTicketIsRefused) {
    auto t = add_ticket({.channel_id = "ch", .chat_id = "x"});
    auto c1 = approvals::register_approval_card(approvals::build_approval_card(t, kAllowed), t.id,
                                                "ch", "x");
    auto c2 = approvals::register_approval_card(approvals::build_approval_card(t, kAllowed), t.id,
                                                "ch", "x");
    auto a1 = approvals::take_approval_callback(c1.reject, "ch", "x", {"u_admin"}, kAllowed);
    auto a2 = approvals::take_approval_callback(c2.reject, "ch", "x", {"u_admin"}, kAllowed);
    ASSERT_TRUE(a1 && a2);
    EXPECT_TRUE(approvals::run_im_approval_decision(state(), a1->ticket_id, a1->approve));
    EXPECT_EQ(approvals::run_im_approval_decision(state(), a2->ticket_id, a2->approve).error(),
              approvals::kNotPendingText);
}
