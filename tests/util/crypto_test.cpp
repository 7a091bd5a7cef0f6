/*
 * Checks hashing, MACs, key derivation, authenticated encryption and comparison. Deterministic
 * functions are held to fixed digests, while sealing, whose output changes with its nonce, is
 * checked by round trip and by tampering. Raw byte results go through hex_encode or unhex before
 * comparison, so a broken hex codec would show up here as well. The tests share no state and can
 * run in any order.
 */
#include "util/crypto.hpp"

#include <gtest/gtest.h>

#include "util/encoding.hpp"

using namespace tq::util;

namespace {
// Takes the value without checking for an error, so pass only literals known to be valid hex.
std::string unhex(std::string_view h) { return hex_decode(h).value(); }
}  // namespace

TEST(Crypto, Sha256KnownDigests) {
    EXPECT_EQ(sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // sha256 gives the raw 32 bytes, sha256_hex their 64-character text.
    EXPECT_EQ(sha256("abc"), unhex(sha256_hex("abc")));
}

TEST(Crypto, HmacSha256KnownMacs) {
    EXPECT_EQ(hex_encode(hmac_sha256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(hex_encode(hmac_sha256("", "")),
              "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Crypto, HkdfSha256KnownOutputs) {
    // 42 bytes is more than one 32-byte SHA-256 block, so the expand step runs twice and keeps 10
    // bytes of the second block.
    auto okm = hkdf_sha256(std::string(22, '\x0b'), unhex("000102030405060708090a0b0c"),
                           unhex("f0f1f2f3f4f5f6f7f8f9"), 42);
    ASSERT_TRUE(okm.has_value()) << okm.error();
    EXPECT_EQ(
        hex_encode(*okm),
        "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
    // Empty salt and info.
    okm = hkdf_sha256(std::string(22, '\x0b'), "", "", 42);
    ASSERT_TRUE(okm.has_value()) << okm.error();
    EXPECT_EQ(
        hex_encode(*okm),
        "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");

    // HKDF numbers its blocks with a single byte, which caps the output at 255 * 32 = 8160 bytes.
    // Asking for 8161 fails, and so does asking for none.
    EXPECT_FALSE(hkdf_sha256("k", "", "", 0).has_value());
    EXPECT_EQ(hkdf_sha256("k", "", "", 255 * 32).value().size(), 255u * 32);
    EXPECT_FALSE(hkdf_sha256("k", "", "", 255 * 32 + 1).has_value());
}

TEST(Crypto, GcmRoundTripWithFreshNonce) {
    const std::string key(32, '\x42');
    for (std::string plain : {std::string(), std::string("秘密 sk-123"), std::string(1000, 'x')}) {
        auto a = aes_256_gcm_seal(key, plain, "aad").value();
        auto b = aes_256_gcm_seal(key, plain, "aad").value();
        // Sealed layout: 12-byte nonce, ciphertext as long as the plaintext, 16-byte tag. An empty
        // plaintext still gives 28 bytes.
        EXPECT_EQ(a.size(), 12 + plain.size() + 16);
        // GCM loses its protection when a nonce repeats under one key, so two seals of the same
        // input must differ here.
        EXPECT_NE(a.substr(0, 12), b.substr(0, 12));
        EXPECT_EQ(aes_256_gcm_open(key, a, "aad").value(), plain);
        EXPECT_EQ(aes_256_gcm_open(key, b, "aad").value(), plain);
    }
}

TEST(Crypto, GcmRefusesAnyTamper) {
    const std::string key(32, '\x42');
    const std::string sealed = aes_256_gcm_seal(key, "hello world", "ctx").value();
    // Flip one bit in the nonce, the ciphertext and the tag.
    for (size_t at : {size_t(0), size_t(12), sealed.size() - 1}) {
        // The sealed text is 12 + 11 + 16 = 39 bytes, so offsets 0, 12 and 38 fall in the nonce,
        // the ciphertext and the tag.
        std::string bad = sealed;
        bad[at] = char(bad[at] ^ 1);
        EXPECT_FALSE(aes_256_gcm_open(key, bad, "ctx").has_value()) << at;
    }
    // The associated data is not stored in the output but is covered by the tag, so opening needs
    // the same string again.
    EXPECT_FALSE(aes_256_gcm_open(key, sealed, "other").has_value());
    EXPECT_FALSE(aes_256_gcm_open(key, sealed, "").has_value());
    EXPECT_FALSE(aes_256_gcm_open(std::string(32, '\x43'), sealed, "ctx").has_value());
    EXPECT_FALSE(aes_256_gcm_open(key, sealed.substr(0, sealed.size() - 1), "ctx").has_value());
    // 27 bytes is one short of the smallest sealed text, a nonce and a tag around nothing.
    EXPECT_FALSE(aes_256_gcm_open(key, sealed.substr(0, 27), "ctx").has_value());
    EXPECT_FALSE(aes_256_gcm_open(key, sealed + "x", "ctx").has_value());
    // Keys of the wrong size are refused, not padded.
    EXPECT_FALSE(aes_256_gcm_seal(std::string(16, 'k'), "x").has_value());
    EXPECT_FALSE(aes_256_gcm_open(std::string(31, 'k'), sealed).has_value());
}

TEST(Crypto, ConstantTimeEqual) {
    EXPECT_TRUE(constant_time_equal("", ""));
    EXPECT_TRUE(constant_time_equal("token", "token"));
    EXPECT_FALSE(constant_time_equal("token", "tokem"));
    EXPECT_FALSE(constant_time_equal("token", "token2"));
    EXPECT_FALSE(constant_time_equal("", "a"));
}
