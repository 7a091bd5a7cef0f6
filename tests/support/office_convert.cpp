/*
 * Turns source bytes into an office file through a headless LibreOffice run and keeps the result
 * for reuse. The cache is consulted before soffice is looked up, so a stored fixture works on a
 * machine without LibreOffice. On a miss the source goes into a temporary directory, the process
 * runs there, and its output is read back, stored and returned.
 */
#include "support/office_convert.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.hpp"
#include "util/crypto.hpp"
#include "util/process.hpp"
#include "util/program_lookup.hpp"

namespace tq::test {

namespace {

namespace fs = std::filesystem;

fs::path cache_dir() {
    std::error_code ec;
    const auto exe = fs::read_symlink("/proc/self/exe", ec);
    // Falls back to the system temp directory when the link to the running executable can't be
    // read.
    return (ec ? fs::temp_directory_path() : exe.parent_path()) / "office-fixtures";
}

}  // namespace

Result<std::string> convert_with_libreoffice(std::string_view source, const OfficeConversion& how) {
    // Each conversion field is hashed with the source, so changing only the filter, say, gives a
    // new entry.
    const std::string key = util::sha256_hex(fmt::format("{}\n{}\n{}\n{}\n{}", how.source_ext, how.convert_to,
                                                         how.infilter, how.result_ext, source));
    const fs::path cached = cache_dir() / (key + "." + how.result_ext);
    if (fs::exists(cached)) return read_file(cached);

    auto soffice = util::find_program("soffice");
    if (!soffice) return fail("soffice is not installed (scripts/bootstrap installs LibreOffice)");
    TempDir work;
    const fs::path input = work / ("source." + how.source_ext);
    write_file(input, source);
    util::ProcessSpec spec;
    spec.argv = {soffice->string(), fmt::format("-env:UserInstallation=file://{}", (work / "profile").string()),
                 "--headless", "--norestore"};
    if (!how.infilter.empty()) spec.argv.push_back("--infilter=" + how.infilter);
    spec.argv.insert(spec.argv.end(), {"--convert-to", how.convert_to, "--outdir", (work / "out").string(),
                                       input.string()});
    spec.time_limit = std::chrono::seconds(180);
    spec.stdout_cap = spec.stderr_cap = 64 * 1024;
    auto run = TRY(util::run_process(spec));
    // soffice keeps the base name and swaps the extension: "xls:MS Excel 97" needs result_ext
    // "xls". It can exit with 0 without writing a file, hence the existence check too.
    const fs::path output = work / "out" / ("source." + how.result_ext);
    if (!run.success() || !fs::exists(output))
        return fail(fmt::format("soffice failed (exit {}): {}{}", run.exit_code, run.out, run.err));
    std::string bytes = read_file(output);
    std::error_code ec;
    fs::create_directories(cache_dir(), ec);
    // The process id keeps parallel test processes off each other's partial file, and the rename
    // within one directory means no reader finds a half-written entry under the final name. A
    // failed rename only loses the cached copy.
    const fs::path partial = cache_dir() / fmt::format("{}.{}.part", key, ::getpid());
    write_file(partial, bytes);
    fs::rename(partial, cached, ec);
    return bytes;
}

}  // namespace tq::test
