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
#include <vector>

#include "platform/data_protection.hpp"
#include "util/result.hpp"

namespace tq::core {

inline constexpr std::string_view kSecretsFileName = "secrets.dpapi.json";
inline constexpr std::string_view kSecretPrefix = "dpapi:";
inline constexpr std::string_view kSealFailedText = "AES-256-GCM 加密失败";

enum class SecretFor;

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
    friend Status store_secret_for(SecretStore&, std::string_view, std::string_view,
                                   std::string_view);
    friend std::optional<std::string> read_secret_for(SecretStore&, std::string_view,
                                                      std::string_view);
    friend Result<bool> rebind_secret(SecretStore&, std::string_view,
                                      std::optional<std::string_view>, std::string_view);
    friend bool is_unbound_secret(SecretStore&, std::string_view);
    friend SecretFor secret_state_for(SecretStore&, std::string_view, std::string_view);
    friend std::vector<std::string> secret_names(SecretStore&);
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
// Secrets a sender uses (model keys, MCP tokens, IM secrets, HTTP-tool
// variables) are kept with the identity they were entered for (see
// core/key_identity.hpp): the slot's name and the identity are sealed in as
// associated data, so the value opens for that record identity alone.
// damaged: an entry that is no sealed value at all, one whose bytes were
// altered, or one sealed without an identity that does not open; it reads as
// nothing for every record. other_key: sealed under a key this user on this
// machine does not hold (copied from another machine or account, or the key
// file was replaced). key_unreadable: the key file itself cannot be read.
enum class SecretFor { none, this_identity, another, damaged, other_key, key_unreadable };

// Stores the trimmed secret for `identity`; a blank one removes the entry.
Status store_secret_for(SecretStore& store, std::string_view key, std::string_view identity,
                        std::string_view secret);
// The secret when it was stored for exactly `identity`; nothing otherwise
// (another identity, an entry not yet bound, missing or damaged).
std::optional<std::string> read_secret_for(SecretStore& store, std::string_view key,
                                           std::string_view identity);
// none: no entry; another: an entry sealed for another identity (or, in an
// earlier form, one this identity cannot read); the rest say why no identity
// can read it.
SecretFor secret_state_for(SecretStore& store, std::string_view key, std::string_view identity);
// The user moved a record from `from` to `to` (or entered a key before the
// record existed): the secret it could read, or an entry not yet bound to
// any identity, is bound to `to`. True when something was bound.
Result<bool> rebind_secret(SecretStore& store, std::string_view key,
                           std::optional<std::string_view> from, std::string_view to);
// An entry sealed without an identity (stored before identities were kept,
// or entered before its record was saved).
bool is_unbound_secret(SecretStore& store, std::string_view key);
// Every entry name in the file.
std::vector<std::string> secret_names(SecretStore& store);

// Absent or blank: nothing happens, false. Otherwise stores it: true.
Result<bool> save_secret_if_given(SecretStore& store, std::string_view key,
                                  const std::optional<std::string>& secret);

}  // namespace tq::core
