#pragma once
// Update feed check, verified download into the workspace's exports folder
// and launch of a verified copy. The feed host and the Ed25519 key that signs
// its releases are built in; a signature covers "{version}\n{sha256}", so an
// old release cannot be offered again under a newer version.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tq::core {
struct AppState;
}

namespace tq::backup {

inline constexpr uint64_t kMaxUpdateBytes = 150ull * 1024 * 1024;

struct UpdateCheckResult {
    std::string currentVersion, latestVersion;
    bool hasUpdate = false;
    std::string downloadUrl, sha256, sha256Sig;
    bool signatureVerified = false;
    std::string notes, publishedAt;
};
const json::Record<UpdateCheckResult>& json_record(const UpdateCheckResult*);

struct UpdateDownloadResult {
    std::string relPath, fullPath;
    uint64_t bytes = 0;
    std::string sha256;
    bool verified = true;
    bool signatureVerified = false;
};
const json::Record<UpdateDownloadResult>& json_record(const UpdateDownloadResult*);

struct DownloadRequest {
    std::string download_url, expected_sha256;
    std::optional<std::string> version, sha256_sig;
};

bool is_newer_version(std::string_view latest, std::string_view current);
// Plain http to the host 127.0.0.1 exactly, without user info.
bool is_local_mirror_url(std::string_view url);
// The text a release signature covers.
std::string update_signed_message(std::string_view version, std::string_view sha256_hex);
// Base64 (padded or not) Ed25519 signature of `message` under the built-in key.
bool verify_update_signature(std::string_view signature, std::string_view message);
// ASCII letters, digits, '-', '.', '_', at most 24; "update" when none.
std::string sanitize_update_version(std::string_view text);

Result<UpdateCheckResult> check_update_manifest(core::AppState& state, std::optional<std::string> feed_url);
Result<UpdateDownloadResult> download_verified_update(core::AppState& state, const DownloadRequest& request);
// Answers the path of the started copy.
Result<std::string> launch_verified_update(core::AppState& state, std::string_view rel_path,
                                           std::string_view expected_sha256);

// --- test seams (production sets none) ---
// Base64url key text in place of the built-in one; nullopt restores it.
void set_update_verify_key(std::optional<std::string> key);
// The CA bundle osslsigncode checks installers against; nullopt restores it.
void set_installer_ca_bundle(std::optional<std::string> path);

}  // namespace tq::backup
