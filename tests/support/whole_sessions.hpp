#pragma once
// The harness's session list with every session's turns read in: a start
// leaves them on disk until something needs them.
#include <gtest/gtest.h>

#include <vector>

#include "chat/session_store.hpp"
#include "support/command_harness.hpp"

namespace tq::test {

inline std::vector<chat::ChatSession> whole_sessions(CommandHarness& h) {
    std::vector<chat::ChatSession> copies = *h.state().sessions.lock();
    auto whole = chat::with_all_turns(h.data_dir(), std::move(copies), chat::MissingTurns::fail);
    EXPECT_TRUE(whole) << whole.error();
    return whole ? std::move(*whole) : std::vector<chat::ChatSession>{};
}

}  // namespace tq::test
