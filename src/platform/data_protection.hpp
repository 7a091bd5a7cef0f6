#pragma once
// Seals bytes so that only this user on this machine can open them.
//
// AES-256-GCM under a 256-bit per-user key file, mixed through HKDF-SHA256
// with the machine id and the uid, so a copied key file or data folder does
// not open on another machine or for another account. The key file is made
// on first use and never replaced.
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tq::platform {

// $XDG_CONFIG_HOME/tavro-qenta/user.key (else ~/.config/...). Empty when no
// config folder can be found.
std::filesystem::path default_user_key_path();

// Why sealed bytes do not open here. none: they do; key_unreadable: the key
// file is there but cannot be read; other_key: sealed under a key this user
// on this machine does not hold (another machine or user, or a key file
// since replaced or removed); other_context: sealed for another use;
// altered: the bytes were changed; unknown: an earlier form, which cannot
// tell another key or use from damage.
enum class SealFault { none, key_unreadable, other_key, other_context, altered, unknown };

class DataProtection {
  public:
    // The key file lives at `key_file`; its folder is created 0700 and the
    // file 0600 on the first protect().
    explicit DataProtection(std::filesystem::path key_file);
    static DataProtection for_current_user();

    // The sealed bytes (version, nonce, ciphertext, tag). Creates the key
    // file when it is missing; two processes racing to create it end up
    // sharing the one that won. A non-empty `context` (what the value is for)
    // is sealed in as associated data: the bytes then open with that context
    // only.
    Result<std::string> protect(std::string_view plaintext, std::string_view context = {}) const;
    // Fails for bytes sealed under another key, user, machine or context, and
    // for any damage. Never creates the key file.
    Result<std::string> unprotect(std::string_view sealed, std::string_view context = {}) const;
    // Why unprotect() fails for these bytes. Never creates the key file.
    SealFault why_unopened(std::string_view sealed, std::string_view context = {}) const;
    // Whether the bytes were sealed with a context.
    static bool is_bound(std::string_view sealed);

    const std::filesystem::path& key_file() const { return key_file_; }

  private:
    // Whether the bytes have the version and length of a value sealed with
    // (or, for an empty one, without) a context.
    static bool is_sealed_shape(std::string_view sealed, std::string_view context);
    static Result<std::string> open_with(std::string_view key, std::string_view sealed,
                                         std::string_view context);

    std::filesystem::path key_file_;
};

}  // namespace tq::platform
