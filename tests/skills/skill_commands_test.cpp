// The installed-skills commands and the market install, through the command
// path, on a real data folder, with skill downloads from a loopback server.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "chat/skills_use.hpp"
#include "skills/skill_install.hpp"
#include "support/command_harness.hpp"
#include "support/http_test_server.hpp"
#include "support/model_standins.hpp"
#include "support/public_loopback.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"

namespace tq::skills {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Shared by a blank name and blank content: SaveCustomRules expects the same message for either.
constexpr std::string_view kEmptyText = "技能名称与指令正文不能为空";

// Keeps the list's order, because many tests check positions as well as membership.
std::vector<std::string> ids_of(const Json& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s["id"]);
    return out;
}

TEST(SkillInstall, DownloadAddressRules) {
    const std::pair<std::string, bool> cases[] = {
        {"https://raw.githubusercontent.com/a/b/main/SKILL.md", true},
        {"https://gist.githubusercontent.com/u/1/raw/SKILL.md", true},
        // The download refuses loopback, so it is never listed.
        {"http://127.0.0.1:8080/SKILL.md", false},
        {"http://127.0.0.1/SKILL.md", false},
        {"http://localhost:8080/SKILL.md", false},
        {"http://127.0.0.2:8080/SKILL.md", false},
        {"https://raw.githubusercontent.com.evil.example/x", false},
        {"HTTPS://raw.githubusercontent.com/a/SKILL.md", false},
        {"https://example.com/SKILL.md", false},
        {"http://127.0.0.1:80@evil.example/x", false},
        {"http://127.0.0.1:1@127.0.0.1:2/x", false},
        {"http://127.0.0.1:99999/x", false},
        {"", false},
    };
    for (const auto& [url, want] : cases) EXPECT_EQ(skill_download_allowed(url), want) << url;
}

// A header block counts only if the text, after any byte order marks, starts with "---" and a line
// break, and a closing "---" follows. Otherwise the whole text is kept and merely trimmed, as with
// "--- " or a leading blank line. Text after the closing dashes on the same line belongs to the
// body.
TEST(SkillInstall, BodyToContent) {
    const std::pair<std::string, std::string> cases[] = {
        {"---\nname: n\n---\n\nBody line\n", "Body line"},
        {"---\r\nname: n\r\n---\r\n\r\nBody\r\n", "Body"},
        {"---\nname: n\nno closing line\n", "---\nname: n\nno closing line"},
        {"\xEF\xBB\xBF\xEF\xBB\xBF---\nk: v\n---\nBody", "Body"},
        {"---\nk: v\n--- rest of the closing line\nBody", "rest of the closing line\nBody"},
        {"  plain text \n", "plain text"},
        {"--- \nk\n---\nx", "--- \nk\n---\nx"},
        {"\n---\nk\n---\nBody", "---\nk\n---\nBody"},
    };
    for (const auto& [body, want] : cases) EXPECT_EQ(skill_content_from_body(body), want) << body;
    EXPECT_EQ(skill_content_from_body(std::string(20000, 'a')), std::string(18000, 'a'));
    std::string cjk;
    for (int i = 0; i < 20000; ++i) cjk += "汉";
    // The 18000 limit counts characters. Cutting by bytes would leave only 6000 of these
    // three-byte characters.
    EXPECT_EQ(util::char_count(skill_content_from_body(cjk)), 18000u);
}

// Runs the commands against a real data folder and a local file server. Members are built in
// declaration order before the constructor body adds the routes, and destroyed in reverse, so the
// command harness goes away while the server it downloads from is still there.
class SkillCommands : public ::testing::Test {
  protected:
    SkillCommands() {
        files.on("/lf", [](test::HttpExchange& ex) { ex.respond(200, "---\nname: n\n---\n\nBody line\n"); });
        files.on("/crlf", [](test::HttpExchange& ex) { ex.respond(200, "---\r\nname: n\r\n---\r\n\r\nCR body\r\n"); });
        files.on("/open", [](test::HttpExchange& ex) { ex.respond(200, "---\nname: n\nno closing\n"); });
        files.on("/bom", [](test::HttpExchange& ex) { ex.respond(200, "\xEF\xBB\xBF# Marked\n"); });
        files.on("/long", [](test::HttpExchange& ex) { ex.respond(200, std::string(20000, 'z')); });
        // The byte 0xFF is never valid UTF-8; InstallContentRules expects U+FFFD in its place.
        files.on("/bad", [](test::HttpExchange& ex) { ex.respond(200, "ok \xFF end"); });
        files.on("/blank", [](test::HttpExchange& ex) { ex.respond(200, " \n\t"); });
        files.on("/away", [](test::HttpExchange& ex) {
            ex.respond(302, "", {{"Location", "http://evil.example:8080/lf"}});
        });
        // Captures this because the target address is asked for when the request arrives, and it
        // stays on the same server, unlike "/away".
        files.on("/near", [this](test::HttpExchange& ex) { ex.respond(302, "", {{"Location", files.url("/lf")}}); });
        // One byte over the limit is the smallest body that must be refused.
        files.on("/huge", [](test::HttpExchange& ex) { ex.respond(200, std::string(kMaxBodyBytes + 1, 'h')); });
        // Lets downloads reach this loopback server, which the plain address rule refuses.
        set_skill_download_stand_in(files.url("/"));
    }
    ~SkillCommands() override { set_skill_download_stand_in(std::nullopt); }
    // With content left empty the install has to use rawMdUrl. The name, description and repoUrl
    // values also appear in the fallback text that InstallContentRules expects.
    Json item(std::string id, std::string url, std::string content = "") {
        return {{"id", id},           {"name", "Name " + id},        {"source", "voltagent"},
                {"category", "Cat"},  {"description", "Desc"},       {"risk", "community"},
                {"rawMdUrl", url},    {"repoUrl", "https://repo/x"}, {"content", content},
                {"verifiedOfficial", false}};
    }
    Json install(Json it) { return h.ok("skills_marketplace_install", {{"item", std::move(it)}}); }
    Json list() { return h.ok("skills_list_installed"); }
    // Each comparison adds 0 or 1, so the sum is the number of requests for exactly this path.
    size_t hits(std::string_view path) const {
        size_t n = 0;
        for (const auto& r : files.requests()) n += r.path == path;
        return n;
    }
    // The id is used as the folder name unchanged, so callers pass the final slug, "given-skill"
    // and not "Given Skill".
    fs::path skill_file(std::string_view id) const { return h.data_dir() / "skills" / std::string(id) / "SKILL.md"; }

    // The marketplace names the files: stand-ins for public hosts.
    test::PublicLoopback public_loopback;
    test::HttpTestServer files;
    test::CommandHarness h;
};

TEST_F(SkillCommands, FreshFolderListsTheBuiltIns) {
    Json l = list();
    EXPECT_EQ(ids_of(l), (std::vector<std::string>{"code-review", "debug", "tech-design", "unslop", "mcp-builder",
                                                   "desktop-automation"}));
    EXPECT_EQ(l[0]["name"], "代码审查");
    EXPECT_TRUE(fs::exists(h.data_dir() / "skills_installed.json"));
    // Listing writes the store but no skill folders. Those come with the first save, the
    // built-ins' included, as DeleteRemovesOnlyItsOwnFolder relies on.
    EXPECT_FALSE(fs::exists(h.data_dir() / "skills"));
}

// A download that fails, is refused or comes back blank does not fail the install: the skill is
// stored with text made from the item itself. The case for "/blank" is case-7, so its content
// starts "# Name case-7", followed by the description and the repository link.
TEST_F(SkillCommands, InstallContentRules) {
    const std::string fallback = "# Name {}\n\nDesc\n\n参考来源：https://repo/x";
    const std::string port = std::to_string(files.port());
    // An empty want stands for the fallback, which cannot be written in the table because it
    // contains the id made in the loop.
    struct Case {
        std::string url;
        std::string want;  // "" : the fallback
    };
    // Covers served bodies first, then a redirect within the server, then the ways to end in the
    // fallback: blank, missing, redirected elsewhere, too large, and addresses refused for user
    // info, port or host.
    const Case cases[] = {
        {files.url("/lf"), "Body line"},
        {"  " + files.url("/crlf") + " ", "CR body"},
        {files.url("/open"), "---\nname: n\nno closing"},
        {files.url("/bom"), "# Marked"},
        {files.url("/long"), std::string(18000, 'z')},
        {files.url("/bad"), "ok \xEF\xBF\xBD end"},
        {files.url("/near"), "Body line"},
        {files.url("/blank"), ""},
        {files.url("/missing"), ""},
        {files.url("/away"), ""},
        {files.url("/huge"), ""},
        {"http://127.0.0.1:" + port + "@127.0.0.1:" + port + "/lf", ""},
        {"http://127.0.0.1/lf", ""},
        {"http://localhost:" + port + "/lf", ""},
        {"https://example.invalid/lf", ""},
        {"", ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A fresh id for each case makes every install a new entry, which goes to the front. A
        // repeated id would update the older entry in its place.
        const std::string id = "case-" + std::to_string(n++);
        Json l = install(item(id, c.url));
        ASSERT_EQ(l[0]["id"], id);
        // fmt::runtime is needed because the format string is a variable and cannot be checked at
        // compile time.
        const std::string want = c.want.empty() ? fmt::format(fmt::runtime(fallback), id) : c.want;
        EXPECT_EQ(l[0]["content"], want) << c.url;
        EXPECT_EQ(l[0]["source"], "voltagent");
        EXPECT_EQ(l[0]["useCount"], 0);
    }
    // Neither user info nor another host was asked; the allowed redirect was.
    EXPECT_EQ(hits("/lf"), 2u);
    // A request without the header yields "" and fails the comparison. Since all recorded requests
    // are checked, the one made after following "/near" must carry it too.
    for (const auto& r : files.requests()) EXPECT_EQ(r.header("user-agent").value_or(""), "TavroQenta/2.0");
}

// Content that comes with the item wins over rawMdUrl, even though that address would work. It
// also skips the trimming and the 18000-character cut applied to downloads, so more than 30000
// characters survive.
TEST_F(SkillCommands, CarriedContentIsStoredExactlyWithoutARequest) {
    const std::string content = "  keep me \n" + std::string(30000, 'k') + "\n";
    Json l = install(item("Given Skill", files.url("/lf"), content));
    EXPECT_EQ(l[0]["id"], "given-skill");
    EXPECT_EQ(l[0]["content"], content);
    EXPECT_TRUE(files.requests().empty());
    // Only the SKILL.md copy is trimmed: the two leading blanks are gone here, while the stored
    // content above still has them.
    EXPECT_EQ(test::read_file(skill_file("given-skill")),
              "---\nname: Name Given Skill\ncategory: Cat\ndescription: Desc\nsource: voltagent\n---\n\nkeep me \n" +
                  std::string(30000, 'k') + "\n");
}

// "DEBUG" slugs to "debug" and so meets the second stored entry. Position, source, use count and
// install time stay; name and content are replaced, the skill is enabled again, and fields the
// item lacks become empty instead of keeping "c", "d" and "r".
TEST(SkillCommandsStore, ReinstallKeepsPlaceCountSourceAndTime) {
    test::CommandHarness h([](const fs::path& data) {
        test::write_file(data / "skills_installed.json", R"([
  {"id": "first", "name": "First", "installedAt": "2026-01-01T00:00:00+00:00"},
  {"id": "debug", "name": "Old", "category": "c", "description": "d", "source": "curated_offline",
   "repoUrl": "r", "content": "old", "enabled": false, "useCount": 5, "installedAt": "2025-05-05T00:00:00+00:00"}
])");
    });
    Json it = {{"id", "DEBUG"}, {"name", "New"}, {"source", "voltagent"}, {"content", "new body"}};
    Json l = h.ok("skills_marketplace_install", {{"item", it}});
    ASSERT_EQ(l.size(), 2u);
    // Comparing the compact text pins the key order as well as the values.
    EXPECT_EQ(json::write_compact(l[1]),
              R"({"id":"debug","name":"New","category":"","description":"","source":"curated_offline",)"
              R"("repoUrl":"","content":"new body","enabled":true,"useCount":5,)"
              R"("installedAt":"2025-05-05T00:00:00+00:00"})");
    // After a restart the list has to come from disk, so equality shows that the reinstall was
    // saved and not just held in memory.
    h.restart();
    EXPECT_EQ(h.ok("skills_list_installed"), l);

    // An item with just an id and a source, or one that is not an object, must be an error and not
    // an entry with gaps.
    EXPECT_NE(h.err("skills_marketplace_install", {{"item", {{"id", "x"}, {"source", "s"}}}}), "");
    EXPECT_NE(h.err("skills_marketplace_install", {{"item", "x"}}), "");
}

// The two commands differ when the store cannot be written. A market install leaves the list in
// memory untouched, while a custom save reports failure but keeps the user's text in the list.
TEST_F(SkillCommands, FailedSaveLeavesTheListAsItWas) {
    const Json before = list();
    fs::remove(h.data_dir() / "skills_installed.json");
    fs::create_directories(h.data_dir() / "skills_installed.json");  // cannot be replaced
    // The item carries its own content, so no download is involved and the error can only be about
    // the save.
    const std::string err = h.err("skills_marketplace_install", {{"item", item("new-one", "", "body")}});
    EXPECT_TRUE(err.starts_with("原子替换文件失败")) << err;
    EXPECT_EQ(list(), before);

    // The user's own edit runs ahead of the file until the next save.
    EXPECT_FALSE(h.call("skills_save_custom", {{"name", "Mine"}, {"content", "c"}}).ok);
    EXPECT_EQ(list()[0]["id"], "mine");
    // Removing the empty directory makes the path writable again. The next install then succeeds
    // and must keep the earlier unsaved "mine" behind its own entry.
    fs::remove(h.data_dir() / "skills_installed.json");
    Json l = install(item("new-one", "", "body"));
    EXPECT_EQ(ids_of(l)[0], "new-one");
    EXPECT_EQ(ids_of(l)[1], "mine");
}

TEST_F(SkillCommands, SaveCustomRules) {
    EXPECT_EQ(h.err("skills_save_custom", {{"name", "  "}, {"content", "x"}}), kEmptyText);
    EXPECT_EQ(h.err("skills_save_custom", {{"name", "N"}, {"content", " \n"}}), kEmptyText);
    // Missing content is refused as well, but the wording of that error is not pinned.
    EXPECT_FALSE(h.call("skills_save_custom", {{"name", "N"}}).ok);

    // A blank id counts as no id, so the id comes from the name. The name is trimmed, whereas the
    // content is only tested for blankness and is stored as given.
    Json l = h.ok("skills_save_custom", {{"id", " "}, {"name", " Two Words "}, {"content", " body \n"}});
    EXPECT_EQ(l[0]["id"], "two-words");
    EXPECT_EQ(l[0]["name"], "Two Words");
    EXPECT_EQ(l[0]["category"], "自定义");
    EXPECT_EQ(l[0]["description"], "");
    EXPECT_EQ(l[0]["source"], "custom");
    EXPECT_EQ(l[0]["content"], " body \n");
    EXPECT_EQ(l[0]["enabled"], true);
    // Six built-ins and the new skill.
    EXPECT_EQ(l.size(), 7u);

    l = h.ok("skills_save_custom", {{"name", "发布流程"}, {"content", "a"}, {"enabled", false}});
    // The id is read from the reply because a Chinese name alone slugs to the shared
    // "custom-skill", which a save without an id makes unique.
    const std::string release = l[0]["id"];
    EXPECT_EQ(l[0]["enabled"], false);
    l = h.ok("skills_save_custom", {{"name", "回滚流程"}, {"content", "b"}, {"category", ""}, {"description", "d"}});
    EXPECT_EQ(l.size(), 9u);
    EXPECT_EQ(l[0]["name"], "回滚流程");
    // An empty category that was given stays empty; the default applies only when the field is
    // absent.
    EXPECT_EQ(l[0]["category"], "");
    EXPECT_EQ(l[0]["description"], "d");
    EXPECT_EQ(l[0]["enabled"], true);
    EXPECT_EQ(l[1]["id"], release);
    EXPECT_EQ(l[1]["content"], "a");

    // An explicit id edits in place; a value not given is kept.
    l = h.ok("skills_save_custom", {{"id", release}, {"name", "发布流程 v2"}, {"content", "a2"}});
    // Still nine entries and still at index 1: an edit neither adds a row nor moves one to the
    // front.
    EXPECT_EQ(l.size(), 9u);
    EXPECT_EQ(l[1]["name"], "发布流程 v2");
    EXPECT_EQ(l[1]["enabled"], false);

    // An explicit id that names a built-in leaves the built-in alone.
    const Json debug = l[4];
    l = h.ok("skills_save_custom", {{"id", "debug"}, {"name", "My Debug"}, {"content", "mine"}});
    // The new skill takes the front and pushes the built-in from index 4 to 5. Comparing the whole
    // object shows that no field of it changed.
    EXPECT_EQ(l[5], debug);
}

// An explicit id reaches only the user's own skill: ids that slug alike stay
// apart, one that names a skill the user did not write leaves it alone, and
// saving again under the same text edits the skill it made.
TEST_F(SkillCommands, ExplicitIdsNeverMeetOrTakeOverAnotherSkill) {
    const Json builtins = list();
    // When the wished text is not its own slug, or that slug is a skill the user did not write,
    // the id becomes the slug, a hyphen and the first eight hex digits of the SHA-256 of the
    // trimmed text. The blanks around the third wish below therefore make no difference.
    const std::string hashed = "custom-skill-" + util::sha256_hex("技能甲").substr(0, 8);
    const std::pair<const char*, std::string> cases[] = {
        {"技能甲", hashed},
        {"技能乙", "custom-skill-" + util::sha256_hex("技能乙").substr(0, 8)},
        {" 技能甲 ", hashed},  // the same text again: the same skill
        {"技能甲a", "a-" + util::sha256_hex("技能甲a").substr(0, 8)},
        {"技能乙a", "a-" + util::sha256_hex("技能乙a").substr(0, 8)},
        {"debug", "debug-" + util::sha256_hex("debug").substr(0, 8)},
        {"Debug", "debug-" + util::sha256_hex("Debug").substr(0, 8)},
        {"my-flow", "my-flow"},
        // ASCII ids that differ by case, blanks or punctuation are apart too.
        {"My Flow", "my-flow-" + util::sha256_hex("My Flow").substr(0, 8)},
        {"skill-a", "skill-a"},
        {"Skill-A", "skill-a-" + util::sha256_hex("Skill-A").substr(0, 8)},
        {"skill a ", "skill-a-" + util::sha256_hex("skill a").substr(0, 8)},
        {"a.b", "a-b-" + util::sha256_hex("a.b").substr(0, 8)},
        {"a b", "a-b-" + util::sha256_hex("a b").substr(0, 8)},
        {"skill-a", "skill-a"},  // its own slug again: the same skill
    };
    for (const auto& [wished, id] : cases) {
        const Json l =
            h.ok("skills_save_custom", {{"id", wished}, {"name", wished}, {"content", "c"}});
        // Looks the skill up by id, since a repeated wish edits its entry in place and need not be
        // at the front.
        auto it = std::find_if(l.begin(), l.end(), [&](const Json& s) { return s["id"] == id; });
        ASSERT_NE(it, l.end()) << wished;
        EXPECT_EQ((*it)["name"], util::trim(wished));
        EXPECT_EQ((*it)["source"], "custom");
    }
    const Json l = list();
    // Fifteen saves, two of which repeat an earlier wish, leave thirteen new skills.
    EXPECT_EQ(l.size(), builtins.size() + 13u);
    // Whole objects are compared, so a built-in with even one changed field would not be found.
    for (const auto& b : builtins) EXPECT_NE(std::find(l.begin(), l.end(), b), l.end()) << b["id"];
}

// Without an id every save is a new skill: names that slug alike (all
// Chinese names, a repeated name, a built-in's name) never overwrite.
TEST_F(SkillCommands, SaveWithoutIdNeverReplaces) {
    const std::string names[] = {"发布流程", "回滚流程", "发布流程", "Debug", "Mine", "Mine",
                                 std::string(70, 'x'), std::string(70, 'x')};
    // Starting from the built-in ids makes a clash with one of them fail in the same way as a
    // clash between two saves.
    const auto before = ids_of(list());
    std::set<std::string> seen(before.begin(), before.end());
    for (const auto& name : names) {
        const Json l = h.ok("skills_save_custom", {{"name", name}, {"content", "body " + name}});
        const std::string id = l[0]["id"];
        EXPECT_TRUE(seen.insert(id).second) << name << " -> " << id;
        EXPECT_EQ(skill_slug(id), id);  // the folder is the id itself
        // The limit covers the whole id, so the part that tells the two 70-letter names apart must
        // fit inside the 60 characters and not be cut off.
        EXPECT_LE(id.size(), 60u);
        EXPECT_TRUE(fs::exists(skill_file(id))) << id;
    }
    const Json l = list();
    EXPECT_EQ(l.size(), 6u + std::size(names));
    // New skills go to the front, so with eight saves the first is at index 7 and the fifth, the
    // first "Mine", at index 3. That one keeps the plain slug because nothing held it yet.
    EXPECT_EQ(ids_of(l)[std::size(names) - 1], "custom-skill-" + util::sha256_hex("发布流程").substr(0, 8));
    EXPECT_EQ(ids_of(l)[std::size(names) - 5], "mine");
    for (const auto& s : l)
        if (s["id"] == "debug") {
            EXPECT_EQ(s["source"], "curated_offline");
        }
}

TEST_F(SkillCommands, DeleteRemovesOnlyItsOwnFolder) {
    h.ok("skills_save_custom", {{"id", "custom-skill"}, {"name", "发布流程"}, {"content", "a"}});
    ASSERT_TRUE(fs::exists(skill_file("custom-skill")));
    // The custom save above also wrote the built-ins' files, which gives the loop below real
    // folders to lose.
    ASSERT_TRUE(fs::exists(skill_file("debug")));
    // None of these equals a stored id, yet "!!!" and "" slug to "custom-skill" and "Debug" to
    // "debug". Deletion has to match the exact id first; going by slug alone would remove another
    // skill's folder.
    for (std::string id : {"!!!", "", "Debug", "custom-skill "}) {
        Json l = h.ok("skills_delete_installed", {{"id", id}});
        EXPECT_EQ(l.size(), 7u) << id;
    }
    EXPECT_TRUE(fs::exists(skill_file("custom-skill")));
    EXPECT_TRUE(fs::exists(skill_file("debug")));

    // Deleting an absent id still rewrites the store.
    fs::remove(h.data_dir() / "skills_installed.json");
    h.ok("skills_delete_installed", {{"id", "nothing"}});
    EXPECT_TRUE(fs::exists(h.data_dir() / "skills_installed.json"));

    Json l = h.ok("skills_delete_installed", {{"id", "tech-design"}});
    EXPECT_EQ(l.size(), 6u);
    EXPECT_FALSE(fs::exists(h.data_dir() / "skills" / "tech-design"));
    h.restart();
    EXPECT_EQ(h.ok("skills_list_installed"), l);
}

// The seeded ids are not all slugs or unique, as can happen when the file is edited by hand.
// Folders are named by slug, so "../../outside" becomes "outside" under skills, and several
// entries may share one folder.
TEST(SkillCommandsStore, HandEditedIdsNeverReachOutsideTheirFolder) {
    test::CommandHarness h([](const fs::path& data) {
        test::write_file(data / "skills_installed.json", R"([
  {"id": "../../outside", "name": "Climb", "installedAt": "t"},
  {"id": "Dup", "name": "Upper", "installedAt": "t"},
  {"id": "dup", "name": "Lower", "installedAt": "t"},
  {"id": "x", "name": "X1", "installedAt": "t"},
  {"id": "x", "name": "X2", "installedAt": "t"}
])");
    });
    const fs::path outside = h.root() / "outside";  // where "skills/../../outside" points
    fs::create_directories(outside);
    // A witness file: it would be lost if deletion joined the raw id to the skills path.
    test::write_file(outside / "keep.txt", "mine");
    // Any save writes the files of the whole list, which is what creates the folders checked
    // below.
    h.ok("skills_save_custom", {{"id", "x"}, {"name", "X"}, {"content", "c"}});
    ASSERT_TRUE(fs::exists(h.data_dir() / "skills" / "outside" / "SKILL.md"));

    Json l = h.ok("skills_delete_installed", {{"id", "../../outside"}});
    EXPECT_FALSE(fs::exists(h.data_dir() / "skills" / "outside"));
    EXPECT_EQ(test::read_file(outside / "keep.txt"), "mine");
    l = h.ok("skills_delete_installed", {{"id", "Dup"}});
    // "Dup" and "dup" share the folder "dup", so it must stay as long as one of them is in the
    // list.
    EXPECT_TRUE(fs::exists(h.data_dir() / "skills" / "dup" / "SKILL.md"));  // still "dup"'s
    l = h.ok("skills_delete_installed", {{"id", "x"}});
    // One delete removes both entries with the id "x", and with no user left their folder goes
    // too.
    EXPECT_EQ(ids_of(l), std::vector<std::string>{"dup"});
    EXPECT_FALSE(fs::exists(h.data_dir() / "skills" / "x"));
}

// An install whose download is held back while a save, a delete and a chat
// turn's "/debug" run: every edit survives.
TEST_F(SkillCommands, InstallRacingOtherEditsLosesNothing) {
    // Two signals fix the order: asked tells the test that the download has begun, and release
    // lets the server answer.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> asked;
    // The shared future is copied into the handler, while asked is taken by reference. A promise
    // can be set only once, so this route serves a single request.
    files.on("/slow", [&, released](test::HttpExchange& ex) {
        asked.set_value();
        released.wait();
        ex.respond(200, "slow body");
    });
    // launch::async forces a separate thread. A deferred call would not start before get(), and
    // the wait for asked would never end.
    auto installing =
        std::async(std::launch::async, [&] { return h.call("skills_marketplace_install", {{"item", item("slow", files.url("/slow"))}}); });
    // Without this wait the edits could finish before the install starts, and nothing would
    // overlap.
    asked.get_future().wait();

    h.ok("skills_save_custom", {{"name", "Mine"}, {"content", "c"}});
    h.ok("skills_delete_installed", {{"id", "unslop"}});
    test::ModelStandin models;
    {
        gateway::ModelProfile p;
        p.id = "local";
        p.name = "Local";
        p.kind = "ollama";
        p.base_url = models.base_url();
        p.model = "m";
        p.active = true;
        *h.state().models.lock() = {p};
        // The guard returned by lock() is a temporary that ends with the statement, so it is not
        // held when send_chat runs.
        h.state().settings.lock()->workspace_root = (h.root() / "ws").string();
    }
    // The reply is not checked; what matters is that "/debug" raises the use count while the
    // download is pending.
    h.call("send_chat", {{"sessionId", "s1"}, {"text", "/debug why"}, {"enableTools", false}});
    // Released only after all three edits, so the install finishes against a list that changed
    // since it began.
    release.set_value();
    auto done = installing.get();
    ASSERT_TRUE(done.ok) << done.value.dump();

    Json l = list();
    // The new skill is first although it was requested first and "mine" was added later, because
    // it joins the list on completion. Writing back a copy taken before the download would revive
    // "unslop" and drop "mine".
    EXPECT_EQ(ids_of(l), (std::vector<std::string>{"slow", "mine", "code-review", "debug", "tech-design",
                                                   "mcp-builder", "desktop-automation"}));
    EXPECT_EQ(l[0]["content"], "slow body");
    // Index 3 is "debug", behind "slow", "mine" and "code-review".
    EXPECT_EQ(l[3]["useCount"], 1);
    h.restart();
    EXPECT_EQ(h.ok("skills_list_installed"), l);
}

TEST_F(SkillCommands, SlashWordActivatesOnlyAnEnabledSkill) {
    // The slash word matches regardless of case, and the returned text names the skill and its id.
    EXPECT_NE(chat::activate_skill(h.state(), std::nullopt, "/DEBUG this now").find("调试排错 (`debug`)"),
              std::string::npos);
    EXPECT_EQ(list()[1]["useCount"], 1);
    h.ok("skills_save_custom", {{"id", "mine"}, {"name", "Mine"}, {"content", "x"}});
    // Shows that "/mine" works while enabled, so the empty result further down can be put down to
    // the switch.
    EXPECT_NE(chat::activate_skill(h.state(), std::nullopt, "/mine now"), "");
    h.ok("skills_save_custom",
         {{"id", "mine"}, {"name", "Mine"}, {"content", "x"}, {"enabled", false}});
    EXPECT_EQ(chat::activate_skill(h.state(), std::nullopt, "/mine again"), "");
    // Naming the skill by id instead of by slash word does not get round the disabled state
    // either.
    EXPECT_EQ(chat::activate_skill(h.state(), std::string("mine"), "hello"), "");
}

}  // namespace
}  // namespace tq::skills
