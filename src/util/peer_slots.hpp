#pragma once
// Connections held per peer address, so one host cannot take every slot of
// a listener. A slot taken is given back once its connection has ended.
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace tq::util {

class PeerSlots {
  public:
    explicit PeerSlots(size_t per_peer) : per_peer_(per_peer) {}

    [[nodiscard]] bool try_take(const std::string& address);
    void give_back(const std::string& address);
    size_t held(const std::string& address) const;

  private:
    const size_t per_peer_;
    mutable std::mutex mu_;
    std::map<std::string, size_t> held_;
};

}  // namespace tq::util
