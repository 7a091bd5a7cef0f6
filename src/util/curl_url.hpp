#pragma once
// A URL taken apart by libcurl's own URL API, so a check sees the scheme,
// user info and host exactly as the shared client will connect to them
// (a prefix test alone is fooled by "http://127.0.0.1:80@elsewhere/").
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tq::util {

struct CurlUrlParts {
    std::string scheme;  // lower-cased
    std::string host;    // as libcurl reports it
    bool has_user_info = false;  // a user name or a password is present
};

// The URL's parts, or libcurl's reason for refusing it.
Result<CurlUrlParts> parse_curl_url(std::string_view url);

}  // namespace tq::util
