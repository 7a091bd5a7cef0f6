#include "companion/pairing.hpp"

#include <algorithm>

#include "companion/status.hpp"
#include "companion/stores.hpp"
#include "core/shell_hooks.hpp"
#include "util/crypto.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tq::companion {
namespace {

constexpr size_t kDeviceNameChars = 40;
constexpr size_t kFailureSweepAbove = 64;
constexpr int64_t kFailureQuietSeconds = 1200;

std::string new_token() {
    return util::make_id("", 32, util::IdForm::Simple) + util::make_id("", 32, util::IdForm::Simple);
}

std::string device_name(std::string_view sent) {
    std::string name = util::take_chars(util::trim(sent), kDeviceNameChars);
    return name.empty() ? std::string(kDefaultDeviceName) : name;
}

void sweep_failures(HubState& s, int64_t now) {
    if (s.failures.size() <= kFailureSweepAbove) return;
    std::erase_if(s.failures, [now](const auto& item) {
        const AuthFailureEntry& e = item.second;
        return e.blocked_until <= now && now - e.last_failure_at >= kFailureQuietSeconds;
    });
}

bool is_blocked(const HubState& s, const std::string& key, int64_t now) {
    auto it = s.failures.find(key);
    return it != s.failures.end() && now < it->second.blocked_until;
}

void count_failure(HubState& s, const std::string& key, int64_t now) {
    AuthFailureEntry& entry = s.failures[key];
    entry.last_failure_at = now;
    if (++entry.failures >= kFailuresToBlock) {
        entry.blocked_until = now + kBlockSeconds;
        entry.failures = 0;
    }
}

// A text that could be a code: only these tell a guesser anything.
bool could_be_code(std::string_view text) {
    return text.size() == 6 && text.front() >= '1' && text.front() <= '9' &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A wrong code from any key: once all keys together have tried the bound,
// the code goes, and a fresh one takes its place while fresh ones are left.
// True when the code was voided for everyone.
bool count_wrong_code(HubState& s, std::string_view sent) {
    PairCode& shown = *s.pair_code;
    if (!could_be_code(sent)) return false;
    shown.wrong_codes.emplace(sent);
    if (shown.wrong_codes.size() < kMaxWrongCodesInAll) return false;
    if (shown.replaced < kMaxReplacedCodes) {
        replace_pair_code(s, shown.replaced + 1);
        s.pair_notice = kPairCodeReplacedNotice;
    } else {
        s.pair_code.reset();
        s.pair_notice = kPairingStoppedNotice;
    }
    return true;
}

Result<PairedDevice> verify_locked(CompanionHub& hub, HubState& state, std::string_view code,
                                   std::string_view name, std::string_view client_address,
                                   std::string_view guess_key, bool& voided) {
    HubState* s = &state;
    const auto now = util::now();
    const int64_t now_unix = util::unix_seconds(now);
    const std::string key(guess_key);
    sweep_failures(*s, now_unix);
    if (is_blocked(*s, key, now_unix)) return fail(std::string(kTooManyGuesses));
    if (!s->pair_code) return fail(std::string(kNoPairCode));
    if (now_unix > s->pair_code->expires_at_unix) {
        s->pair_code.reset();
        return fail(std::string(kPairCodeExpired));
    }
    // A key that used up its tries is refused with the reason, even with the
    // right code: the code stays in force for every other key.
    auto tries = s->pair_code->wrong_tries.find(key);
    if (tries != s->pair_code->wrong_tries.end() && tries->second > kMaxWrongCodes)
        return fail(std::string(kPairCodeVoided));
    if (!util::constant_time_equal(util::trim_view(s->pair_code->code), util::trim_view(code))) {
        // Relayed guesses are not counted toward the block: on the key every
        // relayed phone shares, they would shut all of them out of relayed
        // pairing. They still use up the relay's tries at this code.
        if (key != kRelayGuessKey) count_failure(*s, key, now_unix);
        const bool key_spent = ++s->pair_code->wrong_tries[key] > kMaxWrongCodes;
        voided = count_wrong_code(*s, util::trim_view(code));
        if (key_spent || voided) return fail(std::string(kPairCodeVoided));
        return fail(std::string(kPairCodeWrong));
    }
    s->pair_code.reset();
    s->pair_notice.clear();

    PairedDevice paired;
    paired.token = new_token();
    const std::string at = util::format_rfc3339(now);
    StoredDevice device{"dev_" + util::make_id("", 8, util::IdForm::Simple), device_name(name),
                        util::sha256_hex(paired.token), at, at, std::string(client_address)};
    if (s->devices.size() >= kMaxDevices) {
        cut_device_streams(*s, {s->devices.front().id});
        s->devices.erase(s->devices.begin());
    }
    s->devices.push_back(device);
    (void)save_companion_devices(hub.devices_file, s->devices);
    device.token_hash.clear();
    paired.device = std::move(device);
    return paired;
}

}  // namespace

Result<PairedDevice> verify_pair_code(CompanionHub& hub, std::string_view code, std::string_view name,
                                      std::string_view client_address, std::string_view guess_key) {
    bool voided = false;
    auto result = [&] {
        auto s = hub.state.lock();
        return verify_locked(hub, *s, code, name, client_address, guess_key, voided);
    }();
    // Outside the hub's lock: the status takes it.
    if (voided) (void)core::emit_event("companion:pairCode", companion_urls(hub));
    return result;
}

std::optional<StoredDevice> authenticate_device(CompanionHub& hub, std::string_view token,
                                                std::string_view client_address, std::string_view guess_key) {
    auto s = hub.state.lock();
    const auto now = util::now();
    const int64_t now_unix = util::unix_seconds(now);
    sweep_failures(*s, now_unix);
    const std::string address(client_address);
    const std::string key(guess_key);

    const std::string hash = util::sha256_hex(token);
    StoredDevice* match = nullptr;
    // Every hash is compared, so the time does not tell which one matched.
    for (auto& d : s->devices)
        if (util::constant_time_equal(d.token_hash, hash) && !match) match = &d;
    if (match) {
        match->last_seen = util::format_rfc3339(now);
        match->ip = address;
        return *match;
    }
    // While blocked a wrong token is not counted, so the block runs its time
    // and then counting starts afresh. Relayed tokens are not counted at all:
    // every relayed phone shares one key, so counting them would let anyone
    // who reaches the relay shut every phone out of relayed pairing, while a
    // token is far too long to guess.
    if (key != kRelayGuessKey && !is_blocked(*s, key, now_unix)) count_failure(*s, key, now_unix);
    return std::nullopt;
}

json::Json unpair_device(CompanionHub& hub, std::string_view device_id) {
    {
        auto s = hub.state.lock();
        std::erase_if(s->devices, [&](const StoredDevice& d) { return d.id == device_id; });
        cut_device_streams(*s, {std::string(device_id)});
        (void)save_companion_devices(hub.devices_file, s->devices);
    }
    return companion_urls(hub);
}

}  // namespace tq::companion
