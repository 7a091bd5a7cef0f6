#include "shell/invoke_key.hpp"

#include "platform/random.hpp"
#include "util/encoding.hpp"

namespace tq::shell {

std::string make_invoke_key() {
    // 16 bytes always encode (a whole number of 4-byte groups).
    return util::z85_encode(platform::random_bytes(16)).value();
}

}  // namespace tq::shell
