/*
 * Checks the built-in model profiles and the ways a profile list is turned into JSON and back.
 * There are two written shapes: the file and reply text, with a fixed member order and short
 * floats, and the JSON value, with sorted keys and floats widened to double. Tests of the text
 * form compare exact characters, so a change of member order, spacing or number format shows up
 * here. Reading is strict about required members and wrong types but fills in absent optional
 * ones.
 */
#include "gateway/model_profile.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "core/store_files.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tq::gateway;

TEST(ModelProfile, DefaultProfiles) {
    auto list = default_model_profiles();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].id, "ollama-local");
    EXPECT_EQ(list[0].base_url, "http://127.0.0.1:11434/v1");
    EXPECT_TRUE(list[0].active);
    EXPECT_EQ(list[1].id, "deepseek-cloud");
    EXPECT_TRUE(list[1].base_url.starts_with("https://") && list[1].base_url.ends_with("/v1"));
    EXPECT_EQ(list[1].cost_per_1k_usd, 0.001);
    EXPECT_EQ(list[2].id, "zhipu-cloud");
    EXPECT_TRUE(list[2].base_url.starts_with("https://") &&
                list[2].base_url.ends_with("/api/paas/v4"));
    EXPECT_EQ(list[2].tier, "cheap");
    for (const auto& p : list) {
        EXPECT_EQ(p.temperature, 0.3f);
        EXPECT_FALSE(p.has_api_key);
        // Comparing addresses checks that the first profile alone is active.
        EXPECT_EQ(p.active, &p == &list[0]);
    }
}

TEST(ModelProfile, ReadingFillsOptionalMembersAndFailsWholeOnMissingRequired) {
    // The unknown member "extra" is ignored, and the optional members left out get the defaults
    // checked below.
    auto list = read_model_profiles_text(
        R"([{"id":"m1","name":"N","kind":"openai","baseUrl":"https://x/v1","model":"gpt","extra":[1]}])");
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 1u);
    const auto& p = list->front();
    EXPECT_EQ(p.temperature, 0.3f);
    EXPECT_FALSE(p.active);
    EXPECT_FALSE(p.has_api_key);
    EXPECT_EQ(p.tier, "");
    EXPECT_EQ(p.cost_per_1k_usd, 0.0);

    // The first profile is complete, but the second lacks baseUrl and makes the whole read fail,
    // so a caller never gets a shortened list.
    auto broken = read_model_profiles_text(
        R"([{"id":"a","name":"A","kind":"openai","baseUrl":"u","model":"m"},)"
        R"({"id":"b","name":"B","kind":"openai","model":"m"}])");
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().find("missing field `baseUrl`"), std::string::npos) << broken.error();
    // An optional member may be absent but not of the wrong type: "hot" is an error and does not
    // fall back to 0.3.
    EXPECT_FALSE(read_model_profiles_text(
        R"([{"id":"a","name":"A","kind":"openai","baseUrl":"u","model":"m","temperature":"hot"}])"));
}

TEST(ModelProfile, FileRoundTripAndForms) {
    tq::test::TempDir dir;
    std::vector<ModelProfile> list = {
        {"m1", "名字", "anthropic", "https://a/v1", "claude", 0.3f, true, true, "strong", 0.015},
        {"m2", "N2", "ollama", "http://127.0.0.1:11434/v1", "q", 0.7f, false, false, "", 0.0},
    };
    // Takes the directory and writes models.json in it, while save_model_profiles_to below takes
    // the full path of the file.
    ASSERT_TRUE(save_models_file(dir.path(), list));
    std::string text = tq::test::read_file(dir / "models.json");
    // The temperature must be written from the float itself: widened to double first, 0.3f would
    // appear as 0.30000001192092896.
    const std::string first = R"([
  {
    "id": "m1",
    "name": "名字",
    "kind": "anthropic",
    "baseUrl": "https://a/v1",
    "model": "claude",
    "temperature": 0.3,
    "active": true,
    "hasApiKey": true,
    "tier": "strong",
    "costPer1kUsd": 0.015,
    "keyElsewhere": false
  },)";
    EXPECT_EQ(text.substr(0, first.size()), first);
    EXPECT_NE(text.find("\"temperature\": 0.7,"), std::string::npos);
    EXPECT_NE(text.find("\"costPer1kUsd\": 0.0,\n"), std::string::npos);  // a float stays a float

    auto back = read_model_profiles_text(text);
    ASSERT_TRUE(back) << back.error();
    // Equality holds because the short text 0.3 reads back as the very float 0.3f.
    EXPECT_EQ(*back, list);
    // Already in the written form: written back byte-identical.
    ASSERT_TRUE(save_model_profiles_to(dir / "again.json", *back));
    EXPECT_EQ(tq::test::read_file(dir / "again.json"), text);

    // The reply form holds the same members in the same order, without whitespace.
    std::string reply = serialize_models_entry(list);
    // Parsing the file text and writing it compactly takes away just the whitespace, which leaves
    // the reply form to compare with.
    EXPECT_EQ(reply, tq::json::write_compact(*tq::json::parse(text)));

    ASSERT_TRUE(save_model_profiles_to(dir / "empty.json", {}));
    EXPECT_EQ(tq::test::read_file(dir / "empty.json"), "[]");
}

TEST(ModelProfile, ValueFormSortsKeysAndWidensTheFloat) {
    ModelProfile p{"m", "N", "openai", "u", "x", 0.3f, false, false, "", NAN};
    auto value = model_profile_to_json(std::vector<ModelProfile>{p});
    ASSERT_TRUE(value.is_array());
    EXPECT_EQ(
        tq::json::write_compact(value[0]),
        R"({"active":false,"baseUrl":"u","costPer1kUsd":null,"hasApiKey":false,"id":"m",)"
        R"("keyElsewhere":false,"kind":"openai","model":"x","name":"N","temperature":0.30000001192092896,"tier":""})");
    p.temperature = INFINITY;
    // The overload for a single profile follows the same rule as the list: a number that is not
    // finite becomes null.
    EXPECT_TRUE(model_profile_to_json(p)["temperature"].is_null());
}

TEST(ModelProfile, NonFiniteNumbersAreWrittenAsNullInTheFile) {
    tq::test::TempDir dir;
    ModelProfile p{"m", "N", "openai", "u", "x", NAN, false, false, "", INFINITY};
    // JSON has no notation for NaN or infinity, so writing them as they are would leave a file
    // that a JSON parser rejects.
    ASSERT_TRUE(save_model_profiles_to(dir / "models.json", {p}));
    std::string text = tq::test::read_file(dir / "models.json");
    EXPECT_NE(text.find("\"temperature\": null"), std::string::npos) << text;
    EXPECT_NE(text.find("\"costPer1kUsd\": null"), std::string::npos) << text;
}

}  // namespace
