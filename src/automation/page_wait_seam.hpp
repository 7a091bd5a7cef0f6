#pragma once
// How the browser's waits for pages ended (tests), apart from som.hpp so the
// many readers of that header need not know of it.
#include <cstddef>

namespace tq::automation {

// Waits for a page that ran all their polls out, since the start: a page the
// relay refused is answered at the refusal, never after such a wait.
size_t page_waits_run_out();

}  // namespace tq::automation
