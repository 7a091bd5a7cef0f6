/*
 * One mutex guards a writer count and a restore flag, and each granted Turn undoes its own part of
 * that state when it is destroyed.
 */
#include "core/restore_gate.hpp"

#include <string>

namespace tq::core {

RestoreGate::Turn::~Turn() {
    // A moved-from Turn has a null gate, so each grant is released once.
    if (gate_) gate_->release(restore_);
}

Result<RestoreGate::Turn> RestoreGate::writer() {
    std::lock_guard lock(mu_);
    if (restoring_) return fail(std::string(kRestoreRunningText));
    ++writers_;
    return Turn(this, false);
}

Result<RestoreGate::Turn> RestoreGate::restore() {
    std::unique_lock lock(mu_);
    if (restoring_) return fail(std::string(kRestoreRunningText));
    // Raised before the wait, so no new writer can join and the count only falls. The wait gives
    // up the mutex, which lets release() in.
    restoring_ = true;
    idle_.wait(lock, [&] { return writers_ == 0; });
    return Turn(this, true);
}

bool RestoreGate::restoring() const {
    std::lock_guard lock(mu_);
    return restoring_;
}

Status RestoreGate::open_for_writes() const {
    if (restoring()) return fail(std::string(kRestoreRunningText));
    return ok();
}

void RestoreGate::release(bool restore) {
    std::lock_guard lock(mu_);
    if (restore) {
        restoring_ = false;
        return;
    }
    if (--writers_ == 0) idle_.notify_all();
}

}  // namespace tq::core
