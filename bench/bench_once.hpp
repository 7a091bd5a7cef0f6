#pragma once
// CTest starts every bench once in the test build to show each case still
// runs (TQ_BENCH_ONCE set): a case then runs one iteration, one repetition.
// `make bench` measures with the counts each case names.
#include <cstdlib>

namespace tq::bench {

inline int runs(int measured) { return std::getenv("TQ_BENCH_ONCE") ? 1 : measured; }

}  // namespace tq::bench
