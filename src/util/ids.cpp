/*
 * Makes record ids: sixteen random bytes become the text of a version 4 UUID, and make_id puts a
 * prefix before the first characters of a fresh one.
 */
#include "util/ids.hpp"

#include <algorithm>
#include <array>

#include "platform/random.hpp"

namespace tq::util {

namespace {

std::string uuid_v4_form(IdForm form) {
    std::array<unsigned char, 16> b;
    platform::random_fill(b.data(), b.size());
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (size_t i = 0; i < b.size(); ++i) {
        // These bytes open the later groups, giving 8-4-4-4-12 digits.
        if (form == IdForm::Hyphenated && (i == 4 || i == 6 || i == 8 || i == 10)) out += '-';
        out += kHex[b[i] >> 4];
        out += kHex[b[i] & 15];
    }
    return out;
}

}  // namespace

std::string uuid_v4() { return uuid_v4_form(IdForm::Hyphenated); }

std::string make_id(std::string_view prefix, size_t n, IdForm form) {
    std::string uuid = uuid_v4_form(form);
    std::string out(prefix);
    // n counts the hyphens too: 10 keeps eight digits, a hyphen and one digit.
    out.append(uuid, 0, std::min(n, uuid.size()));
    return out;
}

}  // namespace tq::util
