#pragma once
// Record ids: a kind prefix plus the first characters of a random UUID v4.
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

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

// A list that names one id twice is read as its first record of that id:
// everything keyed by id (secrets, runs, routes) then means one record.
// Answers the ids whose later records were dropped.
template <class T>
std::vector<std::string> drop_repeated_ids(std::vector<T>& records) {
    std::unordered_set<std::string> seen;
    std::vector<std::string> dropped;
    std::erase_if(records, [&](const T& r) {
        if (seen.insert(r.id).second) return false;
        dropped.push_back(r.id);
        return true;
    });
    return dropped;
}

}  // namespace tq::util
