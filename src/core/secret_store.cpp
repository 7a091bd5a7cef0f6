#include "core/secret_store.hpp"

#include <algorithm>
#include <vector>

#include "core/store_files.hpp"
#include "util/encoding.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tq::core {
namespace {

using json::Json;

// The entries as they stand in the file. Each value is kept as read, so a
// damaged one goes back out untouched. A file that is not a JSON object is
// copied aside and counts as empty.
Json read_entries(const std::filesystem::path& file) {
    StoreText text = read_store_text(file);
    if (text.state != StoreLoad::loaded) return Json::object();
    auto parsed = json::parse(text.text);
    if (!parsed || !parsed->is_object()) {
        back_up_damaged_store(file, text.text);
        return Json::object();
    }
    return std::move(*parsed);
}

// Keys in ascending byte order; values, damaged ones included, exactly as
// they were read.
Status write_entries(const std::filesystem::path& file, const Json& entries) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : entries.items()) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    Json sorted = Json::object();
    for (const auto& key : keys) sorted[key] = entries.at(key);
    return write_json_atomic(file, sorted);
}

// The sealed bytes under `key`, when the entry is in the stored form.
std::optional<std::string> sealed_entry(const Json& entries, std::string_view key) {
    auto it = entries.find(std::string(key));
    if (it == entries.end() || !it->is_string()) return std::nullopt;
    std::string stored = util::trim(it->get_ref<const std::string&>());
    if (!stored.starts_with(kSecretPrefix)) return std::nullopt;
    auto sealed = util::base64_decode(std::string_view(stored).substr(kSecretPrefix.size()));
    if (!sealed) return std::nullopt;
    return std::move(*sealed);
}

std::optional<std::string> opened(Result<std::string> plain) {
    if (!plain || plain->empty() || !util::is_valid_utf8(*plain)) return std::nullopt;
    return std::move(*plain);
}

// The key names the slot and the identity what the secret was entered for:
// both are sealed in, so the value opens for that pair alone.
std::string identity_context(std::string_view key, std::string_view identity) {
    return std::string(key) + '\n' + std::string(identity);
}

Status write_sealed(const platform::DataProtection& protection, const std::filesystem::path& file,
                    Json& entries, std::string_view key, std::string_view context,
                    std::string_view secret) {
    auto sealed = protection.protect(secret, context);
    if (!sealed) return fail(std::string(kSealFailedText));
    entries[std::string(key)] = std::string(kSecretPrefix) + util::base64_encode(*sealed);
    return write_entries(file, entries);
}

}  // namespace

SecretStore::SecretStore(std::filesystem::path file, platform::DataProtection protection)
    : file_(std::move(file)), protection_(std::move(protection)) {}

Status dpapi_encrypt_secret(SecretStore& store, std::string_view key, std::string_view secret) {
    std::lock_guard lock(store.mutex_);
    Json entries = read_entries(store.file_);
    std::string trimmed = util::trim(secret);
    if (trimmed.empty()) {
        entries.erase(std::string(key));
    } else {
        auto sealed = store.protection_.protect(trimmed);
        if (!sealed) return fail(std::string(kSealFailedText));
        entries[std::string(key)] = std::string(kSecretPrefix) + util::base64_encode(*sealed);
    }
    return write_entries(store.file_, entries);
}

std::optional<std::string> dpapi_decrypt_secret(SecretStore& store, std::string_view key) {
    std::lock_guard lock(store.mutex_);
    auto sealed = sealed_entry(read_entries(store.file_), key);
    if (!sealed) return std::nullopt;
    return opened(store.protection_.unprotect(*sealed));
}

Status store_secret_for(SecretStore& store, std::string_view key, std::string_view identity,
                        std::string_view secret) {
    std::lock_guard lock(store.mutex_);
    Json entries = read_entries(store.file_);
    std::string trimmed = util::trim(secret);
    if (trimmed.empty()) {
        entries.erase(std::string(key));
        return write_entries(store.file_, entries);
    }
    return write_sealed(store.protection_, store.file_, entries, key,
                        identity_context(key, identity), trimmed);
}

std::optional<std::string> read_secret_for(SecretStore& store, std::string_view key,
                                           std::string_view identity) {
    std::lock_guard lock(store.mutex_);
    auto sealed = sealed_entry(read_entries(store.file_), key);
    if (!sealed || !platform::DataProtection::is_bound(*sealed)) return std::nullopt;
    return opened(store.protection_.unprotect(*sealed, identity_context(key, identity)));
}

SecretFor secret_state_for(SecretStore& store, std::string_view key, std::string_view identity) {
    if (!has_secret(store, key)) return SecretFor::none;
    if (read_secret_for(store, key, identity)) return SecretFor::this_identity;
    std::lock_guard lock(store.mutex_);
    auto sealed = sealed_entry(read_entries(store.file_), key);
    if (!sealed) return SecretFor::damaged;
    const bool bound = platform::DataProtection::is_bound(*sealed);
    switch (store.protection_.why_unopened(*sealed, bound ? identity_context(key, identity) : "")) {
        case platform::SealFault::key_unreadable:
            return SecretFor::key_unreadable;
        case platform::SealFault::other_key:
            return SecretFor::other_key;
        case platform::SealFault::other_context:
            return SecretFor::another;
        case platform::SealFault::altered:
            return SecretFor::damaged;
        // An earlier form that does not open tells nothing more: a bound one
        // may be another identity's, an unbound one opens for no one.
        case platform::SealFault::unknown:
            return bound ? SecretFor::another : SecretFor::damaged;
        // Opens, yet holds no usable text (a bound one, for this identity, or
        // an unbound one, not yet bound to any).
        case platform::SealFault::none:
            return bound || !opened(store.protection_.unprotect(*sealed)) ? SecretFor::damaged
                                                                          : SecretFor::another;
    }
    return SecretFor::damaged;
}

Result<bool> rebind_secret(SecretStore& store, std::string_view key,
                           std::optional<std::string_view> from, std::string_view to) {
    std::lock_guard lock(store.mutex_);
    Json entries = read_entries(store.file_);
    auto sealed = sealed_entry(entries, key);
    if (!sealed) return false;
    std::optional<std::string> plain;
    if (platform::DataProtection::is_bound(*sealed)) {
        if (from)
            plain = opened(store.protection_.unprotect(*sealed, identity_context(key, *from)));
    } else {
        plain = opened(store.protection_.unprotect(*sealed));
    }
    if (!plain) return false;
    TRY_VOID(write_sealed(store.protection_, store.file_, entries, key, identity_context(key, to),
                          *plain));
    return true;
}

std::vector<std::string> secret_names(SecretStore& store) {
    std::lock_guard lock(store.mutex_);
    std::vector<std::string> names;
    // Held in a local: a range over items() of a temporary outlives the temporary.
    const Json entries = read_entries(store.file_);
    for (const auto& [key, value] : entries.items()) names.push_back(key);
    return names;
}

bool is_unbound_secret(SecretStore& store, std::string_view key) {
    std::lock_guard lock(store.mutex_);
    auto sealed = sealed_entry(read_entries(store.file_), key);
    return sealed && !platform::DataProtection::is_bound(*sealed);
}

bool has_secret(SecretStore& store, std::string_view key) {
    std::lock_guard lock(store.mutex_);
    Json entries = read_entries(store.file_);
    auto it = entries.find(std::string(key));
    return it != entries.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

Status delete_secret(SecretStore& store, std::string_view key) {
    std::lock_guard lock(store.mutex_);
    Json entries = read_entries(store.file_);
    entries.erase(std::string(key));
    return write_entries(store.file_, entries);
}

Result<bool> save_secret_if_given(SecretStore& store, std::string_view key,
                                  const std::optional<std::string>& secret) {
    if (!secret || util::trim(*secret).empty()) return false;
    TRY_VOID(dpapi_encrypt_secret(store, key, *secret));
    return true;
}

}  // namespace tq::core
