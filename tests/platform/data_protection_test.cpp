/*
 * Seals strings with a key kept in a file and opens them again, looking at both the values and the
 * file. The first protect() creates the key and its folders, while unprotect() only reads an
 * existing key. Everything sealed depends on that one file, so the cases also cover a foreign key,
 * a damaged key file and several threads making the first call together.
 */
#include "platform/data_protection.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using tq::platform::DataProtection;

// lstat describes a link itself, not its target, and the mask keeps the set-id and sticky bits, so
// an extra bit fails the comparison too.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

TEST(DataProtection, RoundTripCreatesAPrivateKeyFile) {
    tq::test::TempDir dir;
    DataProtection dp(dir / "cfg/tavro-qenta/user.key");
    auto a = dp.protect("sk-秘密 value");
    auto b = dp.protect("sk-秘密 value");
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    EXPECT_NE(*a, *b);  // fresh nonce every time
    EXPECT_EQ(dp.unprotect(*a).value_or("?"), "sk-秘密 value");
    EXPECT_EQ(dp.unprotect(*b).value_or("?"), "sk-秘密 value");
    EXPECT_EQ(fs::file_size(dp.key_file()), 32u);
    EXPECT_EQ(mode_of(dp.key_file()), 0600u);
    EXPECT_EQ(mode_of(dp.key_file().parent_path()), 0700u);
    auto empty = dp.protect("");
    ASSERT_TRUE(empty);
    // The "?" fallback keeps a failed open from passing as the empty string.
    EXPECT_EQ(dp.unprotect(*empty).value_or("?"), "");
}

TEST(DataProtection, RefusesOtherKeysAndDamage) {
    tq::test::TempDir dir;
    DataProtection mine(dir / "a/user.key"), other(dir / "b/user.key");
    auto sealed = mine.protect("secret");
    ASSERT_TRUE(sealed);
    // Gives `other` a key of its own; without it the next open would fail for lack of a key, not
    // because of a wrong one.
    ASSERT_TRUE(other.protect("x"));
    EXPECT_FALSE(other.unprotect(*sealed));

    // Samples bytes 0, 7, 14 and so on, flipping one bit in a fresh copy each time so that damage
    // never adds up.
    for (size_t i = 0; i < sealed->size(); i += 7) {
        std::string damaged = *sealed;
        damaged[i] ^= 0x01;
        EXPECT_FALSE(mine.unprotect(damaged)) << "byte " << i;
    }
    EXPECT_FALSE(mine.unprotect(sealed->substr(0, 20)));
    EXPECT_FALSE(mine.unprotect(""));
}

TEST(DataProtection, OpeningNeverCreatesAKey) {
    tq::test::TempDir dir;
    DataProtection dp(dir / "k/user.key");
    EXPECT_FALSE(dp.unprotect(std::string(64, '\x01')));
    EXPECT_FALSE(fs::exists(dp.key_file()));
}

TEST(DataProtection, DamagedKeyFileIsLeftAlone) {
    tq::test::TempDir dir;
    fs::create_directories(dir / "k");
    // Five bytes where a key has 32. Writing a new key over it would make everything sealed before
    // unreadable for good.
    tq::test::write_file(dir / "k/user.key", "short");
    DataProtection dp(dir / "k/user.key");
    EXPECT_FALSE(dp.protect("x"));
    EXPECT_EQ(tq::test::read_file(dir / "k/user.key"), "short");
}

TEST(DataProtection, ConcurrentFirstUseSharesOneKey) {
    tq::test::TempDir dir;
    const fs::path key = dir / "race/user.key";
    constexpr int kThreads = 8;
    // Sized up front, so each thread writes its own element and no lock is needed.
    std::vector<std::string> sealed(kThreads);
    {
        // jthread joins on destruction, so the closing brace waits for all writers before `sealed`
        // is read.
        std::vector<std::jthread> threads;
        // Every thread builds its own object, so they can agree on a key only through the file.
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back(
                [&, i] { sealed[i] = DataProtection(key).protect("v").value_or(""); });
    }
    DataProtection dp(key);
    for (int i = 0; i < kThreads; ++i) {
        ASSERT_FALSE(sealed[i].empty()) << i;
        EXPECT_EQ(dp.unprotect(sealed[i]).value_or("?"), "v") << i;
    }
    size_t files = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(key.parent_path())) ++files;
    EXPECT_EQ(files, 1u);  // no temporary left behind
}

}  // namespace
