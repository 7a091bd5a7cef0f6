/*
 * Hands a URL to libcurl's parser and copies out the scheme, the host and whether credentials are
 * present, with the parser handle freed on every return.
 */
#include "util/curl_url.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>

#include "util/text.hpp"

namespace tq::util {

Result<CurlUrlParts> parse_curl_url(std::string_view url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
    if (!u) return fail("invalid URL: out of memory");
    // curl_url_set reads up to a NUL, which a string_view need not have.
    const std::string text(url);
    // The same flags as the shared client, so both read the URL alike.
    if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
        return fail(fmt::format("invalid URL: {}", curl_url_strerror(rc)));
    // Returns whether the part is present; a missing one leaves `out` as it was, so parts.host
    // stays empty.
    auto get = [&](CURLUPart part, std::string* out) {
        char* v = nullptr;
        const bool found = curl_url_get(u.get(), part, &v, 0) == CURLUE_OK && v;
        if (found && out) *out = v;
        // libcurl allocated `v`, so it is copied above before being released here.
        curl_free(v);
        return found;
    };
    CurlUrlParts parts;
    get(CURLUPART_SCHEME, &parts.scheme);
    parts.scheme = to_lower_ascii(parts.scheme);
    get(CURLUPART_HOST, &parts.host);
    parts.has_user_info = get(CURLUPART_USER, nullptr) || get(CURLUPART_PASSWORD, nullptr);
    return parts;
}

}  // namespace tq::util
