#pragma once
// Loopback stand-ins for public services: while one of these lives, the
// outbound guard treats 127.0.0.1 as a public address, so requests that are
// held to public addresses reach the stand-ins.
#include "util/outbound_guard.hpp"

namespace tq::test {

class PublicLoopback {
  public:
    PublicLoopback() { util::set_guard_public_addresses({"127.0.0.1"}); }
    ~PublicLoopback() { util::set_guard_public_addresses({}); }
    PublicLoopback(const PublicLoopback&) = delete;
    PublicLoopback& operator=(const PublicLoopback&) = delete;
};

}  // namespace tq::test
