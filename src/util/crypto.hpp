#pragma once
// Hashes, MACs, key derivation and authenticated encryption (OpenSSL 3).
// Keys, digests and sealed data are raw bytes in std::string.
#include <cstddef>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tq::util {

constexpr size_t kSha256Size = 32;
constexpr size_t kAesGcmKeySize = 32;
constexpr size_t kAesGcmNonceSize = 12;
constexpr size_t kAesGcmTagSize = 16;

std::string sha256(std::string_view data);
std::string sha256_hex(std::string_view data);  // lower-case
std::string hmac_sha256(std::string_view key, std::string_view data);

// SHA-256 over data that arrives in pieces (a download, a copy).
class Sha256Stream {
  public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;
    void update(std::string_view data);
    std::string final_hex();  // lower-case; the stream is done afterwards

  private:
    void* ctx_;
};

// Ed25519 (RFC 8032) over exactly `message`. False for a key that is not 32
// bytes or not a valid point, and for a signature that is not 64 bytes.
bool ed25519_verify(std::string_view public_key, std::string_view signature, std::string_view message);

// RFC 5869 with SHA-256; an empty salt means the all-zero salt. `length`
// must be 1..8160.
Result<std::string> hkdf_sha256(std::string_view ikm, std::string_view salt, std::string_view info,
                                size_t length);

// nonce(12) | ciphertext | tag(16), under a fresh random nonce.
Result<std::string> aes_256_gcm_seal(std::string_view key, std::string_view plaintext,
                                     std::string_view aad = {});
// Fails on a wrong key, wrong aad or any change to the sealed bytes.
Result<std::string> aes_256_gcm_open(std::string_view key, std::string_view sealed,
                                     std::string_view aad = {});

// AES-256-CBC without removing any padding: the caller checks it, so one
// answer can cover every way a ciphertext is wrong. `data` must be a whole
// number of 16-byte blocks.
Result<std::string> aes_256_cbc_decrypt_raw(std::string_view key, std::string_view iv,
                                            std::string_view data);

// Time depends only on the length, never on where the inputs differ.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace tq::util
