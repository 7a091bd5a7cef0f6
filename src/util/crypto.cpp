/*
 * Wraps OpenSSL's EVP interface for hashing, HMAC, HKDF, Ed25519 verification and AES. Values go
 * in and out as raw byte strings, with hex only where a function returns it. Hash and HMAC
 * failures abort the process, while HKDF and the ciphers return an error and signature
 * verification returns false. The GCM pair shares one layout, nonce, ciphertext, tag, so seal and
 * open have to change together.
 */
#include "util/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/random.hpp"
#include "util/encoding.hpp"

namespace tq::util {

namespace {

// These deleters let unique_ptr release OpenSSL objects on each early return.
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct MacFree {
    void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
};
struct MacCtxFree {
    void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
struct KdfFree {
    void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Digest and MAC over memory cannot fail short of a broken library or no
// memory; there is nothing a caller could do with an error.
[[noreturn]] void crypto_abort(const char* what) {
    std::fprintf(stderr, "OpenSSL %s failed\n", what);
    std::abort();
}

// Only the pointer type changes: the length has to be passed separately, and the view's memory
// must outlive the OpenSSL call.
const unsigned char* bytes(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// OpenSSL takes int lengths; feed longer inputs in pieces.
constexpr size_t kChunk = INT_MAX / 2;

}  // namespace

namespace {

// Fetched once: an implicit fetch on every digest costs more than hashing a
// short text.
const EVP_MD* sha256_md() {
    // Initialization of a function-local static is thread-safe, so concurrent first callers share
    // one fetch. The digest is kept for the life of the process and is not freed.
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (!md) crypto_abort("SHA-256 fetch");
    return md;
}

}  // namespace

std::string sha256(std::string_view data) {
    // One context per thread saves an allocation per digest and needs no lock. The init call that
    // follows resets it, so nothing of the previous digest carries over.
    thread_local std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex2(ctx.get(), sha256_md(), nullptr) != 1) crypto_abort("SHA-256");
    if (EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1) crypto_abort("SHA-256");
    std::string out(kSha256Size, '\0');
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1)
        crypto_abort("SHA-256");
    return out;
}

std::string sha256_hex(std::string_view data) { return hex_encode(sha256(data)); }

// Hashes data that arrives in pieces: updating with "ab" and then "c" gives the same digest as
// sha256_hex of "abc".
Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex2(static_cast<EVP_MD_CTX*>(ctx_), sha256_md(), nullptr) != 1)
        crypto_abort("SHA-256");
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256Stream::update(std::string_view data) {
    if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1) crypto_abort("SHA-256");
}

// Ends the stream. The context is finalized and not initialized again, so call this once, after
// the last update().
std::string Sha256Stream::final_hex() {
    std::string out(kSha256Size, '\0');
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), reinterpret_cast<unsigned char*>(out.data()), &len) != 1)
        crypto_abort("SHA-256");
    return hex_encode(out);
}

bool ed25519_verify(std::string_view public_key, std::string_view signature, std::string_view message) {
    constexpr size_t kKeySize = 32, kSignatureSize = 64;
    // Sizes are checked up front, so a malformed key or signature is simply a failed verification
    // rather than an error.
    if (public_key.size() != kKeySize || signature.size() != kSignatureSize) return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                    reinterpret_cast<const unsigned char*>(public_key.data()), public_key.size()),
        EVP_PKEY_free);
    if (!key) return false;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    // No digest is named because Ed25519 does its own hashing; OpenSSL requires a null digest type
    // here.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    // Ed25519 verifies in one call over the complete message. Only a result of 1 means valid; 0
    // and negative error codes both become false.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
    std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (!mac) crypto_abort("HMAC fetch");
    std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(mac.get()));
    if (!ctx) crypto_abort("HMAC");
    // A writable array, since the OSSL_PARAM constructor takes a non-const char pointer. The
    // length 0 passed with it makes OpenSSL use strlen.
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    // A null key pointer means "keep the old key" to OpenSSL, so an empty key
    // still needs a valid pointer.
    static const unsigned char kEmpty = 0;
    const unsigned char* k = key.empty() ? &kEmpty : bytes(key);
    if (EVP_MAC_init(ctx.get(), k, key.size(), params) != 1) crypto_abort("HMAC init");
    if (EVP_MAC_update(ctx.get(), bytes(data), data.size()) != 1) crypto_abort("HMAC");
    std::string out(kSha256Size, '\0');
    size_t len = 0;
    if (EVP_MAC_final(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, out.size()) !=
        1)
        crypto_abort("HMAC final");
    return out;
}

// Derives length bytes from the input key material, with info binding the result to its use: the
// same ikm and salt with another info give an unrelated key.
Result<std::string> hkdf_sha256(std::string_view ikm, std::string_view salt, std::string_view info,
                                size_t length) {
    // HKDF numbers its output blocks with one byte starting at 1, so 255 blocks of 32 bytes, 8160
    // in total, is the most it can produce.
    if (length == 0 || length > 255 * kSha256Size) return fail("HKDF 输出长度无效");
    std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    if (!kdf) return fail("HKDF 不可用");
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx) return fail("HKDF 不可用");

    char digest[] = "SHA256";
    // Zero-length octet strings need a non-null pointer.
    static unsigned char kEmpty = 0;
    auto octets = [](std::string_view s) {
        return s.empty() ? static_cast<void*>(&kEmpty) : const_cast<char*>(s.data());
    };
    // Room for digest, key, optional salt, info and the end marker. Without a salt the marker
    // lands in slot 3, with one in slot 4; a further parameter needs a larger array.
    OSSL_PARAM params[5];
    size_t n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, octets(ikm), ikm.size());
    // Without a salt HKDF uses HashLen zero bytes, which is what an HMAC key
    // of zero length amounts to; leaving it out keeps OpenSSL on that path.
    if (!salt.empty())
        params[n++] =
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, octets(salt), salt.size());
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, octets(info), info.size());
    params[n] = OSSL_PARAM_construct_end();

    std::string out(length, '\0');
    if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), length, params) !=
        1)
        return fail("HKDF 派生失败");
    return out;
}

// Encrypts and authenticates the plaintext, and authenticates aad without storing it. The output
// is longer than the plaintext by one nonce and one tag, and the opener must supply the same aad.
Result<std::string> aes_256_gcm_seal(std::string_view key, std::string_view plaintext,
                                     std::string_view aad) {
    if (key.size() != kAesGcmKeySize) return fail("AES-256-GCM 密钥长度须为 32 字节");
    // A fresh nonce per call is essential: reusing one with the same key breaks both the secrecy
    // and the authentication of GCM. It is not secret, so it travels in front of the ciphertext.
    std::string nonce = platform::random_bytes(kAesGcmNonceSize);
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    // The order matters: choose the cipher, set the nonce length, and only then load key and
    // nonce, because the nonce is read with the length in force at that moment.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kAesGcmNonceSize), nullptr) !=
            1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce)) != 1)
        return fail("AES-256-GCM 初始化失败");

    int len = 0;
    // A null output pointer tells OpenSSL that the bytes are associated data. They have to go in
    // before any plaintext; an empty aad skips the loop.
    for (size_t off = 0; off < aad.size(); off += kChunk) {
        size_t piece = std::min(kChunk, aad.size() - off);
        if (EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(aad) + off, int(piece)) != 1)
            return fail("AES-256-GCM 加密失败");
    }
    std::string out;
    out.resize(kAesGcmNonceSize + plaintext.size() + kAesGcmTagSize);
    std::copy(nonce.begin(), nonce.end(), out.begin());
    auto* dst = reinterpret_cast<unsigned char*>(out.data()) + kAesGcmNonceSize;
    size_t written = 0;
    for (size_t off = 0; off < plaintext.size(); off += kChunk) {
        size_t piece = std::min(kChunk, plaintext.size() - off);
        if (EVP_EncryptUpdate(ctx.get(), dst + written, &len, bytes(plaintext) + off, int(piece)) !=
            1)
            return fail("AES-256-GCM 加密失败");
        written += size_t(len);
    }
    // GCM adds no padding, so this writes no further bytes, but it completes the tag and must come
    // before the tag is read.
    if (EVP_EncryptFinal_ex(ctx.get(), dst + written, &len) != 1)
        return fail("AES-256-GCM 加密失败");
    written += size_t(len);
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kAesGcmTagSize), dst + written) !=
        1)
        return fail("AES-256-GCM 加密失败");
    out.resize(kAesGcmNonceSize + written + kAesGcmTagSize);
    return out;
}

// Reverses aes_256_gcm_seal. A wrong key, a different aad and altered bytes all end in the same
// error message, because the tag check cannot tell them apart.
Result<std::string> aes_256_gcm_open(std::string_view key, std::string_view sealed,
                                     std::string_view aad) {
    if (key.size() != kAesGcmKeySize) return fail("AES-256-GCM 密钥长度须为 32 字节");
    // Exactly a nonce plus a tag is accepted: that is what sealing an empty plaintext produces.
    if (sealed.size() < kAesGcmNonceSize + kAesGcmTagSize) return fail("密文过短");
    std::string_view nonce = sealed.substr(0, kAesGcmNonceSize);
    std::string_view body =
        sealed.substr(kAesGcmNonceSize, sealed.size() - kAesGcmNonceSize - kAesGcmTagSize);
    // Copied because the ctrl call below takes a non-const pointer, which a string_view cannot
    // give.
    std::string tag(sealed.substr(sealed.size() - kAesGcmTagSize));

    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kAesGcmNonceSize), nullptr) !=
            1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce)) != 1)
        return fail("AES-256-GCM 初始化失败");

    int len = 0;
    // Fed in before the ciphertext, as when sealing, since the tag depends on it.
    for (size_t off = 0; off < aad.size(); off += kChunk) {
        size_t piece = std::min(kChunk, aad.size() - off);
        if (EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(aad) + off, int(piece)) != 1)
            return fail("解密失败：数据已损坏或密钥不符");
    }
    std::string out(body.size() + kAesGcmTagSize, '\0');
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    size_t written = 0;
    for (size_t off = 0; off < body.size(); off += kChunk) {
        size_t piece = std::min(kChunk, body.size() - off);
        if (EVP_DecryptUpdate(ctx.get(), dst + written, &len, bytes(body) + off, int(piece)) != 1)
            return fail("解密失败：数据已损坏或密钥不符");
        written += size_t(len);
    }
    // The expected tag has to be set before the final call, which does the comparison.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kAesGcmTagSize), tag.data()) != 1)
        return fail("解密失败：数据已损坏或密钥不符");
    // The tag is checked here; nothing decrypted is handed out before it passes.
    if (EVP_DecryptFinal_ex(ctx.get(), dst + written, &len) != 1) {
        // The buffer already holds decrypted but unauthenticated bytes, so it is wiped before
        // being freed. OPENSSL_cleanse is used because a plain memset there could be optimized
        // away.
        OPENSSL_cleanse(out.data(), out.size());
        return fail("解密失败：数据已损坏或密钥不符");
    }
    written += size_t(len);
    out.resize(written);
    return out;
}

// The time taken does not depend on where the contents differ, so it does not reveal how many
// leading bytes match. A difference in length does return early.
bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Decrypts whole blocks and leaves any padding in the result for the caller to remove. The output
// is as long as the input: 48 bytes in give 48 out, and empty input gives an empty string.
Result<std::string> aes_256_cbc_decrypt_raw(std::string_view key, std::string_view iv,
                                            std::string_view data) {
    // The INT_MAX bound keeps the cast to int below from overflowing, and the multiple of 16 is
    // needed because with padding off OpenSSL rejects a partial last block.
    if (key.size() != 32 || iv.size() != 16 || data.size() % 16 != 0 || data.size() > INT_MAX)
        return fail("AES-CBC 参数不合法");
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return fail("AES-CBC 初始化失败");
    const auto* k = reinterpret_cast<const unsigned char*>(key.data());
    const auto* v = reinterpret_cast<const unsigned char*>(iv.data());
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, k, v) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
        return fail("AES-CBC 初始化失败");
    // One spare block, as OpenSSL asks decryption buffers to have beyond the input length; the
    // resize at the end trims it.
    std::string out(data.size() + 16, '\0');
    int n = 0, tail = 0;
    if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size())) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail) != 1)
        return fail("AES-CBC 解密失败");
    out.resize(static_cast<size_t>(n + tail));
    return out;
}

}  // namespace tq::util
