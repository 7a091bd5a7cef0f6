// Reading and checking inbound payloads: secrets, encrypted events, tokens,
// the values of each platform's payload, duplicates and session keys.
#include "im/inbound.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "im/inbound.hpp"
#include "util/crypto.hpp"
#include "util/encoding.hpp"

using namespace tq;
using json::Json;

// Feeds literal secrets, request heads and JSON bodies to the inbound helpers and compares the
// results, with no socket opened. What split_channel_secret returns goes on into webhook_token_ok,
// so the token test relies on the splitting rules fixed here. Encrypted events are made with
// openssl, which checks the decryption against a separate implementation. The table rows don't
// depend on each other; only the duplicate check remembers earlier calls, so its test resets it
// first and the order of its calls matters.
TEST(ImInbound, SplitChannelSecret) {
    struct Case {
        const char* secret;
        const char* token;
        const char* encrypt;
        const char* outbound;
    };
    const Case cases[] = {
        {"  whole-secret ", "whole-secret", "whole-secret", "whole-secret"},
        {"TOKEN = t1 ; Encrypt=k1", "t1", "k1", ""},
        {"verify=a\nencrypt_key=b\nbot_token=123:abc", "a", "b", "123:abc"},
        {"verification_token=a;token=c;sign=s", "c", "", "s"},
        {"foo=bar;baz", "foo=bar;baz", "foo=bar;baz", "foo=bar;baz"},
        {"   ", "", "", ""},
    };
    for (const auto& c : cases) {
        auto p = im::split_channel_secret(c.secret);
        EXPECT_EQ(p.token, c.token) << c.secret;
        EXPECT_EQ(p.encrypt_key, c.encrypt) << c.secret;
        EXPECT_EQ(p.outbound, c.outbound) << c.secret;
    }
}

TEST(ImInbound, DecryptsEventsMadeByOpensslAndRefusesBadOnes) {
    const std::string key = "enc-key";
    // The AES-256 key is the SHA-256 digest of the configured text, 32 bytes whatever its length;
    // openssl takes it as hex after -K.
    const std::string hex_key = util::hex_encode(util::sha256(key));
    const std::string iv(16, '\x07');
    // The encrypted event is the Base64 of the 16-byte IV followed by the ciphertext. Without
    // padding the plaintext must fill whole 16-byte blocks, and the decryptor then reads its last
    // bytes as padding, which lets a case forge a bad one.
    auto encrypt = [&](const std::string& plain, bool pad) {
        std::vector<std::string> args = {"enc", "-aes-256-cbc", "-K", hex_key, "-iv", util::hex_encode(iv)};
        if (!pad) args.push_back("-nopad");
        return util::base64_encode(iv + test::openssl(args, plain));
    };
    auto good = im::decrypt_feishu_event(encrypt(R"({"challenge":"c1"})", true), key);
    ASSERT_TRUE(good) << good.error();
    EXPECT_EQ((*good)["challenge"], "c1");

    struct Case {
        std::string encrypted;
        std::string key;
        std::string error_start;
    };
    // Each row fails one step later than the one before. Sixteen decoded bytes are an IV with no
    // ciphertext after it. A last byte of 0 is outside the padding range of 1 to 16. An ending of
    // 01 02 claims two padding bytes, but the first of them isn't 2. The last row decrypts well
    // and fails only as JSON.
    const Case cases[] = {
        {encrypt("x", true), " ", "未配置飞书 Encrypt Key"},
        {"***", key, "飞书密文 Base64 解码失败"},
        {util::base64_encode(std::string(16, 'a')), key, "飞书密文长度非法"},
        {encrypt(std::string(15, 'a') + '\x00', false), key, "飞书 Encrypt Key 校验失败（填充不合法"},
        {encrypt(std::string(14, 'a') + "\x01\x02", false), key, "飞书 Encrypt Key 校验失败（填充字节不一致"},
        {encrypt("not json", true), key, "飞书明文 JSON 解析失败"},
    };
    for (const auto& c : cases) {
        auto r = im::decrypt_feishu_event(c.encrypted, c.key);
        ASSERT_FALSE(r) << c.error_start;
        EXPECT_TRUE(r.error().starts_with(c.error_start)) << r.error();
    }
}

TEST(ImInbound, WebhookTokenIsNeverSkippedForAnUnsignedSender) {
    const std::string head = "POST /webhook/a HTTP/1.1\r\nX-Tavro-Token:  tok \r\nHost: x";
    const std::string bare = "POST /webhook/a HTTP/1.1\r\nHost: x";
    // An unlabelled secret fills both token and encrypt key, so a body decrypted with it has
    // already proved the token.
    const auto whole = im::split_channel_secret("tok");
    // Here the token is a secret of its own, so decryption alone proves only the encrypt key and
    // the token must still be presented.
    const auto split = im::split_channel_secret("token=tok;encrypt=ek");
    const auto enc_only = im::split_channel_secret("encrypt=ek");
    // With nothing configured the expected token is empty; a request that presents none must not
    // count as a match.
    const auto none = im::split_channel_secret("");
    struct Case {
        const char* name;
        std::string head;
        Json body;
        im::ChannelSecretParts parts;
        bool decrypted;
        bool pass;
    };
    const Case cases[] = {
        {"header", head, Json::object(), whole, false, true},
        {"telegram header", bare + "\r\nx-telegram-bot-api-secret-token: tok", Json::object(), whole, false, true},
        {"body token", bare, {{"token", " tok "}}, whole, false, true},
        {"header/token", bare, {{"header", {{"token", "tok"}}}}, whole, false, true},
        {"query is not read", "POST /webhook/a?token=tok HTTP/1.1\r\nHost: x", Json::object(), whole, false, false},
        {"wrong", bare, {{"token", "nope"}}, whole, false, false},
        {"none presented", bare, Json::object(), whole, false, false},
        {"no secret at all", bare, Json::object(), none, false, false},
        {"encrypt-only, plain body", bare, Json::object(), enc_only, false, false},
        {"encrypt-only, decrypted", bare, Json::object(), enc_only, true, true},
        {"whole secret, decrypted", bare, Json::object(), whole, true, true},
        {"split, decrypted, no token", bare, Json::object(), split, true, false},
        {"split, decrypted, token", bare, {{"token", "tok"}}, split, true, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(im::webhook_token_ok(c.head, c.body, c.parts, c.decrypted), c.pass) << c.name;
    // A URL still carrying the token is recognised, so the user can be told.
    const std::pair<const char*, bool> urls[] = {
        {"/webhook/a?token=tok", true}, {"/webhook/a?x=1&Token=", true},
        {"/webhook/a?%74oken=t", true}, {"/webhook/a?tokens=1", false},
        {"/webhook/a?x=token", false},  {"/webhook/token", false},
    };
    for (const auto& [target, carried] : urls)
        EXPECT_EQ(im::webhook_token_in_url(fmt::format("POST {} HTTP/1.1\r\nHost: x", target)),
                  carried)
            << target;
}

TEST(ImInbound, ReadsEachPlatformsPayload) {
    struct Case {
        const char* name;
        const char* body;
        const char* sender;
        const char* chat;
        const char* event;
        const char* text;
    };
    // Numeric ids become text, and an update_id of 0 gives "0" rather than passing for a missing
    // id. A sender that is present but empty stays empty; the default name appears only when no
    // sender field exists. Feishu content comes back still wrapped in JSON, which unwrap_json_text
    // removes separately.
    const Case cases[] = {
        {"telegram", R"({"update_id":0,"message":{"message_id":5,"from":{"username":"al"},"chat":{"id":-100},"text":" hi "}})",
         "al", "-100", "0", "hi"},
        {"feishu", R"({"header":{"event_id":"ev1"},"event":{"sender":{"sender_id":{"open_id":"ou_1"}},"message":{"chat_id":"oc_1","content":"{\"text\":\"你好\"}"}}})",
         "ou_1", "oc_1", "ev1", "{\"text\":\"你好\"}"},
        {"dingtalk", R"({"senderNick":"Bo","conversationId":" c2 ","msgId":"m1","text":{"content":" yo "}})",
         "Bo", "c2", "m1", "yo"},
        {"generic", R"({"sender":"","chatId":"","id":"x","text":"plain"})", "", "", "x", "plain"},
        {"empty", R"([])", "IM 用户", "", "", ""},
        {"callback chat last", R"({"callback_query":{"from":{"first_name":"F"},"message":{"chat":{"id":9}}}})",
         "F", "9", "", ""},
    };
    for (const auto& c : cases) {
        auto body = json::parse(c.body);
        ASSERT_TRUE(body) << c.name;
        EXPECT_EQ(im::inbound_sender_name(*body), c.sender) << c.name;
        EXPECT_EQ(im::inbound_chat_id(*body), c.chat) << c.name;
        EXPECT_EQ(im::inbound_event_id(*body), c.event) << c.name;
        EXPECT_EQ(im::inbound_text(*body), c.text) << c.name;
    }
    EXPECT_EQ(im::unwrap_json_text("{\"text\":\" 你好\"}"), " 你好");
    // Text that can't be parsed comes back unchanged, so a message that merely starts with a brace
    // isn't lost.
    EXPECT_EQ(im::unwrap_json_text("{broken"), "{broken");

    struct Cb {
        const char* body;
        std::optional<std::string> data;
    };
    // Only values starting with qx: count, after trimming. In the second row callback_query is
    // present with other data, and the valid action value beside it is not used as a fallback.
    const Cb callbacks[] = {
        {R"({"callback_query":{"data":" qx:a:b "}})", "qx:a:b"},
        {R"({"callback_query":{"data":"x"},"action":{"value":"qx:a:b"}})", std::nullopt},
        {R"({"action":{"value":{"tavro_choice":"qx:c:d"}}})", "qx:c:d"},
        {R"({"action":{"value":"qx:e:f"}})", "qx:e:f"},
        {R"({"action":{"value":"e:f"}})", std::nullopt},
    };
    for (const auto& c : callbacks) EXPECT_EQ(im::inbound_callback_data(*json::parse(c.body)), c.data) << c.body;
}

// Only what the platform keeps unique may decide: a display name anyone can
// pick (Telegram first_name, DingTalk senderNick) is never among the ids.
TEST(ImInbound, SenderIdsLeaveDisplayNamesOut) {
    struct Case {
        const char* name;
        const char* body;
        // Compared as a vector, so the order of the ids counts too. An empty list means nothing
        // usable was found, and sender_allowed refuses it as soon as the allowlist has a real
        // entry.
        std::vector<std::string> ids;
    };
    const Case cases[] = {
        {"telegram message",
         R"({"message":{"from":{"id":4711,"username":"Al","first_name":"ALICE"},"text":"hi"}})",
         {"Al", "4711"}},
        {"telegram, no username",
         R"({"message":{"from":{"id":4711,"first_name":"alice"},"text":"hi"}})",
         {"4711"}},
        {"telegram press",
         R"({"callback_query":{"from":{"id":9,"first_name":"alice"},"data":"qx:a"}})",
         {"9"}},
        {"feishu",
         R"({"event":{"sender":{"sender_id":{"open_id":"ou_1","union_id":"on_1","user_id":"u1"}}}})",
         {"ou_1", "on_1", "u1"}},
        {"feishu card", R"({"operator":{"open_id":"ou_2"},"action":{"value":"qx:b"}})", {"ou_2"}},
        {"dingtalk",
         R"({"senderNick":"alice","senderStaffId":"s1","senderId":"$:x"})",
         {"s1", "$:x"}},
        {"dingtalk nick only", R"({"senderNick":"alice","text":{"content":"1"}})", {}},
        {"wecom", R"({"UserID":"zhangsan"})", {"zhangsan"}},
        {"generic", R"({"sender":" alice ","text":"x"})", {"alice"}},
        {"generic blank", R"({"sender":" ","text":"x"})", {}},
        {"nested sender object", R"({"sender":{"name":"alice"}})", {}},
    };
    for (const auto& c : cases) {
        auto body = json::parse(c.body);
        ASSERT_TRUE(body) << c.name;
        EXPECT_EQ(im::inbound_sender_ids(*body), c.ids) << c.name;
    }
}

TEST(ImInbound, AllowlistDuplicatesAndSessionKeys) {
    // An empty allowlist admits everyone, even a sender without ids.
    EXPECT_TRUE(im::sender_allowed({}, {"anyone"}));
    EXPECT_TRUE(im::sender_allowed({}, {}));
    // Entries and ids are both trimmed and compared without regard to case.
    EXPECT_TRUE(im::sender_allowed({" ", " Alice "}, {"alice "}));
    EXPECT_TRUE(im::sender_allowed({"4711"}, {"alice", "4711"}));
    // A blank entry is ignored, so it can't match a blank id; the list still restricts because of
    // its other entry.
    EXPECT_FALSE(im::sender_allowed({" ", "alice"}, {" "}));
    EXPECT_FALSE(im::sender_allowed({"alice"}, {"alicia"}));
    EXPECT_FALSE(im::sender_allowed({"alice"}, {}));

    // The record of seen messages outlives a single call, so entries left by another test in this
    // process could turn a first sighting into a duplicate.
    im::reset_inbound_dedup();
    const int64_t t = 1'700'000'080;  // 20 s before a minute boundary
    // Without an event id, sender, text and the current minute stand in for one: t + 1 falls in
    // the same minute, t + 20 in the next.
    EXPECT_FALSE(im::is_duplicate_inbound("c", "s", "", "hi", t));
    EXPECT_TRUE(im::is_duplicate_inbound("c", "s", "", "hi", t + 1));
    EXPECT_FALSE(im::is_duplicate_inbound("c", "s", "", "hi", t + 20));  // next minute
    EXPECT_FALSE(im::is_duplicate_inbound("c", "s", " e1 ", "a", t));
    // Once there is an event id, sender and text no longer matter. The id was stored trimmed, so "
    // e1 " and "e1" are the same.
    EXPECT_TRUE(im::is_duplicate_inbound("c", "other", "e1", "b", t + 599));
    // The 600 seconds run from the first sighting at t; the repeat at t + 599 didn't extend them.
    // This call records e1 afresh at t + 600.
    EXPECT_FALSE(im::is_duplicate_inbound("c", "s", "e1", "a", t + 600));
    // All at the same second as the fresh e1, so age can't explain its disappearance below, only
    // the number of newer entries.
    for (int i = 0; i < 512; ++i) (void)im::is_duplicate_inbound("c", "s", std::to_string(i), "", t + 600);
    EXPECT_FALSE(im::is_duplicate_inbound("c", "s", "e1", "a", t + 600));  // pushed out by 512 newer

    // Clean short ids keep their keys; anything else gets a hash, so ids
    // that sanitise alike never share a conversation.
    EXPECT_EQ(im::im_session_key("im_a1b2c3", " "), "im:im_a1b2c3:default");
    EXPECT_EQ(im::im_session_key("ch", "-100"), "im:ch:-100");
    const std::string slash = im::im_session_key("ch", "a/b");
    const std::string under = im::im_session_key("ch", "a_b");
    EXPECT_EQ(under, "im:ch:a_b");
    EXPECT_NE(slash, under);
    EXPECT_TRUE(slash.starts_with("im:ch:a_b_")) << slash;
    // The two ids differ only in their 60th character, past the part kept in the key, so only the
    // hash tells them apart.
    const std::string long_a = im::im_session_key("ch", std::string(60, 'a'));
    const std::string long_b = im::im_session_key("ch", std::string(59, 'a') + "b");
    EXPECT_NE(long_a, long_b);
    // "im:ch:" is 6 characters, then 39 of the id, an underscore and 8 of the hash: 54 in all.
    EXPECT_EQ(long_a.size(), 6u + 39 + 1 + 8);
    EXPECT_EQ(im::session_file_stem("im:im_a1b2c3:default"), "im_im_a1b2c3_default");
    // A 54-character key exceeds the 48 allowed for a stem, so it has to be shortened without
    // making the two conversations share a file.
    EXPECT_NE(im::session_file_stem(long_a), im::session_file_stem(long_b));
    EXPECT_LE(im::session_file_stem(long_a).size(), 48u);
}
