#pragma once
// The phone companion's shared state: paired devices, the pairing code, the
// event journal with its live subscriptions, the token lockout, the chat
// message-id cache and the gateway's run slot. One hub lives from start-up
// to exit; the gateway's tasks share it.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <semaphore>
#include <string>
#include <string_view>
#include <vector>

#include "util/guarded.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tq::companion {

inline constexpr uint16_t kDefaultCompanionPort = 9926;
inline constexpr size_t kJournalCapacity = 1024;
inline constexpr size_t kBroadcastCapacity = 256;
// Connections whose request is still coming in or whose refusal is going
// out. They are read without a thread each, so many are cheap; when all are
// taken the oldest that shows neither a device token nor the one pairing
// request its address may have open while a code is shown makes room.
inline constexpr size_t kMaxConnections = 256;
// Of those, the room only requests with a paired device's token or the
// relay's mark take, so a crowd that shows nothing cannot fill it.
inline constexpr size_t kReservedForDevices = 32;
// One LAN address may hold an eighth of them; loopback has no share, since
// the relay and every local program share it.
inline constexpr size_t kMaxConnectionsPerAddress = 32;
// Requests being answered at once, event streams included; relayed ones
// count apart, so local programs and relayed phones cannot crowd each other.
inline constexpr size_t kMaxHandlers = 64;
inline constexpr size_t kMaxRelayedHandlers = 64;
// Of `kMaxHandlers`, what one LAN address may hold (loopback has no share).
inline constexpr size_t kMaxHandlersPerAddress = 16;
// Of `kMaxHandlers`, the room only a paired device's request or a pairing
// while a code is shown takes, so clients that show nothing cannot fill it.
inline constexpr size_t kReservedHandlers = 16;
// Sent by the relay client with the hub's mark (header names lower-cased).
inline constexpr std::string_view kRelayMarkHeader = "x-tavro-relay";
// Failure records of requests carried by the relay are kept under this key.
inline constexpr std::string_view kRelayGuessKey = "relay";

struct StoredDevice {
    std::string id;
    std::string name;
    std::string token_hash;  // lower-case hex SHA-256 of the token; the token is never kept
    std::string paired_at;
    std::string last_seen;
    std::string ip;
};
const json::Record<StoredDevice>& json_record(const StoredDevice*);

struct RelayMeta {
    std::string id;
    std::string origin;
};
const json::Record<RelayMeta>& json_record(const RelayMeta*);

struct PairCode {
    std::string code;
    std::string expires_at;
    int64_t expires_at_unix = 0;  // in force up to and including this second
    // Wrong codes tried against this code, by guess key: each key voids the
    // code for itself only, so a neighbour cannot void the phone's code.
    std::map<std::string, uint32_t> wrong_tries;
    // The distinct six-digit codes compared against it and found wrong, from
    // every key together: what a crowd of addresses has learnt of it.
    std::set<std::string> wrong_codes;
    // Codes shown in its place after a crowd used one up, since the desktop
    // last asked for a code.
    uint32_t replaced = 0;
};

struct AuthFailureEntry {
    int64_t blocked_until = 0;
    int64_t last_failure_at = 0;
    uint32_t failures = 0;
};

struct PhoneMessageEntry {
    json::Json reply;
    int64_t stored_at = 0;
};

// A chat send under a message id that is still running: repeats wait for it.
struct InFlightMessage {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<json::Json>> outcome;
};

struct JournalEvent {
    uint64_t seq = 0;
    std::string name;
    json::Json payload;
};

// Wakes every task waiting on one gateway run when the run is stopped.
class ShutdownSignal {
  public:
    void notify_all();
    bool fired() const;
    // Calls `wake` at notify time (at once when already fired). The id
    // removes it again.
    uint64_t on_notify(std::function<void()> wake);
    void remove(uint64_t id);

  private:
    mutable std::mutex mu_;
    bool fired_ = false;
    uint64_t next_ = 0;
    std::map<uint64_t, std::function<void()>> wakers_;
};

// One live receiver of the journal's broadcast. The appender only queues a
// copy (bounded); the stream's own task drains it, so a slow phone never
// holds up an append.
class Subscription {
  public:
    explicit Subscription(std::string device_id) : device_id_(std::move(device_id)) {}

    struct Next {
        enum Kind { event, lagged, closed, stopped, timeout } kind = timeout;
        JournalEvent item;
    };

    // Called by the appender under the hub's state lock.
    void push(const JournalEvent& e);
    // The device was removed, or the hub closed the broadcast.
    void close();
    // The gateway run was stopped.
    void stop();
    // The next thing to do, waiting until `deadline` at most.
    Next wait_until(std::chrono::steady_clock::time_point deadline);

    const std::string& device_id() const { return device_id_; }

  private:
    std::string device_id_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<JournalEvent> queue_;
    bool lagged_ = false;
    bool closed_ = false;
    bool stopped_ = false;
};

struct HubState {
    std::vector<StoredDevice> devices;  // oldest first
    std::deque<JournalEvent> journal;   // ascending seq, at most kJournalCapacity
    std::optional<PairCode> pair_code;
    // Why the code shown was replaced or withdrawn, for the desktop; cleared
    // when the desktop asks for a code.
    std::string pair_notice;
    std::map<std::string, AuthFailureEntry> failures;  // by guess key: client address, or the relay
    std::map<std::string, PhoneMessageEntry> messages;  // by message id
    std::map<std::string, std::shared_ptr<InFlightMessage>> in_flight;
    std::vector<std::shared_ptr<Subscription>> subscribers;
    uint64_t seq = 0;
    uint16_t port = kDefaultCompanionPort;
    bool running = false;
};

std::string new_relay_mark();

struct GatewayRun;  // gateway.cpp: the listener's task and its signal

struct CompanionHub {
    CompanionHub() = default;
    CompanionHub(const CompanionHub&) = delete;
    CompanionHub& operator=(const CompanionHub&) = delete;

    std::filesystem::path devices_file;
    // The data folder whose daily log hears of a connection that failed
    // inside the gateway; empty: not logged.
    std::filesystem::path log_dir;
    std::string relay_link_id;
    std::string relay_secret;
    std::string relay_origin;
    std::shared_ptr<std::atomic<bool>> relay_online = std::make_shared<std::atomic<bool>>(false);
    // A random text known only to this process and its relay client.
    const std::string relay_mark = new_relay_mark();
    Guarded<HubState> state;
    // Never held together with `state`. Dropping the run stops and joins it.
    Guarded<std::shared_ptr<GatewayRun>> slot;

    // Requests being answered, so a caller can wait until every task has ended.
    std::mutex connections_mu;
    std::condition_variable connections_cv;
    size_t connections = 0;
    size_t relayed_connections = 0;  // of `connections`
    std::map<std::string, size_t> handlers_by_address;  // LAN requests being answered
};

// A WARN line in the daily log, when the hub has a data folder.
void log_companion_fault(const CompanionHub& hub, std::string_view what);

// Ends the open event streams of these devices (the hub's lock is held).
void cut_device_streams(HubState& state, const std::vector<std::string>& device_ids);

}  // namespace tq::companion
