/*
 * Fills caller buffers with kernel random bytes by looping over getrandom; the string and integer
 * forms wrap that loop and share its abort on failure, so callers have no error to check.
 */
#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tq::platform {

void random_fill(void* out, size_t n) {
    auto* p = static_cast<unsigned char*>(out);
    while (n > 0) {
        ssize_t got = ::getrandom(p, n, 0);
        if (got < 0) {
            // A signal cut in before bytes were copied, so p and n still hold.
            if (errno == EINTR) continue;
            std::fprintf(stderr, "getrandom failed: %s\n", std::strerror(errno));
            std::abort();
        }
        // Requests above 256 bytes may come back short.
        p += got;
        n -= static_cast<size_t>(got);
    }
}

std::string random_bytes(size_t n) {
    std::string out(n, '\0');
    random_fill(out.data(), n);
    return out;
}

uint64_t random_u64() {
    uint64_t v;
    random_fill(&v, sizeof v);
    return v;
}

}  // namespace tq::platform
