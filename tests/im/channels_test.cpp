// Channel records through the page commands on a fresh data folder.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/secret_store.hpp"
#include "fixture.hpp"
#include "im/channels.hpp"
#include "support/record_keys.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace tq;
using json::Json;

namespace {

// Sends channel commands through the harness and checks the replies against the JSON file, the
// secret store and the listener. Each test gets its own fixture, and h_.restart() makes the
// records come from disk again, which separates what was saved from what was merely in memory.
// Most saves pass enabled as false because saving an enabled channel starts the webhook listener,
// which the last test covers.
class Channels : public test::ImTest {};

// Finds a record by id, so a check need not know its place in the list. An unknown id gives a null
// value, which matches no expected kind.
Json saved(const Json& list, const std::string& id) {
    for (const auto& c : list)
        if (c["id"] == id) return c;
    return Json();
}

}  // namespace

TEST_F(Channels, SaveFiltersIdsNormalisesKindsAndKeepsRecordsInPlace) {
    auto list = h_.ok("im_channel_save", {{"input", {{"id", " a b!c-_1 "}, {"name", " Ops "}, {"kind", "wecom"},
                                                     {"enabled", false}, {"allowedSenders", {"alice"}}}}});
    ASSERT_EQ(list.size(), 1u);
    // The spaces and the "!" are dropped from the id, inside as well as at the ends, while "-" and
    // "_" stay. The name is just trimmed.
    EXPECT_EQ(list[0]["id"], "abc-_1");
    EXPECT_EQ(list[0]["name"], "Ops");
    EXPECT_EQ(list[0]["kind"], "wecom");
    // The record keeps the documented field order; the page also hears
    // whether a secret is stored for another chat or address, which the
    // file does not keep.
    EXPECT_EQ(test::read_file(state().data_dir / "im_channels.json").find("keyElsewhere"),
              std::string::npos);
    // Comparing the whole text pins the field order as well as the values given to fields the
    // input left out, such as an empty botId.
    EXPECT_EQ(json::write_compact(list[0]),
              R"({"id":"abc-_1","name":"Ops","kind":"wecom","botId":"","enabled":false,)"
              R"("outboundWebhookUrl":"","targetChatId":"","hasSecret":false,"allowedSenders":["alice"],)"
              R"("lastEventAt":"","eventCount":0,"keyElsewhere":false,"keyDamaged":false})");

    struct Case {
        const char* kind;
        const char* stored;
    };
    // Kinds are matched exactly: a capital letter or a leading space is enough to fall back to
    // generic_webhook.
    for (const Case& c : std::initializer_list<Case>{{"WeCom", "generic_webhook"},
                                                     {" feishu", "generic_webhook"},
                                                     {"telegram", "telegram"},
                                                     {"dingtalk", "dingtalk"}}) {
        // The id is the same in each round, so the four saves leave one record, which the count at
        // the end relies on.
        auto l = h_.ok("im_channel_save", {{"input", {{"id", "k"}, {"name", "K"}, {"kind", c.kind}, {"enabled", false}}}});
        EXPECT_EQ(saved(l, "k")["kind"], c.stored) << c.kind;
    }

    // Counters and place survive a save; a save without allowedSenders keeps
    // the list, an empty one clears it; an id of only non-ASCII gets a new id.
    {
        // The count is set directly in memory, so a save that rebuilt the record from its input
        // would lose the 7. The block releases the lock before the next command needs the
        // channels.
        auto g = state().im_channels.lock();
        for (auto& c : *g)
            if (c["id"] == "abc-_1") c["eventCount"] = 7;
    }
    list = h_.ok("im_channel_save", {{"input", {{"id", "abc-_1"}, {"name", "Ops2"}, {"kind", "wecom"}, {"enabled", false}}}});
    // The record "k" was added in front, which put this one at index 1; saving it again must not
    // move it.
    EXPECT_EQ(list[1]["id"], "abc-_1");
    EXPECT_EQ(list[1]["eventCount"], 7);
    EXPECT_EQ(list[1]["allowedSenders"], Json::array({"alice"}));
    list = h_.ok("im_channel_save", {{"input", {{"id", "abc-_1"}, {"name", "Ops2"}, {"kind", "wecom"},
                                                {"enabled", false}, {"allowedSenders", Json::array()}}}});
    EXPECT_TRUE(list[1]["allowedSenders"].empty());
    list = h_.ok("im_channel_save", {{"input", {{"id", "通道"}, {"name", "N"}, {"kind", "wecom"}, {"enabled", false}}}});
    EXPECT_TRUE(list[0]["id"].get<std::string>().starts_with("im_"));
    // Three characters for "im_" and six generated ones.
    EXPECT_EQ(list[0]["id"].get<std::string>().size(), 9u);

    EXPECT_EQ(h_.err("im_channel_save", {{"input", {{"name", "  "}, {"kind", "wecom"}}}}), "IM 通道名称不能为空");
    h_.restart();
    // The three are "abc-_1", "k" and the generated id; the refused save added nothing.
    EXPECT_EQ(h_.ok("im_channels_list").size(), 3u);
}

TEST_F(Channels, SecretsFollowTheStoreAndOnlyClearOrDeleteRemoveThem) {
    auto list = h_.ok("im_channel_save",
                      {{"input", {{"id", "tg"}, {"name", "TG"}, {"kind", "telegram"}, {"enabled", false},
                                  {"secret", " 123:abc "}}}});
    EXPECT_EQ(list[0]["hasSecret"], true);
    // The reply tells only whether a secret exists, so the value is read from the store, where it
    // has lost its outer spaces.
    EXPECT_EQ(test::im_secret_of(state(), "tg"), "123:abc");
    // The file says otherwise; the start-up reads the store.
    {
        // The file is written with a space after the colon, and 17 is the length of the text being
        // replaced. If that text were absent, replace would throw rather than let the test pass on
        // an unchanged file.
        auto text = test::read_file(state().data_dir / "im_channels.json");
        test::write_file(state().data_dir / "im_channels.json",
                         text.replace(text.find("\"hasSecret\": true"), 17, "\"hasSecret\": false"));
    }
    h_.restart();
    EXPECT_EQ(h_.ok("im_channels_list")[0]["hasSecret"], true);

    EXPECT_EQ(h_.err("im_channel_clear_secret", {{"id", " "}}), "缺少 IM 通道 id，无法清除密钥");
    // Clearing needs an existing channel, unlike deleting, which further down succeeds a second
    // time for the same id.
    EXPECT_EQ(h_.err("im_channel_clear_secret", {{"id", "nope"}}), "IM 通道不存在：nope");
    for (int i = 0; i < 2; ++i) {  // clearing twice is fine
        list = h_.ok("im_channel_clear_secret", {{"id", " tg "}});
        EXPECT_EQ(list[0]["hasSecret"], false);
    }
    EXPECT_FALSE(core::has_secret(state().secrets, "im_secret:tg"));

    (void)core::dpapi_encrypt_secret(state().secrets, "im_secret:tg", "x");
    // The secret was stored again just above because clearing had removed it; otherwise this could
    // not show that deleting a channel takes its secret along.
    EXPECT_TRUE(h_.ok("im_channel_delete", {{"id", "tg"}}).empty());
    EXPECT_TRUE(h_.ok("im_channel_delete", {{"id", "tg"}}).empty());
    EXPECT_FALSE(core::has_secret(state().secrets, "im_secret:tg"));
}

TEST_F(Channels, DamagedStoreIsCopiedAsideAndReadAsEmpty) {
    // The first text is not JSON at all; the second parses but its record is incomplete. Both must
    // end in an empty list and a copy of the file.
    for (const char* bad : {"{not json", R"([{"id":"a","name":"n"}])"}) {  // the second lacks `kind`
        test::write_file(state().data_dir / "im_channels.json", bad);
        h_.restart();
        EXPECT_TRUE(h_.ok("im_channels_list").empty()) << bad;
        bool backed_up = false;
        for (const auto& e : fs::directory_iterator(state().data_dir))
            backed_up |= e.path().filename().string().starts_with("im_channels.json.corrupt.");
        EXPECT_TRUE(backed_up) << bad;
    }
    // A record without `enabled` reads as enabled; an unknown kind stays.
    test::write_file(state().data_dir / "im_channels.json", R"([{"id":"a","name":"n","kind":"x"}])");
    h_.restart();
    auto list = h_.ok("im_channels_list");
    EXPECT_EQ(list[0]["enabled"], true);
    // Reading keeps a kind that is not known, whereas saving through the command turns such a kind
    // into generic_webhook.
    EXPECT_EQ(list[0]["kind"], "x");
    (void)im::stop_im_webhook_hub(state());
}

TEST_F(Channels, SavingAnEnabledChannelStartsTheListenerOnTheSettingsPort) {
    // The fixture put an unused port into the settings, so the listener has to take its port from
    // there to match.
    const uint16_t want = state().settings.lock()->im_webhook_port;
    h_.ok("im_channel_save", {{"input", {{"id", "off"}, {"name", "N"}, {"kind", "wecom"}, {"enabled", false}}}});
    EXPECT_FALSE(h_.ok("im_webhook_status")["running"]);
    // The input has no enabled field, and the save still starts the listener: a missing field
    // counts as enabled. The helper waits until the listener runs before it returns the port.
    EXPECT_EQ(channel_with_listener({{"id", "on"}, {"name", "N"}, {"kind", "wecom"}}), want);

    auto stopped = h_.ok("im_webhook_stop");
    // Once stopped, the status shows 9928 both as the port and in the hint, not the port the
    // listener had been using.
    EXPECT_EQ(json::write_compact(stopped),
              R"({"running":false,"port":9928,"endpointHint":"未启动（启动后监听 /webhook/<channel_id>，默认端口 9928）","receivedCount":0})");
    const uint16_t other = test::unused_loopback_port();
    auto started = h_.ok("im_webhook_start", {{"port", other}});
    EXPECT_EQ(started["port"], other);
    EXPECT_EQ(started["endpointHint"], fmt::format("http://127.0.0.1:{}/webhook/<channel_id>", other));
    // A port given to the start command is also written to the settings, so it replaces the one
    // the fixture chose.
    EXPECT_EQ(state().settings.lock()->im_webhook_port, other);
    // A restart on the same port binds once the old listener closed.
    EXPECT_EQ(h_.ok("im_webhook_start", {{"port", other}})["port"], other);
}
