// Policies are built with designated initializers; the rest stays default.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <algorithm>

#include <gtest/gtest.h>

#include "agents/bot_profile.hpp"
#include "approvals/capabilities.hpp"
#include "support/command_harness.hpp"
#include "support/temp_dir.hpp"

using namespace tq;
using approvals::RiskLevel;
using json::Json;

namespace {

// The cast matters because std::count returns a signed difference, while the callers compare the
// result with unsigned literals such as 2u.
size_t count(const std::vector<std::string>& list, std::string_view name) {
    return static_cast<size_t>(std::count(list.begin(), list.end(), name));
}

}  // namespace

TEST(Capabilities, CatalogueFigures) {
    auto reply = approvals::capability_catalog_json();
    ASSERT_EQ(reply["tools"].size(), 46u);
    // The four risk counters must add up to the whole catalogue: 26 + 11 + 2 + 7 = 46. A new tool
    // therefore changes the total, one risk figure and, if it is a core tool, the core figure as
    // well.
    size_t core = 0, by_risk[4] = {};
    for (const auto& row : reply["tools"]) {
        core += row["core"].get<bool>();
        const std::string risk = row["risk"];
        // Slot 3 takes whatever is not read, write or exec, so a row with an unknown label would
        // be counted as control.
        by_risk[risk == "read" ? 0 : risk == "write" ? 1 : risk == "exec" ? 2 : 3]++;
    }
    EXPECT_EQ(core, 21u);
    EXPECT_EQ(by_risk[0], 26u);
    EXPECT_EQ(by_risk[1], 11u);
    EXPECT_EQ(by_risk[2], 2u);
    EXPECT_EQ(by_risk[3], 7u);
    EXPECT_EQ(reply["toolCount"], 46);
    EXPECT_EQ(reply["coreCount"], 21);
    ASSERT_EQ(reply["domains"].size(), 8u);
    EXPECT_EQ(reply["domains"].front(), "文件与代码");
    EXPECT_EQ(reply["domains"].back(), "外部工具");
}

// Dotted and underscored spellings get the same answer, and surrounding blanks are ignored.
// Connector names and the empty name come out as write rather than read, so a name outside the
// catalogue is not treated as harmless.
TEST(Capabilities, RiskOfToolNames) {
    struct Case {
        const char* tool;
        RiskLevel risk;
    } cases[] = {
        {"workspace.read_file", RiskLevel::read},  {"workspace_read_file", RiskLevel::read},
        {"present.choices", RiskLevel::control},   {"gui_click", RiskLevel::control},
        {" cli_probe ", RiskLevel::read},          {"media_ffmpeg", RiskLevel::exec},
        {"sandbox.exec", RiskLevel::exec},         {"mcp__fs__write", RiskLevel::write},
        {"http_weather", RiskLevel::write},        {"", RiskLevel::write},
    };
    for (const auto& c : cases) EXPECT_EQ(approvals::capability_risk_of(c.tool), c.risk) << c.tool;
}

// The sizes follow from the catalogue figures. The 20 denied by readonly are 11 write + 2 exec + 7
// control, and the extra 2 are the mcp__* and http_* patterns. Balanced moves the 11 write tools
// to review and the other 9, with the patterns, to approval. Full allows 26 + 11 + 1 = 38 and
// reviews the remaining 9.
TEST(Capabilities, PresetTable) {
    struct Case {
        const char* preset;
        size_t allow, review, approval, deny;
    } cases[] = {
        // 26 read tools plus tools.search again; connector patterns on top.
        {"readonly", 27, 0, 0, 20 + 2},
        {"balanced", 27, 11, 9 + 2, 0},
        {"full", 38, 9, 0, 0},
    };
    for (const auto& c : cases) {
        agents::BotPolicy p;
        ASSERT_TRUE(approvals::build_policy_preset(c.preset, p));
        EXPECT_EQ(p.allow_auto.size(), c.allow) << c.preset;
        EXPECT_EQ(p.auto_review.size(), c.review) << c.preset;
        EXPECT_EQ(p.require_approval.size(), c.approval) << c.preset;
        EXPECT_EQ(p.deny.size(), c.deny) << c.preset;
        EXPECT_EQ(p.allow_auto.back(), "tools.search");
        // The name occurs once among the read tools and once as the appended last entry, which is
        // why 26 read tools give a list of 27.
        EXPECT_EQ(count(p.allow_auto, "tools.search"), 2u);
        // A freshly built preset must be recognised again under its own name.
        EXPECT_EQ(approvals::policy_preset_of(p), c.preset);
    }
    agents::BotPolicy p;
    approvals::build_policy_preset("readonly", p);
    for (const char* t : {"workspace.write_file", "sandbox.exec", "present.choices", "mcp__*", "http_*"})
        EXPECT_EQ(count(p.deny, t), 1u) << t;
    approvals::build_policy_preset("balanced", p);
    for (const char* t : {"gui.type_text", "mcp__*", "http_*"}) EXPECT_EQ(count(p.require_approval, t), 1u) << t;
    approvals::build_policy_preset("full", p);
    EXPECT_EQ(count(p.auto_review, "sandbox.exec"), 1u);
    EXPECT_EQ(count(p.allow_auto, "sandbox.exec"), 0u);
    // Preset names are case sensitive, and an unknown one is reported by returning false.
    EXPECT_FALSE(approvals::build_policy_preset("Full", p));
}

// Hand-edited policies need not equal a preset to be given its name. Auto-allowing
// workspace.write_file reads as full even with sandbox.exec denied, while the wildcard "*" does
// not count as naming that tool and gives custom.
TEST(Capabilities, PresetReadBack) {
    struct Case {
        agents::BotPolicy policy;
        const char* preset;
    } cases[] = {
        {{.require_approval = {"sandbox.exec"}, .deny = {"workspace.write_file"}}, "balanced"},
        {{.deny = {"sandbox.exec"}}, "custom"},
        {{.allow_auto = {"workspace.write_file"}, .deny = {"sandbox.exec"}}, "full"},
        {{.allow_auto = {"*"}, .deny = {"sandbox.*"}}, "custom"},
        {{}, "custom"},
    };
    for (const auto& c : cases) EXPECT_EQ(approvals::policy_preset_of(c.policy), c.preset);
}

TEST(Capabilities, PolicyCommandRewritesTheBotAndItsFile) {
    test::CommandHarness h;
    const std::string bot_id = h.state().bots.lock()->at(0).id;
    // Both arguments are wrong here, and the bot error is the one returned, so the bot is looked
    // up before the preset is checked.
    EXPECT_EQ(h.err("approval_desk_policy", {{"botId", "nobody"}, {"preset", "bogus"}}), "找不到专岗：nobody");
    EXPECT_EQ(h.err("approval_desk_policy", {{"botId", bot_id}, {"preset", "full2"}}),
              "未知风控档位：full2（可选 readonly / balanced / full）");
    const auto before = h.state().bots.lock()->at(0);

    // The blanks around the preset are trimmed before the lookup.
    auto reply = h.ok("approval_desk_policy", {{"botId", bot_id}, {"preset", " full "}});
    EXPECT_EQ(reply["preset"], "full");
    EXPECT_EQ(reply["policy"]["allowAuto"].size(), 38u);
    EXPECT_EQ(reply["policy"]["allowAuto"].back(), "tools.search");
    auto after = h.state().bots.lock()->at(0);
    EXPECT_EQ(after.name, before.name);
    EXPECT_EQ(after.soul, before.soul);
    // Reading the file back shows that the new policy was saved and not just changed in memory.
    auto on_disk = agents::load_bots(h.data_dir() / "bots.json");
    EXPECT_EQ(on_disk.at(0).policy, after.policy);

    auto listed = h.ok("capability_catalog");
    EXPECT_EQ(listed["tools"][0]["tool"], "workspace.list_files");
    EXPECT_EQ(listed["ok"], true);
}
