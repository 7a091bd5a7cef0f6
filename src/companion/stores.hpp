#pragma once
// The companion's stores: the paired devices, the relay link, and the relay
// credential in the secret store.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "companion/hub.hpp"
#include "core/secret_store.hpp"
#include "util/result.hpp"

namespace tq::companion {

inline constexpr std::string_view kDevicesFile = "companion_devices.json";
inline constexpr std::string_view kRelayFile = "companion_relay.json";
inline constexpr std::string_view kRelaySecretKey = "companion_relay_secret";
inline constexpr std::string_view kDefaultRelayOrigin = "https://relay.tavroqenta.net";
inline constexpr const char* kRelayBaseEnv = "TAVRO_RELAY_BASE";

// Builds the hub from the data folder; never fails. Damaged files are moved
// aside and replaced by empty values.
std::shared_ptr<CompanionHub> load_companion_store(const std::filesystem::path& data_dir,
                                                   core::SecretStore& secrets);

// Pretty array of the six fields through the atomic write.
Status save_companion_devices(const std::filesystem::path& file, const std::vector<StoredDevice>& devices);

// An origin counts when it is https, or http to a loopback host: the relay
// secret and the phones' traffic never cross the network in clear.
bool relay_origin_counts(std::string_view origin);

// The override when it counts, else the file's origin when it counts, else
// the built-in default; trailing "/" removed.
std::string choose_relay_origin(std::optional<std::string_view> override_value, std::string_view file_origin);

}  // namespace tq::companion
