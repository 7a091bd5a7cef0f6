/*
 * Loads the companion's saved state into a new hub and decides which relay origin may be used.
 * load_companion_store reads the devices and the relay file, replaces a link id or secret of the
 * wrong shape with a random one, and picks the origin through choose_relay_origin. Failed writes
 * do not stop it, so the hub is usable for this run either way.
 */
#include "companion/stores.hpp"

#include <cstdlib>

#include "companion/journal.hpp"
#include "core/store_files.hpp"
#include "platform/random.hpp"
#include "util/encoding.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tq::companion {
namespace {

namespace fs = std::filesystem;

// These are the unpadded Base64url lengths of the 16 and 32 random bytes drawn below: 128 / 6
// rounds up to 22, 256 / 6 to 43. Change them together, or a saved value would fail the check at
// each start and be replaced.
constexpr size_t kLinkIdChars = 22;
constexpr size_t kSecretChars = 43;

bool url_safe_text(std::string_view s, size_t length) {
    if (s.size() != length) return false;
    for (char c : s) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::string strip_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return std::string(s);
}

// The host part of an http origin, without port; "[::1]" stays bracketed.
std::string origin_host(std::string_view rest) {
    // The path is cut first, so an "@" or ":" inside it is not taken for part of the host.
    // Brackets come before the port cut because an IPv6 address contains colons: "[::1]:8080"
    // gives "[::1]", "LocalHost:8080/x" gives "localhost".
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    if (rest.starts_with("[")) {
        auto close = rest.find(']');
        return close == std::string_view::npos ? std::string() : std::string(rest.substr(0, close + 1));
    }
    return util::to_lower_ascii(rest.substr(0, rest.find(':')));
}

// An unset variable gives none; a blank one gives an empty text, which does not count as an origin
// and so falls through to the file.
std::optional<std::string> relay_override() {
    const char* raw = std::getenv(kRelayBaseEnv);
    if (!raw) return std::nullopt;
    return strip_trailing_slashes(util::trim(raw));
}

}  // namespace

bool relay_origin_counts(std::string_view origin) {
    // The bare scheme is 8 characters long, so something must follow it.
    if (origin.starts_with("https://")) return origin.size() > 8;
    if (!origin.starts_with("http://")) return false;
    auto rest = origin.substr(7);
    if (rest.find('@') != std::string_view::npos) return false;
    // The whole host is compared, not its beginning, so "localhost.example" is refused while
    // "localhost:9000" passes.
    const std::string host = origin_host(rest);
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

std::string choose_relay_origin(std::optional<std::string_view> override_value, std::string_view file_origin) {
    // The override is used as given, since relay_override has already trimmed it and dropped its
    // slashes.
    if (override_value && relay_origin_counts(*override_value)) return std::string(*override_value);
    std::string from_file = strip_trailing_slashes(file_origin);
    if (relay_origin_counts(from_file)) return from_file;
    return std::string(kDefaultRelayOrigin);
}

Status save_companion_devices(const fs::path& file, const std::vector<StoredDevice>& devices) {
    auto text = json::write_checked(json::write_value(devices), json::Style::pretty);
    // The text is complete before the file is touched, so a failed serialization leaves the saved
    // devices as they were.
    if (!text) return fail("序列化失败: " + text.error());
    return core::write_file_atomic(file, *text);
}

std::shared_ptr<CompanionHub> load_companion_store(const fs::path& data_dir, core::SecretStore& secrets) {
    auto hub = std::make_shared<CompanionHub>();
    hub->devices_file = data_dir / kDevicesFile;
    hub->log_dir = data_dir;
    auto devices = core::load_json_with_backup<std::vector<StoredDevice>>(hub->devices_file);

    const fs::path relay_file = data_dir / kRelayFile;
    RelayMeta meta = core::load_json_with_backup<RelayMeta>(relay_file);
    const auto override_value = relay_override();

    // The relay file is written only when its origin is empty or its id is unusable; otherwise it
    // stays as it is.
    bool rewrite = meta.origin.empty();
    if (url_safe_text(meta.id, kLinkIdChars)) {
        hub->relay_link_id = meta.id;
    } else {
        hub->relay_link_id = util::base64url_encode(platform::random_bytes(16));
        rewrite = true;
    }
    hub->relay_origin = choose_relay_origin(override_value ? std::optional<std::string_view>(*override_value)
                                                           : std::nullopt,
                                            meta.origin);
    if (rewrite) {
        // The override is never written; a damaged or empty origin becomes the default.
        RelayMeta out{hub->relay_link_id, meta.origin.empty() ? std::string(kDefaultRelayOrigin) : meta.origin};
        if (auto text = json::write_checked(json::write_value(out), json::Style::pretty))
            (void)core::write_file_atomic(relay_file, *text);
    }

    auto secret = core::dpapi_decrypt_secret(secrets, kRelaySecretKey);
    // A secret that is missing, unreadable or of the wrong shape is replaced, and the hub uses the
    // new one even if saving it fails.
    if (secret && url_safe_text(*secret, kSecretChars)) {
        hub->relay_secret = std::move(*secret);
    } else {
        hub->relay_secret = util::base64url_encode(platform::random_bytes(32));
        (void)core::dpapi_encrypt_secret(secrets, kRelaySecretKey, hub->relay_secret);
    }

    {
        auto s = hub->state.lock();
        s->devices = std::move(devices);
    }
    // The hook is installed once the devices are in place and the block above has released the
    // state lock.
    install_journal_hook(hub);
    return hub;
}

}  // namespace tq::companion
