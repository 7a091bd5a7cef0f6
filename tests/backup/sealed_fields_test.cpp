// Values a snapshot seals open only in the place they were sealed for.
#include "backup/sealed_fields.hpp"

#include <gtest/gtest.h>

#include "core/secret_store.hpp"
#include "platform/data_protection.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "util/encoding.hpp"

namespace {

using namespace tq;
using backup::FieldOpen;

TEST(SealedFields, AValueOpensInItsOwnPlaceOnly) {
    test::TempDir tmp;
    test::ScopedEnv env;
    // Set before the first seal, so whatever is looked up under the user's config directory lands
    // in the temp folder, not the real one.
    env.set("XDG_CONFIG_HOME", (tmp / "config").string());
    const std::string here =
        backup::field_place("http", "t1", "header:X-Team", "[\"https://a.test\"]");
    auto sealed = backup::seal_field("team-secret", here);
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_TRUE(sealed->starts_with("dpapi:"));

    struct Case {
        std::string place;
        bool legacy_ok;
        FieldOpen result;
    };
    // Each row after the first changes one part of the place: record id, header name, address,
    // then kind. Those rows pass legacy_ok as true to show that the allowance does not loosen a
    // value sealed with a place.
    const Case cases[] = {
        {here, false, FieldOpen::opened},
        {backup::field_place("http", "t9", "header:X-Team", "[\"https://a.test\"]"), true,
         FieldOpen::refused},
        {backup::field_place("http", "t1", "header:X-Other", "[\"https://a.test\"]"), true,
         FieldOpen::refused},
        {backup::field_place("http", "t1", "header:X-Team", "[\"https://evil.test\"]"), true,
         FieldOpen::refused},
        {backup::field_place("mcp", "t1", "header:X-Team", "[\"https://a.test\"]"), true,
         FieldOpen::refused},
    };
    for (const auto& c : cases) {
        // open_field rewrites its argument, and a refusal leaves it empty, so each case needs a
        // fresh copy.
        std::string value = *sealed;
        EXPECT_EQ(backup::open_field(value, c.place, c.legacy_ok), c.result) << c.place;
        EXPECT_EQ(value, c.result == FieldOpen::opened ? "team-secret" : "") << c.place;
    }

    // Sealed before places were kept: opens only where the caller allows it.
    auto old = platform::DataProtection::for_current_user().protect("old-secret");
    ASSERT_TRUE(old);
    // Built by hand because seal_field would bind a place; this value carries none.
    const std::string legacy = std::string(core::kSecretPrefix) + util::base64_encode(*old);
    std::string value = legacy;
    EXPECT_EQ(backup::open_field(value, here, false), FieldOpen::refused);
    EXPECT_EQ(value, "");
    // The refusal above emptied the value, so it is put back before the second try.
    value = legacy;
    EXPECT_EQ(backup::open_field(value, here, true), FieldOpen::opened);
    EXPECT_EQ(value, "old-secret");
    // Text that was never sealed passes through unchanged, even with legacy_ok false.
    value = "plain";
    EXPECT_EQ(backup::open_field(value, here, false), FieldOpen::plain);
    EXPECT_EQ(value, "plain");
}

}  // namespace
