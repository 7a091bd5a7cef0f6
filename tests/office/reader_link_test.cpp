// The reader child starts for every file read, so what it loads is paid on
// every read: it names only the shared libraries reading needs, and binds
// every symbol when the server loads so each forked read binds none.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "office/reader_child.hpp"
#include "util/process.hpp"
#include "util/program_lookup.hpp"

using namespace tq;

namespace {

// `readelf -d` of the program: its dynamic section, one entry a line.
std::string dynamic_section(const std::filesystem::path& program) {
    const auto readelf = util::find_program("readelf");
    if (!readelf) return {};
    util::ProcessSpec spec;
    spec.argv = {readelf->string(), "-d", "-W", program.string()};
    spec.time_limit = std::chrono::seconds(60);
    auto run = util::run_process(spec);
    return run && run->success() ? run->out : std::string();
}

// The library names of the NEEDED entries, without their version
// ("libz.so.1" gives "libz").
std::set<std::string> needed_libraries(const std::string& dynamic) {
    std::set<std::string> out;
    std::istringstream lines(dynamic);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("(NEEDED)") == std::string::npos) continue;
        const auto open = line.find('[');
        const auto close = line.find(']', open);
        if (open == std::string::npos || close == std::string::npos) continue;
        const std::string soname = line.substr(open + 1, close - open - 1);
        out.insert(soname.substr(0, soname.find(".so")));
    }
    return out;
}

TEST(ReaderLink, BindsAtLoadAndNamesOnlyTheLibrariesReadingNeeds) {
    // The release reader the CI builds apart (cmake/reader_link.cmake), or
    // the one beside this test.
    const char* release = std::getenv("TQ_READER_LINK_PROGRAM");
    const std::filesystem::path program = release ? release : office::reader_program_path();
    const std::string dynamic = dynamic_section(program);
    ASSERT_FALSE(dynamic.empty()) << "readelf could not read " << program;
    EXPECT_NE(dynamic.find("BIND_NOW"), std::string::npos) << dynamic;

    const auto needed = needed_libraries(dynamic);
    ASSERT_FALSE(needed.empty()) << dynamic;
    // AddressSanitizer registers every global of each object linked in, and
    // with it every vtable and what that reaches, so a sanitised reader keeps
    // far more than it calls; the optimised one is what users run.
    if (needed.contains("libasan")) {
        ASSERT_FALSE(release) << program << " is sanitised";
        GTEST_SKIP() << "a sanitised reader keeps every global of its objects";
    }
    // What reading uses: the C and C++ runtimes and the parsers' own
    // libraries. Anything else (the network, the desktop, GLib) means code
    // outside reading is kept alive.
    const std::set<std::string> allowed = {
        "libc",       "libm",      "libstdc++", "libgcc_s",   "libz",   "libzip",   "libexpat",
        "libpugixml", "libfreexl", "libicuuc",  "libpcre2-8", "libfmt", "libcrypto"};
    for (const auto& lib : needed)
        EXPECT_TRUE(allowed.contains(lib)) << lib << " is loaded by every read";
}

}  // namespace
