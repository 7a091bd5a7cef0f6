#pragma once
// Shared by the office benches: the 100,000 × 10 CSV they all load, its
// conversion by LibreOffice, and the peak resident memory of one step.
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/peak_rss.hpp"
#include "util/process.hpp"
#include "util/program_lookup.hpp"

namespace tq::bench {

inline constexpr int kColumns = 10;

// Integers, decimals and short texts in turn.
inline std::string cell_text(int r, int c) {
    switch (c % 3) {
    case 0: return fmt::format("{}", r * 10 + c);
    case 1: return fmt::format("{}.25", r);
    default: return fmt::format("文本{}_{}", r % 1000, c);
    }
}

inline std::string csv(int rows) {
    std::string out;
    for (int c = 0; c < kColumns; ++c) out += fmt::format("{}col{}", c ? "," : "", c);
    out += "\n";
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < kColumns; ++c) out += (c ? "," : "") + cell_text(r, c);
        out += "\n";
    }
    return out;
}

inline std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The CSV converted by LibreOffice headless; empty when that failed.
inline std::string libreoffice(const std::string& source, const std::string& to, const std::string& ext) {
    namespace fs = std::filesystem;
    const fs::path work = fs::temp_directory_path() / fmt::format("tq-office-bench-{}-{}", ::getpid(), ext);
    fs::create_directories(work);
    std::ofstream(work / "book.csv", std::ios::binary) << source;
    tq::util::ProcessSpec spec;
    spec.argv = {tq::util::find_program("soffice").value_or("soffice").string(),
                 fmt::format("-env:UserInstallation=file://{}/profile", work.string()), "--headless",
                 "--infilter=CSV:44,34,76,1", "--convert-to", to, "--outdir", work.string(),
                 (work / "book.csv").string()};
    spec.time_limit = std::chrono::minutes(10);
    (void)tq::util::run_process(spec);
    std::string bytes = read_all(work / ("book." + ext));
    fs::remove_all(work);
    return bytes;
}

using tq::test::peak_rss_kib;
using tq::test::reset_peak_rss;

}  // namespace tq::bench
