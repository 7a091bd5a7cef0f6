#pragma once
// Files and folders of the data folder that only the user may read: folders
// are made 0700 and files 0600, and an existing looser one is tightened.
#include <filesystem>

namespace tq::util {

// Creates `dir` (and missing parents, 0700) or tightens it to 0700. A link or
// a folder of another user is left alone. Failures are left for the first
// use of the folder to report.
void make_private_dir(const std::filesystem::path& dir);

// Tightens an existing folder to 0700; a missing one is left missing.
void tighten_private_dir(const std::filesystem::path& dir);

// Tightens an existing regular file of this user to 0600; a missing one is
// left missing.
void tighten_private_file(const std::filesystem::path& file);

// Creates an empty file 0600 when missing, then tightens it, so a library
// that opens it later keeps its mode.
void make_private_file(const std::filesystem::path& file);

}  // namespace tq::util
