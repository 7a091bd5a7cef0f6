#pragma once
// Record ids: a kind prefix plus the first characters of a random UUID v4.
#include <cstddef>
#include <string>
#include <string_view>

namespace tq::util {

enum class IdForm {
    Hyphenated,  // "8-4-4-4-12", lower case
    Simple,      // 32 hex digits, lower case
};

// Random UUID v4 (122 random bits) in the hyphenated lower-case form.
std::string uuid_v4();

// prefix + the first n characters of a fresh UUID in `form`; n is capped at
// the form's full length. make_id("ses_", 10) -> "ses_1a2b3c4d-5".
std::string make_id(std::string_view prefix, size_t n, IdForm form = IdForm::Hyphenated);

}  // namespace tq::util
