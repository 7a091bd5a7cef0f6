// Message preparation, context budget, output hygiene, the profile editor and
// the streamed call's resend rules, each through its command where it has one.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "chat/attachments.hpp"
#include "chat/chat_events.hpp"
#include "chat/context_budget.hpp"
#include "chat/hygiene.hpp"
#include "core/app_state.hpp"
#include "core/key_identity.hpp"
#include "core/secret_store.hpp"
#include "core/shell_hooks.hpp"
#include "gateway/stream_completion.hpp"
#include "support/command_harness.hpp"
#include "support/model_standins.hpp"
#include "support/temp_dir.hpp"
#include "util/crypto.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace tq::chat {
namespace {

namespace fs = std::filesystem;
using core::Json;
using test::ModelScript;
using test::Shape;

using test::read_file;
using test::write_file;

class TurnPartsTest : public ::testing::Test {
  protected:
    // The two seeded skills differ on purpose. One is enabled with a use count of 2 and carries a
    // key the program does not know, the other is disabled with a count of 0, so a later read of
    // the file shows which was used and what a save keeps.
    TurnPartsTest()
        : h([](const fs::path& data) {
              write_file(data / "skills_installed.json", R"([
  {"id": "review", "name": "Code Review", "enabled": true, "useCount": 2, "content": "Check the diff.", "extra": {"kept": true},
   "installedAt": "2026-01-01T00:00:00+00:00"},
  {"id": "off", "name": "Off", "enabled": false, "useCount": 0, "content": "never", "installedAt": "2026-01-01T00:00:00+00:00"}
])");
          }) {}

    // Port 1 on the loopback address normally has no listener, so a call to the default Ollama
    // address fails instead of reaching a real server on the machine. The workspace moves under
    // the harness root, which keeps uploads inside the test's own folder.
    void SetUp() override {
        auto s = h.state().settings.lock();
        s->ollama_url = "http://127.0.0.1:1";
        s->workspace_root = ws().string();
    }
    fs::path ws() const { return h.root() / "ws"; }

    void use_local_profile(std::string model = "m-local") {
        gateway::ModelProfile p;
        p.id = "local";
        p.name = "Local";
        p.kind = "ollama";
        p.base_url = models.base_url();
        p.model = model;
        p.active = true;
        *h.state().models.lock() = {p};
    }
    // The user content of the last request that reached the stand-in.
    Json last_user_content() {
        // The bodies are a local copy, so the content is returned by value. With no request at all
        // the test is marked as failed and null is returned, because back() on an empty vector is
        // undefined.
        auto bodies = models.bodies(Shape::chat);
        EXPECT_FALSE(bodies.empty());
        if (bodies.empty()) return nullptr;
        return Json(bodies.back()["messages"].back()["content"]);
    }

    test::CommandHarness h;
    test::ModelStandin models;
};

// Seven attachments in one message, each aimed at a different naming or labelling rule. The checks
// then follow them to three places: the uploads folder, the labels on the stored turn and the
// prompt the model received.
TEST_F(TurnPartsTest, AttachmentsNeverOverwriteOrReadAnOlderFile) {
    use_local_profile();
    write_file(ws() / "uploads" / "notes.txt", "old notes");
    write_file(ws() / "uploads" / "report.pdf", "%PDF-original");
    // Longer than the 16,000 characters the prompt takes from one attachment, so the stored copy
    // and the excerpt must differ in length.
    const std::string big(20000, 'x');
    // An attachment may be an object or a bare array of name, kind and content. The array here
    // spells its kind "Image" with a capital, which does not count as an image: it is stored as
    // text and gets the file label.
    Json atts = Json::array({
        {{"name", "notes.txt"}, {"kind", "text"}, {"content", "new notes"}},
        {{"name", "report.pdf"}, {"kind", "text"}, {"content", "extracted text"}},
        {{"name", "../../secret.txt"}, {"kind", "text"}, {"content", "climb"}},
        {{"name", "///[]"}, {"kind", "text"}, {"content", "symbols"}},
        Json::array({"Photo.png", "Image", "data:image/png;base64,AAAA"}),
        {{"name", "pic.png"}, {"kind", "image"}, {"content", "data:image/png;base64,QUJD"}},
        {{"name", "big.log"}, {"kind", "text"}, {"content", big}},
    });
    Json session = h.ok("send_chat", {{"sessionId", "s1"}, {"text", "look"}, {"attachments", atts},
                                      {"enableTools", false}});

    // A taken name gets a number, so notes.txt is left alone and the new text goes to notes-1.txt.
    // Text extracted from a PDF is stored as report.pdf.txt, which keeps the real document intact
    // under its own name.
    EXPECT_EQ(read_file(ws() / "uploads" / "notes.txt"), "old notes");
    EXPECT_EQ(read_file(ws() / "uploads" / "notes-1.txt"), "new notes");
    EXPECT_EQ(read_file(ws() / "uploads" / "report.pdf"), "%PDF-original");
    EXPECT_EQ(read_file(ws() / "uploads" / "report.pdf.txt"), "extracted text");
    EXPECT_EQ(read_file(ws() / "uploads" / "Photo.png"), "data:image/png;base64,AAAA");
    EXPECT_EQ(read_file(ws() / "uploads" / "big.log"), big);
    // Joined unchanged to ws/uploads, the name ../../secret.txt would climb two folders and land
    // exactly here, in the harness root.
    EXPECT_FALSE(fs::exists(h.root() / "secret.txt"));

    // Turn 0 is the user's turn. Labels keep the name as it was sent, so the first one says
    // notes.txt although the copy is called notes-1.txt.
    const Json& labels = session["turns"][0]["attachments"];
    ASSERT_EQ(labels.size(), 7u);
    EXPECT_EQ(labels[0], "[文件] notes.txt");
    EXPECT_EQ(labels[4], "[文件] Photo.png");
    EXPECT_EQ(labels[5], "[图片] pic.png");

    Json content = last_user_content();
    // With an image the content becomes a list: one text part that holds all the text attachments,
    // then one part for each image. Only pic.png counts as an image, hence two parts.
    ASSERT_TRUE(content.is_array());
    ASSERT_EQ(content.size(), 2u);
    EXPECT_EQ(content[1]["image_url"]["url"], "data:image/png;base64,QUJD");
    const std::string prompt = content[0]["text"];
    EXPECT_NE(prompt.find("【附件：notes.txt（已同步至工作区 `uploads/notes-1.txt`"), std::string::npos);
    EXPECT_NE(prompt.find("`uploads/report.pdf.txt`"), std::string::npos);
    // For these two names the header closes right after the name, so the model is told of no
    // workspace path, yet the text itself still reaches it.
    EXPECT_NE(prompt.find("【附件：../../secret.txt】\n```\nclimb\n```"), std::string::npos);
    EXPECT_NE(prompt.find("【附件：///[]】"), std::string::npos);
    // The two searches together fix the cut at exactly 16,000 characters: a run of that length
    // stands between the fences, and one of 16,001 occurs nowhere.
    EXPECT_NE(prompt.find("```\n" + std::string(16000, 'x') + "\n```"), std::string::npos);
    EXPECT_EQ(prompt.find(std::string(16001, 'x')), std::string::npos);
}

// A document the reader kept is named to the model by its own path; a path
// that names no such copy is not believed and the text gets a copy instead.
TEST_F(TurnPartsTest, AKeptDocumentIsNamedByItsOwnPath) {
    // The uploads folder holds one real document and a folder with a document's name. The file
    // outside uploads exists too, so the paths leading to it are refused for where they point and
    // not for being missing.
    use_local_profile();
    write_file(ws() / "uploads" / "contract.docx", "PK-document");
    write_file(ws() / "notes.txt", "outside uploads");
    fs::create_directories(ws() / "uploads" / "folder.docx");
    // [the path sent, whether it is believed]
    const std::vector<std::pair<std::string, bool>> cases = {
        {"uploads/contract.docx", true}, {"uploads/missing.docx", false}, {"uploads/../notes.txt", false},
        {"notes.txt", false},            {"uploads/folder.docx", false},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& [path, believed] = cases[i];
        // Name, kind and content stay the same in every case, so the path alone decides the
        // outcome.
        const Json atts = Json::array({{{"name", "contract.docx (DOCX)"}, {"kind", "text"}, {"content", "甲方付款"}, {"path", path}}});
        h.ok("send_chat", {{"sessionId", fmt::format("kept{}", i)}, {"text", "看"}, {"attachments", atts}, {"enableTools", false}});
        // Without an image the content is a plain string. The conversion to std::string would
        // throw if it were a list of parts.
        const std::string prompt = last_user_content();
        const bool named = prompt.find(fmt::format("（已同步至工作区 `{}`，", path)) != std::string::npos;
        EXPECT_EQ(named, believed) << path << prompt.substr(0, 300);
        // Not believed, the text has a copy of its own, and that is named.
        if (!believed) {
            // The search stops after the word contract, so the copy may have any ending or number.
            EXPECT_NE(prompt.find("（已同步至工作区 `uploads/contract"), std::string::npos) << path;
        }
    }
    // The refused cases stored their text under the same base name, and none of them may have
    // replaced the document.
    EXPECT_EQ(read_file(ws() / "uploads" / "contract.docx"), "PK-document");
}

TEST_F(TurnPartsTest, StoredNamesKeepLettersAndCountCharacters) {
    // Outer spaces and brackets go, while inner spaces and Chinese letters stay. Slashes are
    // dropped but dots are kept, so ../../a.txt becomes ....a.txt, a plain file name that no
    // longer climbs.
    EXPECT_EQ(stored_attachment_name(" 季度 报表(终).xlsx "), "季度 报表终.xlsx");
    EXPECT_EQ(stored_attachment_name("../../a.txt"), "....a.txt");
    const std::string cjk = [] {
        std::string s;
        for (int i = 0; i < 90; ++i) s += "表";
        return s;
    }();
    // The name is 90 characters but 270 bytes in UTF-8. A limit counted in bytes would keep fewer
    // characters and could cut one in half.
    EXPECT_EQ(util::char_count(stored_attachment_name(cjk)), kStoredNameChars);
}

TEST_F(TurnPartsTest, SkillsActivateOnceByIdOrSlashWord) {
    use_local_profile();
    // The skill is named twice, by id and by slash word in another letter case. It must be
    // activated once, which is why the count checked below is 3 and not 4. The slash word also
    // stays in the text the model sees.
    h.ok("send_chat", {{"sessionId", "s1"}, {"text", "/REVIEW this please"}, {"skillId", "review"},
                       {"enableTools", false}});
    const std::string prompt = last_user_content();
    EXPECT_NE(prompt.find("【已激活专业技能：Code Review (`review`)】\nCheck the diff.\n"), std::string::npos);
    EXPECT_NE(prompt.find("/REVIEW this please"), std::string::npos);

    // The slash word matches a skill that is installed but disabled, so the prompt gets no
    // activation header.
    h.ok("send_chat", {{"sessionId", "s2"}, {"text", "/off now"}, {"enableTools", false}});
    EXPECT_EQ(last_user_content().get<std::string>().find("已激活"), std::string::npos);

    // The counts are read from the file and not from the state, which shows that they were saved.
    auto saved = json::parse(read_file(h.data_dir() / "skills_installed.json"));
    ASSERT_TRUE(saved);
    EXPECT_EQ((*saved)[0]["useCount"], 3);
    EXPECT_FALSE((*saved)[0].contains("extra"));  // unknown keys go at the first save
    EXPECT_EQ((*saved)[1]["useCount"], 0);
}

// Builds a session of alternating user and assistant turns, t0, t1 and so on, with the first turn
// holding all the characters. It needs at least one turn and a total of at least 17, or the
// subtraction for the thinking text wraps around.
ChatSession session_of(size_t turns, size_t chars_total) {
    ChatSession s;
    s.id = "long";
    s.title = "long";
    for (size_t i = 0; i < turns; ++i) {
        ChatTurn t;
        t.id = "t" + std::to_string(i);
        t.role = i % 2 ? "assistant" : "user";
        t.at = "2026-01-01T00:00:00+00:00";
        s.turns.items().push_back(t);
    }
    // Spread the characters over the first turn's text and thinking.
    s.turns.items()[0].text = std::string(chars_total / 2, 'a') + "\nline two";
    // The 9 is the length of the line break plus "line two". For a total of 100 the text has 50 +
    // 9 characters and the thinking has 41, which adds up to 100 again.
    s.turns.items()[0].thinking = std::string(chars_total - chars_total / 2 - 9, 'b');
    return s;
}

// The threshold is 78% of 16,384 tokens, 12,779.52, cut to 12,779. The two sessions differ by a
// single character, so a change to the estimate or to its rounding shows up here.
TEST_F(TurnPartsTest, TurnCompressesAtTheWindowThreshold) {
    use_local_profile("llama3:7b");  // 16K window: threshold 12,779
    auto capture_notices = std::make_shared<std::vector<std::string>>();
    // A local struct cannot use the function's local variables, so the list is handed over through
    // a shared pointer. Only chat notices are kept; other events pass through the same sink and
    // are ignored.
    struct Sink : core::EventSink {
        std::shared_ptr<std::vector<std::string>> out;
        void emit(std::string_view name, const Json& p) override {
            if (name == kChatNoticeEvent) out->push_back(p["notice"]);
        }
    };
    auto sink = std::make_shared<Sink>();
    sink->out = capture_notices;
    core::install_event_sink(sink);

    for (auto [chars, compress] : {std::pair{size_t{19297}, false}, std::pair{size_t{19298}, true}}) {
        SCOPED_TRACE(chars);
        // The sink serves both rounds, so notices from an earlier round must not be counted in the
        // next.
        capture_notices->clear();
        *h.state().sessions.lock() = {session_of(7, chars)};
        Json session = h.ok("send_chat", {{"sessionId", "long"}, {"text", "next"}, {"enableTools", false}});
        if (compress) {
            // Compression runs before the new turn is added. The notice therefore says 7 → 5, a
            // summary plus four kept turns, and the answer brings the session back to 7.
            // Uncompressed, the same message gives 7 + 2 = 9.
            ASSERT_EQ(capture_notices->size(), 1u);
            EXPECT_EQ(capture_notices->front(),
                      "已按当前模型 llama3:7b（16K 窗口）自动压缩上下文：7 → 5 轮（触及 78% 阈值）");
            ASSERT_EQ(session["turns"].size(), 7u);  // summary, 4 kept, user, answer
            EXPECT_EQ(session["turns"][0]["model"], "上下文压缩器");
        } else {
            EXPECT_TRUE(capture_notices->empty());
            EXPECT_EQ(session["turns"].size(), 9u);
        }
    }
    // The sink is installed for the whole process, so it is taken out again before other tests
    // run.
    core::install_event_sink(nullptr);
}

// Of 40 turns the last four stay as they are and 36 fold into one summary turn, which gives five.
// The line break in the first turn's text becomes a space, so that turn takes one line of the
// summary.
TEST_F(TurnPartsTest, CompactCommandFoldsAllButTheLastFour) {
    ChatSession s = session_of(40, 100);
    s.turns.items()[0].text = "first line\nsecond line";
    *h.state().sessions.lock() = {s};
    Json out = h.ok("compact_session_context", {{"sessionId", "long"}});
    ASSERT_EQ(out["turns"].size(), 5u);
    const std::string text = out["turns"][0]["text"];
    EXPECT_TRUE(text.starts_with("### 上下文压缩摘要（已折叠更早 36 轮对话）\n- [用户] first line second line\n"));
    // The text has 25 lines, heading included, although 36 turns were folded: not every folded
    // turn gets a line of its own.
    EXPECT_EQ(util::split(text, "\n").size(), 25u);
    // The first kept turn is number 40 - 4 = 36 and still has its old id, while the summary gets a
    // new one with its own prefix.
    EXPECT_EQ(out["turns"][1]["id"], "t36");
    EXPECT_TRUE(out["turns"][0]["id"].get<std::string>().starts_with("t_cmp_"));

    *h.state().sessions.lock() = {session_of(6, 100)};
    // Six turns are too few to fold and the command says so, with a different message from the one
    // for an unknown session.
    EXPECT_EQ(h.err("compact_session_context", {{"sessionId", "long"}}), std::string(kTooFewTurnsText));
    EXPECT_EQ(h.err("compact_session_context", {{"sessionId", "nope"}}), "找不到目标会话");
}

TEST(ContextWindow, ByModelNameLowerCased) {
    struct Case {
        const char* kind;
        const char* model;
        uint64_t window;
        const char* label;
    };
    // The window follows from the model name. Claude-3-Haiku is in the list to show that capitals
    // make no difference.
    for (Case c : {Case{"openai", "gpt-4o", 128000, "128K"}, Case{"openai", "o3-mini", 200000, "200K"},
                   Case{"openai", "Claude-3-Haiku", 200000, "200K"},
                   Case{"openai", "gemini-2.0-flash", 1000000, "1M"},
                   Case{"ollama", "qwen2.5:14b", 32768, "32K"}, Case{"ollama", "llama3:8b", 16384, "16K"},
                   Case{"openai", "deepseek-coder", 64000, "64K"}}) {
        gateway::ModelProfile p;
        p.kind = c.kind;
        p.model = c.model;
        auto w = context_window_of(p);
        EXPECT_EQ(w.tokens, c.window) << c.model;
        EXPECT_EQ(w.label, c.label) << c.model;
    }
    // The text is only 100 characters long, but one turn carries a recorded usage of 200,000
    // tokens. The estimate must return that figure and not the far smaller one the characters
    // would give.
    ChatSession s = session_of(7, 100);
    s.turns.items()[3].usage = TokenUsage{0, 0, 0, 0, 200000};
    EXPECT_EQ(estimate_session_tokens(s), 200000u);
}

TEST(Hygiene, RemovesLeakedToolMarkup) {
    struct Case {
        std::string in, out;
    };
    // Several cases mark where the cleaning has to stop. With 41 letters between the bracket and
    // tool_call the text is no longer taken for a tag, and single wide bars around a word stay
    // unless angle brackets enclose them. The leaked search line goes together with its line
    // break, so the next line moves up.
    for (const Case& c : std::vector<Case>{
             {"Here it is.\n<tool_calls>{\"name\":\"x\"}\n</tool_calls>", "Here it is."},
             {"Done </TOOL_CALL>", "Done"},
             {"a <" + std::string(41, 'z') + "tool_call> b", "a <" + std::string(41, 'z') + "tool_call> b"},
             {"x ｜｜begin_of_call｜｜ y", "x  y"},
             {"keep ｜word｜ here", "keep ｜word｜ here"},
             {"drop <｜word｜> here", "drop  here"},
             {"web_searchquery: cheap flights\nnext line", "next line"},
         }) {
        EXPECT_EQ(clean_answer_markup(c.in), c.out) << c.in;
    }
}

TEST(Hygiene, FingerprintIsTheCanonicalHash) {
    // The hash covers compact JSON with its keys in alphabetical order. Spelling the text out here
    // pins the format itself, so a change in key names or spacing fails the test.
    const std::string expected = util::sha256_hex(
        R"({"botId":"b1","payload":{"command":"dir"},"sessionId":"s1","toolName":"sandbox.exec"})");
    EXPECT_EQ(action_fingerprint("b1", "s1", "sandbox.exec", Json{{"command", "dir"}}), expected);
    // The order in which payload keys were added must not matter, but a changed value must give
    // another fingerprint.
    EXPECT_EQ(action_fingerprint("b", "s", "t", Json{{"a", 1}, {"b", 2}}),
              action_fingerprint("b", "s", "t", Json{{"b", 2}, {"a", 1}}));
    EXPECT_NE(action_fingerprint("b", "s", "t", Json{{"a", "x"}}),
              action_fingerprint("b", "s", "t", Json{{"a", "y"}}));
    Json schema = present_choices_schema();
    EXPECT_EQ(schema["function"]["name"], "present_choices");
    EXPECT_EQ(schema["function"]["parameters"]["required"], Json::array({"title", "control", "options"}));
}

TEST_F(TurnPartsTest, SaveModelProfileNormalisesTheForm) {
    struct Case {
        Json input;
        const char* key;
        Json expected;
    };
    const Json base = {{"name", " N "}, {"kind", "openai"}, {"baseUrl", " http://h/v1/// "}, {"model", " m "}};
    // Lays the given keys over a copy of the base form, so each case names only the field it is
    // about.
    auto with = [&](Json extra) {
        Json in = base;
        for (auto& [k, v] : extra.items()) in[k] = v;
        return in;
    };
    // Kinds and tiers are matched with their letter case: Anthropic is unknown and falls back to
    // openai, and Strong becomes an empty tier while cheap stays. Numbers are moved to the nearest
    // limit, so a temperature of 3 becomes 2 and a negative cost becomes 0.
    for (const Case& c : std::vector<Case>{
             {with({{"kind", "Anthropic"}}), "kind", "openai"},
             {with({{"kind", "comfyui"}}), "kind", "comfyui"},
             {with({{"kind", ""}}), "kind", "openai"},
             {with({{"tier", "Strong"}}), "tier", ""},
             {with({{"tier", "cheap"}}), "tier", "cheap"},
             {with({{"temperature", 3}}), "temperature", 2.0},
             {with({{"temperature", -1}}), "temperature", 0.0},
             {with({{"costPer1kUsd", -5}}), "costPer1kUsd", 0.0},
             {base, "baseUrl", "http://h/v1"},
             {base, "name", "N"},
         }) {
        // All rounds save under the same id, and the last entry of the returned list is the one
        // just saved.
        Json in = c.input;
        in["id"] = "edit";
        Json list = h.ok("save_model_profile", {{"input", in}});
        EXPECT_EQ(list.back()[c.key], c.expected) << in.dump();
    }
    // An id of spaces counts as none, so a new one is made. The form sends no temperature either,
    // which gives the default of 0.3.
    Json fresh = h.ok("save_model_profile", {{"input", with({{"id", "   "}})}});
    EXPECT_TRUE(fresh.back()["id"].get<std::string>().starts_with("mdl_"));
    EXPECT_EQ(fresh.back()["temperature"].get<double>(), 0.3);

    // A key is stored; a later blank key removes nothing.
    h.ok("save_model_profile", {{"input", with({{"id", "keyed"}, {"apiKey", " sk-1 "}})}});
    Json list = h.ok("save_model_profile", {{"input", with({{"id", "keyed"}, {"apiKey", "  "}})}});
    EXPECT_EQ(list.back()["hasApiKey"], true);
    // This copies the profile, and the lock ends with the statement, so the key is read without
    // holding it. The stored value has lost the spaces around it.
    const auto keyed = h.state().models.lock()->back();
    EXPECT_EQ(core::read_key(h.state().secrets, core::model_key_slot(keyed)), "sk-1");

    // Smart routing is switched on first because saving a profile as active must switch it off,
    // and must also clear the active mark on the other profiles.
    h.state().settings.lock()->smart_routing_enabled = true;
    list = h.ok("save_model_profile", {{"input", with({{"id", "keyed"}, {"active", true}})}});
    size_t active = 0;
    for (auto& p : list) active += p["active"].get<bool>();
    EXPECT_EQ(active, 1u);
    EXPECT_FALSE(h.state().settings.lock()->smart_routing_enabled);
    EXPECT_NE(h.err("save_model_profile", {{"input", {{"name", "x"}}}}), "");
    // The list is looked at again after a restart, so it has to come from what was saved and not
    // from memory.
    h.restart();
    EXPECT_EQ(h.state().models.lock()->back().id, "keyed");
}

TEST_F(TurnPartsTest, SwitchProfileModel) {
    // Both calls use an unknown id, but the blank model name is reported first. The order of the
    // two checks is therefore part of what is tested.
    EXPECT_EQ(h.err("switch_profile_model", {{"id", "none"}, {"model", "  "}, {"setActive", false}}),
              "模型名称不能为空");
    EXPECT_EQ(h.err("switch_profile_model", {{"id", "none"}, {"model", "x"}, {"setActive", false}}),
              "未找到模型端点：none");
    h.ok("save_model_profile",
         {{"input",
           {{"id", "g"}, {"name", "G"}, {"kind", "openai"},
            {"baseUrl", "https://generativelanguage.googleapis.com/v1beta"}, {"model", "x"}}}});
    // For this Google endpoint the spaces and the models/ prefix are removed, so "
    // models/gemini-2.0 " is saved as gemini-2.0. With setActive, g ends up as the single active
    // profile.
    Json list = h.ok("switch_profile_model", {{"id", "g"}, {"model", " models/gemini-2.0 "}, {"setActive", true}});
    for (auto& p : list) EXPECT_EQ(p["active"], p["id"] == "g");
    EXPECT_EQ(list.back()["model"], "gemini-2.0");
}

// The streamed call on its own, for the resend rules.
class StreamCallTest : public ::testing::Test {
  protected:
    // Builds a call with one active profile and a key already stored in the slot that belongs to
    // it. The HTTP client and the secret store are plain pointers into the harness, so the call
    // must not outlive the fixture.
    gateway::StreamCompletionCall call(std::string kind = "openai") {
        gateway::ModelProfile p;
        p.id = "p";
        p.name = "P";
        p.kind = kind;
        p.base_url = models.base_url();
        p.model = "m";
        p.active = true;
        gateway::StreamCompletionCall c;
        c.profiles = {p};
        c.messages = {Json{{"role", "system"}, {"content", "sys"}}, Json{{"role", "user"}, {"content", "hi"}}};
        c.http = h.state().http.get();
        c.secrets = &h.state().secrets;
        EXPECT_TRUE(core::store_key(h.state().secrets, core::model_key_slot(p), "sk-1"));
        // There is one pause before each resend of an empty stream, so two pauses allow three
        // sends. They are kept at 10 ms so that the test does not wait long.
        c.empty_stream_pauses = {std::chrono::milliseconds(10), std::chrono::milliseconds(10)};
        return c;
    }
    test::CommandHarness h;
    test::ModelStandin models;
};

// The first request carries the optional fields reasoning_effort and stream_options, and a server
// that does not know them may answer 400. The call is then sent once more without both, and the
// second reply becomes the answer.
TEST_F(StreamCallTest, ResendsOnceWithoutAdditionsAfter400) {
    ModelScript bad;
    bad.status = 400;
    models.script(Shape::chat, {bad, ModelScript{.text = "second try"}});
    auto c = call("openai");
    c.reasoning_effort = "high";
    auto out = gateway::stream_completion(c);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->text, "second try");
    auto bodies = models.bodies(Shape::chat);
    // Exactly two requests: the script holds no third reply, and the bodies are compared in the
    // order they were sent.
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[0]["reasoning_effort"], "high");
    EXPECT_TRUE(bodies[0].contains("stream_options"));
    EXPECT_FALSE(bodies[1].contains("reasoning_effort"));
    EXPECT_FALSE(bodies[1].contains("stream_options"));
}

TEST_F(StreamCallTest, EmptyStreamIsSentThreeTimesThenAnswersEmpty) {
    ModelScript empty;
    empty.text = "";
    // With no text and no usage report the stream finishes without carrying anything, which is the
    // case that leads to a resend.
    empty.include_usage = false;
    models.script(Shape::chat, {empty, empty, empty});
    auto out = gateway::stream_completion(call("ollama"));
    // After the third empty stream the call still succeeds, with an empty text and not an error.
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->text, "");
    EXPECT_EQ(models.bodies(Shape::chat).size(), 3u);
}

TEST_F(StreamCallTest, StopBeforeTheFirstCandidateNamesItAlone) {
    auto c = call("ollama");
    c.cancel = util::CancelHandle();
    c.cancel->cancel();
    auto out = gateway::stream_completion(c);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->stopped);
    EXPECT_EQ(out->text, "（已由用户手动停止生成）");
    // Only the profile's name is given here. An answered call adds the model in brackets, as the
    // image test below shows.
    EXPECT_EQ(out->model, "P");
    EXPECT_TRUE(out->notices.empty());
    EXPECT_TRUE(models.bodies(Shape::chat).empty());
}

// An image profile stands ahead of a working chat profile. Whether the image server delivers or is
// down, the call must end with it and not move on to the chat model.
TEST_F(StreamCallTest, ComfyCandidateEndsTheCallEitherWay) {
    test::ComfyStandin comfy;
    auto c = call("ollama");
    gateway::ModelProfile image = c.profiles[0];
    image.id = "img";
    image.name = "Img";
    image.kind = "comfyui";
    image.base_url = comfy.base_url();
    image.model = "sd_xl_base_1.0.safetensors";
    image.active = true;
    // The chat profile is changed before the insert, because afterwards index 0 is the image
    // profile.
    c.profiles[0].active = false;
    c.profiles.insert(c.profiles.begin(), image);
    std::vector<std::string> pieces;
    // The pieces arrive as views, so they are copied into strings to be compared after the call.
    // An image answer has no reasoning part.
    c.on_delta = [&](std::string_view a, std::string_view r) {
        EXPECT_TRUE(r.empty());
        pieces.emplace_back(a);
    };

    auto out = gateway::stream_completion(c);
    ASSERT_TRUE(out) << out.error();
    EXPECT_TRUE(out->text.starts_with("![ComfyUI 生成结果](data:image/png;base64,")) << out->text;
    EXPECT_EQ(out->model, "Img (sd_xl_base_1.0.safetensors)");
    ASSERT_EQ(out->notices.size(), 1u);
    EXPECT_EQ(out->notices[0].kind, "bridge");
    ASSERT_FALSE(pieces.empty());
    // The final piece holds the complete answer, image data included, and not just its tail.
    EXPECT_EQ(pieces.back(), out->text);

    test::ComfyScript offline;
    // The same call is sent again with the image server offline, so that server's state is all
    // that differs between the two results.
    offline.online = false;
    comfy.configure(offline);
    auto down = gateway::stream_completion(c);
    ASSERT_FALSE(down);
    EXPECT_NE(down.error().find("未启动"), std::string::npos) << down.error();
    EXPECT_TRUE(models.bodies(Shape::chat).empty());  // no other candidate was tried
}

}  // namespace
}  // namespace tq::chat
