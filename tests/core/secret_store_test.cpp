#include "core/secret_store.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>
#include <fmt/format.h>

#include "support/temp_dir.hpp"
#include "util/encoding.hpp"
#include "util/json.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tq::core;
using tq::platform::DataProtection;

struct SecretStoreTest : ::testing::Test {
    tq::test::TempDir dir;
    fs::path file = dir / "data/secrets.dpapi.json";
    SecretStore store{file, DataProtection(dir / "config/user.key")};

    std::string file_text() { return tq::test::read_file(file); }
};

TEST_F(SecretStoreTest, StoresTrimmedSecretsInASortedPrettyFile) {
    ASSERT_TRUE(dpapi_encrypt_secret(store, "model_key:b", "  sk-b\t\n"));
    ASSERT_TRUE(dpapi_encrypt_secret(store, "model_key:a", "密钥 a"));
    ASSERT_TRUE(dpapi_encrypt_secret(store, "model_key:A", "upper"));

    EXPECT_EQ(dpapi_decrypt_secret(store, "model_key:b"), "sk-b");
    EXPECT_EQ(dpapi_decrypt_secret(store, "model_key:a"), "密钥 a");
    EXPECT_EQ(dpapi_decrypt_secret(store, "model_key:A"), "upper");  // keys are case-sensitive
    EXPECT_EQ(dpapi_decrypt_secret(store, "model_key:c"), std::nullopt);

    std::string text = file_text();
    auto parsed = tq::json::parse(text);
    ASSERT_TRUE(parsed);
    std::vector<std::string> keys;
    for (auto& [k, v] : parsed->items()) {
        keys.push_back(k);
        ASSERT_TRUE(v.is_string());
        std::string s = v.get<std::string>();
        ASSERT_TRUE(s.starts_with("dpapi:"));
        EXPECT_TRUE(tq::util::base64_decode(s.substr(6))) << "canonical Base64";
        EXPECT_EQ(s.find("sk-b"), std::string::npos) << "never in the clear";
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"model_key:A", "model_key:a", "model_key:b"}));
    EXPECT_EQ(text, tq::json::write_pretty(*parsed));
    EXPECT_NE(text.back(), '\n');
}

TEST_F(SecretStoreTest, BlankSecretRemovesAndStillWrites) {
    ASSERT_TRUE(dpapi_encrypt_secret(store, "im_secret:x", " \t "));
    EXPECT_EQ(file_text(), "{}");  // created although nothing was there

    ASSERT_TRUE(dpapi_encrypt_secret(store, "im_secret:x", "v"));
    ASSERT_TRUE(dpapi_encrypt_secret(store, "im_secret:x", "  "));
    EXPECT_FALSE(has_secret(store, "im_secret:x"));
    EXPECT_EQ(file_text(), "{}");

    ASSERT_TRUE(dpapi_encrypt_secret(store, "im_secret:x", "v"));
    ASSERT_TRUE(delete_secret(store, "im_secret:x"));
    ASSERT_TRUE(delete_secret(store, "never:there"));
    EXPECT_EQ(file_text(), "{}");
}

TEST_F(SecretStoreTest, SaveSecretIfGiven) {
    EXPECT_EQ(save_secret_if_given(store, "k", std::nullopt), false);
    EXPECT_EQ(save_secret_if_given(store, "k", "   "), false);
    EXPECT_FALSE(fs::exists(file));  // nothing written for nothing given
    EXPECT_EQ(save_secret_if_given(store, "k", " s "), true);
    EXPECT_EQ(dpapi_decrypt_secret(store, "k"), "s");
}

TEST_F(SecretStoreTest, DamagedEntriesReadAsNoSecretAndSurviveWrites) {
    ASSERT_TRUE(dpapi_encrypt_secret(store, "good", "kept"));
    auto good = tq::json::parse(file_text())->at("good").get<std::string>();
    std::string sealed_elsewhere;
    {
        SecretStore other(dir / "other.json", DataProtection(dir / "other-config/user.key"));
        ASSERT_TRUE(dpapi_encrypt_secret(other, "x", "foreign"));
        sealed_elsewhere =
            tq::json::parse(tq::test::read_file(dir / "other.json"))->at("x").get<std::string>();
    }
    std::string unpadded = good;
    while (unpadded.back() == '=') unpadded.pop_back();
    if (unpadded == good) unpadded += "A";  // no padding to drop: make the length wrong instead

    tq::json::Json entries = {
        {"a_number", 5},
        {"an_object", {{"z", 1}, {"a", 2}}},
        {"capital_prefix", "DPAPI:" + good.substr(6)},
        {"unpadded", unpadded},
        {"blank_inside", good.substr(0, 10) + " " + good.substr(10)},
        {"foreign", sealed_elsewhere},
        {"empty", ""},
        {"good", good},
    };
    tq::test::write_file(file, tq::json::write_pretty(entries));

    for (std::string key :
         {"a_number", "capital_prefix", "unpadded", "blank_inside", "foreign", "empty"})
        EXPECT_EQ(dpapi_decrypt_secret(store, key), std::nullopt) << key;
    EXPECT_EQ(dpapi_decrypt_secret(store, "good"), "kept");
    for (std::string key : {"capital_prefix", "unpadded", "blank_inside", "foreign", "good"})
        EXPECT_TRUE(has_secret(store, key)) << key;
    EXPECT_FALSE(has_secret(store, "a_number"));
    EXPECT_FALSE(has_secret(store, "an_object"));
    EXPECT_FALSE(has_secret(store, "empty"));

    // The next write keeps every damaged entry as it stood.
    ASSERT_TRUE(dpapi_encrypt_secret(store, "new", "n"));
    auto after = tq::json::parse(file_text());
    ASSERT_TRUE(after);
    for (auto& [k, v] : entries.items()) EXPECT_EQ(after->at(k), v) << k;
    EXPECT_NE(file_text().find("\"z\": 1,\n    \"a\": 2"), std::string::npos) << "kept as it stood";
    EXPECT_EQ(dpapi_decrypt_secret(store, "new"), "n");
}

TEST_F(SecretStoreTest, DamagedFileIsCopiedAsideAndCountsAsEmpty) {
    for (std::string damaged :
         {std::string("{\"a\": "), std::string("[\"dpapi:AAAA\"]"), std::string("\xff\xfe{}")}) {
        tq::test::TempDir d;
        SecretStore s(d / "secrets.dpapi.json", DataProtection(dir / "config/user.key"));
        tq::test::write_file(s.file(), damaged);
        EXPECT_FALSE(has_secret(s, "a"));
        ASSERT_TRUE(dpapi_encrypt_secret(s, "b", "v"));
        EXPECT_EQ(dpapi_decrypt_secret(s, "b"), "v");
        int backups = 0;
        for (auto& e : fs::directory_iterator(d.path())) {
            if (e.path().filename().string().starts_with("secrets.dpapi.json.corrupt.")) {
                ++backups;
                EXPECT_EQ(tq::test::read_file(e.path()), damaged);
            }
        }
        EXPECT_EQ(backups, 1) << damaged;
    }
}

TEST_F(SecretStoreTest, BomPrefixedFileReads) {
    ASSERT_TRUE(dpapi_encrypt_secret(store, "k", "v"));
    tq::test::write_file(file, "\xEF\xBB\xBF" + file_text());
    EXPECT_EQ(dpapi_decrypt_secret(store, "k"), "v");
}

TEST_F(SecretStoreTest, SealFailureLeavesTheFileAlone) {
    ASSERT_TRUE(dpapi_encrypt_secret(store, "k", "v"));
    std::string before = file_text();
    tq::test::write_file(dir / "blocker", "x");
    SecretStore blocked(file, DataProtection(dir / "blocker/user.key"));
    auto r = dpapi_encrypt_secret(blocked, "k2", "v2");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kSealFailedText);
    EXPECT_EQ(file_text(), before);
}

TEST_F(SecretStoreTest, ConcurrentWritersLoseNothing) {
    constexpr int kThreads = 6;
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&, i] {
                for (int j = 0; j < 5; ++j)
                    ASSERT_TRUE(dpapi_encrypt_secret(store, fmt::format("k{}_{}", i, j), "v"));
            });
    }
    auto parsed = tq::json::parse(file_text());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->size(), static_cast<size_t>(kThreads * 5));
}

}  // namespace
