/*
 * Counts open connections per address under one mutex; each successful try_take needs one
 * give_back, a refused one none.
 */
#include "util/peer_slots.hpp"

namespace tq::util {

bool PeerSlots::try_take(const std::string& address) {
    std::lock_guard lock(mu_);
    size_t& n = held_[address];
    if (n >= per_peer_) return false;
    ++n;
    return true;
}

void PeerSlots::give_back(const std::string& address) {
    std::lock_guard lock(mu_);
    auto it = held_.find(address);
    // An address without an entry is ignored, so the unsigned count cannot wrap below zero.
    if (it == held_.end()) return;
    if (--it->second == 0) held_.erase(it);  // the map holds only addresses with open connections
}

size_t PeerSlots::held(const std::string& address) const {
    std::lock_guard lock(mu_);
    auto it = held_.find(address);
    return it == held_.end() ? 0 : it->second;
}

}  // namespace tq::util
