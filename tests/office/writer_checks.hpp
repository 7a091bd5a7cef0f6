#pragma once
// Reading back what the office writers made: the entries of a package, the
// entry settings as zipinfo shows them, Python readers (openpyxl,
// python-docx) and LibreOffice conversions.
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace tq::test {

// Every entry of a package, names and bytes in archive order.
std::vector<std::pair<std::string, std::string>> package_entries(const std::filesystem::path& file);
// The bytes of one entry; empty when missing.
std::string package_entry(const std::filesystem::path& file, const std::string& name);

// Checks each entry's settings as `zipinfo -l` lists them (deflate, the 1980
// date, -rw-r--r-- made on Unix); answers the offending lines.
std::vector<std::string> entries_off_settings(const std::filesystem::path& file);

// Runs Debian's Python on `script` with the file as its argument; answers
// what it printed.
Result<std::string> run_python(const std::string& script, const std::filesystem::path& file);

// A file converted by LibreOffice headless ("csv", "pdf", "txt:Text").
Result<std::string> libreoffice_convert(const std::filesystem::path& file,
                                        const std::string& convert_to,
                                        const std::string& result_ext);
// Text of a PDF through pdftotext.
Result<std::string> pdf_text(const std::string& pdf);

// Whether a file can be made in `dir` (a superuser ignores permissions).
bool folder_is_writable(const std::filesystem::path& dir);

// Runs `write` with file writes of this process limited to `limit` bytes,
// so a write fails part-way with EFBIG.
template <class F>
auto with_file_size_limit(rlim_t limit, F&& write) {
    struct rlimit old {};
    ::getrlimit(RLIMIT_FSIZE, &old);
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lowered = old;
    lowered.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
    auto result = write();
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);
    return result;
}

// Files in `dir` whose names show a writer's temporary file.
std::vector<std::string> leftover_temporaries(const std::filesystem::path& dir);

}  // namespace tq::test
