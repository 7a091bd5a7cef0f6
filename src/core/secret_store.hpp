#pragma once
// The one file of secrets: secrets.dpapi.json, a JSON object from a key
// ("model_key:{id}", "mcp_secret:{id}", ...) to "dpapi:" + Base64 of the
// sealed value. Every operation reads the file anew under the store's lock,
// so the file is the only source of truth.
//
// Entries are independent: an entry that is not a text, or does not open,
// reads as no secret and is written back unaltered, so one damaged entry never
// costs the others.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/data_protection.hpp"
#include "util/result.hpp"

namespace tq::core {

inline constexpr std::string_view kSecretsFileName = "secrets.dpapi.json";
inline constexpr std::string_view kSecretPrefix = "dpapi:";
inline constexpr std::string_view kSealFailedText = "AES-256-GCM 加密失败";

class SecretStore {
  public:
    explicit SecretStore(
        std::filesystem::path file,
        platform::DataProtection protection = platform::DataProtection::for_current_user());
    SecretStore(const SecretStore&) = delete;
    SecretStore& operator=(const SecretStore&) = delete;

    const std::filesystem::path& file() const { return file_; }

  private:
    friend Status dpapi_encrypt_secret(SecretStore&, std::string_view, std::string_view);
    friend std::optional<std::string> dpapi_decrypt_secret(SecretStore&, std::string_view);
    friend bool has_secret(SecretStore&, std::string_view);
    friend Status delete_secret(SecretStore&, std::string_view);

    std::filesystem::path file_;
    platform::DataProtection protection_;
    std::mutex mutex_;
};

// Stores the trimmed secret under `key`; a blank secret removes the key. The
// file is rewritten either way. Errors: kSealFailedText or the store write
// messages; the file then keeps its earlier content.
Status dpapi_encrypt_secret(SecretStore& store, std::string_view key, std::string_view secret);
// The secret, or nothing for a missing, blank, malformed or unopenable entry.
std::optional<std::string> dpapi_decrypt_secret(SecretStore& store, std::string_view key);
// Whether the file holds a non-empty text under `key` (not checked further).
bool has_secret(SecretStore& store, std::string_view key);
// Removes `key` (missing is fine) and rewrites the file.
Status delete_secret(SecretStore& store, std::string_view key);
// Absent or blank: nothing happens, false. Otherwise stores it: true.
Result<bool> save_secret_if_given(SecretStore& store, std::string_view key,
                                  const std::optional<std::string>& secret);

}  // namespace tq::core
