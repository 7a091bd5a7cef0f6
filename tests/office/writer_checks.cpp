/*
 * Helpers for tests that inspect written office files: they read a package's entries back, pass
 * files to outside programs, and look at what a folder holds. The outside programs go through one
 * runner, which returns their standard output or an error carrying what they printed. The other
 * helpers report trouble as an empty or false result, so a caller has to check for the content it
 * expects.
 */
#include "office/writer_checks.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "office/zip_reader.hpp"
#include "support/office_convert.hpp"
#include "support/temp_dir.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace tq::test {

namespace fs = std::filesystem;

// Entries keep the archive's order. An archive that doesn't open gives an empty list, and an entry
// that can't be read is left out.
std::vector<std::pair<std::string, std::string>> package_entries(const fs::path& file) {
    const std::string bytes = read_file(file);
    std::vector<std::pair<std::string, std::string>> out;
    auto zip = office::ZipReader::open(bytes);
    if (!zip) return out;
    for (uint64_t i = 0; i < zip->entry_count(); ++i) {
        auto info = zip->entry(i);
        auto data = zip->read(i, 1ull << 30);
        if (info && data) out.emplace_back(info->name, *data);
    }
    return out;
}

// The whole package is read on each call. An empty string can mean a missing entry as well as an
// empty one.
std::string package_entry(const fs::path& file, const std::string& name) {
    for (auto& [n, bytes] : package_entries(file))
        if (n == name) return bytes;
    return {};
}

namespace {

Result<std::string> run(std::vector<std::string> argv,
                        std::optional<std::string> stdin_data = std::nullopt) {
    util::ProcessSpec spec;
    spec.argv = std::move(argv);
    spec.stdin_data = std::move(stdin_data);
    spec.time_limit = std::chrono::seconds(120);
    // TRY returns early if the program couldn't be run at all; a bad exit is handled separately
    // below, with its output in the message.
    auto r = TRY(util::run_process(spec));
    if (!r.success())
        return fail(fmt::format("{} failed ({}): {}{}", spec.argv[0], r.exit_code, r.out, r.err));
    return r.out;
}

}  // namespace

std::vector<std::string> entries_off_settings(const fs::path& file) {
    std::vector<std::string> off;
    auto listing = run({"/usr/bin/zipinfo", "-l", "-T", file.string()});
    // The error takes the place of a bad line, so a caller that expects an empty list fails and
    // sees the reason.
    if (!listing) return {listing.error()};
    // e.g. "-rw-r--r--  3.0 unx      570 tx      312 defN 19800101.000000 [Content_Types].xml"
    for (const std::string& line : util::split(*listing, "\n")) {
        // Besides the two headings, the closing totals line is skipped; it starts with a digit,
        // which an entry's permissions don't.
        if (line.empty() || line.starts_with("Archive:") || line.starts_with("Zip file size") ||
            std::isdigit(static_cast<unsigned char>(line[0])))
            continue;
        const auto words = util::split(line, " ");
        std::vector<std::string> w;
        // The columns are padded with runs of spaces, which split into empty words. Without
        // dropping them the fixed positions below would be wrong.
        for (const auto& x : words)
            if (!x.empty()) w.push_back(x);
        // In the example above, w[2] is "unx", w[6] is "defN" and w[7] the time stamp. A name with
        // spaces gives more than nine words.
        const bool good = w.size() >= 9 && w[0] == "-rw-r--r--" && w[2] == "unx" &&
                          w[6] == "defN" && w[7] == "19800101.000000";
        if (!good) off.push_back(line);
    }
    return off;
}

Result<std::string> run_python(const std::string& script, const fs::path& file) {
    return run({"/usr/bin/python3", "-c", script, file.string()});
}

Result<std::string> libreoffice_convert(const fs::path& file, const std::string& convert_to,
                                        const std::string& result_ext) {
    // The file needs an extension: substr(1) drops the dot and throws on an empty string.
    const std::string ext = file.extension().string().substr(1);
    return convert_with_libreoffice(read_file(file), {ext, convert_to, "", result_ext});
}

Result<std::string> pdf_text(const std::string& pdf) {
    TempDir dir;
    write_file(dir / "in.pdf", pdf);
    // The final "-" sends the text to standard output, which the runner returns.
    return run({"/usr/bin/pdftotext", "-layout", (dir / "in.pdf").string(), "-"});
}

bool folder_is_writable(const fs::path& dir) {
    const fs::path probe = dir / ".probe";
    // Creating a file tests the access for real. O_EXCL means a .probe that already exists also
    // yields false, and it is left alone.
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    ::unlink(probe.c_str());
    return true;
}

std::vector<std::string> leftover_temporaries(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code a folder that can't be opened gives an empty list and doesn't throw.
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name.find(".tmp-") != std::string::npos) out.push_back(name);
    }
    return out;
}

}  // namespace tq::test
