#pragma once
// Byte <-> text encodings. Bytes travel in std::string; decoders are strict
// and say what is wrong instead of guessing.
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tq::util {

// Standard alphabet with '=' padding.
std::string base64_encode(std::string_view bytes);
// Refuses characters outside the alphabet (whitespace included), wrong
// padding and non-zero trailing bits, so every value has one encoding.
Result<std::string> base64_decode(std::string_view text);

// URL-safe alphabet ('-', '_'), no padding on either side.
std::string base64url_encode(std::string_view bytes);
Result<std::string> base64url_decode(std::string_view text);

// Z85: the input length must be a multiple of 4 to encode, 5 to decode.
Result<std::string> z85_encode(std::string_view bytes);
Result<std::string> z85_decode(std::string_view text);

// Lower-case hex; the decoder accepts either case.
std::string hex_encode(std::string_view bytes);
Result<std::string> hex_decode(std::string_view text);

}  // namespace tq::util
