/*
 * Tests how personal data is replaced by numbered placeholders before text leaves for a remote
 * model, and how the real values are put back. A mask map ties both directions together: masking
 * fills it, and restoring reads it for whole texts, JSON values or a stream cut into pieces. The
 * last tests cover the step in front, which decides from kind and address whether a target is
 * local and masks the messages if it is not. A stream must be flushed at its end, because a
 * possible start of a placeholder is held back.
 */
#include "gateway/privacy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tq::gateway::Json;
using tq::gateway::PiiMaskMap;
using tq::gateway::PiiStreamRestorer;
using namespace tq::gateway;

// When masked equals input, the case expects that nothing is detected.
struct MaskCase {
    const char* name;
    std::string input;
    std::string masked;
};

TEST(PiiMask, DetectsEachKindAndRestoresIt) {
    // Three cases differ just in the last digit of 44030419900307851x. The weighted identity sum
    // is 308, a multiple of 11, which calls for a final 1, so that number is an ID. Ending in 7
    // the Luhn sum is 70, so it is a bank card. Ending in 3 it is 66 and the identity check fails
    // too, so the number stays.
    const std::vector<MaskCase> cases = {
        {"phone and e-mail next to Chinese", "电话13812345678，邮箱zhang.san@corp.cn谢谢",
         "电话[PHONE_1]，邮箱[EMAIL_1]谢谢"},
        {"identity number next to Chinese", "身份证号110101199003070011请核对",
         "身份证号[ID_1]请核对"},
        {"identity number that also fits the card pattern", "号440304199003078511", "号[ID_1]"},
        {"fails identity check, passes Luhn", "卡号440304199003078517", "卡号[BANK_1]"},
        {"fails both checks", "编号440304199003078513", "编号440304199003078513"},
        {"lower-case check character", "证件11010519491231002x。", "证件[ID_1]。"},
        {"62 card passing Luhn", "卡6217000000000006号", "卡[BANK_1]号"},
        {"62 card failing Luhn", "卡6217000000000001号", "卡6217000000000001号"},
        {"credit code", "信用代码91350100M000100Y43。", "信用代码[USCC_1]。"},
        {"credit code with a wrong check character", "信用代码91350100M000100Y44",
         "信用代码91350100M000100Y44"},
        {"reserved example domain stays", "写信给ab@example.com", "写信给ab@example.com"},
        {"capitalised example domain is masked", "ab@EXAMPLE.COM", "[EMAIL_1]"},
        {"glued to ASCII letters is no boundary", "x110101199003070011", "x110101199003070011"},
        {"full-width digits fail the check", "１１０１０１１９９００３０７００１１",
         "１１０１０１１９９００３０７００１１"},
        {"phones with one separator between them", "13812345678,13912345678 13712345678",
         "[PHONE_1],[PHONE_2] [PHONE_3]"},
        {"phone inside a longer digit run alone stays", "8613812345678", "8613812345678"},
        {"phone inside a digit run is replaced once matched elsewhere",
         "8613812345678 或 13812345678", "86[PHONE_1] 或 [PHONE_1]"},
        {"no personal data", "今天天气不错 call me at 10", "今天天气不错 call me at 10"},
        {"stray byte does not switch masking off", "\xff 13812345678", "\xff [PHONE_1]"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh map for each case makes the numbering start at 1 again.
        PiiMaskMap map;
        std::string masked = mask_pii(map, c.input);
        EXPECT_EQ(masked, c.masked);
        // The map is empty exactly when the text is unchanged, so its size can serve as the sign
        // that something was masked.
        EXPECT_EQ(map.size() == 0, masked == c.input);
        EXPECT_EQ(restore_masked_text(map, masked), c.input);
    }
}

TEST(PiiMask, NumbersPlaceholdersPerKindAcrossTexts) {
    PiiMaskMap map;
    EXPECT_EQ(mask_pii(map, "A 13812345678 ab@corp.cn"), "A [PHONE_1] [EMAIL_1]");
    // The known phone keeps its number from the first text, and the new one gets the next number
    // of its kind.
    EXPECT_EQ(mask_pii(map, "B 13812345678 和 13987654321"), "B [PHONE_1] 和 [PHONE_2]");
    EXPECT_EQ(map.size(), 3u);
    EXPECT_EQ(map.by_value.at("13987654321"), "[PHONE_2]");
    EXPECT_EQ(map.by_placeholder.at("[EMAIL_1]"), "ab@corp.cn");
    // Asking for a value already in the map returns its placeholder and adds no entry.
    EXPECT_EQ(placeholder_for(map, "PHONE", "13812345678"), "[PHONE_1]");
    EXPECT_EQ(map.size(), 3u);
}

TEST(PiiRestore, TextAndJsonValues) {
    PiiMaskMap map;
    // Numbering starts at 1, so the phone ending in 0 becomes [PHONE_1] and the one ending in 9
    // becomes [PHONE_10].
    for (int i = 0; i < 10; ++i) mask_pii(map, "1380000000" + std::to_string(i) + ".");
    ASSERT_EQ(map.size(), 10u);
    // [PHONE_1] is no part of [PHONE_10]; unknown and broken placeholders stay.
    EXPECT_EQ(restore_masked_text(map, "[PHONE_10][PHONE_1] [PHONE_11] [PHONE_1 [[PHONE_2]"),
              "1380000000913800000000 [PHONE_11] [PHONE_1 [13800000001");
    EXPECT_EQ(restore_masked_text(map, "nothing to do"), "nothing to do");
    EXPECT_EQ(restore_masked_text(PiiMaskMap{}, "[PHONE_1]"), "[PHONE_1]");

    Json args =
        Json::parse(R"({"to":{"list":["[PHONE_3]",{"x":"call [PHONE_4]"}]},"n":3,"b":true})");
    // Changes the value in place, going down through objects and arrays; numbers and booleans stay
    // as they are.
    restore_masked_value(map, args);
    EXPECT_EQ(args.dump(),
              R"({"to":{"list":["13800000002",{"x":"call 13800000003"}]},"n":3,"b":true})");
}

// One output belongs to each piece, an empty one if everything was held back; flushed is what
// comes out after the last piece.
struct StreamCase {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> outputs;
    std::string flushed;
};

TEST(PiiStream, HoldsBackPossiblePlaceholders) {
    PiiMaskMap map;
    mask_pii(map, "13812345678 ab@corp.cn");
    // A tail is held while it may still grow into a placeholder. A small letter after the bracket
    // rules that out at once, and so does length: the bracket plus 16 letters is 17 bytes and is
    // let go. The first bytes of an unfinished UTF-8 character are held as well, so no piece ends
    // inside one.
    const std::vector<StreamCase> cases = {
        {"split placeholder", {"请致电[PH", "ONE_1]。"}, {"请致电", "13812345678。"}, ""},
        {"split right after the bracket", {"致电[", "PHONE_1]"}, {"致电", "13812345678"}, ""},
        {"lower-case after bracket goes at once", {"see [abc"}, {"see [abc"}, ""},
        {"tail of 17 bytes goes at once", {"x[ABCDEFGHIJKLMNOP"}, {"x[ABCDEFGHIJKLMNOP"}, ""},
        {"bracketed word released by the next piece", {"a [NOTE", " b"}, {"a ", "[NOTE b"}, ""},
        {"unfinished placeholder flushed at the end", {"邮箱 [EMAIL_"}, {"邮箱 "}, "[EMAIL_"},
        {"placeholder completed in the last piece", {"[EMAIL", "_1]"}, {"", "ab@corp.cn"}, ""},
        {"character split across pieces",
         {"电话\xe8\x87", "\xb4[PHONE_1]"},
         {"电话", "致13812345678"},
         ""},
        {"character split held until the flush", {"ok\xe4\xb8"}, {"ok"}, "\xe4\xb8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PiiStreamRestorer r{.pending = {}, .map = map};
        ASSERT_EQ(c.pieces.size(), c.outputs.size());
        for (size_t i = 0; i < c.pieces.size(); ++i)
            EXPECT_EQ(restore_pii_stream(r, c.pieces[i]), c.outputs[i]);
        // Whatever is still held comes out unchanged, even half a character, so no text is lost
        // when the stream breaks off.
        EXPECT_EQ(flush_pii_stream(r), c.flushed);
        EXPECT_TRUE(r.pending.empty());
    }
}

TEST(PiiStream, WithoutMappingPassesPiecesVerbatim) {
    PiiStreamRestorer r;
    // With an empty map nothing can be restored, so pieces pass straight through, including an
    // open bracket or a partial character.
    EXPECT_EQ(restore_pii_stream(r, "x [PH"), "x [PH");
    EXPECT_EQ(restore_pii_stream(r, "\xe8\x87"), "\xe8\x87");
    EXPECT_EQ(flush_pii_stream(r), "");
}

TEST(OutboundPrivacy, LocalTargets) {
    struct Case {
        const char* kind;
        const char* url;
        bool local;
    };
    const std::vector<Case> cases = {
        {"Ollama", "https://api.remote.example/v1", true},
        {"COMFYUI", "", true},
        {"openai", "http://localhost:1234/v1", true},
        {"openai", "  http://127.0.0.1:8000/v1 ", true},
        {"openai", "http://127.8.9.10/v1", true},
        {"openai", "HTTP://LOCALHOST/v1", true},
        {"openai", "http://[::1]:8080/v1", true},
        {"openai", "http://user:pw@127.0.0.1/v1", true},
        {"openai", "https://127.0.0.1/v1", false},
        {"openai", "http://127.0.0.1@evil.example/v1", false},
        {"openai", "http://localhost.evil.example/v1", false},
        {"openai", "http://127.0.0.1.evil.example/v1", false},
        {"openai", "http://[::2]/v1", false},
        {"openai", "http://128.0.0.1/v1", false},
        {"openai", "http://%6cocalhost/v1", false},
        {"openai", "http://a@b@127.0.0.1/", false},
        {"openai", "localhost:11434/v1", false},
        {"openai", "https://api.deepseek.example/v1", false},
        {"openai", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.url);
        EXPECT_EQ(is_local_target(c.kind, c.url), c.local);
    }
}

TEST(OutboundPrivacy, MasksNonSystemMessageTexts) {
    // The same phone appears in places that must be masked and in places that must not, such as
    // call ids, tool arguments and an image part.
    std::vector<Json> messages = {
        Json::parse(R"({"role":"system","content":"管理员 ab@corp.cn"})"),
        Json::parse(R"({"role":"user","content":"我的邮箱ab@corp.cn，电话13812345678"})"),
        Json::parse(
            R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1","function":{"arguments":"{\"p\":\"13812345678\"}"}}]})"),
        Json::parse(
            R"({"role":"tool","tool_call_id":"13812345678","content":[{"type":"text","text":"回拨13812345678"},{"type":"image_url","text":"13812345678"},"13812345678"]})"),
        Json("not an object 13812345678"),
    };
    auto out = prepare_outbound_privacy("openai", "https://api.remote.example/v1", messages);
    ASSERT_TRUE(out.mask.has_value());
    // One e-mail and one phone: the phone in the tool message shares its entry with the one in the
    // user message, and the system message adds nothing.
    EXPECT_EQ(out.mask->size(), 2u);
    ASSERT_EQ(out.messages.size(), messages.size());
    EXPECT_EQ(out.messages[0], messages[0]);
    EXPECT_EQ(out.messages[1]["content"], "我的邮箱[EMAIL_1]，电话[PHONE_1]");
    // Tool call arguments go out unmasked; the content of this message is null, so there is no
    // text to change.
    EXPECT_EQ(out.messages[2], messages[2]);
    EXPECT_EQ(out.messages[3]["tool_call_id"], "13812345678");
    // In a content list just the parts of type text are masked; the image part and the bare string
    // stay.
    EXPECT_EQ(out.messages[3]["content"][0]["text"], "回拨[PHONE_1]");
    EXPECT_EQ(out.messages[3]["content"][1], messages[3]["content"][1]);
    EXPECT_EQ(out.messages[3]["content"][2], "13812345678");
    EXPECT_EQ(out.messages[4], messages[4]);
    EXPECT_EQ(pii_notice_text(out.mask->size()),
              "🛡 云端隐私代理：出站已自动脱敏 2 "
              "项敏感信息（仅本地实时还原）");

    // The address is not loopback, so here the kind alone makes the target local and the messages
    // pass unchanged.
    auto local = prepare_outbound_privacy("ollama", "http://10.0.0.5:11434/v1", messages);
    EXPECT_FALSE(local.mask.has_value());
    EXPECT_EQ(local.messages, messages);

    std::vector<Json> plain = {Json::parse(R"({"role":"user","content":"你好"})")};
    auto none = prepare_outbound_privacy("openai", "https://api.remote.example/v1", plain);
    // A remote target with nothing to hide gets no map at all rather than an empty one.
    EXPECT_FALSE(none.mask.has_value());
    EXPECT_EQ(none.messages, plain);
}

}  // namespace
