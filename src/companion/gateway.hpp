#pragma once
// The gateway's lifecycle: one listener with an accept task, one task per
// connection (at most 64, event streams included).
#include <memory>
#include <string>
#include <string_view>

#include "companion/backend.hpp"
#include "companion/hub.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tq::companion {

// Stops a running gateway first (and waits for its listener to close), then
// binds `bind_address` ("0.0.0.0:9926"); answers the bound "address:port".
Result<std::string> start_companion_gateway(std::string_view bind_address, const std::shared_ptr<CompanionHub>& hub,
                                            std::shared_ptr<CompanionBackend> backend);

// Wakes every task of the run and closes the listener; answers the status.
json::Json stop_companion_gateway(CompanionHub& hub);

// Waits until every connection task has ended (tests and orderly teardown).
void wait_for_connections(CompanionHub& hub);

}  // namespace tq::companion
