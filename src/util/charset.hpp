#pragma once
// Text of an outside answer: bytes in the charset their Content-Type names
// (GBK, Big5, Shift_JIS ...) converted to UTF-8; without a charset, or with
// one the converter does not know, read as UTF-8 with each bad sequence as
// U+FFFD.
#include <optional>
#include <string>
#include <string_view>

namespace tq::util {

// The charset parameter of a Content-Type value, unquoted; empty when none.
std::string content_type_charset(std::string_view content_type);

// Nothing when the charset is unknown to the converter.
std::optional<std::string> convert_to_utf8(std::string_view bytes, const std::string& charset);

std::string decode_body_text(std::string_view bytes, std::string_view content_type);

}  // namespace tq::util
