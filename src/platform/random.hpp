#pragma once
// Cryptographically secure random bytes from the kernel (getrandom).
#include <cstddef>
#include <cstdint>
#include <string>

namespace tq::platform {

// Fills `out` completely. The kernel source cannot fail once seeded; if it
// does, the process aborts rather than hand out weak randomness.
void random_fill(void* out, size_t n);
std::string random_bytes(size_t n);
uint64_t random_u64();

}  // namespace tq::platform
