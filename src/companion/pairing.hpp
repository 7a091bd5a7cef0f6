#pragma once
// Pairing a phone with the desktop's six-digit code, and the token check
// with its lockout. The lockout guards guessing only: it is kept per guess
// key (the client address, or one key for everything the relay carries),
// counts wrong tokens and wrong codes (not those the relay carries: they
// share one key), and never refuses a valid token. Each code is voided after
// a few wrong tries for the key that sent them, and for that key only; and
// for everyone once a bounded number of distinct codes from all keys
// together were wrong, so a crowd of addresses cannot try its way through.
// A fresh code then takes its place on the desktop, which says why: the
// user can still pair. The fresh codes are bounded too, else a crowd would
// just go on guessing at each.
#include <optional>
#include <string>
#include <string_view>

#include "companion/hub.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tq::companion {

inline constexpr std::string_view kNoPairCode = "电脑端未开启配对码，请先在桌面端点击「生成 6 位配对码」";
inline constexpr std::string_view kPairCodeExpired = "配对码已过期，请在桌面端重新生成";
inline constexpr std::string_view kPairCodeVoided = "配对码错误次数过多，已自动作废";
inline constexpr std::string_view kPairCodeWrong = "配对码不正确";
inline constexpr std::string_view kTooManyGuesses = "错误尝试次数过多，请 10 分钟后再试";
inline constexpr std::string_view kDefaultDeviceName = "Tavrino手机";

inline constexpr std::string_view kPairCodeReplacedNotice =
    "配对码被多个地址反复猜错，已作废并换成新码：请只在自己的手机上输入新码";
inline constexpr std::string_view kPairingStoppedNotice =
    "配对码被多个地址反复猜错，已作废并停止配对：请确认局域网内无人试探后，再生成配对码";

inline constexpr size_t kMaxDevices = 10;
inline constexpr uint32_t kMaxWrongCodes = 4;  // a key's fifth voids the code for that key
// Distinct wrong six-digit codes from all keys together at which a code is
// voided: 30 of 900,000 (a guesser's odds at one code 1 in 30,000), well
// above what a few neighbours' mistakes reach.
inline constexpr size_t kMaxWrongCodesInAll = 30;
// Fresh codes shown in place of voided ones per code the desktop asked for:
// at most 90 guesses per request, odds 1 in 10,000.
inline constexpr uint32_t kMaxReplacedCodes = 2;
inline constexpr uint32_t kFailuresToBlock = 20;
inline constexpr int64_t kBlockSeconds = 600;

struct PairedDevice {
    std::string token;    // handed to the phone once, never kept
    StoredDevice device;  // without its token hash
};

// A blocked guess key is refused before the code is looked at, so a guesser
// cannot use up the code the desktop shows. When the code is voided for
// everyone the desktop is told ("companion:pairCode", with the status).
Result<PairedDevice> verify_pair_code(CompanionHub& hub, std::string_view code, std::string_view device_name,
                                      std::string_view client_address, std::string_view guess_key);

// The device the token belongs to, or nothing (a wrong token is counted
// against `guess_key`). A blocked key still gets its valid tokens through:
// a 256-bit token cannot be guessed, and a phone sharing the key with a
// guesser must not be locked out with it.
std::optional<StoredDevice> authenticate_device(CompanionHub& hub, std::string_view token,
                                                std::string_view client_address, std::string_view guess_key);

// Removes every device with that id, saves the list, ends the device's
// event streams; answers the status.
json::Json unpair_device(CompanionHub& hub, std::string_view device_id);

}  // namespace tq::companion
