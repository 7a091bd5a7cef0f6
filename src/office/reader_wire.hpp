#pragma once
// The answer a reader child writes and its host decodes: a tag byte, then
// fields: numbers in 7-bit groups, low first (an empty cell is one byte),
// texts as their length and bytes. Nothing in an answer is believed: every
// count and length is checked against what follows and against what the
// caller keeps, and what a reading costs once decoded is charged before it
// is allocated. A table's rows stay in the answer as it came and are only
// located, so a sheet of blank cells costs its bytes.
#include <cstddef>

namespace tq::office {

inline constexpr char kErrorTag = 'E';
inline constexpr char kContentsTag = 'C';
inline constexpr char kReadingTag = 'R';
inline constexpr char kImageTextTag = 'O';

// Texts no honest answer makes longer: an error, a title, a sheet's name.
inline constexpr size_t kShortTextBytes = 4096;

}  // namespace tq::office
