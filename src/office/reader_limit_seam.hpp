#pragma once
// A test's hold on the reads' wall limit, apart from reader_child.hpp so the
// many readers of that header need not know of it.

namespace tq::office {

// Reads now running end as when their wall limit runs out (tests: the limit
// then falls after the test has seen what the read started).
void end_reads_at_their_limit();

}  // namespace tq::office
