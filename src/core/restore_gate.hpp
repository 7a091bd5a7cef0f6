#pragma once
// Writers and a restore take turns: a restore replaces whole stores from a
// snapshot taken at its start, so a write that lands while it runs would be
// answered ok and then swept away. While a restore runs, writers are refused
// with a reason; the restore waits for the writers already under way.
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string_view>

#include "util/result.hpp"

namespace tq::core {

inline constexpr std::string_view kRestoreRunningText = "正在恢复数据快照，恢复完成前不能修改数据，请稍后再试";

class RestoreGate {
public:
    // Held by a writer for as long as its write runs, or by the restore.
    class Turn {
    public:
        Turn() = default;
        Turn(Turn&& other) noexcept : gate_(other.gate_), restore_(other.restore_) { other.gate_ = nullptr; }
        Turn& operator=(Turn&&) = delete;
        Turn(const Turn&) = delete;
        ~Turn();

    private:
        friend class RestoreGate;
        Turn(RestoreGate* gate, bool restore) : gate_(gate), restore_(restore) {}
        RestoreGate* gate_ = nullptr;
        bool restore_ = false;
    };

    // A writer's turn, or kRestoreRunningText while a restore runs.
    Result<Turn> writer();
    // The restore's turn: new writers are refused from now on, then it waits
    // for those under way; kRestoreRunningText when another restore runs.
    Result<Turn> restore();
    bool restoring() const;
    // For work that may run long (a chat turn, a trigger): refused while a
    // restore runs, judged only at its start.
    Status open_for_writes() const;

private:
    void release(bool restore);

    mutable std::mutex mu_;
    std::condition_variable idle_;
    size_t writers_ = 0;
    bool restoring_ = false;
};

}  // namespace tq::core
